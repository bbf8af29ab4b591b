// The conversion job: names the intermediate TIFF and the output PDF for a source PDF,
// checks before it starts, renders the PDF into the TIFF, and the PDF2Tiff task body that
// does so for the converter's window and ends with the job request.
#pragma once

#include <QString>
#include <functional>

#include "JobRequest.h"
#include "OmniTask.h"
#include "RasteriserProgress.h"

// Task name and parameter names of the conversion task.
inline const QString kPDF2TiffTaskName = QStringLiteral("PDF2Tiff");
inline const QString kParamSource = QStringLiteral("Source");
inline const QString kParamNewFileName = QStringLiteral("newFileName");
inline const QString kParamTempSaveName = QStringLiteral("tempSaveName");

// Converter message ids.
enum : uint16_t { cmLog = 0, cmText = 1, cmPageCount = 2, cmPosition = 3, cmJobRequest = 4 };

struct TConversionNames {
  QString Source;        // the PDF, as given
  QString NewFileName;   // the searchable PDF beside it: SearchablePdfName
  QString TempSaveName;  // <cache folder>/<new GUID>.tif

  // The request that hands this job's TIFF and PDF to the recogniser, from this process.
  TJobRequest Request() const;
};

// Names for a new job; creates the cache folder when it is missing.
TConversionNames MakeConversionNames(const QString& source);

// The refusal of a source that is already a searchable PDF of ours, named as `shownAs`.
QString AlreadySearchableText(const QString& shownAs);

// Why no conversion job can start for the PDF at `source`, in the order a user would fix
// them: the source itself (named as `shownAs`, the whole path when empty), a path the job
// request cannot carry, a source that is already a searchable PDF of ours, the destination
// (SearchablePdfName) beside it, the cache folder. `whenTaken` words the case that something
// already stands at the destination (which is never replaced) for the destination's path;
// `whenOurs`, when given, the case of our own searchable PDF (AlreadySearchableText
// otherwise). Either may answer the empty text: nothing stands in the way then, and the
// later checks are not made. Empty when nothing stands in the way.
QString ConversionProblem(const QString& source, const QString& shownAs,
                          const std::function<QString(const QString& destination)>& whenTaken,
                          const std::function<QString()>& whenOurs = {});

// Renders `source` into the TIFF `tiff`, reporting to `progress`. True when the document
// was rendered whole and the TIFF written whole. After a failure (reported once) or a stop
// that `progress` asked for (not reported) no TIFF is left.
bool ConvertToTiff(const QString& source, const QString& tiff, IRasteriserProgress& progress);

// The window's adapter: each report as the converter message the window shows, sent
// through `task` (1 texts: the source path, notes, failures; 2 the page count; 3 the page
// being rendered and the page container's per-cent values); stops when `task` is asked to.
class TConversionMessages final : public IRasteriserProgress {
 public:
  explicit TConversionMessages(IOmniTask& task) : FTask(task) {}
  void Started(const QString& source) override { FTask.Send(cmText, source); }
  void PageCount(int32_t count) override { FTask.Send(cmPageCount, count); }
  void PageRendering(int32_t page) override { FTask.Send(cmPosition, page); }
  void PageStoring(int32_t percent) override { FTask.Send(cmPosition, percent); }
  void SaveProgress(int32_t percent) override { FTask.Send(cmPosition, percent); }
  void Note(const QString& text) override { FTask.Send(cmText, text); }
  void Failure(const QString& text) override { FTask.Send(cmText, text); }
  bool Cancelled() const override { return FTask.Terminated(); }

 private:
  IOmniTask& FTask;
};

// Creates the task control for PDF2TiffTaskBody with the three parameters set, not yet run.
IOmniTaskControl CreateConversionTask(const TConversionNames& names);

// The PDF2Tiff task body: reads "Source", "tempSaveName" and "newFileName" once, converts
// through TConversionMessages, and only when the TIFF was written whole sends the job
// request (command-line form) as message 4. Failures become message 1.
void PDF2TiffTaskBody(IOmniTask& task);
