#include "ConversionJob.h"

#include <unistd.h>

#include "ClientRoutines.h"
#include "HPDFFunc.h"
#include "JobRequest.h"
#include "ZelvanError.h"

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
    converter.PDFRenderFromFile(source);  // reports its own failures; the TIFF gets what was rendered
    converter.SaveTiff(tiffName, task);
    task.Send(cmJobRequest, FormatJobRequest(tiffName, outputName, PeerToken(),
                                             static_cast<uint32_t>(::getpid())));
  } catch (const EZelvanError& error) {
    task.Send(cmText, error.Message());
  }
}
