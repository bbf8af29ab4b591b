// The exports of NSOCR.so: opaque handles over the engine's objects. Every export catches
// everything and answers with a result code; nothing else of the library is visible outside.
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "EngineConfig.h"
#include "EngineError.h"
#include "PageRecognition.h"
#include "SearchablePdfWriter.h"
#include "TiffPageSource.h"
#include "UnicodeText.h"

#pragma GCC visibility push(default)
#include "nsocr.h"
#pragma GCC visibility pop

namespace zelvan::ocr {
namespace {

// Holds the options Cfg_SetOption changes; Lock guards Config, and Snapshot copies it so a run or
// a save works on fixed values.
struct TCfgObject {
  std::mutex Lock;
  TEngineConfig Config;

  TEngineConfig Snapshot() {
    std::lock_guard lock(Lock);
    return Config;
  }
};

// Carries no state; its handle only exists to be handed out by Engine_InitializeAdvanced.
struct TOcrObject {};

// Lock guards Document and Run; Cfg is the configuration object created together with this image
// object.
struct TImgObject {
  std::mutex Lock;
  std::shared_ptr<TCfgObject> Cfg;
  std::shared_ptr<const TTiffDocument> Document;
  std::shared_ptr<TRecognitionRun> Run;
};

struct TSvrObject {
  std::shared_ptr<TCfgObject> Cfg;
  // Each saver starts with its own empty document; runs are handed this shared document, and
  // Svr_SaveToFile writes its pages.
  std::shared_ptr<TOcrDocument> Document = std::make_shared<TOcrDocument>();
};

using TObject = std::variant<std::shared_ptr<TCfgObject>, std::shared_ptr<TOcrObject>,
                             std::shared_ptr<TImgObject>, std::shared_ptr<TSvrObject>>;

// Maps handles to objects under Lock; handles count up from 1 and are never handed out twice, and
// Pool is shared by every run.
struct TEngineState {
  std::mutex Lock;
  int32_t NextHandle = 1;
  std::map<int32_t, TObject> Objects;
  std::shared_ptr<TTesseractPool> Pool;

  // Reached only at process exit.
  ~TEngineState() {
    // Stop background work before the libraries it uses go away: the runs still going, and the
    // workers of cancelled runs that are ending their page.
    for (auto& [handle, object] : Objects) {
      // Cancels and drops each run, as Engine_Uninitialize does, before waiting for the workers.
      if (auto* img = std::get_if<std::shared_ptr<TImgObject>>(&object)) {
        std::lock_guard lock((*img)->Lock);
        if ((*img)->Run) (*img)->Run->Cancel();
        (*img)->Run.reset();
      }
    }
    TRecognitionRun::WaitForAllWorkers();
    // Tesseract's own static caches (its dictionaries) may already be destroyed by now, so the
    // idle instances are left to the operating system instead of being torn down against them.
    static auto* const atExit = new std::shared_ptr<TTesseractPool>();
    *atExit = std::move(Pool);
  }

  int32_t Add(TObject object) {
    std::lock_guard lock(Lock);
    const int32_t handle = NextHandle++;
    Objects.emplace(handle, std::move(object));
    return handle;
  }

  template <class T>
  std::shared_ptr<T> Find(int32_t handle) {
    std::lock_guard lock(Lock);
    const auto it = Objects.find(handle);
    if (it == Objects.end()) throw EEngineFailure(NSOCR_ERROR_INVALID_HANDLE, "no such object");
    auto* object = std::get_if<std::shared_ptr<T>>(&it->second);
    if (object == nullptr) throw EEngineFailure(NSOCR_ERROR_INVALID_HANDLE, "wrong object");
    return *object;
  }
};

// Built on the first export call and destroyed only at process exit.
TEngineState& State() {
  static TEngineState state;
  return state;
}

// Why the calling thread's most recent failing call failed (UTF-8, file names as bytes).
thread_local std::string tLastError;

// A short text for a failure code that was returned without a reason of its own.
const char* CodeText(int32_t code) {
  switch (code) {
    case NSOCR_ERROR_INVALID_HANDLE:
      return "no such object, or an object of another kind";
    case NSOCR_ERROR_INVALID_PARAMETER:
      return "invalid parameter";
    case NSOCR_ERROR_UNKNOWN_OPTION:
      return "unknown option or value";
    case NSOCR_ERROR_NO_IMAGE:
      return "no image has been loaded";
    case NSOCR_ERROR_BUSY:
      return "a recognition run is still going";
    case NSOCR_ERROR_CANCELLED:
      return "the recognition was cancelled";
    case NSOCR_ERROR_NO_PAGES:
      return "the document has no page";
    case NSOCR_ERROR_NOT_INITIALIZED:
      return "the engine has not been started";
    default:
      return "internal error";
  }
}

// Runs an export's body: every failure becomes its result code, and the thread's failure text
// tells why (cleared first, so that it never describes an earlier call).
template <class TBody>
int32_t Guarded(TBody&& body) noexcept {
  tLastError.clear();
  int32_t result = NSOCR_ERROR_INTERNAL;
  try {
    result = body();
  } catch (const EEngineFailure& failure) {
    // Caught ahead of std::exception, its base, so the engine's own code is kept rather than
    // NSOCR_ERROR_INTERNAL.
    result = failure.Code();
    tLastError = failure.what();
  } catch (const std::exception& failure) {
    result = NSOCR_ERROR_INTERNAL;
    // Copying the text can itself throw; the function is noexcept, so such a failure leaves only
    // the code.
    try {
      tLastError = failure.what();
    } catch (...) {
    }
  } catch (...) {
    result = NSOCR_ERROR_INTERNAL;
  }
  // Codes above NSOCR_ERROR_FIRST are failures except NSOCR_ERROR_OPERATION_RUNNING; one raised
  // without a reason, or returned plainly, gets CodeText's line.
  if (result > NSOCR_ERROR_FIRST && result != NSOCR_ERROR_OPERATION_RUNNING && tLastError.empty()) {
    try {
      tLastError = CodeText(result);
    } catch (...) {
    }
  }
  return result;
}

bool SameText(std::string_view a, std::string_view b) {
  // Case-insensitive, byte by byte, and the lengths must match: "main/workers" equals
  // "Main/Workers", "Main/Work" does not.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace
}  // namespace zelvan::ocr

using namespace zelvan::ocr;
using zelvan::text::PathBytesToUtf16;
using zelvan::text::Utf16ToPathBytes;
using zelvan::text::Utf16ToUtf8;

extern "C" {

// Every call makes a new configuration, OCR and image object, each with a fresh handle; only the
// Tesseract pool is shared between calls.
int32_t Engine_InitializeAdvanced(HCFG* CfgObj, HOCR* OcrObj, HIMG* ImgObj) {
  return Guarded([&] {
    if (CfgObj == nullptr || OcrObj == nullptr || ImgObj == nullptr) {
      return NSOCR_ERROR_INVALID_PARAMETER;
    }
    // Leptonica prints its internal complaints (a box outside a page while Tesseract looks
    // for text) on the host program's standard error; every failure that matters reaches
    // the caller as a code and a reason instead.
    setMsgSeverity(L_SEVERITY_NONE);
    const std::string folder = EngineLibraryFolder();
    // The installed settings, the user's own over them, the run's languages over both.
    TEngineSettings settings = LoadEngineSettings(folder);
    // Without a configuration the call fails with NSOCR_ERROR_CONFIG and the settings' Problem
    // text.
    if (!settings.Config) throw EEngineFailure(NSOCR_ERROR_CONFIG, settings.Problem);
    auto& config = settings.Config;
    TEngineState& state = State();
    std::shared_ptr<TTesseractPool> pool;
    {
      std::lock_guard lock(state.Lock);
      // The pool is made once and kept for later calls until Engine_Uninitialize takes it away.
      if (!state.Pool) state.Pool = std::make_shared<TTesseractPool>();
      pool = state.Pool;
    }
    // Load the language data now, once per worker: a missing pack is reported here, and the
    // workers find their instances ready.
    if (!pool->Prepare(config->TessdataDir, config->Languages, config->EffectiveWorkers())) {
      throw EEngineFailure(NSOCR_ERROR_LANGUAGE_DATA,
                           MissingLanguageText(config->TessdataDir, config->Languages));
    }

    auto cfg = std::make_shared<TCfgObject>();
    // The image object points at this configuration, so its later runs see options set through
    // CfgObj.
    cfg->Config = *config;
    auto img = std::make_shared<TImgObject>();
    img->Cfg = cfg;
    *CfgObj = state.Add(cfg);
    *OcrObj = state.Add(std::make_shared<TOcrObject>());
    *ImgObj = state.Add(img);
    return 0;
  });
}

// Not wrapped in Guarded, which would clear the very text it reports. Returns the full length
// whatever the buffer: text of 10 units into BufferChars 4 copies 3 units and a terminating zero,
// and returns 10.
int32_t Engine_GetLastErrorText(char16_t* Buffer, int32_t BufferChars) {
  try {
    // tLastError holds file names as bytes, so the path rule, not plain UTF-8, turns it back.
    const std::u16string text = PathBytesToUtf16(tLastError);
    if (Buffer != nullptr && BufferChars > 0) {
      const size_t count = std::min(text.size(), static_cast<size_t>(BufferChars) - 1);
      std::copy_n(text.begin(), count, Buffer);
      Buffer[count] = 0;
    }
    return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  } catch (...) {
    if (Buffer != nullptr && BufferChars > 0) Buffer[0] = 0;
    return 0;
  }
}

int32_t Engine_Uninitialize(void) {
  return Guarded([] {
    TEngineState& state = State();
    std::map<int32_t, TObject> objects;
    std::shared_ptr<TTesseractPool> pool;
    {
      std::lock_guard lock(state.Lock);
      // Swapped out under the lock so cancelling and destroying happen without holding it; every
      // handle is invalid from here on.
      objects.swap(state.Objects);
      pool.swap(state.Pool);
    }
    // Runs still going are cancelled, not waited for: a worker in the middle of a page ends it
    // on its own and lets go of what it holds (TRecognitionRun).
    for (auto& [handle, object] : objects) {
      if (auto* img = std::get_if<std::shared_ptr<TImgObject>>(&object)) {
        std::lock_guard lock((*img)->Lock);
        if ((*img)->Run) (*img)->Run->Cancel();
        (*img)->Run.reset();
      }
    }
    objects.clear();
    // With Pool gone from State, Ocr_ProcessPages answers NSOCR_ERROR_NOT_INITIALIZED until
    // Engine_InitializeAdvanced runs again.
    if (pool) pool->Clear();
    return 0;
  });
}

int32_t Cfg_SetOption(HCFG CfgObj, int32_t BlockType, const char16_t* OptionPath,
                      const char16_t* OptionValue) {
  return Guarded([&] {
    // The handle is checked first, so a bad handle is reported ahead of bad parameters.
    auto cfg = State().Find<TCfgObject>(CfgObj);
    if (BlockType != 0 || OptionPath == nullptr || OptionValue == nullptr) {
      return NSOCR_ERROR_INVALID_PARAMETER;
    }
    const std::string path = Utf16ToUtf8(OptionPath);
    const std::string value = Utf16ToUtf8(OptionValue);
    std::lock_guard lock(cfg->Lock);
    // Only "0" and "1" are taken; any other value is NSOCR_ERROR_UNKNOWN_OPTION.
    if (SameText(path, "Saver/PDF/ImageLayer")) {
      if (value != "0" && value != "1") return NSOCR_ERROR_UNKNOWN_OPTION;
      cfg->Config.ImageLayer = value == "1";
      return 0;
    }
    // Maps interface option paths to the keys ApplyConfigValue understands; a path matches
    // case-insensitively, and an unknown path or a value ApplyConfigValue rejects is
    // NSOCR_ERROR_UNKNOWN_OPTION.
    static constexpr std::pair<const char*, const char*> kOptions[] = {
        {"Main/Languages", "languages"},
        {"Main/Workers", "workers"},
        {"Main/Tessdata", "tessdata"},
        {"Recognition/ColourToGray", "colour_to_gray"},
        {"Recognition/Despeckle", "despeckle"},
        {"Recognition/Threshold", "threshold"},
        {"Recognition/TextHeight", "text_height"},
        {"Recognition/Deskew", "deskew"},
        {"Recognition/Orientation", "orientation"},
        {"Recognition/RotatePages", "rotate_pages"},
        {"Recognition/DropSpecks", "drop_specks"},
    };
    const char* key = nullptr;
    for (const auto& [option, fileKey] : kOptions) {
      if (SameText(path, option)) key = fileKey;
    }
    if (key == nullptr || !ApplyConfigValue(cfg->Config, key, value)) {
      return NSOCR_ERROR_UNKNOWN_OPTION;
    }
    return 0;
  });
}

int32_t Svr_Create(HCFG CfgObj, int32_t Format, HSVR* SvrObj) {
  return Guarded([&] {
    auto cfg = State().Find<TCfgObject>(CfgObj);
    if (Format != NSOCR_SVR_FORMAT_PDF || SvrObj == nullptr) return NSOCR_ERROR_INVALID_PARAMETER;
    auto svr = std::make_shared<TSvrObject>();
    svr->Cfg = cfg;
    *SvrObj = State().Add(svr);
    return 0;
  });
}

int32_t Svr_NewDocument(HSVR SvrObj) {
  return Guarded([&] {
    auto svr = State().Find<TSvrObject>(SvrObj);
    std::lock_guard lock(svr->Document->Lock);
    // Only the pages are dropped; document info set earlier stays.
    svr->Document->Pages.clear();
    return 0;
  });
}

int32_t Svr_SetDocumentInfo(HSVR SvrObj, int32_t InfoID, const char16_t* InfoStr) {
  return Guarded([&] {
    auto svr = State().Find<TSvrObject>(SvrObj);
    if (InfoID < NSOCR_INFO_AUTHOR || InfoID > NSOCR_INFO_KEYWORDS) {
      return NSOCR_ERROR_INVALID_PARAMETER;
    }
    std::lock_guard lock(svr->Document->Lock);
    // A null or empty string erases the entry instead of storing empty text.
    if (InfoStr == nullptr || *InfoStr == 0) {
      svr->Document->Info.erase(InfoID);
    } else {
      svr->Document->Info[InfoID] = Utf16ToUtf8(InfoStr);
    }
    return 0;
  });
}

int32_t Svr_SaveToFile(HSVR SvrObj, const char16_t* FileName) {
  return Guarded([&] {
    auto svr = State().Find<TSvrObject>(SvrObj);
    // Converted by the path rule, so lone-surrogate units become the bytes they stand for.
    const std::string path = Utf16ToPathBytes(FileName);
    if (path.empty()) throw EEngineFailure(NSOCR_ERROR_INVALID_PARAMETER, "no file name was given");
    std::vector<TDocumentPage> pages;
    std::map<int32_t, std::string> info;
    {
      // Pages and info are copied under the lock so the file is written without holding it.
      std::lock_guard lock(svr->Document->Lock);
      pages = svr->Document->Pages;
      info = svr->Document->Info;
    }
    // Whether an image layer is written follows the configuration at the time of saving, not of
    // recognition.
    WriteSearchablePdf(path, pages, info, svr->Cfg->Snapshot().ImageLayer);
    return 0;
  });
}

int32_t Svr_Destroy(HSVR SvrObj) {
  return Guarded([&] {
    // Finds first so that a handle of another kind is refused rather than erased.
    State().Find<TSvrObject>(SvrObj);
    std::lock_guard lock(State().Lock);
    State().Objects.erase(SvrObj);
    return 0;
  });
}

int32_t Img_LoadFile(HIMG ImgObj, const char16_t* FileName) {
  return Guarded([&] {
    auto img = State().Find<TImgObject>(ImgObj);
    const std::string path = Utf16ToPathBytes(FileName);
    if (path.empty()) throw EEngineFailure(NSOCR_ERROR_FILE_OPEN, "no file name was given");
    std::lock_guard lock(img->Lock);
    // Refused while the current run is still going.
    if (img->Run && img->Run->Status() == NSOCR_ERROR_OPERATION_RUNNING) return NSOCR_ERROR_BUSY;
    // This object lets go of the old document before the new one loads; if Load throws, Document
    // stays empty and Ocr_ProcessPages answers NSOCR_ERROR_NO_IMAGE.
    img->Document.reset();
    img->Document = TTiffDocument::Load(path);
    return 0;
  });
}

int32_t Ocr_ProcessPages(HIMG ImgObj, HSVR SvrObj, int32_t PageIndexStart, int32_t PageIndexEnd,
                         int32_t OcrObjCnt, int32_t Flags) {
  (void)OcrObjCnt;
  return Guarded([&] {
    auto img = State().Find<TImgObject>(ImgObj);
    // The low byte of Flags selects the command.
    const int32_t command = Flags & 0xFF;
    if (command == NSOCR_PROCESS_GET_STATUS || command == NSOCR_PROCESS_GET_PROGRESS ||
        command == NSOCR_PROCESS_CANCEL) {
      std::lock_guard lock(img->Lock);
      // With no run yet, status, progress and cancel all answer 0.
      if (!img->Run) return 0;
      if (command == NSOCR_PROCESS_GET_STATUS) {
        const int32_t status = img->Run->Status();
        // A failed run's status is raised with the run's own text, so Engine_GetLastErrorText can
        // tell why.
        if (status > NSOCR_ERROR_FIRST && status != NSOCR_ERROR_OPERATION_RUNNING) {
          throw EEngineFailure(status, img->Run->FailureText());
        }
        return status;
      }
      if (command == NSOCR_PROCESS_GET_PROGRESS) return img->Run->Progress();
      img->Run->Cancel();
      return 0;
    }
    // Only a foreground run (command 0) or a background run is started.
    if (command != 0 && command != NSOCR_PROCESS_BACKGROUND) return NSOCR_ERROR_INVALID_PARAMETER;

    auto svr = State().Find<TSvrObject>(SvrObj);
    std::shared_ptr<TTesseractPool> pool;
    {
      std::lock_guard lock(State().Lock);
      pool = State().Pool;
    }
    // Before Engine_InitializeAdvanced, or after Engine_Uninitialize, there is no pool to
    // recognise with.
    if (!pool) return NSOCR_ERROR_NOT_INITIALIZED;
    std::shared_ptr<TRecognitionRun> run;
    {
      std::lock_guard lock(img->Lock);
      if (!img->Document) return NSOCR_ERROR_NO_IMAGE;
      if (img->Run && img->Run->Status() == NSOCR_ERROR_OPERATION_RUNNING) return NSOCR_ERROR_BUSY;
      const auto count = static_cast<int64_t>(img->Document->PageCount());
      // PageIndexEnd -1 means the last page: with 5 pages, start 2 and end -1 cover pages 2 to 4.
      // A document of 0 pages fails every start.
      const int64_t last = PageIndexEnd == -1 ? count - 1 : PageIndexEnd;
      if (PageIndexStart < 0 || PageIndexStart >= count || last < PageIndexStart || last >= count) {
        return NSOCR_ERROR_INVALID_PARAMETER;
      }
      // A previous run, by now not running, is dropped before the new one is made.
      img->Run.reset();
      run = std::make_shared<TRecognitionRun>(img->Document, static_cast<size_t>(PageIndexStart),
                                              static_cast<size_t>(last), svr->Document,
                                              img->Cfg->Snapshot(), pool);
      // Stored and started under the image lock, so a status or cancel call never sees the run
      // before it has started.
      img->Run = run;
      run->Start();
    }
    // A background run returns at once; its result comes through NSOCR_PROCESS_GET_STATUS.
    if (command == NSOCR_PROCESS_BACKGROUND) return 0;
    run->Wait();
    const int32_t status = run->Status();
    // A foreground run waits, then raises a failure with the run's text, as a status query would.
    if (status > NSOCR_ERROR_FIRST) throw EEngineFailure(status, run->FailureText());
    return status;
  });
}

}  // extern "C"
