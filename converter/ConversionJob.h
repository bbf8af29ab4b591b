// The conversion job: names the intermediate TIFF and the output PDF for a source PDF, and
// the PDF2Tiff task body that renders the PDF into the TIFF and ends with the job request.
#pragma once

#include <QString>

#include "OmniTask.h"

// Task name and parameter names of the conversion task.
inline const QString kPDF2TiffTaskName = QStringLiteral("PDF2Tiff");
inline const QString kParamSource = QStringLiteral("Source");
inline const QString kParamNewFileName = QStringLiteral("newFileName");
inline const QString kParamTempSaveName = QStringLiteral("tempSaveName");

// Converter message ids.
enum : uint16_t { cmLog = 0, cmText = 1, cmPageCount = 2, cmPosition = 3, cmJobRequest = 4 };

struct TConversionNames {
  QString Source;        // the PDF, as given
  QString NewFileName;   // the searchable PDF beside it: <name>_OCR.<ext>
  QString TempSaveName;  // <cache folder>/<new GUID>.tif
};

// Names for a new job; creates the cache folder when it is missing.
TConversionNames MakeConversionNames(const QString& source);

// Creates the task control for PDF2TiffTaskBody with the three parameters set, not yet run.
IOmniTaskControl CreateConversionTask(const TConversionNames& names);

// The PDF2Tiff task body: renders "Source", writes "tempSaveName", then sends the job
// request for "tempSaveName" and "newFileName" as message 4. Failures become message 1.
// Only a document rendered whole and a TIFF written whole lead to message 4: after a
// failure (reported once, as message 1) or a termination request (not reported) no TIFF
// is left and no message 4 is sent.
void PDF2TiffTaskBody(IOmniTask& task);
