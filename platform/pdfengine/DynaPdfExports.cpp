// The C interface of dynapdf.so. Only these functions are exported (the library is built
// with hidden visibility); each one keeps every C++ exception inside the library.
#pragma GCC visibility push(default)
#include "dynapdf.h"
#pragma GCC visibility pop

#include <new>

#include "PdfInstance.h"
#include "UnicodeText.h"

using zelvan::pdf::kErrFailed;
using zelvan::pdf::TPdfInstance;
using zelvan::text::Utf16ToPathBytes;
using zelvan::text::Utf16ToUtf8;

namespace {

// Runs body on the instance; an escaping exception becomes failure (after a report when it
// is a memory shortage).
template <class R, class F>
R Guarded(PPDF pdf, R failure, F&& body) noexcept {
  // A null PPDF fails without a report, because there is no instance to report on.
  auto* self = static_cast<TPdfInstance*>(pdf);
  if (self == nullptr) return failure;
  try {
    // body's return type must convert to R.
    return body(*self);
  } catch (const std::bad_alloc&) {
    self->ReportError(kErrFailed, "Out of memory");
  } catch (...) {
    self->ReportError(kErrFailed, "Internal error");
  }
  return failure;
}

}  // namespace

extern "C" {

// Returns null when construction fails; every other entry point treats null as a failure.
PPDF pdfNewPDF(void) {
  try {
    return new TPdfInstance();
  } catch (...) {
    return nullptr;
  }
}

// Deleting null does nothing.
void pdfDeletePDF(PPDF pdf) { delete static_cast<TPdfInstance*>(pdf); }

int32_t pdfSetOnErrorProc(PPDF pdf, const void* Data, TErrorProc ErrProc) {
  return Guarded(pdf, kErrFailed, [&](TPdfInstance& self) {
    self.SetOnErrorProc(Data, ErrProc);
    return 0;
  });
}

int32_t pdfSetCancelProc(PPDF pdf, const void* Data, TCancelProc CancelProc) {
  return Guarded(pdf, kErrFailed, [&](TPdfInstance& self) {
    self.SetCancelProc(Data, CancelProc);
    return 0;
  });
}

// OutPDF is ignored; starting a new document only discards the current one through FreePdf.
int32_t pdfCreateNewPDFW(PPDF pdf, const char16_t* /*OutPDF*/) {
  // The document lives in memory; it is never written out.
  return Guarded(pdf, kErrFailed, [](TPdfInstance& self) { return self.FreePdf(); });
}

int32_t pdfSetImportFlags(PPDF pdf, uint32_t Flags) {
  return Guarded(pdf, kErrFailed, [&](TPdfInstance& self) {
    // The flags are only recorded here.
    self.RecordImportFlags(Flags);
    return 0;
  });
}

int32_t pdfSetImportFlags2(PPDF pdf, uint32_t Flags) {
  return Guarded(pdf, kErrFailed, [&](TPdfInstance& self) {
    self.RecordImportFlags2(Flags);
    return 0;
  });
}

// PwdType is ignored; the UTF-16 name is converted to path bytes before opening.
int32_t pdfOpenImportFileW(PPDF pdf, const char16_t* FileName, int32_t /*PwdType*/,
                           const char* Password) {
  return Guarded(pdf, kErrFailed, [&](TPdfInstance& self) {
    return self.OpenImportFile(Utf16ToPathBytes(FileName), Password);
  });
}

int32_t pdfGetInDocInfo(PPDF pdf, int32_t DInfo, const char16_t** Value) {
  return Guarded(pdf, kErrFailed,
                 [&](TPdfInstance& self) { return self.GetInDocInfo(DInfo, Value); });
}

// The destination page and both scale factors are ignored.
int32_t pdfImportPDFFile(PPDF pdf, int32_t /*DestPage*/, double /*ScaleFactX*/,
                         double /*ScaleFactY*/) {
  return Guarded(pdf, kErrFailed, [](TPdfInstance& self) { return self.ImportPdfFile(); });
}

int32_t pdfCloseImportFile(PPDF pdf) {
  return Guarded(pdf, kErrFailed,
                 [](TPdfInstance& self) { return self.CloseImportFile(); });
}

int32_t pdfFlattenForm(PPDF pdf) {
  return Guarded(pdf, kErrFailed, [](TPdfInstance& self) { return self.FlattenForm(); });
}

int32_t pdfGetPageCount(PPDF pdf) {
  return Guarded(pdf, kErrFailed, [](TPdfInstance& self) { return self.PageCount(); });
}

int32_t pdfEditPage(PPDF pdf, int32_t PageNum) {
  return Guarded(pdf, kErrFailed,
                 [&](TPdfInstance& self) { return self.EditPage(PageNum); });
}

// The size queries fail with 0.0, which cannot be told apart from a page of zero size.
double pdfGetPageWidth(PPDF pdf) {
  return Guarded(pdf, 0.0, [](TPdfInstance& self) { return self.PageWidth(); });
}

double pdfGetPageHeight(PPDF pdf) {
  return Guarded(pdf, 0.0, [](TPdfInstance& self) { return self.PageHeight(); });
}

// Style, embedding and code page are ignored; only the name, as UTF-8, and the size are used.
int32_t pdfSetFontW(PPDF pdf, const char16_t* Name, int32_t /*Style*/, double Size,
                    int32_t /*Embed*/, int32_t /*CP*/) {
  return Guarded(pdf, kErrFailed,
                 [&](TPdfInstance& self) { return self.SetFont(Utf16ToUtf8(Name), Size); });
}

int32_t pdfWriteTextW(PPDF pdf, double PosX, double PosY, const char16_t* AText) {
  return Guarded(pdf, kErrFailed, [&](TPdfInstance& self) {
    return self.WriteText(PosX, PosY, Utf16ToUtf8(AText));
  });
}

// Always 150 for a live instance; a null one still fails with kErrFailed.
int32_t pdfGetResolution(PPDF pdf) {
  return Guarded(pdf, kErrFailed, [](TPdfInstance&) { return 150; });
}

// Flags is ignored.
int32_t pdfParseContent(PPDF pdf, const void* UserData, TPDFParseInterface* Stack,
                        int32_t /*Flags*/) {
  return Guarded(pdf, kErrFailed,
                 [&](TPdfInstance& self) { return self.ParseContent(UserData, Stack); });
}

int32_t pdfEndPage(PPDF pdf) {
  return Guarded(pdf, kErrFailed, [](TPdfInstance& self) { return self.EndPage(); });
}

// Width, Height, Flags and Filter are ignored.
int32_t pdfRenderPageToImageW(PPDF pdf, int32_t PageNum, const char16_t* OutFile,
                              uint32_t Resolution, int32_t /*Width*/, int32_t /*Height*/,
                              int32_t /*Flags*/, int32_t PixFmt, int32_t /*Filter*/,
                              int32_t Format) {
  return Guarded(pdf, kErrFailed, [&](TPdfInstance& self) {
    return self.RenderPage(PageNum, Utf16ToPathBytes(OutFile), Resolution, PixFmt, Format);
  });
}

const uint8_t* pdfGetImageBuffer(PPDF pdf, uint32_t* BufSize) {
  // Zeroed first, so a null instance or a failure leaves 0 rather than a stale size.
  if (BufSize != nullptr) *BufSize = 0;
  return Guarded(pdf, static_cast<const uint8_t*>(nullptr),
                 [&](TPdfInstance& self) { return self.ImageBuffer(BufSize); });
}

void pdfFreeImageBuffer(PPDF pdf) {
  // The result is discarded; the 0 only gives Guarded a return type.
  Guarded(pdf, 0, [](TPdfInstance& self) {
    self.FreeImageBuffer();
    return 0;
  });
}

int32_t pdfFreePDF(PPDF pdf) {
  // The same call as pdfCreateNewPDFW, without the ignored name.
  return Guarded(pdf, kErrFailed, [](TPdfInstance& self) { return self.FreePdf(); });
}

}  // extern "C"
