/*
 * Loads the PDF library, preferring the copy beside the program, makes one instance of it and
 * wraps its exports in methods. Each wrapped call resolves its export on first use and caches it
 * in FExports, clears the per-call error state, passes FPDF first and then turns what the
 * callbacks recorded into an exception. OnPdfError records the first error and first warning text
 * of a call; OnPdfCancel asks FCancelled and latches FCancelRequested, which RaiseRecordedError
 * turns into EPDFCancelled. Error texts arrive only after SetOnErrorProc has registered
 * OnPdfError, and cancellation only after SetCancelProc.
 */
#include "DynaPDFLibrary.h"

#include <unistd.h>

#include <type_traits>

#include "ClientRoutines.h"
#include "NativePath.h"
#include "ZelvanError.h"

namespace {
// Qt may rewrite `text`'s storage here to end it with a zero: never give it a QString object
// that another thread uses at the same time (copies are fine).
const char16_t* Utf16(const QString& text) {
  // The pointer lives only while the text is unchanged, so each result here is passed straight
  // into the one call that uses it.
  return reinterpret_cast<const char16_t*>(text.utf16());
}

TSharedLibrary LoadLibraryFile() {
  const QString appFolder = GetAppFolder();
  // Without a known program folder, the system's search is the only one tried.
  if (!appFolder.isEmpty()) {
    const QString besideProgram =
        appFolder + QStringLiteral("/") + QLatin1String(TDynaPDFLibrary::kLibraryName);
    // The program's own copy wins; only when there is none does the system's search apply.
    const QByteArray native = EncodePath(besideProgram);
    if (::access(native.constData(), F_OK) == 0) return TSharedLibrary(native.constData());
  }
  return TSharedLibrary(TDynaPDFLibrary::kLibraryName);
}
}  // namespace

// Once found, the export is kept in its FExports field; a missing one throws EPDFMissingExport
// with the name ResolveExport gives back.
template <auto Field>
auto TDynaPDFLibrary::Export() {
  auto& function = FExports.*Field;
  if (function == nullptr) {
    const char* name = ResolveExport(FLibrary, FExports, function);
    if (function == nullptr)
      throw EPDFMissingExport(
          QStringLiteral("Error loading function: \"%1\"").arg(QLatin1String(name)));
  }
  return function;
}

// Never throws: yields nullptr when the library lacks the export, so callers can test for it and
// do without.
template <auto Field>
auto TDynaPDFLibrary::OptionalExport() noexcept {
  auto& function = FExports.*Field;
  if (function == nullptr) ResolveExport(FLibrary, FExports, function);
  return function;
}

TDynaPDFLibrary::TDynaPDFLibrary() : FLibrary(LoadLibraryFile()) {
  // A failure below leaves FLibrary to unload the library again.
  if (!FLibrary.IsLoaded())
    throw EZelvanError(QStringLiteral("Error: Cannot find ") + QLatin1String(kLibraryName));
  // Resolved as optional so that its absence raises EZelvanError instead of EPDFMissingExport.
  const auto newPDF = OptionalExport<&TDynaPdfExports::pdfNewPDF>();
  if (newPDF == nullptr) throw EZelvanError(QStringLiteral("Error loading function: pdfNewPDF"));
  FPDF = newPDF();
  // Every further call would address no instance.
  if (!FPDF) throw EZelvanError(QStringLiteral("Error: pdfNewPDF made no instance"));
}

// When the library lacks pdfDeletePDF, the instance is not deleted.
TDynaPDFLibrary::~TDynaPDFLibrary() {
  if (const auto deletePDF = OptionalExport<&TDynaPdfExports::pdfDeletePDF>()) deletePDF(FPDF);
  // FLibrary unloads the library as the last member to go.
}

template <auto Field, class... TArgs>
auto TDynaPDFLibrary::Call(TArgs... args) {
  const auto function = Export<Field>();
  // Reset before every call, so an error or warning from an earlier call is neither raised nor
  // reported against this one.
  FErrorReported = false;
  FErrorText.clear();
  FWarningText.clear();
  // A void export has no result to hand back, so only the check runs; other exports return their
  // result only after the check passes.
  if constexpr (std::is_void_v<std::invoke_result_t<decltype(function), PPDF, TArgs...>>) {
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

// Runs inside the library's calls. Once a stop is requested it answers 1 without asking FCancelled
// again; an exception from FCancelled also means stop, since one leaving a noexcept function would
// call std::terminate.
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

// Returns false, leaving cancellation off, when the library lacks pdfSetCancelProc; FCancelled is
// stored before the registration so the first callback already sees it.
bool TDynaPDFLibrary::SetCancelProc(std::function<bool()> cancelled) {
  const auto setCancelProc = OptionalExport<&TDynaPdfExports::pdfSetCancelProc>();
  if (setCancelProc == nullptr) return false;
  FCancelled = std::move(cancelled);
  FErrorReported = false;
  // The instance is the callback's data, so OnPdfCancel reaches this object's FCancelled.
  setCancelProc(FPDF, static_cast<const void*>(this), &TDynaPDFLibrary::OnPdfCancel);
  RaiseRecordedError();
  return true;
}

int32_t TDynaPDFLibrary::OnPdfError(const void* Data, int32_t, const char* ErrMessage,
                                    int32_t ErrType) noexcept {
  auto* self = static_cast<TDynaPDFLibrary*>(const_cast<void*>(Data));
  // A warning returns 0 and leaves FErrorReported alone, so on its own it never makes a call
  // throw; only the first warning text of a call is kept, with "?" for an empty one.
  if (ErrType == E_WARNING) {
    // The work is done, without what the file lost: the caller tells the user.
    if (self && self->FWarningText.isEmpty()) {
      try {
        self->FWarningText = QString::fromUtf8(ErrMessage && *ErrMessage ? ErrMessage : "?");
      } catch (...) {
      }
    }
    return 0;
  }
  // Only the first error of a call keeps its text, since Call clears FErrorReported before each
  // call.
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

// Both bounds of the password error range are inclusive.
bool TDynaPDFLibrary::IsWrongPwd(int32_t errorCode) {
  return errorCode >= PDF_ERR_PASSWORD_FIRST && errorCode <= PDF_ERR_PASSWORD_LAST;
}

void TDynaPDFLibrary::SetOnErrorProc() {
  // The instance is the callback's data, so the text lands with the call that failed.
  Call<&TDynaPdfExports::pdfSetOnErrorProc>(static_cast<const void*>(this),
                                            &TDynaPDFLibrary::OnPdfError);
}

int32_t TDynaPDFLibrary::CreateNewPDFW(const QString& outPDF) {
  return Call<&TDynaPdfExports::pdfCreateNewPDFW>(Utf16(outPDF));
}

int32_t TDynaPDFLibrary::SetImportFlags(uint32_t flags) {
  return Call<&TDynaPdfExports::pdfSetImportFlags>(flags);
}

int32_t TDynaPDFLibrary::SetImportFlags2(uint32_t flags) {
  return Call<&TDynaPdfExports::pdfSetImportFlags2>(flags);
}

int32_t TDynaPDFLibrary::OpenImportFileW(const QString& fileName, int32_t pwdType,
                                         const char* password) {
  return Call<&TDynaPdfExports::pdfOpenImportFileW>(Utf16(fileName), pwdType, password);
}

bool TDynaPDFLibrary::GetInDocInfo(int32_t key, QString& value) {
  // Cleared first so a false result or an exception leaves the value empty.
  value.clear();
  // Optional: a library without this export yields false instead of throwing, and only
  // FErrorReported is reset before the call.
  const auto getInDocInfo = OptionalExport<&TDynaPdfExports::pdfGetInDocInfo>();
  if (getInDocInfo == nullptr) return false;
  FErrorReported = false;
  const char16_t* text = nullptr;
  const int32_t length = getInDocInfo(FPDF, key, &text);
  RaiseRecordedError();
  // A negative length, or a positive one without text, yields false; length 0 with null text gives
  // an empty value and true.
  if (length < 0 || (length > 0 && text == nullptr)) return false;
  value = QString::fromUtf16(text, length);
  return true;
}

int32_t TDynaPDFLibrary::ImportPDFFile(int32_t destPage, double scaleFactX, double scaleFactY) {
  return Call<&TDynaPdfExports::pdfImportPDFFile>(destPage, scaleFactX, scaleFactY);
}

int32_t TDynaPDFLibrary::CloseImportFile() { return Call<&TDynaPdfExports::pdfCloseImportFile>(); }

int32_t TDynaPDFLibrary::FlattenForm() { return Call<&TDynaPdfExports::pdfFlattenForm>(); }

int32_t TDynaPDFLibrary::GetPageCount() { return Call<&TDynaPdfExports::pdfGetPageCount>(); }

int32_t TDynaPDFLibrary::EditPage(int32_t pageNum) {
  return Call<&TDynaPdfExports::pdfEditPage>(pageNum);
}

double TDynaPDFLibrary::GetPageWidth() { return Call<&TDynaPdfExports::pdfGetPageWidth>(); }

double TDynaPDFLibrary::GetPageHeight() { return Call<&TDynaPdfExports::pdfGetPageHeight>(); }

int32_t TDynaPDFLibrary::SetFontW(const QString& name, int32_t style, double size, bool embed,
                                  int32_t codePage) {
  return Call<&TDynaPdfExports::pdfSetFontW>(Utf16(name), style, size, embed ? 1 : 0, codePage);
}

int32_t TDynaPDFLibrary::WriteTextW(double posX, double posY, const QString& text) {
  return Call<&TDynaPdfExports::pdfWriteTextW>(posX, posY, Utf16(text));
}

int32_t TDynaPDFLibrary::GetResolution() { return Call<&TDynaPdfExports::pdfGetResolution>(); }

int32_t TDynaPDFLibrary::ParseContent(const void* userData, TPDFParseInterface& stack,
                                      int32_t flags) {
  return Call<&TDynaPdfExports::pdfParseContent>(userData, &stack, flags);
}

int32_t TDynaPDFLibrary::EndPage() { return Call<&TDynaPdfExports::pdfEndPage>(); }

int32_t TDynaPDFLibrary::RenderPageToImageW(int32_t pageNum, const QString& outFile,
                                            uint32_t resolution, int32_t width, int32_t height,
                                            int32_t flags, int32_t pixFmt, int32_t filter,
                                            int32_t format) {
  return Call<&TDynaPdfExports::pdfRenderPageToImageW>(pageNum, Utf16(outFile), resolution, width,
                                                       height, flags, pixFmt, filter, format);
}

const uint8_t* TDynaPDFLibrary::GetImageBuffer(uint32_t& bufSize) {
  // Zeroed first so the size stays 0 when the call throws.
  bufSize = 0;
  return Call<&TDynaPdfExports::pdfGetImageBuffer>(&bufSize);
}

// A void export: Call only checks for a recorded error or cancellation afterwards.
void TDynaPDFLibrary::FreeImageBuffer() { Call<&TDynaPdfExports::pdfFreeImageBuffer>(); }

int32_t TDynaPDFLibrary::FreePDF() { return Call<&TDynaPdfExports::pdfFreePDF>(); }
