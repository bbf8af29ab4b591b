#include "OcrJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "BuildConfig.h"
#include "NsocrLibrary.h"
#include "ZelvanError.h"

namespace {

constexpr int32_t kStartFlags = kNsocrProcessBackground | 0x100;  // 0x101
// The engine recognises on threads of its own; polling it without a pause would take a
// core from them.
constexpr auto kPollInterval = std::chrono::milliseconds(25);

QString WithCode(const QString& text, int32_t code) { return text + QString::number(code); }

QString SystemErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// A hidden owner-only folder beside the destination that the engine writes the PDF into.
// The engine creates its file exclusively and with the usual permissions; the folder keeps
// the half-written file from other eyes and the name of it free of races. Removed with its
// content unless the PDF was moved into place.
class TPartFolder {
 public:
  explicit TPartFolder(const QString& destination) {
    const qsizetype nameStart = destination.lastIndexOf(u'/') + 1;
    QByteArray name = QFile::encodeName(destination.mid(nameStart));
    if (name.isEmpty() || name == "." || name == "..") name = "document.pdf";
    QByteArray pattern = QFile::encodeName(destination.left(nameStart)) + '.' +
                         name.left(200) +  // room for the decoration in 255 bytes
                         ".part-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      const int error = errno;
      const QString folder = nameStart > 0 ? destination.left(nameStart) : QStringLiteral(".");
      throw EZelvanError(kTextSaveError + QStringLiteral(" cannot create a file in ") + folder +
                         QStringLiteral(": ") + SystemErrorText(error));
    }
    FFolder = pattern;
    FFile = pattern + '/' + name;
  }

  ~TPartFolder() {
    if (!FFile.isEmpty()) ::unlink(FFile.constData());
    ::rmdir(FFolder.constData());
  }

  TPartFolder(const TPartFolder&) = delete;
  TPartFolder& operator=(const TPartFolder&) = delete;

  // Where the engine is to write the PDF.
  QString FilePath() const { return QFile::decodeName(FFile); }

  // Moves the written PDF to `destination` unless something already stands there.
  void MoveTo(const QString& destination) {
    const QByteArray target = QFile::encodeName(destination);
    int result =
        ::renameat2(AT_FDCWD, FFile.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // The file system cannot rename without replacing: a hard link refuses just as well.
      result = ::link(FFile.constData(), target.constData());
      if (result == 0) ::unlink(FFile.constData());
    }
    if (result != 0) {
      const int error = errno;
      if (error == EEXIST) throw EZelvanError(kTextFileExists);
      throw EZelvanError(kTextSaveError + QStringLiteral(" ") + destination + QStringLiteral(": ") +
                         SystemErrorText(error));
    }
    FFile.clear();
  }

 private:
  QByteArray FFolder;
  QByteArray FFile;  // empty once moved
};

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

void Tiff2PDFOCRTaskBody(IOmniTask& task, const QString& appFolder) {
  task.Send(rmButtonEnabled, true);
  task.Send(rmCaption, task.ParamByName(kOcrParamDestination));

  // Refuse before anything is loaded; a link counts by what it points to.
  if (QFileInfo::exists(task.ParamByName(kOcrParamDestination))) {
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
    if (IsNsocrFailure(result)) throw EZelvanError(WithCode(kTextLoadError, result));

    result = engine->Svr_Create(cfgObj, kNsocrFormatPdf, &svrObj);
    if (IsNsocrFailure(result)) throw EZelvanError(WithCode(kTextServerCreateError, result));
    writerExists = true;

    engine->Svr_NewDocument(svrObj);
    // Keep each page's image under its text.
    engine->Cfg_SetOption(cfgObj, 0, QStringLiteral("Saver/PDF/ImageLayer"), QStringLiteral("1"));
    for (const int32_t infoID : {3, 1, 4})
      engine->Svr_SetDocumentInfo(svrObj, infoID, DocumentInfoText(infoID));

    result = engine->Img_LoadFile(imgObj, task.ParamByName(kOcrParamSource));
    if (IsNsocrFailure(result)) throw EZelvanError(WithCode(kTextImageLoadError, result));

    result = engine->Ocr_ProcessPages(imgObj, svrObj, 0, -1, 0, kStartFlags);
    if (IsNsocrFailure(result)) throw EZelvanError(WithCode(kTextOcrError, result));

    int32_t lastProgress = 0;
    for (;;) {
      if (engine->Ocr_ProcessPages(imgObj, 0, 0, 0, 0, kNsocrProcessGetStatus) !=
          kNsocrOperationRunning)
        break;  // the final status is not examined: the save follows whatever it was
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

    const QString destination = task.ParamByName(kOcrParamDestination);
    TPartFolder part(destination);
    result = engine->Svr_SaveToFile(svrObj, part.FilePath());
    if (IsNsocrFailure(result)) throw EZelvanError(WithCode(kTextSaveError, result));
    part.MoveTo(destination);

    if (task.ParamByName(kOcrParamKeepSource) != QStringLiteral("1"))
      QFile::remove(task.ParamByName(kOcrParamSource));  // result not examined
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

IOmniTaskControl CreateOcrTask(const QString& source, const QString& destination) {
  return CreateTask([](IOmniTask& task) { Tiff2PDFOCRTaskBody(task); }, kTiff2PDFOCRTaskName)
      ->SetParameter(kOcrParamSource, source)
      ->SetParameter(kOcrParamDestination, destination);
}
