// The whole road of zelvan-cli as one flow. The pages of a PDF are handed to recognition in
// batches while later pages are still being rendered, and the OCR engine is started (its
// language models loaded) while the first pages render. Over several files the engine stays
// started, and the roads of the next files run while the current one is recognised, so that
// every core has work.
//
// What the user sees stays that of the two halves run one after the other: a road is played
// back on the caller's thread, the rendering's reports first (TWholeRoad::Convert), then the
// recognition's messages as the OCR job sends them (TWholeRoad::Recognise). A road that runs
// ahead keeps its reports until its turn, and saves its PDF only then.
//
// The rendered pages reach the engine through TIFFs in the cache folder that have no name
// (TIntermediateTiff), so nothing is left behind, even when the process is killed. Every
// thread of a road asks InterruptRequested() (CliInterrupt.h) whether to stop.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <utility>
#include <vector>

class IRasteriserProgress;
class IOmniTask;
class TWholeRoad;

// The intermediate TIFF of the whole road in the cache folder. Preferably a file without a
// name (O_TMPFILE): the system removes it with its last descriptor, also when the process
// is killed. The task bodies reach it as /proc/self/fd/<n>; opening that path opens this
// same file. Where the file system has no unnamed files, a named file removed here.
class TIntermediateTiff {
 public:
  explicit TIntermediateTiff(const QString& cacheFolder);
  ~TIntermediateTiff();
  TIntermediateTiff(const TIntermediateTiff&) = delete;
  TIntermediateTiff& operator=(const TIntermediateTiff&) = delete;

  QString Problem() const { return FProblem; }  // empty when there is a TIFF to write
  QString Path() const { return FPath; }

  // True when something has been written into it.
  bool Written() const;

 private:
  int FFd = -1;
  bool FNamed = false;
  QString FPath;
  QString FProblem;
};

// The roads of one run of zelvan-cli: one engine for all of them, loaded and started when the
// first road starts (not for files that are all refused) and stopped when the batch ends.
class TRoadBatch {
 public:
  // `appFolder`: where the engine's bin folder lies. `planned`: the PDFs (as given) the whole
  // road will take, in order; a road runs ahead only for a file of the plan.
  TRoadBatch(const QString& appFolder, const QStringList& planned);
  // Stops the roads that were never taken, waits for them, and stops the engine.
  ~TRoadBatch();
  TRoadBatch(const TRoadBatch&) = delete;
  TRoadBatch& operator=(const TRoadBatch&) = delete;

  // The road of `pdf` (as given) into <name>_OCR.<ext> beside it: the one already running for
  // it, or one started now. `pdf` must have passed the road's checks (WholeRoadProblem, the
  // cache folder). Starts the roads of the next planned files that pass them. The road is the
  // caller's; it must end before the batch.
  std::unique_ptr<TWholeRoad> Take(const QString& pdf);

  struct TShared;

 private:
  QString FAppFolder;
  std::shared_ptr<TShared> FShared;  // from the first road on
  QStringList FPlanned;
  qsizetype FNext = 0;  // the first planned file no road was started for
  // Roads running ahead, in the order of the plan.
  std::vector<std::pair<QString, std::unique_ptr<TWholeRoad>>> FAhead;
  int FStarted = 0;  // roads started, for the choice of lane
};

// One PDF on its way to <name>_OCR.<ext>. Rendering and recognition run on threads of their
// own from construction on; the caller plays the road back in its two halves.
class TWholeRoad {
 public:
  TWholeRoad(std::shared_ptr<TRoadBatch::TShared> shared, int lane, const QString& source,
             const QString& destination);
  // Stops what still runs (nothing is saved then) and waits for it.
  ~TWholeRoad();
  TWholeRoad(const TWholeRoad&) = delete;
  TWholeRoad& operator=(const TWholeRoad&) = delete;

  // Plays the rendering's reports to `progress` (on this thread) until the rendering ended.
  // True when the document was rendered whole; false after a reported failure or a stop.
  // After false the road is to be dropped.
  bool Convert(IRasteriserProgress& progress);

  // After Convert gave true: plays the recognition as the OCR job does it (OcrJob.h),
  // messages 3, 0, 2 ... , 1 on failure, 3; saves the PDF when every page was recognised.
  void Recognise(IOmniTask& task);

  struct TState;  // what the road's threads share

 private:
  std::shared_ptr<TState> FState;
};
