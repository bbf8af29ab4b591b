#include "DynaPDFLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <type_traits>

#include "ClientRoutines.h"
#include "NativePath.h"
#include "ZelvanError.h"

namespace {
const char16_t* Utf16(const QString& text) {
  return reinterpret_cast<const char16_t*>(text.utf16());
}

void* LoadLibraryFile() {
  const QString appFolder = GetAppFolder();
  if (!appFolder.isEmpty()) {
    const QString besideProgram =
        appFolder + QStringLiteral("/") + QLatin1String(TDynaPDFLibrary::kLibraryName);
    // The program's own copy wins; only when there is none does the system's search apply.
    const QByteArray native = EncodePath(besideProgram);
    if (::access(native.constData(), F_OK) == 0)
      return ::dlopen(native.constData(), RTLD_NOW | RTLD_LOCAL);
  }
  return ::dlopen(TDynaPDFLibrary::kLibraryName, RTLD_NOW | RTLD_LOCAL);
}
}  // namespace

TDynaPDFLibrary::TDynaPDFLibrary() {
  FLibrary = LoadLibraryFile();
  if (!FLibrary)
    throw EZelvanError(QStringLiteral("Error: Cannot find ") + QLatin1String(kLibraryName));
  void* newPDF = ::dlsym(FLibrary, "pdfNewPDF");
  if (!newPDF) {
    ::dlclose(FLibrary);
    throw EZelvanError(QStringLiteral("Error loading function: pdfNewPDF"));
  }
  FPDF = reinterpret_cast<decltype(&::pdfNewPDF)>(newPDF)();
  if (!FPDF) {
    // Every further call would address no instance.
    ::dlclose(FLibrary);
    throw EZelvanError(QStringLiteral("Error: pdfNewPDF made no instance"));
  }
}

TDynaPDFLibrary::~TDynaPDFLibrary() {
  if (void* deletePDF = ::dlsym(FLibrary, "pdfDeletePDF"))
    reinterpret_cast<decltype(&::pdfDeletePDF)>(deletePDF)(FPDF);
  ::dlclose(FLibrary);
}

void* TDynaPDFLibrary::Export(const char* name) {
  auto found = FExports.find(name);
  if (found != FExports.end()) return found->second;
  void* address = ::dlsym(FLibrary, name);
  if (!address)
    throw EPDFMissingExport(
        QStringLiteral("Error loading function: \"%1\"").arg(QLatin1String(name)));
  FExports.emplace(name, address);
  return address;
}

template <class TFunction, class... TArgs>
auto TDynaPDFLibrary::Call(const char* name, TArgs... args) {
  auto* function = reinterpret_cast<TFunction*>(Export(name));
  FErrorReported = false;
  FErrorText.clear();
  if constexpr (std::is_void_v<std::invoke_result_t<TFunction*, PPDF, TArgs...>>) {
    function(FPDF, args...);
    RaiseRecordedError();
  } else {
    const auto result = function(FPDF, args...);
    RaiseRecordedError();
    return result;
  }
}

void TDynaPDFLibrary::RaiseRecordedError() {
  // A stopped call's result means nothing; whatever it reported on the way out is moot.
  if (FCancelRequested.load()) throw EPDFCancelled();
  if (FErrorReported) throw EPDFLibraryError(FErrorText);
}

int32_t TDynaPDFLibrary::OnPdfCancel(const void* Data) noexcept {
  auto* self = static_cast<TDynaPDFLibrary*>(const_cast<void*>(Data));
  if (self == nullptr) return 0;
  if (self->FCancelRequested.load()) return 1;
  bool stop = false;
  try {
    stop = self->FCancelled && self->FCancelled();
  } catch (...) {
    stop = true;
  }
  if (stop) self->FCancelRequested.store(true);
  return stop ? 1 : 0;
}

bool TDynaPDFLibrary::SetCancelProc(std::function<bool()> cancelled) {
  void* address = ::dlsym(FLibrary, "pdfSetCancelProc");
  if (address == nullptr) return false;
  FCancelled = std::move(cancelled);
  FErrorReported = false;
  reinterpret_cast<decltype(&::pdfSetCancelProc)>(address)(FPDF, static_cast<const void*>(this),
                                                           &TDynaPDFLibrary::OnPdfCancel);
  RaiseRecordedError();
  return true;
}

int32_t TDynaPDFLibrary::OnPdfError(const void* Data, int32_t, const char* ErrMessage,
                                    int32_t) noexcept {
  auto* self = static_cast<TDynaPDFLibrary*>(const_cast<void*>(Data));
  if (self && !self->FErrorReported) {
    self->FErrorReported = true;
    try {
      self->FErrorText = QString::fromUtf8(ErrMessage ? ErrMessage : "");
    } catch (...) {
      // The call still fails; only its text is lost.
    }
  }
  return 1;
}

bool TDynaPDFLibrary::IsWrongPwd(int32_t errorCode) {
  return errorCode >= PDF_ERR_PASSWORD_FIRST && errorCode <= PDF_ERR_PASSWORD_LAST;
}

void TDynaPDFLibrary::SetOnErrorProc() {
  // The instance is the callback's data, so the text lands with the call that failed.
  Call<decltype(::pdfSetOnErrorProc)>("pdfSetOnErrorProc", static_cast<const void*>(this),
                                      &TDynaPDFLibrary::OnPdfError);
}

int32_t TDynaPDFLibrary::CreateNewPDFW(const QString& outPDF) {
  return Call<decltype(::pdfCreateNewPDFW)>("pdfCreateNewPDFW", Utf16(outPDF));
}

int32_t TDynaPDFLibrary::SetImportFlags(uint32_t flags) {
  return Call<decltype(::pdfSetImportFlags)>("pdfSetImportFlags", flags);
}

int32_t TDynaPDFLibrary::SetImportFlags2(uint32_t flags) {
  return Call<decltype(::pdfSetImportFlags2)>("pdfSetImportFlags2", flags);
}

int32_t TDynaPDFLibrary::OpenImportFileW(const QString& fileName, int32_t pwdType,
                                         const char* password) {
  return Call<decltype(::pdfOpenImportFileW)>("pdfOpenImportFileW", Utf16(fileName), pwdType,
                                              password);
}

int32_t TDynaPDFLibrary::ImportPDFFile(int32_t destPage, double scaleFactX, double scaleFactY) {
  return Call<decltype(::pdfImportPDFFile)>("pdfImportPDFFile", destPage, scaleFactX, scaleFactY);
}

int32_t TDynaPDFLibrary::CloseImportFile() {
  return Call<decltype(::pdfCloseImportFile)>("pdfCloseImportFile");
}

int32_t TDynaPDFLibrary::FlattenForm() {
  return Call<decltype(::pdfFlattenForm)>("pdfFlattenForm");
}

int32_t TDynaPDFLibrary::GetPageCount() {
  return Call<decltype(::pdfGetPageCount)>("pdfGetPageCount");
}

int32_t TDynaPDFLibrary::EditPage(int32_t pageNum) {
  return Call<decltype(::pdfEditPage)>("pdfEditPage", pageNum);
}

double TDynaPDFLibrary::GetPageWidth() {
  return Call<decltype(::pdfGetPageWidth)>("pdfGetPageWidth");
}

double TDynaPDFLibrary::GetPageHeight() {
  return Call<decltype(::pdfGetPageHeight)>("pdfGetPageHeight");
}

int32_t TDynaPDFLibrary::SetFontW(const QString& name, int32_t style, double size, bool embed,
                                  int32_t codePage) {
  return Call<decltype(::pdfSetFontW)>("pdfSetFontW", Utf16(name), style, size, embed ? 1 : 0,
                                       codePage);
}

int32_t TDynaPDFLibrary::WriteTextW(double posX, double posY, const QString& text) {
  return Call<decltype(::pdfWriteTextW)>("pdfWriteTextW", posX, posY, Utf16(text));
}

int32_t TDynaPDFLibrary::GetResolution() {
  return Call<decltype(::pdfGetResolution)>("pdfGetResolution");
}

int32_t TDynaPDFLibrary::ParseContent(const void* userData, TPDFParseInterface& stack,
                                      int32_t flags) {
  return Call<decltype(::pdfParseContent)>("pdfParseContent", userData, &stack, flags);
}

int32_t TDynaPDFLibrary::EndPage() { return Call<decltype(::pdfEndPage)>("pdfEndPage"); }

int32_t TDynaPDFLibrary::RenderPageToImageW(int32_t pageNum, const QString& outFile,
                                            uint32_t resolution, int32_t width, int32_t height,
                                            int32_t flags, int32_t pixFmt, int32_t filter,
                                            int32_t format) {
  return Call<decltype(::pdfRenderPageToImageW)>("pdfRenderPageToImageW", pageNum, Utf16(outFile),
                                                 resolution, width, height, flags, pixFmt, filter,
                                                 format);
}

const uint8_t* TDynaPDFLibrary::GetImageBuffer(uint32_t& bufSize) {
  bufSize = 0;
  return Call<decltype(::pdfGetImageBuffer)>("pdfGetImageBuffer", &bufSize);
}

void TDynaPDFLibrary::FreeImageBuffer() {
  Call<decltype(::pdfFreeImageBuffer)>("pdfFreeImageBuffer");
}

int32_t TDynaPDFLibrary::FreePDF() { return Call<decltype(::pdfFreePDF)>("pdfFreePDF"); }
