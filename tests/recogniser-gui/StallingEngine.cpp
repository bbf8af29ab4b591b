// A stand-in for bin/NSOCR.so whose background recognition never finishes until it is
// cancelled: it reports progress 33 and "still running" to every status query, so a test
// can cancel a job that is certainly in the middle of recognition.
#include <atomic>
#include <filesystem>
#include <string>

#include "nsocr.h"

namespace {

std::atomic<bool> gRunning{false};

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text)
    out += static_cast<char>(*text);  // test paths are ASCII
  return out;
}

}  // namespace

extern "C" {

int32_t Engine_InitializeAdvanced(HCFG* CfgObj, HOCR* OcrObj, HIMG* ImgObj) {
  *CfgObj = 1;
  *OcrObj = 2;
  *ImgObj = 3;
  return 0;
}
int32_t Engine_Uninitialize(void) { return 0; }
int32_t Cfg_SetOption(HCFG, int32_t, const char16_t*, const char16_t*) { return 0; }
int32_t Svr_Create(HCFG, int32_t, HSVR* SvrObj) {
  *SvrObj = 4;
  return 0;
}
int32_t Svr_NewDocument(HSVR) { return 0; }
int32_t Svr_SetDocumentInfo(HSVR, int32_t, const char16_t*) { return 0; }
int32_t Svr_SaveToFile(HSVR, const char16_t*) { return NSOCR_ERROR_NOT_LOADED; }  // never reached
int32_t Svr_Destroy(HSVR) { return 0; }
int32_t Img_LoadFile(HIMG, const char16_t* FileName) {
  std::error_code error;
  return std::filesystem::is_regular_file(Narrow(FileName), error) ? 0 : 0x70000004;
}
int32_t Ocr_ProcessPages(HIMG, HSVR, int32_t, int32_t, int32_t, int32_t Flags) {
  switch (Flags & 0xFF) {
    case NSOCR_PROCESS_BACKGROUND:
      gRunning = true;
      return 0;
    case NSOCR_PROCESS_GET_STATUS:
      return gRunning ? NSOCR_ERROR_OPERATION_RUNNING : 0;
    case NSOCR_PROCESS_GET_PROGRESS:
      return gRunning ? 33 : 0;
    case NSOCR_PROCESS_CANCEL:
      gRunning = false;
      return 0;
    default:
      return NSOCR_ERROR_NOT_LOADED;
  }
}

}  // extern "C"
