#include "NsocrLibrary.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "NativePath.h"

namespace {

template <class TFunction>
void Resolve(void* handle, const char* name, TFunction& target) {
  target = reinterpret_cast<TFunction>(::dlsym(handle, name));
}

// Calls `function` when the export was resolved; otherwise answers as an unloaded library.
template <class TFunction, class... TArgs>
int32_t CallExport(TFunction function, TArgs... args) {
  if (function == nullptr) return kNsocrNotLoaded;
  return function(args...);
}

}  // namespace

std::shared_ptr<const TNsocrLibrary> TNsocrLibrary::Load(const QString& path) {
  // Loaded libraries are never unloaded, so the cache only grows by the few paths used.
  static std::mutex lock;
  static std::map<QString, std::shared_ptr<const TNsocrLibrary>> loaded;

  std::lock_guard guard(lock);
  if (auto found = loaded.find(path); found != loaded.end()) return found->second;
  std::shared_ptr<const TNsocrLibrary> library(new TNsocrLibrary(path));
  if (library->IsLoaded()) loaded.emplace(path, library);
  return library;
}

TNsocrLibrary::TNsocrLibrary(const QString& path) {
  FHandle = ::dlopen(EncodePath(path).constData(), RTLD_NOW | RTLD_LOCAL);
  if (FHandle == nullptr) {
    const char* reason = ::dlerror();
    FLoadError = reason != nullptr ? QString::fromLocal8Bit(reason) : path;
    return;
  }
  Resolve(FHandle, "Engine_InitializeAdvanced", FEngine_InitializeAdvanced);
  Resolve(FHandle, "Engine_Uninitialize", FEngine_Uninitialize);
  Resolve(FHandle, "Engine_GetLastErrorText", FEngine_GetLastErrorText);
  Resolve(FHandle, "Cfg_SetOption", FCfg_SetOption);
  Resolve(FHandle, "Svr_Create", FSvr_Create);
  Resolve(FHandle, "Svr_NewDocument", FSvr_NewDocument);
  Resolve(FHandle, "Svr_SetDocumentInfo", FSvr_SetDocumentInfo);
  Resolve(FHandle, "Svr_SaveToFile", FSvr_SaveToFile);
  Resolve(FHandle, "Svr_Destroy", FSvr_Destroy);
  Resolve(FHandle, "Img_LoadFile", FImg_LoadFile);
  Resolve(FHandle, "Ocr_ProcessPages", FOcr_ProcessPages);
}

int32_t TNsocrLibrary::Engine_InitializeAdvanced(HCFG* CfgObj, HOCR* OcrObj, HIMG* ImgObj) const {
  return CallExport(FEngine_InitializeAdvanced, CfgObj, OcrObj, ImgObj);
}

int32_t TNsocrLibrary::Engine_Uninitialize() const { return CallExport(FEngine_Uninitialize); }

int32_t TNsocrLibrary::Cfg_SetOption(HCFG CfgObj, int32_t BlockType, const QString& OptionPath,
                                     const QString& OptionValue) const {
  const std::u16string path = OptionPath.toStdU16String();
  const std::u16string value = OptionValue.toStdU16String();
  return CallExport(FCfg_SetOption, CfgObj, BlockType, path.c_str(), value.c_str());
}

int32_t TNsocrLibrary::Svr_Create(HCFG CfgObj, int32_t Format, HSVR* SvrObj) const {
  return CallExport(FSvr_Create, CfgObj, Format, SvrObj);
}

int32_t TNsocrLibrary::Svr_NewDocument(HSVR SvrObj) const {
  return CallExport(FSvr_NewDocument, SvrObj);
}

int32_t TNsocrLibrary::Svr_SetDocumentInfo(HSVR SvrObj, int32_t InfoID,
                                           const QString& InfoStr) const {
  const std::u16string text = InfoStr.toStdU16String();
  return CallExport(FSvr_SetDocumentInfo, SvrObj, InfoID, text.c_str());
}

int32_t TNsocrLibrary::Svr_SaveToFile(HSVR SvrObj, const QString& FileName) const {
  const std::u16string name = FileName.toStdU16String();
  return CallExport(FSvr_SaveToFile, SvrObj, name.c_str());
}

int32_t TNsocrLibrary::Svr_Destroy(HSVR SvrObj) const { return CallExport(FSvr_Destroy, SvrObj); }

int32_t TNsocrLibrary::Img_LoadFile(HIMG ImgObj, const QString& FileName) const {
  const std::u16string name = FileName.toStdU16String();
  return CallExport(FImg_LoadFile, ImgObj, name.c_str());
}

int32_t TNsocrLibrary::Ocr_ProcessPages(HIMG ImgObj, HSVR SvrObj, int32_t PageIndexStart,
                                        int32_t PageIndexEnd, int32_t OcrObjCnt,
                                        int32_t Flags) const {
  return CallExport(FOcr_ProcessPages, ImgObj, SvrObj, PageIndexStart, PageIndexEnd, OcrObjCnt,
                    Flags);
}

QString TNsocrLibrary::LastErrorText() const {
  if (FEngine_GetLastErrorText == nullptr) return {};
  std::u16string text(256, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int32_t length =
        FEngine_GetLastErrorText(text.data(), static_cast<int32_t>(text.size()));
    if (length <= 0) return {};
    if (static_cast<size_t>(length) < text.size()) {
      return QString::fromUtf16(text.data(), length);
    }
    text.assign(static_cast<size_t>(length) + 1, u'\0');  // too short: once more, in full
  }
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size() - 1));
}
