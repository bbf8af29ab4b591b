// TNsocrLibrary: the OCR engine library (bin/NSOCR.so) bound at run time. It is loaded by
// its full path, every export is resolved by name once right after loading, and it stays
// loaded until the process ends. An operation whose export is missing, and every operation
// of a library that could not be loaded, answers NSOCR_ERROR_NOT_LOADED without calling
// anything.
#pragma once

#include <QString>
#include <memory>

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

  bool IsLoaded() const { return FHandle != nullptr; }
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

 private:
  explicit TNsocrLibrary(const QString& path);  // loads and resolves; see Load()

  void* FHandle = nullptr;
  QString FLoadError;

  decltype(&::Engine_InitializeAdvanced) FEngine_InitializeAdvanced = nullptr;
  decltype(&::Engine_Uninitialize) FEngine_Uninitialize = nullptr;
  decltype(&::Cfg_SetOption) FCfg_SetOption = nullptr;
  decltype(&::Svr_Create) FSvr_Create = nullptr;
  decltype(&::Svr_NewDocument) FSvr_NewDocument = nullptr;
  decltype(&::Svr_SetDocumentInfo) FSvr_SetDocumentInfo = nullptr;
  decltype(&::Svr_SaveToFile) FSvr_SaveToFile = nullptr;
  decltype(&::Svr_Destroy) FSvr_Destroy = nullptr;
  decltype(&::Img_LoadFile) FImg_LoadFile = nullptr;
  decltype(&::Ocr_ProcessPages) FOcr_ProcessPages = nullptr;
};

// The interface's result codes and flags as C++ constants (nsocr.h spells them as C casts).
constexpr int32_t kNsocrErrorFirst = 0x70000000;        // NSOCR_ERROR_FIRST
constexpr int32_t kNsocrOperationRunning = 0x7000001B;  // NSOCR_ERROR_OPERATION_RUNNING
constexpr int32_t kNsocrNotLoaded = 0x70010002;         // NSOCR_ERROR_NOT_LOADED
constexpr int32_t kNsocrProcessBackground = 1;
constexpr int32_t kNsocrProcessGetStatus = 2;
constexpr int32_t kNsocrProcessGetProgress = 3;
constexpr int32_t kNsocrProcessCancel = 4;
constexpr int32_t kNsocrFormatPdf = 1;

// True when an engine result is a failure code: above 0x70000000 as a signed 32-bit value.
constexpr bool IsNsocrFailure(int32_t result) { return result > kNsocrErrorFirst; }
