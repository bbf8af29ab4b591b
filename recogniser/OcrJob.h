// The OCR job: the body of the recogniser's worker task "Tiff2PDFOCR". It has the OCR
// engine (bin/NSOCR.so below the program's folder) recognise every page of the intermediate
// TIFF "Source", saves the searchable PDF at "Destination" and deletes the TIFF.
//
// Recognition that ended in failure saves nothing. The engine writes the PDF complete or not
// at all and never over a file. The TIFF is deleted only after that, and only when it is a
// plain file of the user the job runs as. Paths are as DecodePath gives them (NativePath.h).
#pragma once

#include <QString>
#include <cstdint>

#include "ClientRoutines.h"
#include "OmniTask.h"
#include "RecogniserTexts.h"  // the failure texts of message 1

// Task name and parameter names of the OCR task.
inline const QString kTiff2PDFOCRTaskName = QStringLiteral("Tiff2PDFOCR");
inline const QString kOcrParamSource = QStringLiteral("Source");            // the TIFF
inline const QString kOcrParamDestination = QStringLiteral("Destination");  // the PDF
// "1": keep the TIFF after a successful save (the command line's --ocr, where the TIFF is
// the user's own file). Any other value, or none, deletes it as the recogniser does.
inline const QString kOcrParamKeepSource = QStringLiteral("KeepSource");

// Recogniser message ids.
enum : uint16_t {
  rmCaption = 0,        // text: the destination path
  rmFailure = 1,        // text: the failure text that ended the job
  rmProgress = 2,       // integer: the engine's progress, 1..100
  rmButtonEnabled = 3,  // boolean: true as the job's first act, false as its last
};

// What one OCR job works on.
struct TOcrJob {
  QString Source;           // the intermediate TIFF
  QString Destination;      // the searchable PDF to write; never replaced
  bool KeepSource = false;  // keep the TIFF after a successful save
};

// The job a task's parameters name: "Source", "Destination" and "KeepSource", each read once.
TOcrJob ReadOcrJob(const IOmniTask& task);

// Runs `job`: reports through recogniser messages sent with `task` and polls its termination
// request while the engine works. Lets no failure escape: every failure becomes message 1.
// `appFolder` is the folder the engine library's "bin" folder lies in: the program's own.
void RunOcrJob(const TOcrJob& job, IOmniTask& task, const QString& appFolder = GetAppFolder());

// The Tiff2PDFOCR task body: RunOcrJob on the job the task's parameters name.
void Tiff2PDFOCRTaskBody(IOmniTask& task, const QString& appFolder = GetAppFolder());
