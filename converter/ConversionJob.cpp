#include "ConversionJob.h"

#include <unistd.h>

#include "ClientRoutines.h"
#include "HPDFFunc.h"
#include "JobChecks.h"
#include "NativePath.h"
#include "ZelvanError.h"

namespace {
// The TIFF is the job's own file (a new name, or one the caller made sure was free): no one
// else's.
void RemoveUnfinishedTiff(const QString& tiffName) {
  (void)::unlink(EncodePath(tiffName).constData());
}
}  // namespace

TJobRequest TConversionNames::Request() const {
  return {TempSaveName, NewFileName, PeerToken(), static_cast<uint32_t>(::getpid())};
}

TConversionNames MakeConversionNames(const QString& source) {
  const QString cacheFolder = StripTrailingBackslash(GetCacheFolder());
  return {source, SearchablePdfName(source),
          cacheFolder + u'/' + NewGuidName() + QStringLiteral(".tif")};
}

QString AlreadySearchableText(const QString& shownAs) {
  return QStringLiteral("%1 is already a searchable PDF made by ZELVAN; it is not converted again")
      .arg(shownAs);
}

QString ConversionProblem(const QString& source, const QString& shownAs,
                          const std::function<QString(const QString& destination)>& whenTaken,
                          const std::function<QString()>& whenOurs) {
  QString problem = SourceFileProblem(source, shownAs);
  if (problem.isEmpty()) problem = RequestPathProblem(source, QStringLiteral("The file name"));
  if (!problem.isEmpty()) return problem;
  // A batch over *.pdf meets the outputs of an earlier run: never <name>_OCR_OCR.pdf.
  if (IsSearchablePdfOfOurs(source))
    return whenOurs ? whenOurs() : AlreadySearchableText(shownAs.isEmpty() ? source : shownAs);
  const QString destination = SearchablePdfName(source);
  if (PathTaken(destination)) return whenTaken(destination);
  problem = DestinationProblem(destination);
  if (!problem.isEmpty()) return problem;
  // An unusable cache folder would put the TIFF elsewhere (at the root, for an empty path).
  JobCacheFolder(problem);
  return problem;
}

bool ConvertToTiff(const QString& source, const QString& tiff, IRasteriserProgress& progress) {
  try {
    TPDFToTiff converter;
    converter.Progress = &progress;
    // A document not rendered whole (a failure it has reported, or a stop) gives no TIFF:
    // a searchable PDF that silently lacks pages would look like success.
    if (!converter.PDFRenderFromFile(source)) return false;
    // A TIFF that was not written whole (reported), or a stop while it was written, leaves
    // nothing behind and starts no recogniser.
    if (!converter.SaveTiff(tiff, progress) || progress.Cancelled()) {
      RemoveUnfinishedTiff(tiff);
      return false;
    }
    return true;
  } catch (const EZelvanError& error) {
    progress.Failure(error.Message());
  }
  return false;
}

IOmniTaskControl CreateConversionTask(const TConversionNames& names) {
  return CreateTask(PDF2TiffTaskBody, kPDF2TiffTaskName)
      ->SetParameter(kParamSource, names.Source)
      ->SetParameter(kParamNewFileName, names.NewFileName)
      ->SetParameter(kParamTempSaveName, names.TempSaveName);
}

void PDF2TiffTaskBody(IOmniTask& task) {
  TConversionNames names;
  names.Source = task.ParamByName(kParamSource);
  names.TempSaveName = task.ParamByName(kParamTempSaveName);
  names.NewFileName = task.ParamByName(kParamNewFileName);

  TConversionMessages messages(task);
  if (ConvertToTiff(names.Source, names.TempSaveName, messages))
    task.Send(cmJobRequest, FormatJobRequest(names.Request()));
}
