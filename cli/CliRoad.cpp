#include "CliRoad.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "CliInterrupt.h"
#include "CliChecks.h"
#include "ClientRoutines.h"
#include "HPDFFunc.h"
#include "JobChecks.h"
#include "NativePath.h"
#include "OcrJob.h"
#include "OcrSession.h"
#include "PageContainer.h"
#include "RasteriserProgress.h"
#include "ZelvanError.h"

namespace {

// How often the recognition's progress is looked at while it is played back, as the OCR job
// polls the engine.
constexpr auto kProgressInterval = std::chrono::milliseconds(25);

// Roads that may run at once in a batch: the one played back and two ahead. One-page files
// recognise on one worker each; with a road more than there are cores, a core is still busy
// when one road ends just as the next does.
constexpr int kBatchLanes = 3;

}  // namespace

// ---- TIntermediateTiff ------------------------------------------------------------------

TIntermediateTiff::TIntermediateTiff(const QString& cacheFolder) {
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

TIntermediateTiff::~TIntermediateTiff() {
  if (FFd >= 0) ::close(FFd);
  if (FNamed) ::unlink(EncodePath(FPath).constData());
}

bool TIntermediateTiff::Written() const {
  struct stat info {};
  const int result = FFd >= 0 ? ::fstat(FFd, &info) : ::stat(EncodePath(FPath).constData(), &info);
  return result == 0 && info.st_size > 0;
}

// ---- the engine of a batch ---------------------------------------------------------------

struct TRoadBatch::TShared {
  TShared(const QString& appFolder, int lanes) : Session(appFolder), Lanes(lanes) {}
  ~TShared() {
    if (Starter.joinable()) Starter.join();
    Session.Close();
  }

  // Starts the engine on a thread of its own, once: the models load while pages render.
  void Begin() {
    std::lock_guard lock(Lock);
    if (Begun) return;
    Begun = true;
    Starter = std::thread([this] {
      QString failure;
      try {
        Session.Start(Lanes);  // the engine words its reasons for this thread only
      } catch (const EZelvanError& error) {
        failure = error.Message();
      } catch (const std::exception& error) {
        failure = QString::fromLocal8Bit(error.what());
      }
      std::lock_guard done(Lock);
      StartFailure = failure;
      Ready = true;
      Changed.notify_all();
    });
  }

  // Waits for the engine; the failure text of its start, empty when it started.
  // Waits for the engine, or until `stop` says so (then kTextUserAbort): loading the models
  // cannot be interrupted, but a stopped road need not wait for it.
  QString WaitStarted(const std::function<bool()>& stop) {
    std::unique_lock lock(Lock);
    while (!Ready) {
      if (stop()) return kTextUserAbort;
      Changed.wait_for(lock, kProgressInterval);
    }
    return StartFailure;
  }

  bool Started() {
    std::lock_guard lock(Lock);
    return Ready;
  }

  // Whether the last road on `lane` ended early, its run perhaps still ending; clears it.
  bool TakeUnsettled(int lane) {
    std::lock_guard lock(Lock);
    const bool unsettled = Unsettled[static_cast<size_t>(lane)];
    Unsettled[static_cast<size_t>(lane)] = false;
    return unsettled;
  }
  void MarkUnsettled(int lane) {
    std::lock_guard lock(Lock);
    Unsettled[static_cast<size_t>(lane)] = true;
  }

  TOcrSession Session;
  const int Lanes;
  std::vector<bool> Unsettled = std::vector<bool>(static_cast<size_t>(Lanes));
  std::mutex Lock;
  std::condition_variable Changed;
  bool Begun = false;
  bool Ready = false;
  QString StartFailure;
  std::thread Starter;
};

// ---- one road --------------------------------------------------------------------------

struct TWholeRoad::TState {
  std::shared_ptr<TRoadBatch::TShared> Shared;
  int Lane = 0;
  QString Source;
  QString Destination;
  QString CacheFolder;

  std::mutex Lock;
  std::condition_variable Changed;
  // The rendering's reports not yet played back.
  std::vector<std::function<void(IRasteriserProgress&)>> Reports;
  bool Rendered = false;  // the rendering has ended; every report is in Reports
  bool Whole = false;     // ... with every page handed on
  int32_t PageCount = 0;
  // Pages handed on to recognition and not yet taken: each TIFF with its page count.
  std::deque<std::pair<std::unique_ptr<TIntermediateTiff>, int32_t>> Handed;
  int32_t HandedPages = 0;  // rendering thread only
  bool Hungry = false;      // recognition waits for pages
  bool Turn = false;        // the road is played back: it may save
  bool Done = false;        // recognition has ended; Failure holds its outcome
  QString Failure;
  std::atomic<bool> Stop{false};
  std::atomic<int32_t> PagesDone{0};
  std::atomic<int32_t> RunPages{0};
  std::atomic<int32_t> RunPercent{0};

  std::thread Renderer;
  std::thread Recogniser;

  bool Stopped() const { return Stop.load() || InterruptRequested(); }

  void Report(std::function<void(IRasteriserProgress&)> report) {
    std::lock_guard lock(Lock);
    Reports.push_back(std::move(report));
    Changed.notify_all();
  }

  // Writes the pages rendered since the last hand-over, up to `upTo` pages, into a TIFF of
  // their own and hands it to recognition. Rendering thread only.
  void HandOn(const TPageContainer& pages, int32_t upTo) {
    if (upTo <= HandedPages) return;
    auto tiff = std::make_unique<TIntermediateTiff>(CacheFolder);
    if (!tiff->Problem().isEmpty()) throw EZelvanError(tiff->Problem());
    pages.SavePagesToFileTIFF(tiff->Path(), HandedPages, upTo - HandedPages);
    std::lock_guard lock(Lock);
    Handed.emplace_back(std::move(tiff), upTo - HandedPages);
    HandedPages = upTo;
    Hungry = false;
    Changed.notify_all();
  }

  void Render();
  void Recognise();
};

namespace {

// Between the rasteriser and the caller's receiver: keeps each report for playback and,
// whenever recognition waits for pages, hands on those rendered so far.
class TPageFeeder final : public IRasteriserProgress {
 public:
  TPageFeeder(TWholeRoad::TState& state, const TPDFToTiff& converter)
      : FState(state), FConverter(converter) {}

  void Started(const QString& source) override {
    FState.Report([source](IRasteriserProgress& p) { p.Started(source); });
  }
  void PageCount(int32_t count) override {
    {
      std::lock_guard lock(FState.Lock);
      FState.PageCount = count;
    }
    FState.Report([count](IRasteriserProgress& p) { p.PageCount(count); });
  }
  void PageRendering(int32_t page) override {
    // Pages 1 .. page - 1 are in the container now.
    bool hungry = false;
    {
      std::lock_guard lock(FState.Lock);
      hungry = FState.Hungry;
    }
    if (hungry) {
      try {
        FState.HandOn(FConverter.Pages(), page - 1);
      } catch (const EZelvanError&) {
        // Tried again, and reported, once the whole document is rendered.
      }
    }
    FState.Report([page](IRasteriserProgress& p) { p.PageRendering(page); });
  }
  void PageStoring(int32_t percent) override {
    FState.Report([percent](IRasteriserProgress& p) { p.PageStoring(percent); });
  }
  void SaveProgress(int32_t percent) override {
    FState.Report([percent](IRasteriserProgress& p) { p.SaveProgress(percent); });
  }
  void Note(const QString& text) override {
    FState.Report([text](IRasteriserProgress& p) { p.Note(text); });
  }
  void Warning(const QString& text) override {
    FState.Report([text](IRasteriserProgress& p) { p.Warning(text); });
  }
  void Failure(const QString& text) override {
    FState.Report([text](IRasteriserProgress& p) { p.Failure(text); });
  }
  bool Cancelled() const override { return FState.Stopped(); }

 private:
  TWholeRoad::TState& FState;
  const TPDFToTiff& FConverter;
};

}  // namespace

void TWholeRoad::TState::Render() {
  bool whole = false;
  try {
    TPDFToTiff converter;
    TPageFeeder feeder(*this, converter);
    converter.Progress = &feeder;
    // A document not rendered whole (a failure it has reported, or a stop) is not recognised:
    // a searchable PDF that silently lacks pages would look like success.
    whole = converter.PDFRenderFromFile(Source);
    if (whole) {
      try {
        if (converter.Pages().ImageCount() == 0)
          throw EZelvanError(PageCount <= 0 ? kTextNoPages : kTextNoImages);
        HandOn(converter.Pages(), converter.Pages().ImageCount());
      } catch (const EZelvanError& error) {
        feeder.Failure(error.Message());
        whole = false;
      }
      if (Stopped()) whole = false;
    }
  } catch (const std::exception& error) {
    const QString text = QString::fromLocal8Bit(error.what());
    Report([text](IRasteriserProgress& p) { p.Failure(text); });
    whole = false;
  }
  std::lock_guard lock(Lock);
  Rendered = true;
  Whole = whole;
  Changed.notify_all();
}

void TWholeRoad::TState::Recognise() {
  QString failure = Shared->WaitStarted([this] { return Stopped(); });
  try {
    if (!failure.isEmpty()) throw EZelvanError(failure);
    if (Shared->TakeUnsettled(Lane)) Shared->Session.Settle(Lane, [this] { return Stopped(); });
    std::optional<TOcrWriter> writer;
    writer.emplace(Shared->Session, Lane);
    for (;;) {
      std::unique_ptr<TIntermediateTiff> tiff;
      int32_t pages = 0;
      {
        std::unique_lock lock(Lock);
        Hungry = true;
        Changed.wait(lock, [this] { return !Handed.empty() || Rendered || Stop.load(); });
        Hungry = false;
        if (Stop.load() || (Rendered && !Whole)) throw EZelvanError(kTextUserAbort);
        if (Handed.empty()) break;  // rendered, and every page taken
        std::tie(tiff, pages) = std::move(Handed.front());
        Handed.pop_front();
      }
      RunPercent = 0;
      RunPages = pages;
      writer->AddPages(
          tiff->Path(), [this](int32_t percent) { RunPercent = percent; },
          [this] { return Stopped(); });
      PagesDone += pages;
      RunPages = 0;
    }
    {
      std::unique_lock lock(Lock);
      Changed.wait(lock, [this] { return Turn || Stop.load(); });
      if (Stop.load() || !Whole) throw EZelvanError(kTextUserAbort);
    }
    writer->Save(Destination);
  } catch (const EZelvanError& error) {
    failure = error.Message();
  } catch (const std::exception& error) {
    failure = QString::fromLocal8Bit(error.what());
  }
  // A stopped run may still be ending its page: the next road on this lane waits for it.
  if (!failure.isEmpty()) Shared->MarkUnsettled(Lane);
  std::lock_guard lock(Lock);
  Hungry = false;
  Failure = failure;
  Done = true;
  Changed.notify_all();
}

TWholeRoad::TWholeRoad(std::shared_ptr<TRoadBatch::TShared> shared, int lane, const QString& source,
                       const QString& destination)
    : FState(std::make_shared<TState>()) {
  TState& state = *FState;
  state.Shared = std::move(shared);
  state.Lane = lane;
  state.Source = source;
  state.Destination = destination;
  QString problem;
  state.CacheFolder = JobCacheFolder(problem);
  state.Shared->Begin();
  state.Renderer = std::thread([&state] { state.Render(); });
  state.Recogniser = std::thread([&state] { state.Recognise(); });
}

TWholeRoad::~TWholeRoad() {
  {
    std::lock_guard lock(FState->Lock);
    FState->Stop = true;
    FState->Changed.notify_all();
  }
  FState->Renderer.join();
  FState->Recogniser.join();
}

bool TWholeRoad::Convert(IRasteriserProgress& progress) {
  TState& state = *FState;
  for (;;) {
    std::vector<std::function<void(IRasteriserProgress&)>> reports;
    bool rendered = false;
    {
      std::unique_lock lock(state.Lock);
      state.Changed.wait(lock, [&state] { return !state.Reports.empty() || state.Rendered; });
      reports.swap(state.Reports);
      rendered = state.Rendered;
    }
    for (const auto& report : reports) report(progress);
    if (rendered) {
      std::lock_guard lock(state.Lock);
      return state.Whole;
    }
  }
}

void TWholeRoad::Recognise(IOmniTask& task) {
  TState& state = *FState;
  task.Send(rmButtonEnabled, true);
  task.Send(rmCaption, state.Destination);

  QString failure;
  // Refused before anything is saved, as the OCR job does; a dangling link counts too.
  if (PathTaken(state.Destination)) {
    failure = kTextFileExists;
  } else if (task.Terminated()) {
    failure = kTextUserAbort;
  } else {
    std::unique_lock lock(state.Lock);
    state.Turn = true;
    state.Changed.notify_all();
    const int32_t count = std::max(state.PageCount, 1);
    int32_t lastProgress = 0;
    for (;;) {
      const bool done =
          state.Changed.wait_for(lock, kProgressInterval, [&state] { return state.Done; });
      const int32_t percent = (state.PagesDone * 100 + state.RunPages * state.RunPercent) / count;
      if (percent != lastProgress && percent > 0) {
        lastProgress = percent;
        lock.unlock();
        task.Send(rmProgress, std::min(percent, 100));
        lock.lock();
      }
      if (done) break;
    }
    failure = state.Failure;
  }
  if (!failure.isEmpty()) task.Send(rmFailure, failure);
  task.Send(rmButtonEnabled, false);
}

// ---- the batch -------------------------------------------------------------------------

TRoadBatch::TRoadBatch(const QString& appFolder, const QStringList& planned)
    : FAppFolder(appFolder), FPlanned(planned) {}

TRoadBatch::~TRoadBatch() {
  FAhead.clear();  // each waits for its threads
  // An interrupted run ends the process as soon as it has reported (zelvan-cli.cpp), without
  // tearing anything down: an engine still loading its models is left running for that end
  // rather than waited for, and so is the little it needs.
  if (FShared != nullptr && InterruptRequested() && !FShared->Started())
    new std::shared_ptr<TShared>(FShared);
}

std::unique_ptr<TWholeRoad> TRoadBatch::Take(const QString& pdf) {
  // The engine library is loaded only once there is work for it.
  if (FShared == nullptr)
    FShared = std::make_shared<TShared>(FAppFolder, FPlanned.size() > 1 ? kBatchLanes : 1);
  const auto start = [this](const QString& file) {
    const QString source = AbsolutePath(file);
    return std::make_unique<TWholeRoad>(FShared, FStarted++ % FShared->Lanes, source,
                                        SearchablePdfName(source));
  };

  // Roads ahead of files that did not come (refused at their turn) are dropped.
  std::unique_ptr<TWholeRoad> road;
  while (!FAhead.empty() && road == nullptr) {
    if (FAhead.front().first == pdf) road = std::move(FAhead.front().second);
    FAhead.erase(FAhead.begin());
  }
  if (road == nullptr) {
    FAhead.clear();
    const qsizetype index = FPlanned.indexOf(pdf, FNext);
    if (index >= 0) FNext = index + 1;
    road = start(pdf);
  }
  // The next planned files that can go start now; each is checked again at its turn.
  while (static_cast<int>(FAhead.size()) + 1 < FShared->Lanes && FNext < FPlanned.size() &&
         !InterruptRequested()) {
    const QString& next = FPlanned[FNext++];
    QString problem = WholeRoadProblem(next);
    if (problem.isEmpty()) JobCacheFolder(problem);
    if (problem.isEmpty()) FAhead.emplace_back(next, start(next));
  }
  return road;
}
