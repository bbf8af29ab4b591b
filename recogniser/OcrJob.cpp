#include "OcrJob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>

#include "BuildConfig.h"
#include "JobChecks.h"
#include "NativePath.h"
#include "NsocrLibrary.h"
#include "ZelvanError.h"

namespace {

constexpr int32_t kStartFlags = kNsocrProcessBackground | 0x100;  // 0x101
// The engine recognises on threads of its own; polling it without a pause would take a
// core from them.
constexpr auto kPollInterval = std::chrono::milliseconds(25);

// A failure text with the engine's code directly after it and, where the engine tells, why
// in parentheses: "PDF save error:1879048207 (No space left on device)".
QString WithCode(const QString& text, int32_t code, const QString& reason) {
  QString message = text + QString::number(code);
  if (!reason.isEmpty()) message += QStringLiteral(" (") + reason + u')';
  return message;
}

// Why the engine's last call failed with `code`; nothing for the binding's own answer for a
// missing export, which no engine call stands behind.
QString Reason(const TNsocrLibrary& engine, int32_t code) {
  return code == kNsocrNotLoaded ? QString() : engine.LastErrorText();
}

// Deletes the TIFF the job has read, but only a plain file of the user the job runs as: a
// link, or a file of someone else that a privileged recogniser could remove, stays.
void DeleteSource(const QString& source) {
  const QByteArray native = EncodePath(source);
  struct stat info {};
  if (::lstat(native.constData(), &info) != 0) return;
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return;
  ::unlink(native.constData());  // result not examined
}

}  // namespace

QString NsocrLibraryPath(const QString& appFolder) {
  return StripTrailingBackslash(appFolder) + QStringLiteral("/bin/NSOCR.so");
}

QString DocumentInfoText(int32_t infoID) {
  switch (infoID) {
    case 1:
      return QStringLiteral("Kestrum Software");
    case 3:
      return QStringLiteral("Kestrums ZELVAN");
    case 4:
      return QStringLiteral("Searchable PDF by Kestrums ZELVAN, ") +
             QString::fromUtf16(ZELVAN_MAKER_URL);
    default:
      return {};
  }
}

TOcrJob ReadOcrJob(const IOmniTask& task) {
  return {task.ParamByName(kOcrParamSource), task.ParamByName(kOcrParamDestination),
          task.ParamByName(kOcrParamKeepSource) == QStringLiteral("1")};
}

void Tiff2PDFOCRTaskBody(IOmniTask& task, const QString& appFolder) {
  RunOcrJob(ReadOcrJob(task), task, appFolder);
}

void RunOcrJob(const TOcrJob& job, IOmniTask& task, const QString& appFolder) {
  task.Send(rmButtonEnabled, true);
  task.Send(rmCaption, job.Destination);

  // Refuse before anything is loaded. Anything at that name counts, a dangling link too: the
  // save would refuse it after the whole recognition.
  if (PathTaken(job.Destination)) {
    task.Send(rmFailure, kTextFileExists);
    task.Send(rmButtonEnabled, false);
    return;
  }

  const std::shared_ptr<const TNsocrLibrary> engine =
      TNsocrLibrary::Load(NsocrLibraryPath(appFolder));

  QString failure;
  HSVR svrObj = 0;
  bool writerExists = false;
  try {
    if (task.Terminated()) throw EZelvanError(kTextUserAbort);
    if (!engine->IsLoaded()) throw EZelvanError(kTextCannotLocateEngine);

    HCFG cfgObj = 0;
    HOCR ocrObj = 0;
    HIMG imgObj = 0;
    int32_t result = engine->Engine_InitializeAdvanced(&cfgObj, &ocrObj, &imgObj);
    if (IsNsocrFailure(result))
      throw EZelvanError(WithCode(kTextLoadError, result, Reason(*engine, result)));

    result = engine->Svr_Create(cfgObj, kNsocrFormatPdf, &svrObj);
    if (IsNsocrFailure(result))
      throw EZelvanError(WithCode(kTextServerCreateError, result, Reason(*engine, result)));
    writerExists = true;

    engine->Svr_NewDocument(svrObj);
    // Keep each page's image under its text.
    engine->Cfg_SetOption(cfgObj, 0, QStringLiteral("Saver/PDF/ImageLayer"), QStringLiteral("1"));
    for (const int32_t infoID : {3, 1, 4})
      engine->Svr_SetDocumentInfo(svrObj, infoID, DocumentInfoText(infoID));

    result = engine->Img_LoadFile(imgObj, job.Source);
    if (IsNsocrFailure(result))
      throw EZelvanError(WithCode(kTextImageLoadError, result, Reason(*engine, result)));

    result = engine->Ocr_ProcessPages(imgObj, svrObj, 0, -1, 0, kStartFlags);
    if (IsNsocrFailure(result))
      throw EZelvanError(WithCode(kTextOcrError, result, Reason(*engine, result)));

    int32_t lastProgress = 0;
    int32_t status = 0;
    for (;;) {
      status = engine->Ocr_ProcessPages(imgObj, 0, 0, 0, 0, kNsocrProcessGetStatus);
      if (status != kNsocrOperationRunning) break;
      if (task.Terminated()) {
        engine->Ocr_ProcessPages(imgObj, 0, 0, 0, 0, kNsocrProcessCancel);
        throw EZelvanError(kTextUserAbort);
      }
      const int32_t progress =
          engine->Ocr_ProcessPages(imgObj, 0, 0, 0, 0, kNsocrProcessGetProgress);
      if (progress < kNsocrErrorFirst && progress != lastProgress) {
        lastProgress = progress;
        task.Send(rmProgress, progress);
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    // A failed run saves nothing: a page that could not be read would be a page without
    // text, and a run without its languages adds no page at all.
    if (IsNsocrFailure(status)) {
      if (status == kNsocrCancelled && task.Terminated()) throw EZelvanError(kTextUserAbort);
      throw EZelvanError(WithCode(kTextOcrError, status, Reason(*engine, status)));
    }
    // The run may have ended between two polls: its last progress (100) is shown while the
    // PDF is written, not skipped.
    const int32_t finalProgress =
        engine->Ocr_ProcessPages(imgObj, 0, 0, 0, 0, kNsocrProcessGetProgress);
    if (finalProgress < kNsocrErrorFirst && finalProgress != lastProgress)
      task.Send(rmProgress, finalProgress);

    // The engine writes the PDF complete or not at all, and never over a file.
    result = engine->Svr_SaveToFile(svrObj, job.Destination);
    if (result == kNsocrFileExists) throw EZelvanError(kTextFileExists);
    if (IsNsocrFailure(result))
      throw EZelvanError(WithCode(kTextSaveError, result, Reason(*engine, result)));

    if (!job.KeepSource) DeleteSource(job.Source);
  } catch (const EZelvanError& error) {
    failure = error.Message();
  } catch (const std::exception& error) {
    failure = QString::fromLocal8Bit(error.what());
  }

  if (writerExists) engine->Svr_Destroy(svrObj);
  if (!failure.isEmpty()) task.Send(rmFailure, failure);
  engine->Engine_Uninitialize();
  task.Send(rmButtonEnabled, false);
}
