#include "PageRecognition.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cmath>
#include <optional>
#include <sstream>
#include <system_error>

#include "EngineError.h"
#include "PageText.h"
#include "RecognitionImage.h"
#include "nsocr.h"

namespace zelvan::ocr {

void TTessDeleter::operator()(tesseract::TessBaseAPI* api) const { delete api; }

namespace {

// The C locale for numbers on this thread only: Tesseract parses its data files with the C
// library's number routines, and the host program may have set a locale with a decimal comma.
// A thread-local locale leaves the rest of the process alone.
class TClassicNumerics {
 public:
  TClassicNumerics() {
    locale_t base = duplocale(LC_GLOBAL_LOCALE);
    FLocale = base != nullptr ? newlocale(LC_NUMERIC_MASK, "C", base) : nullptr;
    if (FLocale == nullptr && base != nullptr) freelocale(base);
    if (FLocale != nullptr) FPrevious = uselocale(FLocale);
  }
  ~TClassicNumerics() {
    if (FLocale != nullptr) {
      uselocale(FPrevious);
      freelocale(FLocale);
    }
  }
  TClassicNumerics(const TClassicNumerics&) = delete;
  TClassicNumerics& operator=(const TClassicNumerics&) = delete;

 private:
  locale_t FLocale = nullptr;
  locale_t FPrevious = nullptr;
};

// Tesseract parallelises inside a page with OpenMP. Our workers already keep every core busy,
// so on each worker thread no OpenMP region may become active (one thread per worker).
void HoldOpenMpToOneThread() {
  omp_set_max_active_levels(0);
  omp_set_num_threads(1);
}

struct TIteratorDeleter {
  void operator()(tesseract::ResultIterator* it) const { delete it; }
};

// The boxes of the first and last sign of the word `at` stands on.
void SignBoxes(const tesseract::ResultIterator& at, TOcrWord& word) {
  tesseract::ResultIterator sign(at);
  const auto box = [&sign](TOcrBox& out) {
    sign.BoundingBox(tesseract::RIL_SYMBOL, &out.Left, &out.Top, &out.Right, &out.Bottom);
  };
  box(word.FirstSign);
  while (!sign.IsAtFinalElement(tesseract::RIL_WORD, tesseract::RIL_SYMBOL) &&
         sign.Next(tesseract::RIL_SYMBOL)) {
  }
  box(word.LastSign);
}

TPageText ReadResults(tesseract::TessBaseAPI& api) {
  TPageText page;
  page.Recognised = true;
  std::unique_ptr<tesseract::ResultIterator, TIteratorDeleter> it(api.GetIterator());
  if (!it || it->Empty(tesseract::RIL_WORD)) return page;
  do {
    if (it->Empty(tesseract::RIL_WORD)) continue;
    if (page.Lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
      TOcrLine line;
      it->BoundingBox(tesseract::RIL_TEXTLINE, &line.Box.Left, &line.Box.Top, &line.Box.Right,
                      &line.Box.Bottom);
      line.HasBaseline = it->Baseline(tesseract::RIL_TEXTLINE, &line.BaseX1, &line.BaseY1,
                                      &line.BaseX2, &line.BaseY2);
      line.ParagraphStart = it->IsAtBeginningOf(tesseract::RIL_PARA);
      float rowHeight = 0, descenders = 0, ascenders = 0;
      it->RowAttributes(&rowHeight, &descenders, &ascenders);
      line.TextSize = static_cast<int>(std::lround(rowHeight));
      page.Lines.push_back(std::move(line));
    }
    std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
    if (!text || text[0] == '\0') continue;
    TOcrWord word;
    word.Text = text.get();
    it->BoundingBox(tesseract::RIL_WORD, &word.Box.Left, &word.Box.Top, &word.Box.Right,
                    &word.Box.Bottom);
    word.Confidence = it->Confidence(tesseract::RIL_WORD);
    SignBoxes(*it, word);
    if (word.Box.Right > word.Box.Left && word.Box.Bottom > word.Box.Top) {
      page.Lines.back().Words.push_back(std::move(word));
    }
  } while (it->Next(tesseract::RIL_WORD));
  std::erase_if(page.Lines, [](const TOcrLine& line) { return line.Words.empty(); });
  return page;
}

std::string PoolKey(const std::string& tessdata, const std::string& languages) {
  return tessdata + '\n' + languages;
}

// A new instance with exactly these languages loaded, or null.
TTessPtr LoadInstance(const std::string& tessdata, const std::string& languages) {
  TClassicNumerics numerics;
  TTessPtr api(new tesseract::TessBaseAPI());
  if (api->Init(tessdata.empty() ? nullptr : tessdata.c_str(), languages.c_str(),
                tesseract::OEM_DEFAULT) != 0) {
    return nullptr;
  }
  // Tesseract loads what it can and carries on without a missing secondary pack; we want all.
  std::vector<std::string> loaded;
  api->GetLoadedLanguagesAsVector(&loaded);
  for (const std::string& wanted : SplitLanguages(languages)) {
    if (std::find(loaded.begin(), loaded.end(), wanted) == loaded.end()) return nullptr;
  }
  api->SetPageSegMode(tesseract::PSM_AUTO);
  // Tesseract's diagnostics ("Empty page!!" and the like) go nowhere. The setting is global to
  // the process, so it is made once, before any instance recognises.
  static std::once_flag quiet;
  std::call_once(quiet, [&api] { api->SetVariable("debug_file", "/dev/null"); });
  return api;
}

// How far the page in hand has come, in thousandths of its work, published per worker as
// (slot << 16) | share. Tesseract's monitor covers only the recognition of the text lines,
// neither our decoding of the page nor its layout analysis, which takes a tenth of a dense
// page's time and a fifth of a sparse one's: those two get shares of their own. The layout
// analysis reports nothing until it ends, often a second or more: meanwhile its share is
// approached with the time it has taken (1 - e^(-t / kLayoutPace)), never reached before
// Tesseract's first report.
constexpr uint64_t kShareWhole = 1000;
constexpr uint64_t kShareDecoded = 20;
constexpr uint64_t kShareLaidOut = 150;
constexpr double kLayoutPace = 0.7;  // seconds
constexpr uint64_t kShareBits = 16;
constexpr uint64_t kIdle = ~uint64_t{0};

// Pages larger than this are read reduced (TTiffDocument::DecodeForRecognition): an A2 page
// at 300 dpi (35 megapixels) is read whole; a poster at 300 dpi is read at half or a third of
// it, where its print is still as large as a letter page's. A page read whole is held several
// times over while it is prepared and analysed, once per worker.
constexpr uint64_t kRecognitionPixels = 36'000'000;

// Tesseract's orientation and script detection (Debian: tesseract-ocr-osd).
constexpr const char* kOrientationData = "osd";
// Below this the detection is a guess (its confidence is a ratio of scores; Tesseract's own
// examples call 2 and more reliable).
constexpr float kMinOrientationConfidence = 2.0f;
// A page whose words read with less confidence than this is checked for a turn; pages with
// fewer words than kMinWordsToTrust tell too little either way.
constexpr double kReadsWell = 70.0;
constexpr size_t kMinWordsToTrust = 3;

constexpr uint64_t InHand(size_t slot, uint64_t share) {
  return (static_cast<uint64_t>(slot) << kShareBits) | share;
}

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Tesseract's progress monitor of one worker, extended by the word it publishes to. Tesseract
// calls it on the worker's thread after each text line with its figure in `progress`: with
// the LSTM engine alone that runs 0..70 over the lines of the page (and becomes 100 at its
// end); the legacy engine's second pass takes it on from 70 to 100.
class TPageMonitor : public tesseract::ETEXT_DESC {
 public:
  TPageMonitor(TWorkerProgress& published, int linesEnd)
      : FPublished(published), FLinesEnd(std::max(linesEnd, 1)) {
    progress_callback2 = &TPageMonitor::OnProgress;
  }

  void Begin(size_t slot) {
    FSlot = slot;
    FShare = 0;
    progress = 0;
    FPublished.InHand.store(InHand(slot, 0));
  }
  // The page is decoded; its layout analysis begins.
  void Decoded() {
    FPublished.LayoutSince.store(SteadyNanoseconds());
    Advance(kShareDecoded);
  }
  // The page is finished or abandoned: it is no longer in hand.
  void End() { FPublished.InHand.store(kIdle); }

 private:
  static bool OnProgress(tesseract::ETEXT_DESC* desc, int, int, int, int) {
    auto* self = static_cast<TPageMonitor*>(desc);
    const int lines = std::clamp(static_cast<int>(self->progress), 0, self->FLinesEnd);
    self->Advance(kShareLaidOut + (kShareWhole - kShareLaidOut) * static_cast<uint64_t>(lines) /
                                      static_cast<uint64_t>(self->FLinesEnd));
    return true;
  }

  // Never backwards within a page; short of whole until the worker ends the page.
  void Advance(uint64_t share) {
    share = std::min(share, kShareWhole - 1);
    if (share <= FShare) return;
    FShare = share;
    FPublished.InHand.store(InHand(FSlot, share));
  }

  TWorkerProgress& FPublished;
  const int FLinesEnd;
  size_t FSlot = 0;
  uint64_t FShare = 0;
};

// Where Tesseract's figure stands when the last text line of a page is recognised.
int LinesEnd(tesseract::TessBaseAPI& api) {
  int mode = tesseract::OEM_LSTM_ONLY;
  api.GetIntVariable("tessedit_ocr_engine_mode", &mode);
  return mode == tesseract::OEM_LSTM_ONLY ? 70 : 100;
}

// The mean confidence of a page's words, each weighted by its length: how well the text reads.
double ReadingConfidence(const TPageText& text) {
  double sum = 0;
  double characters = 0;
  for (const TOcrLine& line : text.Lines) {
    for (const TOcrWord& word : line.Words) {
      sum += word.Confidence * static_cast<double>(word.Text.size());
      characters += static_cast<double>(word.Text.size());
    }
  }
  return characters > 0 ? sum / characters : 0;
}

// Whether most of the text was read from words standing upright on the image: Tesseract reads
// lines lying on their side by itself, but leaves them on their side, where no text layer can
// follow them.
bool ReadSideways(const TPageText& text) {
  size_t tall = 0;
  size_t wide = 0;
  for (const TOcrLine& line : text.Lines) {
    for (const TOcrWord& word : line.Words) {
      if (word.Text.size() < 3) continue;  // "I", "1" or "l" stand upright either way
      const int width = word.Box.Right - word.Box.Left;
      const int height = word.Box.Bottom - word.Box.Top;
      (height > width ? tall : wide) += word.Text.size();
    }
  }
  return tall > wide;
}

size_t WordCount(const TPageText& text) {
  size_t count = 0;
  for (const TOcrLine& line : text.Lines) count += line.Words.size();
  return count;
}

TPreparation PreparationOf(const TEngineConfig& config) {
  TPreparation preparation;
  preparation.Colour = config.ColourToGray ? TColourHandling::Luminance : TColourHandling::AsIs;
  preparation.Despeckle = config.Despeckle;
  preparation.TextHeight = static_cast<int>(config.TextHeight);
  preparation.Deskew = config.Deskew;
  // The paper's grain is dust too, and only the global threshold is misled by it.
  preparation.WhitenGrainyPaper = config.Despeckle && config.Threshold == "otsu";
  return preparation;
}

// Tesseract's thresholding_method for the configured binarisation.
const char* ThresholdMethod(const std::string& threshold) {
  if (threshold == "adaptive") return "1";
  if (threshold == "sauvola") return "2";
  return "0";
}

}  // namespace

std::string MissingLanguageText(const std::string& tessdata, const std::string& languages) {
  std::vector<std::string> missing;
  for (const std::string& language : SplitLanguages(languages)) {
    bool loads = false;
    try {
      loads = LoadInstance(tessdata, language) != nullptr;
    } catch (...) {
    }
    if (!loads) missing.push_back(language);
  }
  if (missing.empty()) return "the language data '" + languages + "' cannot be loaded together";
  return MissingLanguagesText(missing, tessdata);
}

TTessPtr TTesseractPool::Acquire(const std::string& tessdata, const std::string& languages) {
  {
    std::lock_guard lock(FLock);
    auto& idle = FIdle[PoolKey(tessdata, languages)];
    if (!idle.empty()) {
      TTessPtr api = std::move(idle.back());
      idle.pop_back();
      return api;
    }
  }
  return LoadInstance(tessdata, languages);
}

bool TTesseractPool::Prepare(const std::string& tessdata, const std::string& languages,
                             unsigned count) {
  size_t idle = 0;
  {
    std::lock_guard lock(FLock);
    idle = FIdle[PoolKey(tessdata, languages)].size();
  }
  if (idle >= count) return true;
  std::vector<TTessPtr> loaded(count - idle);
  {
    const auto load = [&tessdata, &languages](TTessPtr& slot) noexcept {
      try {
        slot = LoadInstance(tessdata, languages);
      } catch (...) {
        slot.reset();
      }
    };
    std::vector<std::jthread> helpers;
    size_t started = 1;  // slot 0 is loaded on this thread
    for (; started < loaded.size(); ++started) {
      try {
        helpers.emplace_back(load, std::ref(loaded[started]));
      } catch (const std::system_error&) {
        break;  // no more threads: this one loads the rest
      }
    }
    for (size_t i = started; i < loaded.size(); ++i) load(loaded[i]);
    load(loaded[0]);
  }  // the helpers are joined here
  bool complete = true;
  for (TTessPtr& api : loaded) {
    if (!api) complete = false;
    Release(tessdata, languages, std::move(api));
  }
  return complete;
}

void TTesseractPool::Release(const std::string& tessdata, const std::string& languages,
                             TTessPtr api) {
  if (!api) return;
  api->Clear();
  std::lock_guard lock(FLock);
  FIdle[PoolKey(tessdata, languages)].push_back(std::move(api));
}

void TTesseractPool::Clear() {
  std::map<std::string, std::vector<TTessPtr>> idle;
  {
    std::lock_guard lock(FLock);
    idle.swap(FIdle);
  }
}

TRecognitionRun::TRecognitionRun(std::shared_ptr<const TTiffDocument> source, size_t first,
                                 size_t last, std::shared_ptr<TOcrDocument> target,
                                 TEngineConfig config, std::shared_ptr<TTesseractPool> pool)
    : FSource(std::move(source)),
      FFirst(first),
      FCount(last - first + 1),
      FTarget(std::move(target)),
      FConfig(std::move(config)),
      FPool(std::move(pool)),
      FResults(FCount),
      FPageErrors(FCount),
      FWeights(FCount),
      FWorkerCount(static_cast<unsigned>(
          std::min<size_t>(FConfig.EffectiveWorkers(), std::max<size_t>(FCount, 1)))),
      FWorkerProgress(std::make_unique<TWorkerProgress[]>(FWorkerCount)),
      FStatus(NSOCR_ERROR_OPERATION_RUNNING) {
  for (size_t slot = 0; slot < FCount; ++slot) {
    const TTiffPage& page = FSource->Page(FFirst + slot);
    FWeights[slot] = std::max(1.0, static_cast<double>(page.Width) * page.Height);
    FTotalWeight += FWeights[slot];
  }
  for (unsigned w = 0; w < FWorkerCount; ++w) FWorkerProgress[w].InHand.store(kIdle);
}

namespace {

// The worker threads of every run of the process. Never destroyed: a worker of a cancelled run
// may still be ending while the process exits.
struct TWorkerCensus {
  std::mutex Lock;
  std::condition_variable Changed;
  size_t Count = 0;
};

TWorkerCensus& Census() {
  static auto* const census = new TWorkerCensus();
  return *census;
}

}  // namespace

void TRecognitionRun::WaitForAllWorkers() {
  TWorkerCensus& census = Census();
  std::unique_lock lock(census.Lock);
  census.Changed.wait(lock, [&census] { return census.Count == 0; });
}

void TRecognitionRun::Start() {
  FActive = FWorkerCount;
  TWorkerCensus& census = Census();
  for (unsigned w = 0; w < FWorkerCount; ++w) {
    {
      std::lock_guard lock(census.Lock);
      ++census.Count;
    }
    try {
      // The thread holds the run; the census counts it until the run is let go of.
      std::thread([run = shared_from_this(), w, &census]() mutable {
        run->Work(w);
        run.reset();
        std::lock_guard lock(census.Lock);
        --census.Count;
        census.Changed.notify_all();
      }).detach();
    } catch (...) {
      {
        std::lock_guard lock(census.Lock);
        --census.Count;
        census.Changed.notify_all();
      }
      // A thread that could not start counts as ended; the others carry the run.
      FFatal = NSOCR_ERROR_INTERNAL;
      if (FActive.fetch_sub(1) == 1) Finish();
    }
  }
}

void TRecognitionRun::Cancel() {
  FUserCancelled = true;
  std::lock_guard lock(FEndLock);
  if (FStatus.load() != NSOCR_ERROR_OPERATION_RUNNING) return;
  FStatus.store(NSOCR_ERROR_CANCELLED, std::memory_order_release);
  FEnded.notify_all();
}

void TRecognitionRun::Wait() {
  std::unique_lock lock(FEndLock);
  FEnded.wait(lock, [this] { return Status() != NSOCR_ERROR_OPERATION_RUNNING; });
}

int32_t TRecognitionRun::Progress() const {
  if (FDone.load() >= FCount) {
    FReported.store(100);
    return 100;
  }
  // The finished pages are read before the pages in hand, and a worker takes its page out of
  // hand before it adds it to the finished ones: a page finishing meanwhile is missed by this
  // answer rather than counted twice.
  double work = FDoneWeight.load() * static_cast<double>(kShareWhole);
  const int64_t now = SteadyNanoseconds();
  for (unsigned w = 0; w < FWorkerCount; ++w) {
    const uint64_t inHand = FWorkerProgress[w].InHand.load();
    if (inHand == kIdle) continue;
    const auto slot = static_cast<size_t>(inHand >> kShareBits);
    const uint64_t share = inHand & ((uint64_t{1} << kShareBits) - 1);
    if (slot >= FCount) continue;
    auto part = static_cast<double>(share);
    if (share == kShareDecoded) {
      // Read after InHand: at worst the start of a later page's layout, which counts less.
      const double seconds =
          std::max<double>(0, static_cast<double>(now - FWorkerProgress[w].LayoutSince.load())) /
          1e9;
      part += static_cast<double>(kShareLaidOut - kShareDecoded - 1) *
              (1.0 - std::exp(-seconds / kLayoutPace));
    }
    work += FWeights[slot] * part;
  }
  const double whole = FTotalWeight * static_cast<double>(kShareWhole);
  const auto percent = static_cast<int32_t>(std::min(99.0, std::floor(work * 100.0 / whole)));
  int32_t reported = FReported.load();
  while (reported < percent && !FReported.compare_exchange_weak(reported, percent)) {
  }
  return std::max(reported, percent);
}

void TRecognitionRun::Work(unsigned worker) {
  try {
    HoldOpenMpToOneThread();
    TClassicNumerics numerics;
    TTessPtr api = FPool->Acquire(FConfig.TessdataDir, FConfig.Languages);
    if (!api) {
      int32_t none = 0;
      if (FFatal.compare_exchange_strong(none, NSOCR_ERROR_LANGUAGE_DATA)) {
        FFatalText = MissingLanguageText(FConfig.TessdataDir, FConfig.Languages);
      }
    } else {
      TPageMonitor monitor(FWorkerProgress[worker], LinesEnd(*api));
      monitor.cancel = [](void* run, int) {
        return static_cast<const TRecognitionRun*>(run)->StopRequested();
      };
      monitor.cancel_this = this;
      while (!StopRequested()) {
        const size_t slot = FNext.fetch_add(1);
        if (slot >= FCount) break;
        const size_t index = FFirst + slot;
        monitor.Begin(slot);
        try {
          TPixPtr pix = FSource->DecodeForRecognition(index, kRecognitionPixels, kReadDpi);
          monitor.Decoded();
          std::optional<TPageText> text =
              RecognisePage(*api, pix.get(),
                            FSource->RecognitionFactor(index, kRecognitionPixels, kReadDpi),
                            FSource->Page(index), index, monitor);
          if (!text) {
            monitor.End();
            api->Clear();
            break;
          }
          FResults[slot] = std::move(*text);
          api->Clear();
        } catch (const std::exception& error) {
          api->Clear();
          FResults[slot] = TPageText{};  // the page keeps its image, without text
          FPageErrors[slot] = error.what();
          FPageFailed = true;
        }
        monitor.End();
        FDoneWeight.fetch_add(FWeights[slot]);
        FDone.fetch_add(1);
      }
      FPool->Release(FConfig.TessdataDir, FConfig.Languages, std::move(api));
    }
  } catch (const std::exception& error) {
    int32_t none = 0;
    if (FFatal.compare_exchange_strong(none, NSOCR_ERROR_INTERNAL)) FFatalText = error.what();
  } catch (...) {
    int32_t none = 0;
    FFatal.compare_exchange_strong(none, NSOCR_ERROR_INTERNAL);
  }
  if (FActive.fetch_sub(1) == 1) Finish();
}

// "page 2 could not be read: <why>", or for several "pages 2, 5 and 7 could not be read:" and
// the reasons of the first few.
std::string TRecognitionRun::PageFailureText() const {
  std::vector<std::string> numbers;
  std::vector<std::string> reasons;
  for (size_t slot = 0; slot < FCount; ++slot) {
    if (FPageErrors[slot].empty()) continue;
    const std::string number = std::to_string(FFirst + slot + 1);
    numbers.push_back(number);
    std::string why = FPageErrors[slot];
    // The decoder's texts start with the page themselves.
    if (const std::string prefix = "page " + number + ": "; why.rfind(prefix, 0) == 0) {
      why.erase(0, prefix.size());
    }
    if (reasons.size() < 3) reasons.push_back(std::move(why));
  }
  if (numbers.empty()) return "a page could not be read";
  std::string list;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) list += i + 1 == numbers.size() ? " and " : ", ";
    list += numbers[i];
  }
  if (numbers.size() == 1) return "page " + list + " could not be read: " + reasons[0];
  std::string text = "pages " + list + " could not be read:";
  for (size_t i = 0; i < reasons.size(); ++i) {
    text += (i == 0 ? " page " : "; page ") + numbers[i] + ": " + reasons[i];
  }
  if (numbers.size() > reasons.size()) text += "; ...";
  return text;
}

std::string TRecognitionRun::FailureText() const {
  if (Status() == NSOCR_ERROR_OPERATION_RUNNING) return {};
  return FFailureText;
}

void TRecognitionRun::Finish() {
  std::lock_guard lock(FEndLock);
  if (Status() != NSOCR_ERROR_OPERATION_RUNNING) return;  // cancelled: nothing is kept
  int32_t status = 0;
  if (FUserCancelled) {
    status = NSOCR_ERROR_CANCELLED;
  } else if (FFatal != 0) {
    status = FFatal;
    FFailureText = FFatalText;
  } else {
    try {
      std::lock_guard target(FTarget->Lock);
      for (size_t slot = 0; slot < FCount; ++slot) {
        FTarget->Pages.push_back(TDocumentPage{FSource, FFirst + slot, std::move(FResults[slot])});
      }
      status = FPageFailed ? NSOCR_ERROR_RECOGNITION : 0;
      if (FPageFailed) FFailureText = PageFailureText();
    } catch (...) {
      status = NSOCR_ERROR_INTERNAL;
    }
  }
  FStatus.store(status, std::memory_order_release);
  FEnded.notify_all();
}

namespace {

// The resolution of the recognition image down its side: the frame's scale is taken down the
// image, which runs across the page when the page was turned by an odd number of quarters.
int ReadResolution(const TRecognitionImage& image, const TTiffPage& page) {
  const double dpi = image.Frame.Quarters % 2 == 1 ? page.XDpi : page.YDpi;
  return static_cast<int>(std::lround(dpi * image.Frame.Scale));
}

}  // namespace

std::optional<TPageReading> TRecognitionRun::Recognise(tesseract::TessBaseAPI& api,
                                                       const TRecognitionImage& image,
                                                       const TTiffPage& page, size_t index,
                                                       tesseract::ETEXT_DESC& monitor) {
  api.SetVariable("thresholding_method", ThresholdMethod(FConfig.Threshold));
  api.SetImage(image.Pix.get());
  api.SetSourceResolution(ReadResolution(image, page));
  const int result = api.Recognize(&monitor);
  if (StopRequested()) return std::nullopt;
  if (result != 0) {
    throw EEngineFailure(NSOCR_ERROR_RECOGNITION,
                         "page " + std::to_string(index + 1) + ": Tesseract failed");
  }
  TPageReading reading;
  reading.Text = ReadResults(api);
  api.Clear();
  if (FConfig.DropSpecks) DropSpecks(reading.Text);
  reading.Text.Frame = image.Frame;
  reading.Confidence = ReadingConfidence(reading.Text);
  reading.Sideways = ReadSideways(reading.Text);
  return reading;
}

int TRecognitionRun::UprightQuarters(const TRecognitionImage& image, const TTiffPage& page) {
  if (FNoOrientationData) return 0;
  TTessPtr osd = FPool->Acquire(FConfig.TessdataDir, kOrientationData);
  if (!osd) {
    FNoOrientationData = true;  // without the data every page is taken as upright
    return 0;
  }
  osd->SetImage(image.Pix.get());
  osd->SetSourceResolution(ReadResolution(image, page));
  int degrees = 0;
  float confidence = 0;
  const char* script = nullptr;
  float scriptConfidence = 0;
  const bool found =
      osd->DetectOrientationScript(&degrees, &confidence, &script, &scriptConfidence);
  FPool->Release(FConfig.TessdataDir, kOrientationData, std::move(osd));
  if (!found || confidence < kMinOrientationConfidence) return 0;
  // Tesseract names the clockwise turn the page has; undoing it takes the rest of a circle.
  return (4 - (degrees / 90) % 4) % 4;
}

std::optional<TPageText> TRecognitionRun::RecognisePage(tesseract::TessBaseAPI& api, Pix* pix,
                                                        int factor, const TTiffPage& page,
                                                        size_t index,
                                                        tesseract::ETEXT_DESC& monitor) {
  TPreparation preparation = PreparationOf(FConfig);
  preparation.ScaleToReadResolution = factor <= 1;
  preparation.MaxEnlargedPixels = kRecognitionPixels;
  // The frame of every image prepared from a reduced page reaches back to the page itself.
  const auto prepare = [&](int quarters) {
    TRecognitionImage image = PrepareRecognitionImage(pix, preparation, quarters);
    if (factor > 1) {
      const auto f = static_cast<double>(factor);
      image.Frame.ToPage = TAffine{f, 0, 0, f, 0, 0}.After(image.Frame.ToPage);
      image.Frame.Scale /= f;
    }
    return image;
  };
  TRecognitionImage image = prepare(0);
  if (FConfig.Orientation == "always") {
    if (const int quarters = UprightQuarters(image, page); quarters != 0) {
      image = prepare(quarters);
    }
  }
  std::optional<TPageReading> reading = Recognise(api, image, page, index, monitor);
  if (!reading) return std::nullopt;
  if (FConfig.Orientation == "auto" && WordCount(reading->Text) >= kMinWordsToTrust) {
    // Text read on its side is turned upright and read again; text that reads badly may be
    // upside down, which only the orientation detection can tell.
    int quarters = 0;
    if (reading->Sideways || reading->Confidence < kReadsWell) {
      quarters = UprightQuarters(image, page);
    }
    if (quarters != 0) {
      const int total = (image.Frame.Quarters + quarters) % 4;
      const TRecognitionImage turned = prepare(total);
      std::optional<TPageReading> second = Recognise(api, turned, page, index, monitor);
      if (!second) return std::nullopt;
      if (second->Confidence > reading->Confidence || reading->Sideways)
        reading = std::move(second);
    }
  }
  if (FConfig.RotatePages) reading->Text.Rotate = 90 * reading->Text.Frame.Quarters;
  return std::move(reading->Text);
}

}  // namespace zelvan::ocr
