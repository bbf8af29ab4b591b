/*
 * Binds the OCR engine library at run time, caches each successfully loaded library by path, and
 * wraps every export in a method that turns QString arguments into UTF-16 strings and answers
 * kNsocrNotLoaded when the export was not resolved.
 */
#include "NsocrLibrary.h"

#include <map>
#include <mutex>
#include <string>

#include "NativePath.h"

namespace {

// Calls `function` when the export was resolved; otherwise answers as an unloaded library.
template <class TFunction, class... TArgs>
int32_t CallExport(TFunction function, TArgs... args) {
  // An export not resolved by ResolveExports is nullptr, and every operation of a library that
  // failed to load sees only such exports.
  if (function == nullptr) return kNsocrNotLoaded;
  return function(args...);
}

}  // namespace

// The mutex guards the cache, so Load may be called from several threads at once.
std::shared_ptr<const TNsocrLibrary> TNsocrLibrary::Load(const QString& path) {
  // Loaded libraries are never unloaded, so the cache only grows by the few paths used.
  static std::mutex lock;
  static std::map<QString, std::shared_ptr<const TNsocrLibrary>> loaded;

  std::lock_guard guard(lock);
  // Only loaded libraries are cached: a path that failed gets a fresh, uncached attempt each time.
  if (auto found = loaded.find(path); found != loaded.end()) return found->second;
  std::shared_ptr<const TNsocrLibrary> library(new TNsocrLibrary(path));
  if (library->IsLoaded()) loaded.emplace(path, library);
  return library;
}

// The path is turned into its native byte form by EncodePath before loading.
TNsocrLibrary::TNsocrLibrary(const QString& path) : FLibrary(EncodePath(path).constData()) {
  if (!FLibrary.IsLoaded()) {
    // When the loader gives no text, the path itself becomes the load error.
    FLoadError = FLibrary.Error().empty() ? path : QString::fromLocal8Bit(FLibrary.Error().c_str());
    return;
  }
  // The engine's threads may outlive any caller, so the library is never unloaded.
  FLibrary.KeepForProcess();
  ResolveExports(FLibrary, FExports);  // a missing export answers kNsocrNotLoaded
}

int32_t TNsocrLibrary::Engine_InitializeAdvanced(HCFG* CfgObj, HOCR* OcrObj, HIMG* ImgObj) const {
  return CallExport(FExports.Engine_InitializeAdvanced, CfgObj, OcrObj, ImgObj);
}

int32_t TNsocrLibrary::Engine_Uninitialize() const {
  return CallExport(FExports.Engine_Uninitialize);
}

int32_t TNsocrLibrary::Cfg_SetOption(HCFG CfgObj, int32_t BlockType, const QString& OptionPath,
                                     const QString& OptionValue) const {
  // The UTF-16 copies live until the call returns; the engine gets pointers to their
  // zero-terminated data.
  const std::u16string path = OptionPath.toStdU16String();
  const std::u16string value = OptionValue.toStdU16String();
  return CallExport(FExports.Cfg_SetOption, CfgObj, BlockType, path.c_str(), value.c_str());
}

int32_t TNsocrLibrary::Svr_Create(HCFG CfgObj, int32_t Format, HSVR* SvrObj) const {
  return CallExport(FExports.Svr_Create, CfgObj, Format, SvrObj);
}

int32_t TNsocrLibrary::Svr_NewDocument(HSVR SvrObj) const {
  return CallExport(FExports.Svr_NewDocument, SvrObj);
}

int32_t TNsocrLibrary::Svr_SetDocumentInfo(HSVR SvrObj, int32_t InfoID,
                                           const QString& InfoStr) const {
  const std::u16string text = InfoStr.toStdU16String();
  return CallExport(FExports.Svr_SetDocumentInfo, SvrObj, InfoID, text.c_str());
}

int32_t TNsocrLibrary::Svr_SaveToFile(HSVR SvrObj, const QString& FileName) const {
  const std::u16string name = FileName.toStdU16String();
  return CallExport(FExports.Svr_SaveToFile, SvrObj, name.c_str());
}

int32_t TNsocrLibrary::Svr_Destroy(HSVR SvrObj) const {
  return CallExport(FExports.Svr_Destroy, SvrObj);
}

int32_t TNsocrLibrary::Img_LoadFile(HIMG ImgObj, const QString& FileName) const {
  const std::u16string name = FileName.toStdU16String();
  return CallExport(FExports.Img_LoadFile, ImgObj, name.c_str());
}

int32_t TNsocrLibrary::Ocr_ProcessPages(HIMG ImgObj, HSVR SvrObj, int32_t PageIndexStart,
                                        int32_t PageIndexEnd, int32_t OcrObjCnt,
                                        int32_t Flags) const {
  return CallExport(FExports.Ocr_ProcessPages, ImgObj, SvrObj, PageIndexStart, PageIndexEnd,
                    OcrObjCnt, Flags);
}

// Starts with a 256-unit buffer; an answer shorter than the buffer is taken as complete, e.g. 40
// gives 40 characters. An answer of 300 fills the buffer, which grows to 301, and the second call
// then returns 300 characters.
QString TNsocrLibrary::LastErrorText() const {
  if (FExports.Engine_GetLastErrorText == nullptr) return {};
  std::u16string text(256, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int32_t length =
        FExports.Engine_GetLastErrorText(text.data(), static_cast<int32_t>(text.size()));
    // Zero or a negative length means no reason is given.
    if (length <= 0) return {};
    if (static_cast<size_t>(length) < text.size()) {
      return QString::fromUtf16(text.data(), length);
    }
    text.assign(static_cast<size_t>(length) + 1, u'\0');  // too short: once more, in full
  }
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size() - 1));
}
