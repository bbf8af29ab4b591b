// A stand-in for dynapdf.so that drives the rasteriser's failure paths and edge cases the
// real library cannot produce on demand. It logs every call with its arguments, one line
// each, to the file named by FAKE_PDF_LOG. Behaviour comes from the environment:
//
//   FAKE_PDF_PAGES       pages as "<width>x<height>:<bpp>,<bpp>...;..." (images' BitsPerPixel);
//                        empty or unset: no pages
//   FAKE_PDF_OPEN        result of pdfOpenImportFileW (decimal or 0x...), default 0
//   FAKE_PDF_IMPORT      result of pdfImportPDFFile, default 0
//   FAKE_PDF_ERROR       "<export>:<page>:<text>": that export reports <text> to the error
//                        callback (page 0: at every call; else only while that page is
//                        addressed) and fails when the callback asks it to stop
//   FAKE_PDF_RENDER      "garbage": the rendered buffer holds no image
//   FAKE_PDF_DAMAGED     ",<page>,<page>,...,": pdfRenderPageToImageW of those pages makes
//                        the image and then reports "Fake: cannot load object" as a warning
//
// Built three times: complete, without pdfNewPDF (FAKE_WITHOUT_NEWPDF) and without
// pdfEditPage (FAKE_WITHOUT_EDITPAGE).
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dynapdf.h"

// Gives every export C linkage and default visibility, so the symbols keep their plain names and
// stay visible from the shared object even when it is built with hidden visibility.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One page from FAKE_PDF_PAGES. The height keeps its 792 default when the entry has no "x" part.
// Images holds one BitsPerPixel value per image, handed to InsertImage in order.
struct TFakePage {
  double Width = 612, Height = 792;
  std::vector<uint32_t> Images;
};

// The whole state behind a PPDF handle. Every export reaches it through Of, so all calls on one
// handle share these fields.
struct TFake {
  std::vector<TFakePage> Pages;
  int32_t OpenResult = 0;
  int32_t ImportResult = 0;
  std::string ErrorExport, ErrorText;
  int32_t ErrorPage = 0;
  bool Garbage = false;
  // Kept with its surrounding commas so that a search for ",<n>," matches whole page numbers only.
  // For example, ",12," does not contain ",1,".
  std::string Damaged;
  FILE* Log = nullptr;
  // Set by pdfSetOnErrorProc. Both Fails and the damaged-page warning report through it, and while
  // ErrorProc is null neither can make a call fail.
  const void* ErrorData = nullptr;
  TErrorProc ErrorProc = nullptr;
  int32_t OpenPage = 0;       // page open for editing
  int32_t AddressedPage = 0;  // page the last call addressed
  // The last rendered image. pdfGetImageBuffer hands out a pointer into it, which is valid only
  // until the next render, pdfFreeImageBuffer or pdfDeletePDF.
  std::vector<uint8_t> Buffer;
};

// An unset variable and an empty one both give "", so callers treat them alike.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Base 0 accepts decimal, 0x hex and leading-zero octal. The value is parsed as 64-bit and
// narrowed through uint32_t, so "0xFFFFFFFF" yields -1. It is only used by pdfNewPDF, which may be
// compiled out.
[[maybe_unused]] int32_t EnvCode(const char* name) {
  const std::string text = Env(name);
  return text.empty()
             ? 0
             : static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(text.c_str(), nullptr, 0)));
}

void Log(TFake* fake, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Does nothing without a handle or an open log. It flushes after each line so the log is complete
// while the handle is still alive.
void Log(TFake* fake, const char* format, ...) {
  if (!fake || !fake->Log) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(fake->Log, format, args);
  va_end(args);
  std::fputc('\n', fake->Log);
  std::fflush(fake->Log);
}

std::string Utf8(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// True when this call must fail: the error was reported and the callback asked to stop.
bool Fails(TFake* fake, const char* exportName) {
  if (fake->ErrorExport != exportName) return false;
  // With a page filter set, only calls whose AddressedPage matches can fail. AddressedPage is
  // never reset, so for exports that do not set it, the check uses the last page that pdfEditPage
  // or a render addressed.
  if (fake->ErrorPage != 0 && fake->ErrorPage != fake->AddressedPage) return false;
  if (!fake->ErrorProc) return false;
  // Reports with code -1 and type 0. The call fails only when the callback returns nonzero.
  return fake->ErrorProc(fake->ErrorData, -1, fake->ErrorText.c_str(), 0) != 0;
}

// Assumes the handle came from pdfNewPDF.
TFake* Of(PPDF pdf) { return static_cast<TFake*>(pdf); }

// Low byte first, matching the "II" little-endian header.
void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// An uncompressed little-endian TIFF of an eighth of the page size in points, stating the
// resolution it was asked for.
std::vector<uint8_t> MakeImage(int32_t pageWidth, int32_t pageHeight, uint32_t resolution,
                               int32_t pixFmt) {
  // The bitmap is an eighth of the Width and Height the caller passed, rounded up, and at least 1.
  // For example, 612 x 792 gives 619/8 = 77 by 799/8 = 99 pixels.
  const uint32_t width = pageWidth > 8 ? static_cast<uint32_t>(pageWidth + 7) / 8 : 1;
  const uint32_t height = pageHeight > 8 ? static_cast<uint32_t>(pageHeight + 7) / 8 : 1;
  // pxfRGB gives 3 samples and pxf1Bit gives packed bits. A 77-pixel row therefore takes 231 bytes
  // in RGB, 77 in 8-bit gray, and (77+7)/8 = 10 bytes at 1 bit.
  const uint32_t samples = pixFmt == pxfRGB ? 3 : 1;
  const uint32_t bits = pixFmt == pxf1Bit ? 1 : 8;
  const uint32_t rowBytes = pixFmt == pxf1Bit ? (width + 7) / 8 : width * samples;
  const uint32_t dataBytes = rowBytes * height;

  // The layout is the 8-byte header, then the IFD at 8 with 2 + 12*12 + 4 = 150 bytes.
  // BitsPerSample follows at 158, XResolution at 166, YResolution at 174 and pixels at 182.
  // Entries must equal the number of entry calls, which is 12.
  const uint32_t entries = 12;
  const uint32_t ifdSize = 2 + entries * 12 + 4;
  const uint32_t extra = 8 + ifdSize;  // BitsPerSample (3 x 2), XResolution, YResolution
  const uint32_t bpsOffset = extra, xresOffset = extra + 8, yresOffset = extra + 16;
  const uint32_t dataOffset = extra + 24;

  std::vector<uint8_t> b = {'I', 'I', 42, 0};
  Put32(b, 8);
  Put16(b, entries);
  // Writes one IFD entry. A single SHORT sits in the first half of the 4-byte value field and is
  // padded with 0. RATIONALs and the 3-short array do not fit, so their field holds an offset.
  auto entry = [&b](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    Put16(b, tag), Put16(b, type), Put32(b, count);
    if (type == 3 && count == 1)
      Put16(b, value), Put16(b, 0);
    else
      Put32(b, value);
  };
  entry(256, 4, 1, width);
  entry(257, 4, 1, height);
  if (samples == 3)
    entry(258, 3, 3, bpsOffset);
  else
    entry(258, 3, 1, bits);
  entry(259, 3, 1, 1);
  // PhotometricInterpretation is 0 (WhiteIsZero) for 1-bit, 2 for RGB and 1 (BlackIsZero) for
  // gray. RowsPerStrip equals height, so the image is one strip, and ResolutionUnit 2 is inches.
  entry(262, 3, 1, pixFmt == pxf1Bit ? 0 : (samples == 3 ? 2 : 1));
  entry(273, 4, 1, dataOffset);
  entry(277, 3, 1, samples);
  entry(278, 4, 1, height);
  entry(279, 4, 1, dataBytes);
  entry(282, 5, 1, xresOffset);
  entry(283, 5, 1, yresOffset);
  entry(296, 3, 1, 2);
  // A next-IFD offset of 0 ends the chain.
  Put32(b, 0);
  // Written even for gray images, which keeps dataOffset at 182. The fourth short pads the block
  // so the rationals start at 166.
  Put16(b, 8), Put16(b, 8), Put16(b, 8), Put16(b, 0);
  Put32(b, resolution), Put32(b, 1);
  Put32(b, resolution), Put32(b, 1);
  // A deterministic byte pattern, so repeated renders give identical files.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < rowBytes; ++x)
      b.push_back(static_cast<uint8_t>((x * 7 + y * 3) & 0xFF));
  return b;
}

}  // namespace

#ifndef FAKE_WITHOUT_NEWPDF
FAKE_EXPORT PPDF pdfNewPDF(void) {
  auto* fake = new TFake;
  const std::string logName = Env("FAKE_PDF_LOG");
  if (!logName.empty()) fake->Log = std::fopen(logName.c_str(), "a");
  std::string pages = Env("FAKE_PDF_PAGES");
  // Each ";"-separated part becomes a page, and a trailing ";" adds none. For example,
  // "612x792:1,24" gives a 612 x 792 page with images of 1 and 24 bits, while "100" gives 100 x
  // 792 with no images.
  while (!pages.empty()) {
    const std::size_t end = pages.find(';');
    const std::string sizeText = pages.substr(0, end);
    pages = end == std::string::npos ? "" : pages.substr(end + 1);
    TFakePage page;
    char* rest = nullptr;
    page.Width = std::strtod(sizeText.c_str(), &rest);
    if (*rest == 'x') page.Height = std::strtod(rest + 1, &rest);
    if (*rest == ':') {
      ++rest;
      while (*rest) {
        page.Images.push_back(static_cast<uint32_t>(std::strtoull(rest, &rest, 0)));
        if (*rest == ',') ++rest;
      }
    }
    fake->Pages.push_back(page);
  }
  fake->OpenResult = EnvCode("FAKE_PDF_OPEN");
  fake->ImportResult = EnvCode("FAKE_PDF_IMPORT");
  const std::string error = Env("FAKE_PDF_ERROR");
  if (!error.empty()) {
    // "pdfEditPage:2:boom" gives export pdfEditPage, page 2 and text "boom". The text is
    // everything after the second colon, so it may contain colons itself.
    const std::size_t first = error.find(':'), second = error.find(':', first + 1);
    fake->ErrorExport = error.substr(0, first);
    fake->ErrorPage = std::atoi(error.substr(first + 1, second - first - 1).c_str());
    fake->ErrorText = error.substr(second + 1);
  }
  fake->Garbage = Env("FAKE_PDF_RENDER") == "garbage";
  fake->Damaged = Env("FAKE_PDF_DAMAGED");
  Log(fake, "pdfNewPDF");
  return fake;
}
#endif

// Logs before closing so this last line still reaches the file.
FAKE_EXPORT void pdfDeletePDF(PPDF pdf) {
  Log(Of(pdf), "pdfDeletePDF");
  if (Of(pdf)->Log) std::fclose(Of(pdf)->Log);
  delete Of(pdf);
}

// A null ErrProc disables every configured failure.
FAKE_EXPORT int32_t pdfSetOnErrorProc(PPDF pdf, const void* Data, TErrorProc ErrProc) {
  Log(Of(pdf), "pdfSetOnErrorProc %s", ErrProc ? "proc" : "null");
  Of(pdf)->ErrorData = Data;
  Of(pdf)->ErrorProc = ErrProc;
  return 0;
}

FAKE_EXPORT int32_t pdfCreateNewPDFW(PPDF pdf, const char16_t* OutPDF) {
  Log(Of(pdf), "pdfCreateNewPDFW \"%s\"", Utf8(OutPDF).c_str());
  return Fails(Of(pdf), "pdfCreateNewPDFW") ? -1 : 0;
}

FAKE_EXPORT int32_t pdfSetImportFlags(PPDF pdf, uint32_t Flags) {
  Log(Of(pdf), "pdfSetImportFlags 0x%X", Flags);
  return 0;
}

FAKE_EXPORT int32_t pdfSetImportFlags2(PPDF pdf, uint32_t Flags) {
  Log(Of(pdf), "pdfSetImportFlags2 %u", Flags);
  return 0;
}

FAKE_EXPORT int32_t pdfOpenImportFileW(PPDF pdf, const char16_t* FileName, int32_t PwdType,
                                       const char* Password) {
  Log(Of(pdf), "pdfOpenImportFileW \"%s\" %d \"%s\"", Utf8(FileName).c_str(), PwdType,
      Password ? Password : "(null)");
  // A triggered failure returns -1 whatever FAKE_PDF_OPEN says. Otherwise the configured value
  // comes back unchanged.
  if (Fails(Of(pdf), "pdfOpenImportFileW")) return -1;
  return Of(pdf)->OpenResult;
}

FAKE_EXPORT int32_t pdfImportPDFFile(PPDF pdf, int32_t DestPage, double ScaleFactX,
                                     double ScaleFactY) {
  Log(Of(pdf), "pdfImportPDFFile %d %g %g", DestPage, ScaleFactX, ScaleFactY);
  if (Fails(Of(pdf), "pdfImportPDFFile")) return -1;
  return Of(pdf)->ImportResult;
}

FAKE_EXPORT int32_t pdfCloseImportFile(PPDF pdf) {
  Log(Of(pdf), "pdfCloseImportFile");
  return 0;
}

FAKE_EXPORT int32_t pdfFlattenForm(PPDF pdf) {
  Log(Of(pdf), "pdfFlattenForm");
  return Fails(Of(pdf), "pdfFlattenForm") ? -1 : 0;
}

// 0 when FAKE_PDF_PAGES is unset or empty.
FAKE_EXPORT int32_t pdfGetPageCount(PPDF pdf) {
  Log(Of(pdf), "pdfGetPageCount");
  return static_cast<int32_t>(Of(pdf)->Pages.size());
}

#ifndef FAKE_WITHOUT_EDITPAGE
// Both page fields are set before Fails, so a page-filtered error matches the page being opened.
// The page stays open even when the call fails.
FAKE_EXPORT int32_t pdfEditPage(PPDF pdf, int32_t PageNum) {
  Log(Of(pdf), "pdfEditPage %d", PageNum);
  Of(pdf)->OpenPage = Of(pdf)->AddressedPage = PageNum;
  return Fails(Of(pdf), "pdfEditPage") ? -1 : 0;
}
#endif

// Returns 0 when no page is open or the number is out of range, as after pdfEndPage.
FAKE_EXPORT double pdfGetPageWidth(PPDF pdf) {
  Log(Of(pdf), "pdfGetPageWidth");
  const int32_t k = Of(pdf)->OpenPage;
  return k >= 1 && static_cast<std::size_t>(k) <= Of(pdf)->Pages.size()
             ? Of(pdf)->Pages[static_cast<std::size_t>(k - 1)].Width
             : 0;
}

FAKE_EXPORT double pdfGetPageHeight(PPDF pdf) {
  Log(Of(pdf), "pdfGetPageHeight");
  const int32_t k = Of(pdf)->OpenPage;
  return k >= 1 && static_cast<std::size_t>(k) <= Of(pdf)->Pages.size()
             ? Of(pdf)->Pages[static_cast<std::size_t>(k - 1)].Height
             : 0;
}

FAKE_EXPORT int32_t pdfSetFontW(PPDF pdf, const char16_t* Name, int32_t Style, double Size,
                                int32_t Embed, int32_t CP) {
  Log(Of(pdf), "pdfSetFontW \"%s\" 0x%X %g %d %d", Utf8(Name).c_str(), Style, Size, Embed, CP);
  return 0;
}

FAKE_EXPORT int32_t pdfWriteTextW(PPDF pdf, double PosX, double PosY, const char16_t* AText) {
  Log(Of(pdf), "pdfWriteTextW %g %g \"%s\"", PosX, PosY, Utf8(AText).c_str());
  return 0;
}

// Always reports 150, whatever is configured.
FAKE_EXPORT int32_t pdfGetResolution(PPDF pdf) {
  Log(Of(pdf), "pdfGetResolution");
  return 150;
}

// Delivers one TPDFImage per configured BitsPerPixel, then decides failure. The callback therefore
// sees the images even when the call returns -1. Without an open page it returns -1 before any
// callback.
FAKE_EXPORT int32_t pdfParseContent(PPDF pdf, const void* UserData, TPDFParseInterface* Stack,
                                    int32_t Flags) {
  Log(Of(pdf), "pdfParseContent %s %d", UserData ? "data" : "null", Flags);
  bool othersEmpty = true;
  for (void* slot : Stack->Reserved) othersEmpty = othersEmpty && slot == nullptr;
  if (!othersEmpty) Log(Of(pdf), "  other parse slots are set");
  const int32_t k = Of(pdf)->OpenPage;
  if (k < 1 || static_cast<std::size_t>(k) > Of(pdf)->Pages.size()) return -1;
  for (uint32_t bits : Of(pdf)->Pages[static_cast<std::size_t>(k - 1)].Images) {
    TPDFImage image{};
    image.BitsPerPixel = bits;
    if (Stack->InsertImage) Stack->InsertImage(UserData, &image);
  }
  return Fails(Of(pdf), "pdfParseContent") ? -1 : 0;
}

// Clears only OpenPage, so AddressedPage still filters later failures.
FAKE_EXPORT int32_t pdfEndPage(PPDF pdf) {
  Log(Of(pdf), "pdfEndPage");
  Of(pdf)->OpenPage = 0;
  return 0;
}

// AddressedPage is set first so page-filtered errors and the damaged list both refer to PageNum.
FAKE_EXPORT int32_t pdfRenderPageToImageW(PPDF pdf, int32_t PageNum, const char16_t* OutFile,
                                          uint32_t Resolution, int32_t Width, int32_t Height,
                                          int32_t Flags, int32_t PixFmt, int32_t Filter,
                                          int32_t Format) {
  Log(Of(pdf), "pdfRenderPageToImageW %d \"%s\" %u %d %d 0x%X %d 0x%X %d", PageNum,
      Utf8(OutFile).c_str(), Resolution, Width, Height, Flags, PixFmt, Filter, Format);
  Of(pdf)->AddressedPage = PageNum;
  if (Fails(Of(pdf), "pdfRenderPageToImageW")) return -1;
  // sizeof includes the terminating NUL, so the buffer is 14 bytes.
  if (Of(pdf)->Garbage) {
    const char text[] = "no image here";
    Of(pdf)->Buffer.assign(text, text + sizeof text);
  } else {
    Of(pdf)->Buffer = MakeImage(Width, Height, Resolution, PixFmt);
  }
  const std::string page = "," + std::to_string(PageNum) + ",";
  // The image is already built. It is discarded and the call fails only when the callback returns
  // nonzero, so a tolerated warning still leaves a usable image.
  if (Of(pdf)->Damaged.find(page) != std::string::npos && Of(pdf)->ErrorProc &&
      Of(pdf)->ErrorProc(Of(pdf)->ErrorData, PDF_WARN_DAMAGED, "Fake: cannot load object",
                         E_WARNING) != 0) {
    Of(pdf)->Buffer.clear();
    return -1;
  }
  return 0;
}

// An empty Buffer reports size 0.
FAKE_EXPORT const uint8_t* pdfGetImageBuffer(PPDF pdf, uint32_t* BufSize) {
  Log(Of(pdf), "pdfGetImageBuffer");
  *BufSize = static_cast<uint32_t>(Of(pdf)->Buffer.size());
  return Of(pdf)->Buffer.data();
}

// The pointer from pdfGetImageBuffer no longer refers to image data.
FAKE_EXPORT void pdfFreeImageBuffer(PPDF pdf) {
  Log(Of(pdf), "pdfFreeImageBuffer");
  Of(pdf)->Buffer.clear();
}

// Only logs. Pages, buffer and log stay until pdfDeletePDF.
FAKE_EXPORT int32_t pdfFreePDF(PPDF pdf) {
  Log(Of(pdf), "pdfFreePDF");
  return 0;
}
