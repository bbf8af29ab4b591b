// TNsocrLibrary: the OCR engine library (bin/NSOCR.so) bound at run time. It is loaded by
// its full path, every export is resolved by name once right after loading, and it stays
// loaded until the process ends. An operation whose export is missing, and every operation
// of a library that could not be loaded, answers NSOCR_ERROR_NOT_LOADED without calling
// anything. Engine_GetLastErrorText is optional: a library without it gives no reasons.
#pragma once

#include <QString>
#include <memory>

#include "NsocrExportTable.h"
#include "SharedLibrary.h"
#include "nsocr.h"

class TNsocrLibrary {
 public:
  // The binding of the library at `path`. A library that loaded is kept for the rest of the
  // process and shared by every later call with the same path; a failed load is tried again
  // by the next call, so a library installed meanwhile is found.
  static std::shared_ptr<const TNsocrLibrary> Load(const QString& path);

  TNsocrLibrary(const TNsocrLibrary&) = delete;
  TNsocrLibrary& operator=(const TNsocrLibrary&) = delete;
  ~TNsocrLibrary() = default;  // never unloads: the engine's threads may outlive any caller

  bool IsLoaded() const { return FLibrary.IsLoaded(); }
  // Why loading failed (the loader's text); empty when it loaded.
  const QString& LoadError() const { return FLoadError; }

  int32_t Engine_InitializeAdvanced(HCFG* CfgObj, HOCR* OcrObj, HIMG* ImgObj) const;
  int32_t Engine_Uninitialize() const;
  int32_t Cfg_SetOption(HCFG CfgObj, int32_t BlockType, const QString& OptionPath,
                        const QString& OptionValue) const;
  int32_t Svr_Create(HCFG CfgObj, int32_t Format, HSVR* SvrObj) const;
  int32_t Svr_NewDocument(HSVR SvrObj) const;
  int32_t Svr_SetDocumentInfo(HSVR SvrObj, int32_t InfoID, const QString& InfoStr) const;
  int32_t Svr_SaveToFile(HSVR SvrObj, const QString& FileName) const;
  int32_t Svr_Destroy(HSVR SvrObj) const;
  int32_t Img_LoadFile(HIMG ImgObj, const QString& FileName) const;
  int32_t Ocr_ProcessPages(HIMG ImgObj, HSVR SvrObj, int32_t PageIndexStart, int32_t PageIndexEnd,
                           int32_t OcrObjCnt, int32_t Flags) const;

  // Why the calling thread's most recent failing engine call failed (Engine_GetLastErrorText);
  // empty when the library does not tell. Ask right after the failing call, on its thread.
  QString LastErrorText() const;

 private:
  explicit TNsocrLibrary(const QString& path);  // loads and resolves; see Load()

  TSharedLibrary FLibrary;  // kept loaded for the process once it loaded
  QString FLoadError;
  TNsocrExports FExports;  // every export resolved once; nullptr where the library lacks it
};

// The interface's result codes and flags, typed for the job's code.
constexpr int32_t kNsocrErrorFirst = NSOCR_ERROR_FIRST;
constexpr int32_t kNsocrOperationRunning = NSOCR_ERROR_OPERATION_RUNNING;
constexpr int32_t kNsocrNotLoaded = NSOCR_ERROR_NOT_LOADED;
constexpr int32_t kNsocrCancelled = NSOCR_ERROR_CANCELLED;
constexpr int32_t kNsocrFileExists = NSOCR_ERROR_FILE_EXISTS;
constexpr int32_t kNsocrProcessBackground = NSOCR_PROCESS_BACKGROUND;
constexpr int32_t kNsocrProcessGetStatus = NSOCR_PROCESS_GET_STATUS;
constexpr int32_t kNsocrProcessGetProgress = NSOCR_PROCESS_GET_PROGRESS;
constexpr int32_t kNsocrProcessCancel = NSOCR_PROCESS_CANCEL;
constexpr int32_t kNsocrFormatPdf = NSOCR_SVR_FORMAT_PDF;

// True when an engine result is a failure code: above 0x70000000 as a signed 32-bit value.
constexpr bool IsNsocrFailure(int32_t result) { return result > kNsocrErrorFirst; }
