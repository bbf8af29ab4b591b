#include "CliJobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "CliReporter.h"
#include "CliTask.h"
#include "ClientRoutines.h"
#include "ConversionJob.h"
#include "JobChecks.h"
#include "JobRequest.h"
#include "NativePath.h"
#include "OcrJob.h"

namespace {

QString FileNameOf(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

// Why `destination` cannot be written by us: something stands there already (never
// replaced), or a new file cannot be made there.
QString NewFileProblem(const QString& destination, const QString& whenTaken) {
  if (PathTaken(destination))
    return QStringLiteral("%1 already exists; %2").arg(destination, whenTaken);
  return DestinationProblem(destination);
}

// Follows the converter's messages: 1 is the source path first, then notes and failure texts;
// 3 carries page numbers and the page container's per-cent values; 4 the job request.
class TConversionWatch {
 public:
  TConversionWatch(const QString& source, TCliReporter& reporter)
      : FSource(source), FName(FileNameOf(source)), FReporter(reporter) {}

  void operator()(uint16_t msgID, const TOmniValue& value) {
    switch (msgID) {
      case cmText:
        if (!FSourceSeen && value.AsString() == FSource) {
          FSourceSeen = true;
          FReporter.Info(value.AsString());
        } else {
          Notes.append(value.AsString());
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

  // The texts after the source path: notes on a job that goes on (a page rendered at a
  // lower resolution), and the reason of a job that ends without a request, which is its
  // last text.
  QStringList Notes;
  QString Request;  // the job request; empty when none came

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
        FName = FileNameOf(value.AsString());
        FReporter.Info(QStringLiteral("Recognising text for ") + value.AsString());
        break;
      case rmFailure:
        Failure = value.AsString();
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

// What the conversion body left: the reason it failed, or its job request.
struct TConversionOutcome {
  QString Failure;
  QString Request;
};

TConversionOutcome Convert(const TConversionNames& names, TCliReporter& reporter) {
  TConversionWatch watch(names.Source, reporter);
  TCliTask task(kPDF2TiffTaskName,
                {{kParamSource, names.Source},
                 {kParamNewFileName, names.NewFileName},
                 {kParamTempSaveName, names.TempSaveName}},
                [&watch](uint16_t msgID, const TOmniValue& value) { watch(msgID, value); });
  PDF2TiffTaskBody(task);
  reporter.ClearProgress();
  QStringList notes = watch.Notes;
  QString failure;
  if (watch.Request.isEmpty() && !notes.isEmpty()) failure = notes.takeLast();
  for (const QString& note : notes) reporter.Info(note);
  return {failure, watch.Request};
}

// Runs the OCR body; the failure text it ended with, empty when it reported none.
QString Recognise(const QString& tiff, const QString& pdf, const QString& appFolder,
                  TCliReporter& reporter) {
  TRecognitionWatch watch(reporter);
  // The TIFF is never the OCR body's to delete: the user's own, or ours, removed by us.
  TCliTask task(kTiff2PDFOCRTaskName,
                {{kOcrParamSource, tiff},
                 {kOcrParamDestination, pdf},
                 {kOcrParamKeepSource, QStringLiteral("1")}},
                [&watch](uint16_t msgID, const TOmniValue& value) { watch(msgID, value); });
  Tiff2PDFOCRTaskBody(task, appFolder);
  reporter.ClearProgress();
  return watch.Failure;
}

// The recogniser's half and its one line of outcome; `input` names the file the PDF is
// made for. True when the PDF is in place, an interrupt notwithstanding: the body saves
// it completely or not at all.
bool RecogniseAndReport(const QString& tiff, const QString& pdf, const QString& input,
                        const QString& appFolder, TCliReporter& reporter) {
  const QString failure = Recognise(tiff, pdf, appFolder, reporter);
  const bool written = failure.isEmpty() && PathTaken(pdf);
  if (InterruptRequested()) {
    // The body's own text for a cancel is not the user's language here.
    reporter.Failure(
        written ? QStringLiteral("Interrupted; %1 was written completely").arg(pdf)
                : QStringLiteral("Interrupted; no searchable PDF written for %1").arg(input));
  } else if (written) {
    reporter.Info(QStringLiteral("Searchable PDF written: ") + pdf);
  } else {
    reporter.Failure(QStringLiteral("No searchable PDF written for %1: %2")
                         .arg(input, failure.isEmpty()
                                         ? QStringLiteral("the recogniser ended without it")
                                         : failure));
  }
  return written;
}

// The intermediate TIFF of the whole road in the cache folder. Preferably a file without a
// name (O_TMPFILE): the system removes it with its last descriptor, also when the process
// is killed. The task bodies reach it as /proc/self/fd/<n>; opening that path opens this
// same file. Where the file system has no unnamed files, a named file removed here.
class TIntermediateTiff {
 public:
  explicit TIntermediateTiff(const QString& cacheFolder) {
    FFd = ::open(EncodePath(cacheFolder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC,
                 S_IRUSR | S_IWUSR);
    if (FFd >= 0) {
      FPath = QStringLiteral("/proc/self/fd/%1").arg(FFd);
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      FPath = cacheFolder + u'/' + NewGuidName() + QStringLiteral(".tif");
      FNamed = true;
    } else {
      FProblem = QStringLiteral("Cannot create the intermediate TIFF in %1: %2")
                     .arg(cacheFolder, SystemErrorText(errno));
    }
  }

  ~TIntermediateTiff() {
    if (FFd >= 0) ::close(FFd);
    if (FNamed) ::unlink(EncodePath(FPath).constData());
  }

  TIntermediateTiff(const TIntermediateTiff&) = delete;
  TIntermediateTiff& operator=(const TIntermediateTiff&) = delete;

  QString Problem() const { return FProblem; }  // empty when there is a TIFF to write
  QString Path() const { return FPath; }

  // True when the conversion put something into it.
  bool Written() const {
    struct stat info {};
    const int result =
        FFd >= 0 ? ::fstat(FFd, &info) : ::stat(EncodePath(FPath).constData(), &info);
    return result == 0 && info.st_size > 0;
  }

 private:
  int FFd = -1;
  bool FNamed = false;
  QString FPath;
  QString FProblem;
};

}  // namespace

QString AbsolutePath(const QString& path) {
  if (path.isEmpty() || path.startsWith(u'/')) return QDir::cleanPath(path);
  const std::unique_ptr<char, decltype(&std::free)> current(::getcwd(nullptr, 0), &std::free);
  if (current == nullptr) return path;
  return QDir::cleanPath(DecodePath(QByteArray(current.get())) + u'/' + path);
}

QString WholeRoadProblem(const QString& pdf) {
  QString problem = SourceFileProblem(pdf);
  if (problem.isEmpty())
    problem = RequestPathProblem(AbsolutePath(pdf), QStringLiteral("the file name"));
  if (problem.isEmpty())
    problem = NewFileProblem(AddFileNameSuffix(AbsolutePath(pdf), QStringLiteral("_OCR")),
                             pdf + QStringLiteral(" skipped"));
  return problem;
}

bool RunConversionOnly(const QString& pdf, const QString& tiff, TCliReporter& reporter) {
  QString problem = SourceFileProblem(pdf);
  if (problem.isEmpty()) problem = NewFileProblem(tiff, QStringLiteral("it is not replaced"));
  if (!problem.isEmpty()) {
    reporter.Refusal(problem);
    return false;
  }
  const QString source = AbsolutePath(pdf);
  const TConversionNames names{source, AddFileNameSuffix(source, QStringLiteral("_OCR")),
                               AbsolutePath(tiff)};
  const TConversionOutcome outcome = Convert(names, reporter);
  const QByteArray nativeTiff = EncodePath(names.TempSaveName);
  struct stat info {};
  const bool written = outcome.Failure.isEmpty() && !outcome.Request.isEmpty() &&
                       ::stat(nativeTiff.constData(), &info) == 0 && info.st_size > 0;
  if (written) {
    if (InterruptRequested())
      reporter.Failure(QStringLiteral("Interrupted; %1 was written completely").arg(tiff));
    else
      reporter.Info(QStringLiteral("TIFF written: ") + tiff);
    return true;
  }
  ::unlink(nativeTiff.constData());  // did not exist before: a partial TIFF of ours
  if (InterruptRequested())
    reporter.Failure(QStringLiteral("Interrupted; no TIFF written for %1").arg(pdf));
  else
    reporter.Failure(QStringLiteral("No TIFF written for %1: %2")
                         .arg(pdf, outcome.Failure.isEmpty()
                                       ? QStringLiteral("the conversion ended without it")
                                       : outcome.Failure));
  return false;
}

bool RunRecognitionOnly(const QString& tiff, const QString& pdf, const QString& appFolder,
                        TCliReporter& reporter) {
  QString problem = SourceFileProblem(tiff);
  if (problem.isEmpty()) problem = NewFileProblem(pdf, QStringLiteral("it is not replaced"));
  if (!problem.isEmpty()) {
    reporter.Refusal(problem);
    return false;
  }
  return RecogniseAndReport(AbsolutePath(tiff), AbsolutePath(pdf), tiff, appFolder, reporter);
}

bool RunWholeRoad(const QString& pdf, const QString& appFolder, TCliReporter& reporter) {
  // Refused before anything is touched, the cache folder included.
  QString problem = WholeRoadProblem(pdf);
  QString cacheFolder;
  if (problem.isEmpty()) cacheFolder = JobCacheFolder(problem);
  if (!problem.isEmpty()) {
    reporter.Refusal(problem);
    return false;
  }
  const TIntermediateTiff tiff(cacheFolder);
  if (!tiff.Problem().isEmpty()) {
    reporter.Refusal(tiff.Problem());
    return false;
  }

  const QString source = AbsolutePath(pdf);
  const TConversionOutcome outcome =
      Convert({source, AddFileNameSuffix(source, QStringLiteral("_OCR")), tiff.Path()}, reporter);
  if (InterruptRequested()) {
    reporter.Failure(QStringLiteral("Interrupted; no searchable PDF written for ") + pdf);
    return false;
  }
  if (!outcome.Failure.isEmpty() || outcome.Request.isEmpty() || !tiff.Written()) {
    reporter.Failure(QStringLiteral("No searchable PDF written for %1: %2")
                         .arg(pdf, outcome.Failure.isEmpty()
                                       ? QStringLiteral("the conversion ended without a TIFF")
                                       : outcome.Failure));
    return false;
  }

  // Take the job over exactly as the recogniser would from its command line.
  const QStringList fields = SplitArguments(outcome.Request);
  if (!IsPeerToken(LookupValue(fields, QStringLiteral("PID")))) {
    reporter.Failure(QStringLiteral("The job request for %1 was refused").arg(pdf));
    return false;
  }
  return RecogniseAndReport(LookupValue(fields, QStringLiteral("Source")),
                            LookupValue(fields, QStringLiteral("Dest")), pdf, appFolder, reporter);
}
