// The PDF layer as the rasteriser uses it: the real dynapdf.so, loaded at run time from the
// product folder, on the generated test documents.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DynaPdfExportTable.h"
#include "PagePlacementTiff.h"
#include "PlainPdf.h"
#include "RunProgram.h"
#include "SharedLibrary.h"
#include "dynapdf.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = ZELVAN_FIXTURE_DIR;

// ---- the library --------------------------------------------------------------------

// The exports, resolved by name like the rasteriser does, from the one copy loaded for the
// whole test program.
struct TDynaPdf : TDynaPdfExports {
  TSharedLibrary Library;

  static const TDynaPdf& Get() {
    static const TDynaPdf lib = Load();
    return lib;
  }

 private:
  static TDynaPdf Load() {
    TDynaPdf lib;
    lib.Library = TSharedLibrary(std::string(ZELVAN_PRODUCT_DIR) + "/dynapdf.so");
    if (!lib.Library.IsLoaded())
      throw std::runtime_error("cannot load dynapdf.so: " + lib.Library.Error());
    const std::vector<std::string> missing = ResolveExports(lib.Library, lib);
    if (!missing.empty()) throw std::runtime_error("missing export " + missing.front());
    return lib;
  }
};

// ---- a decoded page image -----------------------------------------------------------

struct TTiffImage {
  uint32_t Width = 0, Height = 0;
  uint16_t BitsPerSample = 0, SamplesPerPixel = 0, Photometric = 0, ResolutionUnit = 0;
  float XResolution = 0, YResolution = 0;
  std::vector<uint8_t> Gray;  // one darkness-free gray value per pixel: 0 black, 255 white
  std::optional<zelvan::TPagePlacement> Placement;  // where a scan kept in its grid lies

  uint8_t At(uint32_t x, uint32_t y) const { return Gray[size_t{y} * Width + x]; }
};

struct TTiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// Reads a TIFF file (written by the layer) through libtiff, pixels as 8-bit gray.
TTiffImage ReadTiff(const std::vector<uint8_t>& bytes) {
  const fs::path file =
      fs::path(ZELVAN_TEST_BINARY_DIR) /
      ("pdfengine_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
       std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + ".tif");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  zelvan::RegisterPagePlacementTag();
  std::unique_ptr<TIFF, TTiffCloser> tif(TIFFOpen(file.c_str(), "r"));
  fs::remove(file);
  if (!tif) throw std::runtime_error("libtiff cannot read the image");
  TIFF* t = tif.get();
  TTiffImage image;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &image.Width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &image.Height);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &image.BitsPerSample);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &image.SamplesPerPixel);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &image.Photometric);
  TIFFGetField(t, TIFFTAG_XRESOLUTION, &image.XResolution);
  TIFFGetField(t, TIFFTAG_YRESOLUTION, &image.YResolution);
  TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &image.ResolutionUnit);
  image.Placement = zelvan::ReadPagePlacement(t);

  // A palette page's pixels are its colours' gray values.
  uint16_t* reds = nullptr;
  uint16_t* greens = nullptr;
  uint16_t* blues = nullptr;
  const bool palette = image.Photometric == PHOTOMETRIC_PALETTE;
  if (palette && TIFFGetField(t, TIFFTAG_COLORMAP, &reds, &greens, &blues) != 1)
    throw std::runtime_error("palette without colours");
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(t)));
  image.Gray.resize(size_t{image.Width} * image.Height);
  for (uint32_t y = 0; y < image.Height; ++y) {
    if (TIFFReadScanline(t, row.data(), y) < 0) throw std::runtime_error("bad scanline");
    for (uint32_t x = 0; x < image.Width; ++x) {
      uint8_t value = 0;
      if (palette) {
        const uint32_t bits = image.BitsPerSample, bit = x * bits;
        const uint32_t index =
            (uint32_t{row[bit / 8]} >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        value = static_cast<uint8_t>(
            ((reds[index] >> 8) + (greens[index] >> 8) + (blues[index] >> 8)) / 3);
      } else if (image.BitsPerSample == 1) {
        const bool set = (row[x / 8] >> (7 - x % 8)) & 1;
        const bool black = image.Photometric == PHOTOMETRIC_MINISWHITE ? set : !set;
        value = black ? 0 : 255;
      } else if (image.SamplesPerPixel == 3) {
        value = static_cast<uint8_t>((row[3 * x] + row[3 * x + 1] + row[3 * x + 2]) / 3);
      } else {
        value = row[x];
      }
      image.Gray[size_t{y} * image.Width + x] = value;
    }
  }
  return image;
}

// A rectangle in PDF points measured from the page's lower-left corner, as pixels.
struct TPixelBox {
  uint32_t X0, Y0, X1, Y1;
};
TPixelBox ToPixels(const TTiffImage& image, double pageHeight, double x0, double y0, double x1,
                   double y1, double dpi = 300) {
  const double s = dpi / 72;
  auto clampX = [&](double v) {
    return static_cast<uint32_t>(std::clamp(v, 0.0, double(image.Width)));
  };
  auto clampY = [&](double v) {
    return static_cast<uint32_t>(std::clamp(v, 0.0, double(image.Height)));
  };
  return {clampX(x0 * s), clampY((pageHeight - y1) * s), clampX(x1 * s),
          clampY((pageHeight - y0) * s)};
}

int CountDark(const TTiffImage& image, const TPixelBox& box) {
  int dark = 0;
  for (uint32_t y = box.Y0; y < box.Y1; ++y)
    for (uint32_t x = box.X0; x < box.X1; ++x)
      if (image.At(x, y) < 128) ++dark;
  return dark;
}

// ---- an instance --------------------------------------------------------------------

// One library instance with an error callback that records every report.
class TPdf {
 public:
  TPdf() : FLib(TDynaPdf::Get()), FPdf(FLib.pdfNewPDF()) {
    if (FPdf == nullptr) throw std::runtime_error("pdfNewPDF failed");
  }
  ~TPdf() { FLib.pdfDeletePDF(FPdf); }
  TPdf(const TPdf&) = delete;
  TPdf& operator=(const TPdf&) = delete;

  const TDynaPdf& Lib() const { return FLib; }
  PPDF Handle() const { return FPdf; }
  std::vector<std::string> Errors;
  std::vector<int32_t> ErrorCodes;
  std::vector<int32_t> ErrorTypes;
  int32_t StopOnError = 0;

  void WatchErrors() { FLib.pdfSetOnErrorProc(FPdf, this, &TPdf::OnError); }

  // The rasteriser's opening sequence; returns the open call's result.
  int32_t Open(const fs::path& file) {
    WatchErrors();
    FLib.pdfCreateNewPDFW(FPdf, u"");
    FLib.pdfSetImportFlags(FPdf, 0x8FFFFFFE);
    FLib.pdfSetImportFlags2(FPdf, 4);
    return FLib.pdfOpenImportFileW(FPdf, file.u16string().c_str(), 0, "");
  }

  // Opens and imports a fixture, asserting that it works; returns the page count.
  int32_t Load(const std::string& name) {
    const int32_t opened = Open(kFixtures / name);
    EXPECT_EQ(opened, 0) << name;
    EXPECT_GE(FLib.pdfImportPDFFile(FPdf, 1, 1.0, 1.0), 0) << name;
    FLib.pdfCloseImportFile(FPdf);
    FLib.pdfFlattenForm(FPdf);
    return FLib.pdfGetPageCount(FPdf);
  }

  // The deepest BitsPerPixel the parser reports for a page (0: no image).
  uint32_t MaxBits(int32_t page) {
    FMaxBits = 0;
    TPDFParseInterface stack{};
    stack.InsertImage = &TPdf::OnImage;
    EXPECT_EQ(FLib.pdfEditPage(FPdf, page), 0);
    EXPECT_EQ(FLib.pdfParseContent(FPdf, this, &stack, 128), 0);
    FLib.pdfEndPage(FPdf);
    return FMaxBits;
  }

  int32_t Render(int32_t page, int32_t pixFmt, uint32_t resolution = 300) {
    return FLib.pdfRenderPageToImageW(FPdf, page, u"", resolution, 0, 0, 0x1E00000, pixFmt, 0,
                                      ifmTIFF);
  }

  std::vector<uint8_t> Buffer() const {
    uint32_t size = 0;
    const uint8_t* data = FLib.pdfGetImageBuffer(FPdf, &size);
    return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + size);
  }

  TTiffImage RenderImage(int32_t page, int32_t pixFmt) {
    EXPECT_EQ(Render(page, pixFmt), 0);
    TTiffImage image = ReadTiff(Buffer());
    FLib.pdfFreeImageBuffer(FPdf);
    return image;
  }

  // Writes the rasteriser's stamp on page, as it does on page 1.
  void Stamp(int32_t page, const char16_t* text) {
    ASSERT_EQ(FLib.pdfEditPage(FPdf, page), 0);
    const double width = std::nearbyint(FLib.pdfGetPageWidth(FPdf));
    FLib.pdfSetFontW(FPdf, u"Courier", 0x500, 7.0, 0, cp1252);
    ASSERT_EQ(FLib.pdfWriteTextW(FPdf, width - 180, 7.0, text), 0);
    FLib.pdfEndPage(FPdf);
  }

 private:
  static int32_t OnError(const void* data, int32_t code, const char* message, int32_t type) {
    auto* self = static_cast<TPdf*>(const_cast<void*>(data));
    self->Errors.emplace_back(message != nullptr ? message : "");
    self->ErrorCodes.push_back(code);
    self->ErrorTypes.push_back(type);
    return self->StopOnError;
  }
  static int32_t OnImage(const void* data, TPDFImage* image) {
    auto* self = static_cast<TPdf*>(const_cast<void*>(data));
    self->FMaxBits = std::max(self->FMaxBits, image->BitsPerPixel);
    return 0;
  }

  const TDynaPdf& FLib;
  PPDF FPdf;
  uint32_t FMaxBits = 0;
};

// ---- open and import ----------------------------------------------------------------

struct TCountCase {
  const char* File;
  int32_t Pages;
};

class OpenAndCount : public ::testing::TestWithParam<TCountCase> {};

TEST_P(OpenAndCount, ImportsEveryPageWithoutReports) {
  TPdf pdf;
  EXPECT_EQ(pdf.Load(GetParam().File), GetParam().Pages);
  EXPECT_TRUE(pdf.Errors.empty()) << pdf.Errors.front();
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, OpenAndCount,
    ::testing::Values(TCountCase{"bilevel.pdf", 1}, TCountCase{"gray.pdf", 1},
                      TCountCase{"colour.pdf", 1}, TCountCase{"mixed.pdf", 1},
                      TCountCase{"noimage.pdf", 1}, TCountCase{"form.pdf", 1},
                      TCountCase{"rotated.pdf", 1}, TCountCase{"multipage.pdf", 4},
                      TCountCase{"oddbits.pdf", 3}, TCountCase{"nested.pdf", 5},
                      TCountCase{"zeropages.pdf", 0}, TCountCase{"text_de.pdf", 1},
                      TCountCase{"scan3.pdf", 3}, TCountCase{"brokenxref.pdf", 1},
                      // Only an owner password: readable without one.
                      TCountCase{"owneronly.pdf", 1}));

TEST(OpenPassword, UserPasswordGivesAPasswordCodeWithoutAReport) {
  TPdf pdf;
  const int32_t result = pdf.Open(kFixtures / "encrypted.pdf");
  EXPECT_GE(result, PDF_ERR_PASSWORD_FIRST);
  EXPECT_LE(result, PDF_ERR_PASSWORD_LAST);
  EXPECT_TRUE(pdf.Errors.empty());
  EXPECT_LT(pdf.Lib().pdfImportPDFFile(pdf.Handle(), 1, 1.0, 1.0), 0);
}

class OpenDamaged : public ::testing::TestWithParam<const char*> {};

TEST_P(OpenDamaged, FailsWithMuPdfsTextAndNoPasswordCode) {
  TPdf pdf;
  const int32_t result = pdf.Open(kFixtures / GetParam());
  EXPECT_LT(result, 0);
  EXPECT_FALSE(result >= PDF_ERR_PASSWORD_FIRST && result <= PDF_ERR_PASSWORD_LAST);
  ASSERT_EQ(pdf.Errors.size(), 1u);
  EXPECT_FALSE(pdf.Errors.front().empty());
  RecordProperty("MuPdfMessage", pdf.Errors.front());
  EXPECT_LT(pdf.Lib().pdfImportPDFFile(pdf.Handle(), 1, 1.0, 1.0), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OpenDamaged,
                         ::testing::Values("empty.pdf", "text.pdf", "truncated.pdf",
                                           "does-not-exist.pdf"));

TEST(OpenDamaged, BrokenCrossReferenceIsRepairedAndRenders) {
  TPdf pdf;
  ASSERT_EQ(pdf.Load("brokenxref.pdf"), 1);
  const TTiffImage image = pdf.RenderImage(1, pxfRGB);
  EXPECT_EQ(image.Width, 2550u);
  // The colour image at (72, 480) is there.
  EXPECT_GT(CountDark(image, ToPixels(image, 792, 80, 490, 200, 600)), 0);
  EXPECT_TRUE(pdf.Errors.empty());
}

// ---- document information ------------------------------------------------------------

struct TInfoCase {
  const char* File;
  int32_t Entry;
  const char16_t* Text;
};

class DocInfo : public ::testing::TestWithParam<TInfoCase> {};

// Read from the open import file, also from a compressed object stream, as UTF-16.
TEST_P(DocInfo, IsTheEntryAsText) {
  TPdf pdf;
  ASSERT_EQ(pdf.Open(kFixtures / GetParam().File), 0);
  const char16_t* value = nullptr;
  const int32_t length = pdf.Lib().pdfGetInDocInfo(pdf.Handle(), GetParam().Entry, &value);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::u16string(value), std::u16string(GetParam().Text));
  EXPECT_EQ(length, static_cast<int32_t>(std::u16string(GetParam().Text).size()));
  EXPECT_TRUE(pdf.Errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DocInfo,
    ::testing::Values(
        TInfoCase{"ours_producer.pdf", diProducer, u"Zelvan OCR engine (Tesseract 5.3.0)"},
        TInfoCase{"ours_creator.pdf", diCreator, u"Kestrums ZELVAN"},
        TInfoCase{"others.pdf", diProducer, u"Scanner Suite 2.1 \u2014 Zelvan OCR engine"},
        TInfoCase{"others.pdf", diAuthor, u""}, TInfoCase{"bilevel.pdf", diTitle, u""}));

TEST(DocInfoMisuse, WithoutAFileOrForAnUnknownEntryFailsWithAReport) {
  TPdf pdf;
  pdf.WatchErrors();
  const char16_t* value = nullptr;
  EXPECT_LT(pdf.Lib().pdfGetInDocInfo(pdf.Handle(), diProducer, &value), 0);
  ASSERT_EQ(pdf.Open(kFixtures / "others.pdf"), 0);
  EXPECT_LT(pdf.Lib().pdfGetInDocInfo(pdf.Handle(), 6, &value), 0);
  EXPECT_LT(pdf.Lib().pdfGetInDocInfo(pdf.Handle(), -1, &value), 0);
  EXPECT_EQ(pdf.Errors.size(), 3u);
}

// ---- images a page draws ------------------------------------------------------------

struct TBitsCase {
  const char* File;
  int32_t Page;
  uint32_t MaxBits;
};

class ParseContent : public ::testing::TestWithParam<TBitsCase> {};

TEST_P(ParseContent, ReportsTheDeepestImage) {
  TPdf pdf;
  pdf.Load(GetParam().File);
  EXPECT_EQ(pdf.MaxBits(GetParam().Page), GetParam().MaxBits);
  EXPECT_TRUE(pdf.Errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ParseContent,
    ::testing::Values(TBitsCase{"bilevel.pdf", 1, 1}, TBitsCase{"gray.pdf", 1, 8},
                      TBitsCase{"colour.pdf", 1, 24}, TBitsCase{"mixed.pdf", 1, 8},
                      TBitsCase{"noimage.pdf", 1, 0}, TBitsCase{"form.pdf", 1, 0},
                      TBitsCase{"multipage.pdf", 1, 24}, TBitsCase{"multipage.pdf", 2, 1},
                      TBitsCase{"multipage.pdf", 3, 8}, TBitsCase{"multipage.pdf", 4, 0},
                      TBitsCase{"oddbits.pdf", 1, 2}, TBitsCase{"oddbits.pdf", 2, 4},
                      TBitsCase{"oddbits.pdf", 3, 16},
                      // Inside a form XObject, an annotation's appearance, a tiling pattern;
                      // a stencil mask; an indexed image (8 index bits, a palette of colours).
                      TBitsCase{"nested.pdf", 1, 1}, TBitsCase{"nested.pdf", 2, 8},
                      TBitsCase{"nested.pdf", 3, 24}, TBitsCase{"nested.pdf", 4, 1},
                      TBitsCase{"nested.pdf", 5, 24}, TBitsCase{"scan3.pdf", 2, 1},
                      // Indexed images count their palette's pixels: colours, or grays as deep
                      // as their index (8 bits colour, 8 bits gray, 1 bit black and white, 1
                      // bit red and white).
                      TBitsCase{"indexed.pdf", 1, 24}, TBitsCase{"indexed.pdf", 2, 8},
                      TBitsCase{"indexed.pdf", 3, 1}, TBitsCase{"indexed.pdf", 4, 24}));

TEST(ParseContentCallback, AnExceptionFromTheCallbackStaysInsideAndStopsTheParse) {
  TPdf pdf;
  pdf.Load("colour.pdf");
  pdf.StopOnError = 1;
  TPDFParseInterface stack{};
  stack.InsertImage = [](const void*, TPDFImage*) -> int32_t {
    throw std::runtime_error("raised");
  };
  ASSERT_EQ(pdf.Lib().pdfEditPage(pdf.Handle(), 1), 0);
  EXPECT_LT(pdf.Lib().pdfParseContent(pdf.Handle(), nullptr, &stack, 128), 0);
  EXPECT_EQ(pdf.Errors.size(), 1u);
  // The instance is still usable.
  EXPECT_EQ(pdf.Render(1, pxfGray), 0);
}

// ---- page geometry ------------------------------------------------------------------

struct TSizeCase {
  const char* File;
  int32_t Page;
  double Width, Height;       // points, as displayed
  uint32_t PixelsW, PixelsH;  // at 300 dpi
};

class PageSize : public ::testing::TestWithParam<TSizeCase> {};

TEST_P(PageSize, DisplayedSizeAndRenderedPixels) {
  const TSizeCase& c = GetParam();
  TPdf pdf;
  pdf.Load(c.File);
  ASSERT_EQ(pdf.Lib().pdfEditPage(pdf.Handle(), c.Page), 0);
  EXPECT_NEAR(pdf.Lib().pdfGetPageWidth(pdf.Handle()), c.Width, 1e-3);
  EXPECT_NEAR(pdf.Lib().pdfGetPageHeight(pdf.Handle()), c.Height, 1e-3);
  pdf.Lib().pdfEndPage(pdf.Handle());
  EXPECT_EQ(2 * pdf.Lib().pdfGetResolution(pdf.Handle()), 300);
  const TTiffImage image = pdf.RenderImage(c.Page, pxfGray);
  EXPECT_EQ(image.Width, c.PixelsW);
  EXPECT_EQ(image.Height, c.PixelsH);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PageSize,
                         ::testing::Values(TSizeCase{"noimage.pdf", 1, 612, 792, 2550, 3300},
                                           TSizeCase{"multipage.pdf", 1, 612.5, 792, 2553, 3300},
                                           TSizeCase{"multipage.pdf", 2, 613.5, 792, 2557, 3300},
                                           TSizeCase{"multipage.pdf", 3, 595.3, 842, 2481, 3509},
                                           // /Rotate 90: width and height swap.
                                           TSizeCase{"rotated.pdf", 1, 842, 595.3, 3509, 2481}));

// ---- rendering ----------------------------------------------------------------------

struct TFormatCase {
  int32_t PixFmt;
  uint16_t BitsPerSample, SamplesPerPixel;
};

class RenderFormat : public ::testing::TestWithParam<TFormatCase> {};

TEST_P(RenderFormat, CompleteTiffAt300Dpi) {
  TPdf pdf;
  pdf.Load("mixed.pdf");
  const TTiffImage image = pdf.RenderImage(1, GetParam().PixFmt);
  EXPECT_EQ(image.BitsPerSample, GetParam().BitsPerSample);
  EXPECT_EQ(image.SamplesPerPixel, GetParam().SamplesPerPixel);
  EXPECT_EQ(image.ResolutionUnit, RESUNIT_INCH);
  EXPECT_FLOAT_EQ(image.XResolution, 300.0f);
  EXPECT_FLOAT_EQ(image.YResolution, 300.0f);
  EXPECT_EQ(image.Width, 2550u);
  EXPECT_EQ(image.Height, 3300u);
  // The bars of the 1-bit image (at 72, 560, 200 x 100 points) are drawn.
  EXPECT_GT(CountDark(image, ToPixels(image, 792, 72, 560, 272, 660)), 1000);
  EXPECT_TRUE(pdf.Errors.empty());
}

// mixed.pdf holds no colour: asked for in colour, it is kept in gray.
INSTANTIATE_TEST_SUITE_P(Formats, RenderFormat,
                         ::testing::Values(TFormatCase{pxf1Bit, 1, 1}, TFormatCase{pxfGray, 8, 1},
                                           TFormatCase{pxfRGB, 8, 1}));

fs::path WritePlain(const zelvan::fixtures::TPlainPdf& document, const std::string& name);

struct TColourlessCase {
  const char* Name;
  std::string Content;   // of a 144 x 144 point page
  uint16_t Photometric;  // gray; palette for a few colours, RGB for many
};

class RenderColourless : public ::testing::TestWithParam<TColourlessCase> {};

// A square of 32 x 16 image pixels of as many colours, each of red k, green 255 - k and blue
// 126 or 130, drawn at the square of the other cases.
std::string ManyColoursSquare() {
  std::string hex;
  for (int i = 0; i < 512; ++i) {
    const int k = i % 256;
    char rgb[7];
    std::snprintf(rgb, sizeof rgb, "%02X%02X%02X", k, 255 - k, i < 256 ? 126 : 130);
    hex += rgb;
  }
  return "q 72 0 0 72 36 36 cm BI /W 32 /H 16 /CS /RGB /BPC 8 /F /AHx ID " + hex + "> EI Q";
}

// A page rendered in colour is kept in gray when no pixel carries colour beyond a small
// tolerance, and in colour when any one does: as a palette page when it has at most 256
// colours, else as RGB.
TEST_P(RenderColourless, KeptInGrayWhenNoPixelCarriesColour) {
  zelvan::fixtures::TPlainPdf document;
  document.AddPage(144, 144, GetParam().Content);
  const fs::path file = WritePlain(document, std::string(GetParam().Name) + ".pdf");
  TPdf pdf;
  ASSERT_EQ(pdf.Load(file.string()), 1);
  fs::remove(file);
  const TTiffImage image = pdf.RenderImage(1, pxfRGB);
  EXPECT_EQ(image.Photometric, GetParam().Photometric);
  EXPECT_EQ(image.SamplesPerPixel, GetParam().Photometric == PHOTOMETRIC_RGB ? 3 : 1);
  if (GetParam().Photometric != PHOTOMETRIC_PALETTE) {
    EXPECT_EQ(image.BitsPerSample, 8);
  }
  ASSERT_EQ(image.Width, 600u);
  ASSERT_EQ(image.Height, 600u);
  // The square's gray (or colour's mean) is kept where it was drawn, the rest is white.
  EXPECT_NEAR(image.At(300, 300), 128, 3);
  EXPECT_EQ(image.At(20, 20), 255);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, RenderColourless,
    ::testing::Values(
        TColourlessCase{"Gray", "0.5 g 36 36 72 72 re f", PHOTOMETRIC_MINISBLACK},
        TColourlessCase{"GrayInRgb", "0.5 0.5 0.5 rg 36 36 72 72 re f", PHOTOMETRIC_MINISBLACK},
        // Channels 5 apart: the tint of a gray scan's paper or its JPEG noise.
        TColourlessCase{"SlightTint", "0.5 0.5 0.52 rg 36 36 72 72 re f", PHOTOMETRIC_MINISBLACK},
        TColourlessCase{"Blue", "0.47 0.47 0.56 rg 36 36 72 72 re f", PHOTOMETRIC_PALETTE},
        // One small coloured dot on a gray page is colour.
        TColourlessCase{"OneRedDot", "0.5 g 36 36 72 72 re f 1 0 0 rg 140 140 2 2 re f",
                        PHOTOMETRIC_PALETTE},
        // 512 colours of gray value 127 or 128, enlarged: RGB.
        TColourlessCase{"ManyColours", ManyColoursSquare(), PHOTOMETRIC_RGB}),
    [](const auto& testCase) { return std::string(testCase.param.Name); });

TEST(RenderBilevel, MidGrayAreasAreThresholdedNotDithered) {
  TPdf pdf;
  pdf.Load("gray.pdf");
  const TTiffImage image = pdf.RenderImage(1, pxf1Bit);
  // gray.pdf: a band of gray 96 over a band of gray 160, at (72, 480), 256 x 128 points.
  const TPixelBox dark = ToPixels(image, 792, 80, 550, 320, 600);
  const TPixelBox light = ToPixels(image, 792, 80, 490, 320, 540);
  const int darkArea = static_cast<int>((dark.X1 - dark.X0) * (dark.Y1 - dark.Y0));
  EXPECT_EQ(CountDark(image, dark), darkArea);
  EXPECT_EQ(CountDark(image, light), 0);
}

// Pixels strictly between black and white: what interpolating a bilevel image leaves.
int CountMidTones(const TTiffImage& image, const TPixelBox& box) {
  int mid = 0;
  for (uint32_t y = box.Y0; y < box.Y1; ++y)
    for (uint32_t x = box.X0; x < box.X1; ++x)
      if (image.At(x, y) > 16 && image.At(x, y) < 240) ++mid;
  return mid;
}

struct TSmoothingCase {
  const char* Name;
  int32_t Page;
  double X0, Y0, X1, Y1;  // points: well inside the drawn image
  bool Smoothed;
};

class RenderSmoothing : public ::testing::TestWithParam<TSmoothingCase> {};

TEST_P(RenderSmoothing, OnlyImagesEnlargedByHalfOrTurnedAreInterpolated) {
  TPdf pdf;
  ASSERT_EQ(pdf.Load("enlarged.pdf"), 3);
  const TSmoothingCase& c = GetParam();
  const TTiffImage image = pdf.RenderImage(c.Page, pxfGray);
  const TPixelBox box = ToPixels(image, 792, c.X0, c.Y0, c.X1, c.Y1, image.XResolution);
  const int midTones = CountMidTones(image, box);
  if (c.Smoothed) {
    EXPECT_GT(midTones, 500);
  } else {
    EXPECT_EQ(midTones, 0);
  }
  EXPECT_GT(CountDark(image, box), 1000);  // the bars are there either way
}

INSTANTIATE_TEST_SUITE_P(
    Scales, RenderSmoothing,
    ::testing::Values(TSmoothingCase{"ScanAtItsOwnResolution", 1, 80, 488, 208, 544, false},
                      TSmoothingCase{"EnlargedBy1_8", 2, 80, 408, 320, 520, true},
                      TSmoothingCase{"TurnedBy10Degrees", 3, 117, 508, 157, 548, true}),
    [](const auto& testCase) { return std::string(testCase.param.Name); });

class RenderStamp : public ::testing::TestWithParam<int32_t> {};

TEST_P(RenderStamp, DrawnIn7PointCourierOnlyOnItsPage) {
  TPdf pdf;
  pdf.Load("multipage.pdf");
  pdf.Stamp(1, u"create with Zelvan from Kestrum Software");  // 40 characters
  const TTiffImage stamped = pdf.RenderImage(1, GetParam());
  const TTiffImage plain = pdf.RenderImage(2, GetParam());

  // Page 1 is 612.5 points wide: the text starts at 612 - 180 = 432, baseline 7.
  const TPixelBox band = ToPixels(stamped, 792, 400, 0, 612.5, 20);
  ASSERT_GT(CountDark(stamped, band), 100);
  EXPECT_EQ(CountDark(plain, ToPixels(plain, 792, 400, 0, 613.5, 20)), 0);

  // Its extent: Courier advances 0.6 em, so 40 characters of 7 points are 168 points wide;
  // capitals and descenders stay within about 7 points around the baseline.
  uint32_t left = band.X1, right = 0, top = band.Y1, bottom = 0;
  for (uint32_t y = band.Y0; y < band.Y1; ++y)
    for (uint32_t x = band.X0; x < band.X1; ++x)
      if (stamped.At(x, y) < 128) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  const double pt = 300.0 / 72;
  EXPECT_NEAR(left / pt, 432, 2);
  EXPECT_NEAR((right - left) / pt, 168, 8);
  EXPECT_LT((bottom - top) / pt, 8);
  EXPECT_NEAR((792 - bottom / pt), 7, 2.5);  // lowest ink: a descender just below the baseline
}

INSTANTIATE_TEST_SUITE_P(Formats, RenderStamp, ::testing::Values(pxf1Bit, pxfGray, pxfRGB));

class RenderForm : public ::testing::TestWithParam<const char*> {};

TEST_P(RenderForm, FilledFieldValueIsDrawn) {
  TPdf pdf;
  pdf.Load(GetParam());
  const TTiffImage image = pdf.RenderImage(1, pxfGray);
  // The field's rectangle is [130 712 330 736]; "FORMVALUE42" in 12-point Helvetica.
  EXPECT_GT(CountDark(image, ToPixels(image, 792, 130, 712, 330, 736)), 500);
  EXPECT_TRUE(pdf.Errors.empty());
}

// With the appearance written by the filler, and without one (made from the value).
INSTANTIATE_TEST_SUITE_P(Fixtures, RenderForm, ::testing::Values("form.pdf", "form_noap.pdf"));

// A document made on the spot, written into the test's folder.
fs::path WritePlain(const zelvan::fixtures::TPlainPdf& document, const std::string& name) {
  const fs::path file =
      fs::path(ZELVAN_TEST_BINARY_DIR) /
      ("pdfengine_" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
       "_" + name);
  EXPECT_TRUE(document.Write(file.string()));
  return file;
}

TEST(RenderGuard, RefusesAPageTooLargeEvenAt1Dpi) {
  zelvan::fixtures::TPlainPdf document;
  // 3,000,000 points wide: 41,667 pixels at 1 dpi.
  document.AddPage(3'000'000, 100, "0 0 m 10 10 l S");
  const fs::path file = WritePlain(document, "wide.pdf");
  TPdf pdf;
  ASSERT_EQ(pdf.Open(file), 0);
  ASSERT_EQ(pdf.Lib().pdfImportPDFFile(pdf.Handle(), 1, 1.0, 1.0), 1);
  fs::remove(file);
  EXPECT_LT(pdf.Render(1, pxfRGB), 0);
  ASSERT_EQ(pdf.Errors.size(), 1u);
  EXPECT_NE(pdf.Errors.front().find("too large"), std::string::npos) << pdf.Errors.front();
  uint32_t size = 1;
  EXPECT_EQ(pdf.Lib().pdfGetImageBuffer(pdf.Handle(), &size), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(RenderGuard, RefusesAPageThatDoesNotExist) {
  TPdf pdf;
  pdf.Load("noimage.pdf");
  EXPECT_LT(pdf.Render(2, pxfGray), 0);
  EXPECT_EQ(pdf.Errors.size(), 1u);
}

// A page of 8400 points (35,000 pixels at 300 dpi) is drawn at the highest whole resolution
// that keeps it within 32000 pixels a side, and the image says so.
TEST(RenderGuard, RendersAnOversizedPageAtTheHighestResolutionThatFits) {
  zelvan::fixtures::TPlainPdf document;
  document.AddPage(612, 8400, "0 0 m 612 8400 l S");
  const fs::path file = WritePlain(document, "long.pdf");
  TPdf pdf;
  ASSERT_EQ(pdf.Load(file.string()), 1);
  fs::remove(file);
  const TTiffImage image = pdf.RenderImage(1, pxf1Bit);
  EXPECT_TRUE(pdf.Errors.empty());
  // 32000 x 72 / 8400 = 274.3: 274 dpi, 2329 x 31967 pixels.
  EXPECT_EQ(image.XResolution, 274.0f);
  EXPECT_EQ(image.YResolution, 274.0f);
  EXPECT_EQ(image.Width, 2329u);
  EXPECT_EQ(image.Height, 31967u);
}

// ---- placements of a scan ----------------------------------------------------------

// A gray scan of width x height pixels as the page's only content, drawn with `placement`
// (a cm operator's six numbers) on a page of pageW x pageH points: text-like bars over a
// soft gradient, so that a page shifted or turned by a little differs from its source.
uint8_t ScanSample(int x, int y, int width, int height) {
  const bool ink = (y / 9) % 3 == 0 && (x / 5 + y / 27) % 4 != 0 && x > 20 && x < width - 20 &&
                   y > 20 && y < height - 20;
  return static_cast<uint8_t>(ink ? 30 : 150 + (x + 2 * y) % 100);
}

fs::path WriteScanPage(const std::string& name, int width, int height, double pageW, double pageH,
                       const std::string& placement) {
  std::string samples(static_cast<size_t>(width) * static_cast<size_t>(height), '\0');
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      samples[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          static_cast<char>(ScanSample(x, y, width, height));
  zelvan::fixtures::TPlainPdf document;
  const int image = document.AddStream(
      samples, "/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                   std::to_string(height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 ");
  document.AddPage(
      pageW, pageH, "q " + placement + " cm /Im0 Do Q",
      "/Resources << /XObject << /Im0 " + zelvan::fixtures::TPlainPdf::Ref(image) + " >> >>");
  return WritePlain(document, name);
}

// mutool's own rendering of page 1 in gray at dpi, as 8-bit samples.
TTiffImage MutoolGray(const fs::path& file, float dpi) {
  const fs::path pgm = file.string() + ".pgm";
  EXPECT_EQ(zelvan::test::RunProgram({"mutool", "draw", "-q", "-r", std::to_string(dpi), "-c",
                                      "gray", "-o", pgm.string(), file.string(), "1"}),
            0);
  std::ifstream in(pgm, std::ios::binary);
  std::string magic;
  int maxValue = 0;
  TTiffImage image;
  in >> magic >> image.Width >> image.Height >> maxValue;
  in.get();
  image.Gray.resize(size_t{image.Width} * image.Height);
  in.read(reinterpret_cast<char*>(image.Gray.data()),
          static_cast<std::streamsize>(image.Gray.size()));
  EXPECT_TRUE(magic == "P5" && maxValue == 255 && in) << "mutool's image cannot be read";
  fs::remove(pgm);
  return image;
}

// Peak signal to noise ratio of two gray images of one size, in dB (99 when identical).
double Psnr(const TTiffImage& a, const TTiffImage& b) {
  if (a.Width != b.Width || a.Height != b.Height || a.Gray.empty()) return 0.0;
  double squares = 0.0;
  for (size_t i = 0; i < a.Gray.size(); ++i) {
    const double d = double(a.Gray[i]) - double(b.Gray[i]);
    squares += d * d;
  }
  if (squares == 0.0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(a.Gray.size()) / squares);
}

// The six numbers of a cm operator.
std::vector<double> MatrixOf(const std::string& numbers) {
  std::istringstream in(numbers);
  std::vector<double> m(6);
  for (double& v : m) in >> v;
  return m;
}

// Where the corner (u, v) of a scan's pixel (v down from its first row) lies on the page,
// in PDF points, for a scan of width x height pixels drawn with cm `m`.
std::pair<double, double> OnPage(const std::vector<double>& m, double u, double v, double width,
                                 double height) {
  const double s = u / width, t = 1 - v / height;
  return {m[0] * s + m[2] * t + m[4], m[1] * s + m[3] * t + m[5]};
}

struct TPlacementCase {
  const char* Name;
  std::string Placement;  // of a 400 x 500 scan on a 288 x 360 point page
  float Dpi;              // the scan's resolution along its sides: the page image's
  bool Kept;              // its pixels kept in their grid, with where they lie; else drawn
};

class RenderPlacement : public ::testing::TestWithParam<TPlacementCase> {};

// A scan that is not drawn upright on the page's grid keeps its pixels, in its own grid, and
// says where they lie on the page, when it is its own way up (turned by a little, sheared,
// shifted, cropped); a scan cut by a clip, or mostly off its page, is drawn as the page shows
// it at the scan's own resolution, as mutool shows it at that resolution.
TEST_P(RenderPlacement, KeepsTheScanWhereItLiesOrLooksLikeTheSource) {
  const TPlacementCase& c = GetParam();
  const fs::path file =
      WriteScanPage(std::string(c.Name) + ".pdf", 400, 500, 288, 360, c.Placement);
  TPdf pdf;
  ASSERT_EQ(pdf.Load(file.string()), 1);
  const TTiffImage ours = pdf.RenderImage(1, pxfGray);
  EXPECT_TRUE(pdf.Errors.empty());
  EXPECT_FLOAT_EQ(ours.XResolution, c.Dpi);
  EXPECT_FLOAT_EQ(ours.YResolution, c.Dpi);
  if (c.Kept) {
    fs::remove(file);
    ASSERT_EQ(ours.Width, 400u);
    ASSERT_EQ(ours.Height, 500u);
    int differing = 0;
    for (uint32_t y = 0; y < 500; ++y)
      for (uint32_t x = 0; x < 400; ++x)
        if (ours.At(x, y) != ScanSample(int(x), int(y), 400, 500)) ++differing;
    EXPECT_EQ(differing, 0);
    ASSERT_TRUE(ours.Placement.has_value());
    const zelvan::TPagePlacement& p = *ours.Placement;
    EXPECT_NEAR(p.PageWidth, 288, 1e-3);
    EXPECT_NEAR(p.PageHeight, 360, 1e-3);
    const std::vector<double> expected = MatrixOf(c.Placement);
    const std::vector<double> got{p.A, p.B, p.C, p.D, p.E, p.F};
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], expected[i], 1e-3) << "number " << i;
    return;
  }
  EXPECT_FALSE(ours.Placement.has_value());
  EXPECT_EQ(ours.Width, static_cast<uint32_t>(std::lround(288 * c.Dpi / 72)));
  const TTiffImage source = MutoolGray(file, ours.XResolution);
  fs::remove(file);
  ASSERT_EQ(ours.Width, source.Width);
  ASSERT_EQ(ours.Height, source.Height);
  EXPECT_GE(Psnr(ours, source), 35.0);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, RenderPlacement,
    ::testing::Values(
        // 2 degrees about the page's centre: cos 2 = 0.99939, sin 2 = 0.03490.
        TPlacementCase{"TurnedBy2Degrees", "287.825 10.051 -12.564 359.781 6.370 -4.916", 100,
                       true},
        TPlacementCase{"TurnedBy1DegreeBack", "287.956 -5.026 6.283 359.945 -3.120 2.541", 100,
                       true},
        // 133 dpi turned by 2.5 degrees back: 216 x 270 points, cos 2.5 = 0.99905,
        // sin 2.5 = 0.04362, about the page's centre.
        TPlacementCase{"TurnedBy2point5DegreesAt133Dpi",
                       "215.795 -9.422 11.777 269.744 30.214 49.839", 133, true},
        // Sheared by a degree: its sides keep their lengths.
        TPlacementCase{"Sheared", "288 0 6.283 359.945 -3.1 0", 100, true},
        // Its own size and resolution, moved right and down: its edges leave the page.
        TPlacementCase{"Offset", "288 0 0 360 13.3 -7.1", 100, true},
        // Larger than the page by a point each way, so that the page crops it.
        TPlacementCase{"LargerThanThePage", "290 0 0 362.5 -1 -1", 99, true},
        // Its own resolution (111 dpi), smaller than the page and in its middle.
        TPlacementCase{"InsideAMargin", "259.2 0 0 324 14.4 18", 111, true},
        // Turned, and cut by a clip that hides its edges: only what the page shows is drawn.
        TPlacementCase{"TurnedAndClipped",
                       "30 30 228 300 re W n 287.825 10.051 -12.564 359.781 6.370 -4.916", 100,
                       false},
        // A third of it beyond the page's right edge: the page is drawn, not the scan kept.
        TPlacementCase{"MostlyOffThePage", "288 0 0 360 96 0", 100, false},
        // Upright over the whole page: kept at its own 100 dpi, the page's own grid.
        TPlacementCase{"Upright", "288 0 0 360 0 0", 100, false}),
    [](const auto& testCase) { return std::string(testCase.param.Name); });

// The stamp written on a placed scan's page is drawn into the scan's grid where it lies on
// the page, the grid widened to hold it; the scan's pixels stay where they are.
TEST(RenderPlacementStamp, TheStampIsDrawnIntoTheScansGridAsItLiesOnThePage) {
  const std::string cm = "287.825 10.051 -12.564 359.781 6.370 -4.916";  // 2 degrees
  const fs::path file = WriteScanPage("placed-stamped.pdf", 400, 500, 288, 360, cm);
  TPdf pdf;
  ASSERT_EQ(pdf.Load(file.string()), 1);
  fs::remove(file);
  pdf.Stamp(1, u"create with Zelvan from Kestrum Software");
  const TTiffImage image = pdf.RenderImage(1, pxfGray);
  ASSERT_TRUE(image.Placement.has_value());
  const zelvan::TPagePlacement& p = *image.Placement;
  const std::vector<double> grid{p.A, p.B, p.C, p.D, p.E, p.F};
  const std::vector<double> scan = MatrixOf(cm);
  // The scan's pixel corners lie where the source draws them: find its offset in the grid.
  const auto [gx, gy] = [&] {
    for (int oy = 0; oy <= int(image.Height) - 500; ++oy)
      for (int ox = 0; ox <= int(image.Width) - 400; ++ox) {
        const auto a = OnPage(grid, ox, oy, image.Width, image.Height);
        const auto b = OnPage(scan, 0, 0, 400, 500);
        if (std::hypot(a.first - b.first, a.second - b.second) < 1e-2)
          return std::pair<int, int>{ox, oy};
      }
    return std::pair<int, int>{-1, -1};
  }();
  ASSERT_GE(gx, 0) << "the scan's corner is not on the grid's pixels";
  const auto far = OnPage(grid, gx + 400, gy + 500, image.Width, image.Height);
  const auto farScan = OnPage(scan, 400, 500, 400, 500);
  EXPECT_NEAR(far.first, farScan.first, 1e-2);
  EXPECT_NEAR(far.second, farScan.second, 1e-2);
  // Outside the stamp's lines the scan's pixels are its own; the stamp is dark where it lies
  // (7 points up from the page's bottom edge, from 108 points across).
  int differing = 0, stampDark = 0;
  for (uint32_t y = 0; y < image.Height; ++y)
    for (uint32_t x = 0; x < image.Width; ++x) {
      const auto [px, py] = OnPage(grid, x + 0.5, y + 0.5, image.Width, image.Height);
      const bool stampLine = py < 16 && px > 100;
      const int sx = int(x) - gx, sy = int(y) - gy;
      const bool inScan = sx >= 0 && sy >= 0 && sx < 400 && sy < 500;
      if (stampLine) {
        if (py > 5 && py < 13 && image.At(x, y) < 100) ++stampDark;
      } else if (inScan && image.At(x, y) != ScanSample(sx, sy, 400, 500)) {
        ++differing;
      }
    }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(stampDark, 30);
}

struct TOwnResolutionCase {
  const char* Name;
  int Width, Height;    // the scan's pixels
  double PageW, PageH;  // points
  std::string Placement;
  std::string OnTop;  // content drawn after the scan
  float Dpi;          // the page image's resolution (across the page)
  int Turn;           // 0: the scan upright; 1: turned by a quarter clockwise on the page
  float DpiDown = 0;  // down the page, when other than Dpi (a fax's)
};

class RenderOwnResolution : public ::testing::TestWithParam<TOwnResolutionCase> {};

// A page that is one scan drawn upright (or by a quarter turn) over the whole page, at 72 to
// 600 dpi, is rendered at the scan's resolution with the scan's own pixels (each side's, for a
// scan of two); pages with other marks, scans of other resolutions, a scan of two resolutions
// drawn turned, and small pictures at the resolution asked for (300 dpi).
TEST_P(RenderOwnResolution, KeepsTheScansPixelsOrRendersAt300Dpi) {
  const TOwnResolutionCase& c = GetParam();
  const fs::path file = WriteScanPage(std::string(c.Name) + ".pdf", c.Width, c.Height, c.PageW,
                                      c.PageH, c.Placement + " cm /Im0 Do Q q " + c.OnTop);
  TPdf pdf;
  ASSERT_EQ(pdf.Load(file.string()), 1);
  fs::remove(file);
  const TTiffImage image = pdf.RenderImage(1, pxfGray);
  EXPECT_TRUE(pdf.Errors.empty());
  EXPECT_FLOAT_EQ(image.XResolution, c.Dpi);
  EXPECT_FLOAT_EQ(image.YResolution, c.DpiDown > 0 ? c.DpiDown : c.Dpi);
  if (c.Dpi == 300.0f) {
    EXPECT_EQ(image.Width, static_cast<uint32_t>(std::lround(c.PageW * 300 / 72)));
    return;
  }
  const auto wide = static_cast<uint32_t>(c.Turn == 0 ? c.Width : c.Height);
  const auto high = static_cast<uint32_t>(c.Turn == 0 ? c.Height : c.Width);
  ASSERT_EQ(image.Width, wide);
  ASSERT_EQ(image.Height, high);
  int differing = 0;
  for (uint32_t y = 0; y < high; ++y)
    for (uint32_t x = 0; x < wide; ++x) {
      // Turned clockwise: the page's column x is the scan's row height - 1 - x.
      const int sx = c.Turn == 0 ? int(x) : int(y);
      const int sy = c.Turn == 0 ? int(y) : c.Height - 1 - int(x);
      if (image.At(x, y) != ScanSample(sx, sy, c.Width, c.Height)) ++differing;
    }
  EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, RenderOwnResolution,
    ::testing::Values(
        TOwnResolutionCase{"At150Dpi", 450, 600, 216, 288, "216 0 0 288 0 0", "", 150, 0},
        TOwnResolutionCase{"At72Dpi", 216, 288, 216, 288, "216 0 0 288 0 0", "", 72, 0},
        TOwnResolutionCase{"At600Dpi", 1200, 900, 144, 108, "144 0 0 108 0 0", "", 600, 0},
        // 14.04 points held as a float is a hair short: 600.0000016 dpi.
        TOwnResolutionCase{"At600DpiRounded", 150, 117, 18, 14.04, "18 0 0 14.04 0 0", "", 600,
                           0},
        // Page sizes are often written to a hundredth of a point: 199.93 dpi.
        TOwnResolutionCase{"At200DpiRounded", 400, 500, 144.05, 180.06, "144.05 0 0 180.06 0 0", "",
                           200, 0},
        // The scan lies on its side in the file and is turned upright by the page.
        TOwnResolutionCase{"QuarterTurn", 600, 450, 216, 288, "0 -288 216 0 0 288", "", 150, 1},
        TOwnResolutionCase{"Below72Dpi", 150, 200, 216, 288, "216 0 0 288 0 0", "", 300, 0},
        TOwnResolutionCase{"Above600Dpi", 1400, 1400, 144, 144, "144 0 0 144 0 0", "", 300, 0},
        // A fax's two resolutions: 150 dpi across, 200 down.
        TOwnResolutionCase{"TwoResolutions", 450, 800, 216, 288, "216 0 0 288 0 0", "", 150, 0,
                           200},
        TOwnResolutionCase{"TwoResolutionsQuarterTurn", 800, 450, 216, 288, "0 -288 216 0 0 288",
                           "", 150, 1, 200},
        // Turned by 2 degrees about the page's centre, it has no grid to be kept in.
        TOwnResolutionCase{"TwoResolutionsTurnedBy2Degrees", 450, 800, 216, 288,
                           "215.868 7.538 -10.051 287.825 5.092 -3.682", "", 300, 0},
        TOwnResolutionCase{"WithALineOnTop", 450, 600, 216, 288, "216 0 0 288 0 0",
                           "0 0 m 216 288 l S", 300, 0},
        // A picture over a fifth of an otherwise empty page is no scan of the page.
        TOwnResolutionCase{"ASmallPictureAlone", 450, 600, 216, 288, "100 0 0 133.33 50 80", "",
                           300, 0}),
    [](const auto& testCase) { return std::string(testCase.param.Name); });

// The stamp written on a scan's page does not keep the scan from its own resolution.
TEST(RenderOwnResolutionStamp, AStampedScanKeepsItsResolution) {
  const fs::path file = WriteScanPage("stamped.pdf", 450, 600, 216, 288, "216 0 0 288 0 0");
  TPdf pdf;
  ASSERT_EQ(pdf.Load(file.string()), 1);
  fs::remove(file);
  pdf.Stamp(1, u"create with Zelvan from Kestrum Software");
  const TTiffImage image = pdf.RenderImage(1, pxfGray);
  EXPECT_FLOAT_EQ(image.XResolution, 150.0f);
  EXPECT_EQ(image.Width, 450u);
  // The stamp is drawn in the lower right corner, below the scan's lowest bars.
  EXPECT_GT(CountDark(image, ToPixels(image, 288, 40, 7, 200, 9.5, 150)), 30);
}

// ---- a file cut short ---------------------------------------------------------------

// Pages 1 and 2 are whole, page 3 has half its image, pages 4 and 5 have lost theirs: each
// page is still rendered, and each damaged one, and only those, with one warning that does
// not stop the call (unless the callback asks it to).
TEST(RenderDamaged, PagesThatLostContentAreRenderedWithOneWarningEach) {
  const fs::path file =
      fs::path(ZELVAN_TEST_BINARY_DIR) /
      ("pdfengine_" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
       "_cut.pdf");
  ASSERT_TRUE(
      zelvan::fixtures::WriteBytes(file.string(), zelvan::fixtures::ImagePagesCutShort(5, 2)));
  TPdf pdf;
  ASSERT_EQ(pdf.Load(file.string()), 5);
  pdf.Errors.clear();
  for (int32_t page = 1; page <= 5; ++page) {
    SCOPED_TRACE(page);
    pdf.Errors.clear();
    pdf.ErrorCodes.clear();
    pdf.ErrorTypes.clear();
    pdf.MaxBits(page);
    const TTiffImage image = pdf.RenderImage(page, pxfGray);
    EXPECT_EQ(image.Width, 2550u);
    const TPixelBox picture = ToPixels(image, 792, 100, 200, 500, 600);
    if (page <= 2) {
      EXPECT_TRUE(pdf.Errors.empty()) << pdf.Errors.front();
      EXPECT_GT(CountDark(image, picture), 0);
    } else {
      ASSERT_EQ(pdf.Errors.size(), 1u);
      EXPECT_EQ(pdf.ErrorTypes.front(), E_WARNING);
      EXPECT_EQ(pdf.ErrorCodes.front(), PDF_WARN_DAMAGED);
      EXPECT_FALSE(pdf.Errors.front().empty());
      RecordProperty("MuPdfMessage" + std::to_string(page), pdf.Errors.front());
    }
  }
  // Asked to stop, the call fails and keeps no image.
  pdf.StopOnError = 1;
  pdf.Errors.clear();
  EXPECT_LT(pdf.Render(4, pxfGray), 0);
  EXPECT_EQ(pdf.Errors.size(), 1u);
  EXPECT_TRUE(pdf.Buffer().empty());
  fs::remove(file);
}

// A tall page is drawn in bands of rows straight into its TIFF (colour: four bands, gray and
// bilevel: two): a thick diagonal crosses every row at its place, with no row lost, doubled or
// shifted at a seam between bands.
TEST(RenderBands, EveryRowOfATallPageIsDrawnInItsPlace) {
  zelvan::fixtures::TPlainPdf document;
  document.AddPage(612, 3150, "6 w 0 0 m 612 3150 l S");
  const fs::path file = WritePlain(document, "tall.pdf");
  TPdf pdf;
  ASSERT_EQ(pdf.Load(file.string()), 1);
  fs::remove(file);
  for (const int32_t format : {pxfRGB, pxfGray, pxf1Bit}) {
    SCOPED_TRACE(format);
    const TTiffImage image = pdf.RenderImage(1, format);
    ASSERT_EQ(image.Width, 2550u);
    ASSERT_EQ(image.Height, 13125u);
    int misplaced = 0;
    for (uint32_t y = 4; y + 4 < image.Height; ++y) {
      // The line runs from the bottom left to the top right corner.
      const double expected = (image.Height - y - 0.5) * image.Width / image.Height;
      const auto from = static_cast<uint32_t>(std::max(0.0, expected - 8));
      const auto to = static_cast<uint32_t>(std::min<double>(image.Width, expected + 8));
      bool dark = false;
      for (uint32_t x = from; x < to && !dark; ++x) dark = image.At(x, y) < 128;
      bool strayInk = false;
      for (uint32_t x = 0; x < image.Width && !strayInk; x += 7)
        strayInk = (x + 20 < from || x > to + 20) && image.At(x, y) < 128;
      if (!dark || strayInk) ++misplaced;
    }
    EXPECT_EQ(misplaced, 0);
    EXPECT_TRUE(pdf.Errors.empty());
  }
}

// ---- cancel -------------------------------------------------------------------------

// A page that takes MuPDF many seconds, and the call that spends them.
struct TCancelCase {
  const char* Name;
  zelvan::fixtures::TPlainPdf (*Make)();
  int32_t (*Call)(TPdf& pdf);  // after import; returns the call's result
};

class Cancel : public ::testing::TestWithParam<TCancelCase> {};

// Opens page 1 and runs its content census, as the rasteriser does before rendering.
int32_t EditAndParse(TPdf& pdf) {
  const int32_t rc = pdf.Lib().pdfEditPage(pdf.Handle(), 1);
  if (rc < 0) return rc;
  TPDFParseInterface stack{};
  stack.InsertImage = [](const void*, TPDFImage*) -> int32_t { return 0; };
  return pdf.Lib().pdfParseContent(pdf.Handle(), nullptr, &stack, 128);
}

// The cancel callback, asked from the layer's own thread, stops the call in the middle of
// the page: it returns the cancel code, reports nothing and keeps no image.
TEST_P(Cancel, StopsTheCallInsideThePageWithoutAReport) {
  const fs::path file = WritePlain(GetParam().Make(), std::string(GetParam().Name) + ".pdf");
  TPdf pdf;
  ASSERT_EQ(pdf.Load(file.string()), 1);
  fs::remove(file);
  std::atomic<bool> stop{false};
  pdf.Lib().pdfSetCancelProc(pdf.Handle(), &stop, [](const void* data) -> int32_t {
    return static_cast<const std::atomic<bool>*>(data)->load() ? 1 : 0;
  });
  int32_t result = 0;
  std::thread worker([&] { result = GetParam().Call(pdf); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  worker.join();
  EXPECT_EQ(result, PDF_ERR_CANCELLED);
  EXPECT_TRUE(pdf.Errors.empty()) << pdf.Errors.front();
  EXPECT_EQ(pdf.Buffer().size(), 0u);
  // Once it has said stop, a further long call stops at once.
  EXPECT_EQ(pdf.Render(1, pxfGray), PDF_ERR_CANCELLED);
}

INSTANTIATE_TEST_SUITE_P(
    HeavyPages, Cancel,
    ::testing::Values(
        TCancelCase{"AnnotationsEdit", [] { return zelvan::fixtures::ManyAnnotations(3000); },
                    EditAndParse},
        TCancelCase{"StrokesRender", [] { return zelvan::fixtures::ManyStrokes(400000); },
                    [](TPdf& pdf) { return pdf.Render(1, pxfRGB); }},
        TCancelCase{"StrokesParse", [] { return zelvan::fixtures::ManyStrokes(400000); },
                    EditAndParse}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

TEST(Instances, RenderIndependentlyOnTwoThreads) {
  std::vector<uint8_t> results[2];
  auto work = [&results](int i) {
    TPdf pdf;
    pdf.Load("scan3.pdf");
    for (int32_t page = 1; page <= 3; ++page) EXPECT_EQ(pdf.Render(page, pxfGray), 0);
    results[i] = pdf.Buffer();
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_FALSE(results[0].empty());
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
