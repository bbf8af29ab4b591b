// Recognition of a page range on worker threads, one Tesseract instance per worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EngineConfig.h"
#include "OcrDocument.h"
#include "RecognitionImage.h"

struct Pix;

namespace tesseract {
class TessBaseAPI;
class ETEXT_DESC;
}  // namespace tesseract

namespace zelvan::ocr {

struct TTessDeleter {
  void operator()(tesseract::TessBaseAPI* api) const;
};
using TTessPtr = std::unique_ptr<tesseract::TessBaseAPI, TTessDeleter>;

// Initialised Tesseract instances kept for reuse (loading the language data costs more than a
// small page); each is used by one thread at a time.
class TTesseractPool {
 public:
  // An instance with exactly these languages loaded, or null when a pack is missing or broken.
  TTessPtr Acquire(const std::string& tessdata, const std::string& languages);
  // Loads instances side by side, one thread each, until count of them are idle: workers that
  // start together then start recognising together. False when a pack is missing or broken.
  bool Prepare(const std::string& tessdata, const std::string& languages, unsigned count);
  void Release(const std::string& tessdata, const std::string& languages, TTessPtr api);
  void Clear();

 private:
  std::mutex FLock;
  std::map<std::string, std::vector<TTessPtr>> FIdle;
};

// Why `languages` cannot be loaded from `tessdata` (empty: Tesseract's own folder): names each
// language whose pack does not load and the Debian package that provides it, e.g. "the language
// data for 'xyz' is missing: install tesseract-ocr-xyz". Loads each language on its own to find
// out, so it is for the failure path only.
std::string MissingLanguageText(const std::string& tessdata, const std::string& languages);

// What a worker publishes of the page in hand, for the progress asked from another thread.
struct TWorkerProgress {
  // The slot in hand and how far it has come, packed into one word so that a reader never
  // pairs one page's slot with another's share (see PageRecognition.cpp).
  std::atomic<uint64_t> InHand;
  // When the layout analysis of the page in hand began (steady clock, nanoseconds); written
  // before InHand says so.
  std::atomic<int64_t> LayoutSince{0};
};

// One reading of a page's recognition image.
struct TPageReading {
  TPageText Text;
  double Confidence = 0;  // the words' mean confidence, weighted by their lengths
  bool Sideways = false;  // most of the text stood on its side: the page lies turned
};

// A run's workers own it together with its caller. A cancelled run is over at once: its status
// is final and nobody waits for its workers. A worker inside Tesseract's layout analysis, which
// never asks whether to stop, ends its page on its own thread, drops what it read and releases
// everything it holds; nothing of a cancelled run reaches the document.
class TRecognitionRun : public std::enable_shared_from_this<TRecognitionRun> {
 public:
  TRecognitionRun(std::shared_ptr<const TTiffDocument> source, size_t first, size_t last,
                  std::shared_ptr<TOcrDocument> target, TEngineConfig config,
                  std::shared_ptr<TTesseractPool> pool);
  ~TRecognitionRun() = default;  // only once no worker holds the run
  TRecognitionRun(const TRecognitionRun&) = delete;
  TRecognitionRun& operator=(const TRecognitionRun&) = delete;

  // The run must be owned by a shared_ptr: each worker thread holds one.
  void Start();
  // Ends the run with NSOCR_ERROR_CANCELLED unless it has ended already.
  void Cancel();
  // Until the status is final: every worker has ended, or the run was cancelled.
  void Wait();
  // NSOCR_ERROR_OPERATION_RUNNING until every worker has ended or the run was cancelled, then
  // the final status.
  int32_t Status() const { return FStatus.load(std::memory_order_acquire); }
  // Until no worker of any run of the process is left, cancelled ones included: for the end
  // of the process, before the libraries the workers use are torn down.
  static void WaitForAllWorkers();
  // Per cent of the work done, 0..100, weighted by the pages' pixel areas: a finished page
  // counts whole, a page in hand by how far its worker has come. Never less than an earlier
  // answer; 100 only once every page is done. Safe on any thread.
  int32_t Progress() const;
  // Why the run failed, once Status() is a failure: the missing languages, or which pages
  // could not be read and why. Empty otherwise.
  std::string FailureText() const;

 private:
  void Work(unsigned worker);
  // The page's text read from its prepared recognition image(s); `pix` is the page reduced by
  // `factor` (1: the page as it is). nullopt when the run was stopped meanwhile. Throws
  // EEngineFailure when Tesseract fails.
  std::optional<TPageText> RecognisePage(tesseract::TessBaseAPI& api, Pix* pix, int factor,
                                         const TTiffPage& page, size_t index,
                                         tesseract::ETEXT_DESC& monitor);
  std::optional<TPageReading> Recognise(tesseract::TessBaseAPI& api, const TRecognitionImage& image,
                                        const TTiffPage& page, size_t index,
                                        tesseract::ETEXT_DESC& monitor);
  // Clockwise quarter turns that make the image's text upright, by Tesseract's orientation
  // detection; 0 when it is upright, uncertain, or the detection's data is not installed.
  int UprightQuarters(const TRecognitionImage& image, const TTiffPage& page);
  void Finish();
  std::string PageFailureText() const;
  bool StopRequested() const { return FUserCancelled || FFatal != 0; }

  std::shared_ptr<const TTiffDocument> FSource;
  size_t FFirst;
  size_t FCount;
  std::shared_ptr<TOcrDocument> FTarget;
  TEngineConfig FConfig;
  std::shared_ptr<TTesseractPool> FPool;

  std::vector<TPageText> FResults;       // slot i written by the one worker that took page i
  std::vector<std::string> FPageErrors;  // likewise: why page i could not be read
  std::string FFatalText;                // written by the worker that set FFatal
  std::string FFailureText;              // set by Finish before the final status is published
  std::vector<double> FWeights;          // slot i: the pixel area of page i, at least 1
  double FTotalWeight = 0;
  unsigned FWorkerCount = 0;
  std::unique_ptr<TWorkerProgress[]> FWorkerProgress;  // one per worker
  std::atomic<double> FDoneWeight{0};                  // the weights of the finished pages
  mutable std::atomic<int32_t> FReported{0};           // the highest answer given so far
  std::atomic<size_t> FNext{0};
  std::atomic<size_t> FDone{0};
  std::atomic<unsigned> FActive{0};
  std::atomic<bool> FUserCancelled{false};
  std::atomic<int32_t> FFatal{0};
  std::atomic<bool> FPageFailed{false};
  std::atomic<bool> FNoOrientationData{false};
  std::atomic<int32_t> FStatus;
  std::mutex FEndLock;  // the final status is decided under it
  std::condition_variable FEnded;
};

}  // namespace zelvan::ocr
