#include "ConversionJob.h"

#include <unistd.h>

#include "ClientRoutines.h"
#include "HPDFFunc.h"
#include "JobRequest.h"
#include "NativePath.h"
#include "ZelvanError.h"

namespace {
// The TIFF is the job's own file in the cache folder (a new GUID name): no one else's.
void RemoveUnfinishedTiff(const QString& tiffName) {
  (void)::unlink(EncodePath(tiffName).constData());
}
}  // namespace

TConversionNames MakeConversionNames(const QString& source) {
  const QString cacheFolder = StripTrailingBackslash(GetCacheFolder());
  return {source, AddFileNameSuffix(source, QStringLiteral("_OCR")),
          cacheFolder + u'/' + NewGuidName() + QStringLiteral(".tif")};
}

IOmniTaskControl CreateConversionTask(const TConversionNames& names) {
  return CreateTask(PDF2TiffTaskBody, kPDF2TiffTaskName)
      ->SetParameter(kParamSource, names.Source)
      ->SetParameter(kParamNewFileName, names.NewFileName)
      ->SetParameter(kParamTempSaveName, names.TempSaveName);
}

void PDF2TiffTaskBody(IOmniTask& task) {
  const QString source = task.ParamByName(kParamSource);
  const QString tiffName = task.ParamByName(kParamTempSaveName);
  const QString outputName = task.ParamByName(kParamNewFileName);

  TPDFToTiff converter;
  try {
    converter.task = &task;
    // A document not rendered whole (a failure it has reported, or a stop) gives no TIFF:
    // a searchable PDF that silently lacks pages would look like success.
    if (!converter.PDFRenderFromFile(source)) return;
    // A TIFF that was not written whole (reported), or a stop while it was written, leaves
    // nothing behind and starts no recogniser.
    if (!converter.SaveTiff(tiffName, task) || task.Terminated()) {
      RemoveUnfinishedTiff(tiffName);
      return;
    }
    task.Send(cmJobRequest, FormatJobRequest(tiffName, outputName, PeerToken(),
                                             static_cast<uint32_t>(::getpid())));
  } catch (const EZelvanError& error) {
    task.Send(cmText, error.Message());
  }
}
