#include "CliJobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStringList>
#include <cerrno>
#include <functional>
#include <memory>

#include "CliChecks.h"
#include "CliInterrupt.h"
#include "CliReporter.h"
#include "CliRoad.h"
#include "ClientRoutines.h"
#include "ConversionJob.h"
#include "DirectTask.h"
#include "JobChecks.h"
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

// Why `path` (a readable file, named as given) is not one the recogniser can take: a TIFF starts
// with its byte order and the number 42 (43 for BigTIFF). Said before the engine is loaded, in
// place of the image library's "bad magic number".
QString NotTiffProblem(const QString& path) {
  char head[4] = {};
  ssize_t count = -1;
  const int fd = ::open(EncodePath(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    do {
      count = ::read(fd, head, sizeof head);
    } while (count < 0 && errno == EINTR);
    ::close(fd);
  }
  if (count < 0) return {};  // the engine's own reading says why
  const QByteArray magic(head, static_cast<qsizetype>(count));
  for (const char* tiff : {"II*\0", "MM\0*", "II+\0", "MM\0+"})
    if (magic == QByteArray(tiff, 4)) return {};
  return QStringLiteral("%1 is not a TIFF file").arg(path);
}

// Shows the rasteriser's news: the source as a line, each page and the TIFF's writing on the
// status line (as lines of their own for a log, where there is no status line), notes as
// they come; keeps the failure for the file's outcome line.
class TConversionProgress final : public IRasteriserProgress {
 public:
  explicit TConversionProgress(TCliReporter& reporter) : FReporter(reporter) {}

  void Started(const QString& source) override {
    FReporter.BeginFile(FileNameOf(source));
    FReporter.Info(source);
  }
  void PageCount(int32_t count) override { FPages = count; }
  void PageRendering(int32_t page) override {
    if (FReporter.ShowsStatus())
      FReporter.Rendering(page, FPages);
    else
      FReporter.Info(QStringLiteral("Page %1 of %2").arg(page).arg(FPages));
  }
  void SaveProgress(int32_t percent) override { FReporter.WritingTiff(percent); }
  void Note(const QString& text) override { FReporter.Info(text); }
  // Shown also when quiet: the output lacks part of the page.
  void Warning(const QString& text) override {
    FReporter.Warning(text);
    FWarnings.append(text);
  }
  void Failure(const QString& text) override { FFailure = text; }
  bool Cancelled() const override { return InterruptRequested(); }

  // Why the conversion failed; empty when it reported no failure.
  const QString& FailureText() const { return FFailure; }
  int32_t Pages() const { return FPages; }
  const QStringList& Warnings() const { return FWarnings; }

 private:
  TCliReporter& FReporter;
  int32_t FPages = 0;
  QStringList FWarnings;
  QString FFailure;
};

// Follows the recogniser's messages: 0 the destination, 1 the failure, 2 the progress.
class TRecognitionWatch {
 public:
  explicit TRecognitionWatch(TCliReporter& reporter) : FReporter(reporter) {}

  void operator()(uint16_t msgID, const TOmniValue& value) {
    switch (msgID) {
      case rmCaption:
        FReporter.BeginRecognition(FileNameOf(value.AsString()));
        FReporter.Info(QStringLiteral("Recognising text for ") + value.AsString());
        FReporter.Recognising(0);  // shown while the engine loads
        break;
      case rmFailure:
        Failure = value.AsString();
        break;
      case rmProgress:
        FReporter.Recognising(value.AsInteger());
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
};

// The outcome lines of a run cut short by Ctrl+C or SIGTERM: "No searchable PDF written for
// a.pdf: cancelled", or, when the output was complete before, "TIFF written: a.tif (cancelled
// after it was complete)".
QString NotWrittenCancelled(const QString& what, const QString& input) {
  return QStringLiteral("No %1 written for %2: cancelled").arg(what, input);
}
QString WrittenThenCancelled(const QString& what, const QString& output) {
  return QStringLiteral("%1 written: %2 (cancelled after it was complete)").arg(what, output);
}

// Renders `source` into `tiff`; the failure text the rasteriser reported, empty when none.
// False when no TIFF was written.
bool Convert(const QString& source, const QString& tiff, TCliReporter& reporter,
             QString& failure) {
  TConversionProgress progress(reporter);
  const bool written = ConvertToTiff(source, tiff, progress);
  reporter.ClearProgress();
  failure = progress.FailureText();
  return written;
}

// Runs `job` (the OCR job's messages through the task it is given); the failure text it
// ended with, empty when it reported none.
QString Recognise(const std::function<void(IOmniTask&)>& job, TCliReporter& reporter) {
  TRecognitionWatch watch(reporter);
  TDirectTask task(kTiff2PDFOCRTaskName);
  task.OnMessage = [&watch](uint16_t msgID, const TOmniValue& value) { watch(msgID, value); };
  task.OnTerminated = InterruptRequested;
  job(task);
  reporter.ClearProgress();
  return watch.Failure;
}

// The recogniser's half (`job`) and its one line of outcome; `input` names the file the
// PDF is made for. True when the PDF is in place, an interrupt notwithstanding: the body
// saves it completely or not at all. `*shownFailure`, when given, gets the failure line shown.
bool RecogniseAndReport(const std::function<void(IOmniTask&)>& job, const QString& pdf,
                        const QString& input, TCliReporter& reporter,
                        QString* shownFailure = nullptr) {
  const auto fail = [&](const QString& line) {
    reporter.Failure(line);
    if (shownFailure != nullptr) *shownFailure = line;
  };
  const QString failure = Recognise(job, reporter);
  const bool written = failure.isEmpty() && PathTaken(pdf);
  // The body's own text for a cancel is the recogniser's German; never shown here.
  if (InterruptRequested() || failure == kTextUserAbort) {
    fail(written ? WrittenThenCancelled(QStringLiteral("Searchable PDF"), pdf)
                 : NotWrittenCancelled(QStringLiteral("searchable PDF"), input));
  } else if (written) {
    reporter.Info(QStringLiteral("Searchable PDF written: ") + pdf);
  } else {
    // The recogniser's German text for a destination that appeared meanwhile, in English.
    const QString reason = failure.isEmpty()               ? QStringLiteral("the recogniser ended without it")
                           : failure == kTextFileExists ? pdf + QStringLiteral(" already exists")
                                                        : failure;
    fail(QStringLiteral("No searchable PDF written for %1: %2").arg(input, reason));
  }
  reporter.EndFile();
  return written;
}

}  // namespace

bool RunConversionOnly(const QString& pdf, const QString& tiff, TCliReporter& reporter) {
  QString problem = SourceFileProblem(pdf);
  if (problem.isEmpty()) problem = NewFileProblem(tiff, QStringLiteral("it is not replaced"));
  if (!problem.isEmpty()) {
    reporter.Refusal(problem);
    return false;
  }
  const QString tiffPath = AbsolutePath(tiff);
  QString failure;
  const bool converted = Convert(AbsolutePath(pdf), tiffPath, reporter, failure);
  const QByteArray nativeTiff = EncodePath(tiffPath);
  struct stat info {};
  const bool written = converted && failure.isEmpty() &&
                       ::stat(nativeTiff.constData(), &info) == 0 && info.st_size > 0;
  reporter.EndFile();
  if (written) {
    if (InterruptRequested())
      reporter.Failure(WrittenThenCancelled(QStringLiteral("TIFF"), tiff));
    else
      reporter.Info(QStringLiteral("TIFF written: ") + tiff);
    return true;
  }
  ::unlink(nativeTiff.constData());  // did not exist before: a partial TIFF of ours
  if (InterruptRequested())
    reporter.Failure(NotWrittenCancelled(QStringLiteral("TIFF"), pdf));
  else
    reporter.Failure(QStringLiteral("No TIFF written for %1: %2")
                         .arg(pdf, failure.isEmpty()
                                       ? QStringLiteral("the conversion ended without it")
                                       : failure));
  return false;
}

bool RunRecognitionOnly(const QString& tiff, const QString& pdf, const QString& appFolder,
                        TCliReporter& reporter) {
  QString problem = SourceFileProblem(tiff);
  if (problem.isEmpty()) problem = NotTiffProblem(tiff);
  if (problem.isEmpty()) problem = NewFileProblem(pdf, QStringLiteral("it is not replaced"));
  if (!problem.isEmpty()) {
    reporter.Refusal(problem);
    return false;
  }
  const QString source = AbsolutePath(tiff);
  const QString destination = AbsolutePath(pdf);
  // The TIFF is the user's own: never the OCR job's to delete.
  const auto job = [&](IOmniTask& task) {
    RunOcrJob({source, destination, /*KeepSource=*/true}, task, appFolder);
  };
  return RecogniseAndReport(job, destination, tiff, reporter);
}

TRoadOutcome RunWholeRoad(const QString& pdf, TRoadBatch& batch, bool skipExisting,
                          TCliReporter& reporter) {
  TRoadOutcome outcome;
  const auto failed = [&outcome](const QString& text) {
    outcome.Error = text;
    return outcome;
  };
  // Refused before anything is touched, the cache folder included.
  QString skipped;
  QString problem = WholeRoadProblem(pdf, skipExisting, &skipped);
  const QString source = AbsolutePath(pdf);
  const QString destination = SearchablePdfName(source);
  if (problem.isEmpty() && !skipped.isEmpty()) {
    reporter.Info(skipped);
    outcome.Status = TRoadOutcome::TStatus::Skipped;
    return outcome;
  }
  QString cacheFolder;
  if (problem.isEmpty()) cacheFolder = JobCacheFolder(problem);
  if (!problem.isEmpty()) {
    reporter.Refusal(problem);
    return failed(problem);
  }
  const TIntermediateTiff tiff(cacheFolder);
  if (!tiff.Problem().isEmpty()) {
    reporter.Refusal(tiff.Problem());
    return failed(tiff.Problem());
  }

  // Rendering and recognition overlap; the road plays each half back in turn.
  const std::unique_ptr<TWholeRoad> road = batch.Take(pdf);
  TConversionProgress progress(reporter);
  const bool converted = road->Convert(progress);
  reporter.ClearProgress();
  outcome.Pages = progress.Pages();
  outcome.Warnings = progress.Warnings();
  const QString failure = progress.FailureText();
  if (InterruptRequested()) {
    const QString line = NotWrittenCancelled(QStringLiteral("searchable PDF"), pdf);
    reporter.Failure(line);
    return failed(line);
  }
  if (!converted || !failure.isEmpty()) {
    const QString line =
        QStringLiteral("No searchable PDF written for %1: %2")
            .arg(pdf, failure.isEmpty() ? QStringLiteral("the conversion ended without a TIFF")
                                        : failure);
    reporter.Failure(line);
    return failed(line);
  }
  if (RecogniseAndReport([&road](IOmniTask& task) { road->Recognise(task); }, destination, pdf,
                         reporter, &outcome.Error)) {
    outcome.Status = TRoadOutcome::TStatus::Written;
    outcome.Error.clear();  // an interrupt that came after the PDF was whole
  }
  return outcome;
}
