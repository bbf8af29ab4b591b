#include "CliJobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>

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

// Shows the rasteriser's news: the source and each page as lines, the page and the TIFF's
// writing on the bar, notes as they come; keeps the failure for the file's outcome line.
class TConversionProgress final : public IRasteriserProgress {
 public:
  explicit TConversionProgress(TCliReporter& reporter) : FReporter(reporter) {}

  void Started(const QString& source) override {
    FName = FileNameOf(source);
    FReporter.Info(source);
  }
  void PageCount(int32_t count) override { FPages = count; }
  void PageRendering(int32_t page) override {
    FReporter.Info(QStringLiteral("Page %1 of %2").arg(page).arg(FPages));
    FReporter.Progress(QStringLiteral("Rendering ") + FName, page, FPages);
  }
  void SaveProgress(int32_t percent) override {
    FReporter.Progress(QStringLiteral("Writing the TIFF of ") + FName, percent, 100);
  }
  void Note(const QString& text) override { FReporter.Info(text); }
  void Failure(const QString& text) override { FFailure = text; }
  bool Cancelled() const override { return InterruptRequested(); }

  // Why the conversion failed; empty when it reported no failure.
  const QString& FailureText() const { return FFailure; }

 private:
  TCliReporter& FReporter;
  QString FName;
  int32_t FPages = 0;
  QString FFailure;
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

// Renders `source` into `tiff`; the failure text the rasteriser reported, empty when none.
// False when no TIFF was written.
bool Convert(const QString& source, const QString& tiff, TCliReporter& reporter, QString& failure) {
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
// saves it completely or not at all.
bool RecogniseAndReport(const std::function<void(IOmniTask&)>& job, const QString& pdf,
                        const QString& input, TCliReporter& reporter) {
  const QString failure = Recognise(job, reporter);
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

}  // namespace

QString AbsolutePath(const QString& path) {
  if (path.isEmpty() || path.startsWith(u'/')) return QDir::cleanPath(path);
  const std::unique_ptr<char, decltype(&std::free)> current(::getcwd(nullptr, 0), &std::free);
  if (current == nullptr) return path;
  return QDir::cleanPath(DecodePath(QByteArray(current.get())) + u'/' + path);
}

QString WholeRoadProblem(const QString& pdf) {
  return ConversionProblem(AbsolutePath(pdf), pdf, [&pdf](const QString& destination) {
    return QStringLiteral("%1 already exists; %2 skipped").arg(destination, pdf);
  });
}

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
                         .arg(pdf, failure.isEmpty()
                                       ? QStringLiteral("the conversion ended without it")
                                       : failure));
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
  const QString source = AbsolutePath(tiff);
  const QString destination = AbsolutePath(pdf);
  // The TIFF is the user's own: never the OCR job's to delete.
  const auto job = [&](IOmniTask& task) {
    RunOcrJob({source, destination, /*KeepSource=*/true}, task, appFolder);
  };
  return RecogniseAndReport(job, destination, tiff, reporter);
}

bool RunWholeRoad(const QString& pdf, TRoadBatch& batch, TCliReporter& reporter) {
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
  // Rendering and recognition overlap; the road plays each half back in turn.
  const std::unique_ptr<TWholeRoad> road = batch.Take(pdf);
  TConversionProgress progress(reporter);
  const bool converted = road->Convert(progress);
  reporter.ClearProgress();
  const QString failure = progress.FailureText();
  if (InterruptRequested()) {
    reporter.Failure(QStringLiteral("Interrupted; no searchable PDF written for ") + pdf);
    return false;
  }
  if (!converted || !failure.isEmpty()) {
    reporter.Failure(QStringLiteral("No searchable PDF written for %1: %2")
                         .arg(pdf, failure.isEmpty()
                                       ? QStringLiteral("the conversion ended without a TIFF")
                                       : failure));
    return false;
  }
  return RecogniseAndReport([&road](IOmniTask& task) { road->Recognise(task); },
                            AddFileNameSuffix(source, QStringLiteral("_OCR")), pdf, reporter);
}
