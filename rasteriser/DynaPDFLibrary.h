// TDynaPDFLibrary: the PDF layer dynapdf.so, loaded at run time, with one instance of it.
//
// The library is looked for as "dynapdf.so" in the program's own folder first, then in the
// system's search order. Exports are resolved at their first call. The library reports
// errors to a callback, which only records the text and stops the call; every wrapper
// below raises EZelvanError with that text once the call has returned, so no exception
// ever passes through the library's frames.
//
// A cancel request (SetCancelProc) stops a long call from within; the wrapper then raises
// EPDFCancelled, which is not a failure and carries no text for the user.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>

#include "DynaPdfExportTable.h"
#include "SharedLibrary.h"
#include "ZelvanError.h"
#include "dynapdf.h"

// A library call was stopped because the caller asked to cancel.
class EPDFCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// The library's own report of a failure, with its text unchanged.
class EPDFLibraryError : public EZelvanError {
 public:
  using EZelvanError::EZelvanError;
};

// An export the library lacks ("Error loading function: ...").
class EPDFMissingExport : public EZelvanError {
 public:
  using EZelvanError::EZelvanError;
};

class TDynaPDFLibrary {
 public:
  // The library's file name.
  static constexpr const char* kLibraryName = "dynapdf.so";

  // Loads the library and makes an instance with pdfNewPDF. Raises "Error: Cannot find
  // dynapdf.so" or "Error loading function: pdfNewPDF".
  TDynaPDFLibrary();
  // Destroys the instance (pdfDeletePDF), then unloads the library.
  ~TDynaPDFLibrary();
  TDynaPDFLibrary(const TDynaPDFLibrary&) = delete;
  TDynaPDFLibrary& operator=(const TDynaPDFLibrary&) = delete;

  // Registers the error callback: from now on a reported error fails the call in progress.
  void SetOnErrorProc();
  // Registers `cancelled`, which the library asks from a thread of its own while a long call
  // runs (so it must be thread-safe and quick): once it answers true, the call in progress
  // stops and raises EPDFCancelled. A library without pdfSetCancelProc is accepted: the
  // result is then false, and the caller can only stop between calls.
  bool SetCancelProc(std::function<bool()> cancelled);

  int32_t CreateNewPDFW(const QString& outPDF);
  int32_t SetImportFlags(uint32_t flags);
  int32_t SetImportFlags2(uint32_t flags);
  int32_t OpenImportFileW(const QString& fileName, int32_t pwdType, const char* password);
  // The open import file's document information entry `key` (diProducer, ...): true with the
  // text in `value` (empty when the file has none), false when the library has no
  // pdfGetInDocInfo or cannot tell.
  bool GetInDocInfo(int32_t key, QString& value);
  int32_t ImportPDFFile(int32_t destPage, double scaleFactX, double scaleFactY);
  int32_t CloseImportFile();
  int32_t FlattenForm();
  int32_t GetPageCount();
  int32_t EditPage(int32_t pageNum);
  double GetPageWidth();
  double GetPageHeight();
  int32_t SetFontW(const QString& name, int32_t style, double size, bool embed, int32_t codePage);
  int32_t WriteTextW(double posX, double posY, const QString& text);
  int32_t GetResolution();
  int32_t ParseContent(const void* userData, TPDFParseInterface& stack, int32_t flags);
  int32_t EndPage();
  int32_t RenderPageToImageW(int32_t pageNum, const QString& outFile, uint32_t resolution,
                             int32_t width, int32_t height, int32_t flags, int32_t pixFmt,
                             int32_t filter, int32_t format);
  // The last rendered image; the memory stays the library's until FreeImageBuffer.
  const uint8_t* GetImageBuffer(uint32_t& bufSize);
  void FreeImageBuffer();
  int32_t FreePDF();

  // The library's warning (E_WARNING) of the last call, empty when it gave none: content of
  // the rendered page that a damaged file lost, the page drawn without it.
  QString LastWarning() const { return FWarningText; }

  // The wrong-password test: exactly the library's four password codes.
  static bool IsWrongPwd(int32_t errorCode);

 private:
  // The error callback (OnPdfError): records the library's text for the instance given as
  // `Data` and answers non-zero, which stops the call in progress; a warning is recorded
  // and answered 0, so the call goes on.
  static int32_t OnPdfError(const void* Data, int32_t ErrCode, const char* ErrMessage,
                            int32_t ErrType) noexcept;
  // The cancel callback: asks FCancelled and remembers a "stop".
  static int32_t OnPdfCancel(const void* Data) noexcept;

  // The export held in the table member `Field`, resolved at its first use; raises
  // EPDFMissingExport when the library lacks it.
  template <auto Field>
  auto Export();
  // The same for an export the library may lack: nullptr then.
  template <auto Field>
  auto OptionalExport() noexcept;
  // Calls the export `Field` on the instance and raises what the library reported meanwhile.
  template <auto Field, class... TArgs>
  auto Call(TArgs... args);
  void RaiseRecordedError();

  TSharedLibrary FLibrary;   // declared first: unloaded only after everything else is gone
  TDynaPdfExports FExports;  // addresses in FLibrary, each nullptr until its first call
  PPDF FPDF = nullptr;
  bool FErrorReported = false;
  QString FErrorText;
  QString FWarningText;
  std::function<bool()> FCancelled;  // set before the library may call it, never changed after
  std::atomic<bool> FCancelRequested{false};
};
