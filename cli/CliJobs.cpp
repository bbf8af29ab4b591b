#include "CliJobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "CliReporter.h"
#include "CliTask.h"
#include "ClientRoutines.h"
#include "ConversionJob.h"
#include "JobRequest.h"
#include "OcrJob.h"

namespace {

QString SystemErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// True when anything stands at `path`, a dangling link included.
bool PathTaken(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QString Absolute(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

// Follows the converter's messages: 1 is the source path first and failure texts after it;
// 3 carries page numbers and the page container's per-cent values.
class TConversionWatch {
 public:
  TConversionWatch(const QString& source, TCliReporter& reporter)
      : FSource(source), FName(QFileInfo(source).fileName()), FReporter(reporter) {}

  void operator()(uint16_t msgID, const TOmniValue& value) {
    switch (msgID) {
      case cmText:
        if (!FSourceSeen && value.AsString() == FSource) {
          FSourceSeen = true;
          FReporter.Info(value.AsString());
        } else {
          ++Failures;
          FReporter.Failure(value.AsString());
        }
        break;
      case cmPageCount:
        FPages = value.AsInteger();
        break;
      case cmPosition: {
        // The page container's per-cent values come between the pages too (0 for each
        // page it takes in), and from 0 up while it writes the TIFF; a page number is the
        // next page, which no per-cent value of a container still being filled can be.
        const int32_t position = value.AsInteger();
        if (position == FLastPage + 1 && position <= FPages) {
          FLastPage = position;
          FReporter.Info(QStringLiteral("Page %1 of %2").arg(position).arg(FPages));
          FReporter.Progress(QStringLiteral("Rendering ") + FName, position, FPages);
        } else if (FLastPage == FPages) {
          FReporter.Progress(QStringLiteral("Writing the TIFF of ") + FName, position, 100);
        }
        break;
      }
      case cmJobRequest:
        Request = value.AsString();
        break;
      default:
        break;
    }
  }

  int Failures = 0;
  QString Request;

 private:
  QString FSource;
  QString FName;
  TCliReporter& FReporter;
  bool FSourceSeen = false;
  int32_t FPages = 0;
  int32_t FLastPage = 0;
};

// Follows the recogniser's messages: 0 the destination, 1 the failure, 2 the progress.
class TRecognitionWatch {
 public:
  explicit TRecognitionWatch(TCliReporter& reporter) : FReporter(reporter) {}

  void operator()(uint16_t msgID, const TOmniValue& value) {
    switch (msgID) {
      case rmCaption:
        FName = QFileInfo(value.AsString()).fileName();
        FReporter.Info(QStringLiteral("Recognising text for ") + value.AsString());
        break;
      case rmFailure:
        Failure = value.AsString();
        FReporter.Failure(Failure);
        break;
      case rmProgress:
        FReporter.Progress(QStringLiteral("Recognising ") + FName, value.AsInteger(), 100);
        break;
      case rmButtonEnabled:
        if (!value.AsBoolean()) FReporter.ClearProgress();
        break;
      default:
        break;
    }
  }

  QString Failure;

 private:
  TCliReporter& FReporter;
  QString FName;
};

// Runs the conversion body; true when it reported no failure and the TIFF exists.
bool Convert(const TConversionNames& names, TCliReporter& reporter, QString* request) {
  TConversionWatch watch(names.Source, reporter);
  TCliTask task(kPDF2TiffTaskName,
                {{kParamSource, names.Source},
                 {kParamNewFileName, names.NewFileName},
                 {kParamTempSaveName, names.TempSaveName}},
                [&watch](uint16_t msgID, const TOmniValue& value) { watch(msgID, value); });
  PDF2TiffTaskBody(task);
  reporter.ClearProgress();
  if (request != nullptr) *request = watch.Request;
  return watch.Failures == 0 && QFileInfo::exists(names.TempSaveName);
}

// Runs the OCR body; true when it reported no failure and the PDF exists.
bool Recognise(const QString& tiff, const QString& pdf, bool keepTiff, const QString& appFolder,
               TCliReporter& reporter) {
  TRecognitionWatch watch(reporter);
  std::vector<std::pair<QString, QString>> parameters = {{kOcrParamSource, tiff},
                                                         {kOcrParamDestination, pdf}};
  if (keepTiff) parameters.emplace_back(kOcrParamKeepSource, QStringLiteral("1"));
  TCliTask task(kTiff2PDFOCRTaskName, std::move(parameters),
                [&watch](uint16_t msgID, const TOmniValue& value) { watch(msgID, value); });
  Tiff2PDFOCRTaskBody(task, appFolder);
  reporter.ClearProgress();
  return watch.Failure.isEmpty() && QFileInfo::exists(pdf);
}

// Removes the TIFF this program made, whatever way its job ends.
class TIntermediateTiff {
 public:
  explicit TIntermediateTiff(QString path) : FPath(std::move(path)) {}
  ~TIntermediateTiff() { QFile::remove(FPath); }
  TIntermediateTiff(const TIntermediateTiff&) = delete;
  TIntermediateTiff& operator=(const TIntermediateTiff&) = delete;

 private:
  QString FPath;
};

}  // namespace

QString InputFileProblem(const QString& path) {
  if (path.isEmpty()) return QStringLiteral("an empty file name was given");
  const QByteArray native = QFile::encodeName(path);
  struct stat info {};
  if (::stat(native.constData(), &info) != 0)
    return QStringLiteral("cannot read '%1': %2").arg(path, SystemErrorText(errno));
  if (S_ISDIR(info.st_mode)) return QStringLiteral("'%1' is a folder, not a file").arg(path);
  if (::access(native.constData(), R_OK) != 0)
    return QStringLiteral("cannot read '%1': %2").arg(path, SystemErrorText(errno));
  return {};
}

bool RunConversionOnly(const QString& pdf, const QString& tiff, TCliReporter& reporter) {
  TConversionNames names{Absolute(pdf), AddFileNameSuffix(Absolute(pdf), QStringLiteral("_OCR")),
                         Absolute(tiff)};
  if (PathTaken(names.TempSaveName)) {
    reporter.Failure(QStringLiteral("%1 already exists; it is not replaced").arg(tiff));
    return false;
  }
  if (Convert(names, reporter, nullptr) && !InterruptRequested()) {
    reporter.Info(QStringLiteral("TIFF written: ") + tiff);
    return true;
  }
  QFile::remove(names.TempSaveName);  // did not exist before: a partial TIFF of ours
  reporter.Failure(QStringLiteral("No TIFF written for ") + pdf);
  return false;
}

bool RunRecognitionOnly(const QString& tiff, const QString& pdf, const QString& appFolder,
                        TCliReporter& reporter) {
  if (!Recognise(Absolute(tiff), Absolute(pdf), true, appFolder, reporter)) return false;
  reporter.Info(QStringLiteral("Searchable PDF written: ") + pdf);
  return true;
}

bool RunWholeRoad(const QString& pdf, const QString& appFolder, TCliReporter& reporter) {
  // Refused before anything is touched, the cache folder included.
  const QString destination = AddFileNameSuffix(Absolute(pdf), QStringLiteral("_OCR"));
  if (PathTaken(destination)) {
    reporter.Failure(QStringLiteral("%1 already exists; %2 skipped").arg(destination, pdf));
    return false;
  }
  if (GetCacheFolder().isEmpty()) {
    reporter.Failure(QStringLiteral("Cannot create the cache folder %1/ZELVANCache; %2 skipped")
                         .arg(GetTempFolder(), pdf));
    return false;
  }
  const TConversionNames names = MakeConversionNames(Absolute(pdf));

  const TIntermediateTiff cleanup(names.TempSaveName);
  QString request;
  const bool converted = Convert(names, reporter, &request);
  if (InterruptRequested()) {
    reporter.Failure(QStringLiteral("Interrupted; no searchable PDF written for ") + pdf);
    return false;
  }
  if (!converted || request.isEmpty()) {
    reporter.Failure(QStringLiteral("Not converted; no searchable PDF written for ") + pdf);
    return false;
  }

  // Take the job over exactly as the recogniser would from its command line.
  const QStringList fields = SplitArguments(request);
  if (!IsPeerToken(LookupValue(fields, QStringLiteral("PID")))) {
    reporter.Failure(QStringLiteral("The job request for %1 was refused").arg(pdf));
    return false;
  }
  const QString requestedPdf = LookupValue(fields, QStringLiteral("Dest"));
  if (!Recognise(LookupValue(fields, QStringLiteral("Source")), requestedPdf, false, appFolder,
                 reporter))
    return false;
  reporter.Info(QStringLiteral("Searchable PDF written: ") + requestedPdf);
  return true;
}
