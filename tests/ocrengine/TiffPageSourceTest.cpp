// The OCR engine's page reader, linked directly: pages up to the product's page limit are
// taken, larger ones refused, and a page beyond the recognition size is read reduced, each
// pixel the mean of its block of the page, in every layout a TIFF may hold.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "EngineError.h"
#include "PageLimits.h"
#include "TiffPageSource.h"

namespace zelvan::test {
namespace {

namespace fs = std::filesystem;
using zelvan::ocr::TPixPtr;
using zelvan::ocr::TTiffDocument;

enum class TLayout { Group4, RawBilevelMinIsBlack, JpegGray, JpegColour, RawRgb, TiledRgb };

// The test page's colour at (x, y): paper with a dark block whose edges fall inside blocks of
// the reduction, and a red band across.
void Colour(uint32_t x, uint32_t y, uint8_t rgb[3]) {
  rgb[0] = rgb[1] = rgb[2] = 255;
  if (x >= 301 && x < 1203 && y >= 151 && y < 603) rgb[0] = rgb[1] = rgb[2] = 0;
  if (y >= 900 && y < 1000) rgb[1] = rgb[2] = 0;
}

// Writes a one-page TIFF of width x height at 300 dpi; rows are made as they are written.
void WritePage(const fs::path& path, uint32_t width, uint32_t height, TLayout layout) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const bool bilevel = layout == TLayout::Group4 || layout == TLayout::RawBilevelMinIsBlack;
  const bool colour =
      layout == TLayout::JpegColour || layout == TLayout::RawRgb || layout == TLayout::TiledRgb;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0f);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, colour ? 3 : 1);
  switch (layout) {
    case TLayout::Group4:
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
      break;
    case TLayout::RawBilevelMinIsBlack:
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
      break;
    case TLayout::JpegGray:
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
      break;
    case TLayout::JpegColour:
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
      break;
    case TLayout::RawRgb:
    case TLayout::TiledRgb:
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      if (layout == TLayout::RawRgb) TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
      break;
  }
  const auto valueAt = [&](uint32_t x, uint32_t y, uint32_t c) {
    uint8_t rgb[3];
    Colour(x, y, rgb);
    if (colour) return rgb[c];
    return static_cast<uint8_t>((rgb[0] * 3 + rgb[1] * 6 + rgb[2]) / 10);
  };
  if (layout == TLayout::TiledRgb) {
    constexpr uint32_t tile = 256;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
    std::vector<uint8_t> data(tile * tile * 3);
    for (uint32_t ty = 0; ty < height; ty += tile) {
      for (uint32_t tx = 0; tx < width; tx += tile) {
        for (uint32_t y = 0; y < tile; ++y) {
          for (uint32_t x = 0; x < tile; ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
              data[(y * tile + x) * 3 + c] =
                  tx + x < width && ty + y < height ? valueAt(tx + x, ty + y, c) : 255;
            }
          }
        }
        ASSERT_GE(TIFFWriteTile(tif, data.data(), tx, ty, 0, 0), 0);
      }
    }
  } else {
    std::vector<uint8_t> line(bilevel ? (width + 7) / 8 : size_t{width} * (colour ? 3 : 1));
    for (uint32_t y = 0; y < height; ++y) {
      std::fill(line.begin(), line.end(), uint8_t{0});
      for (uint32_t x = 0; x < width; ++x) {
        if (bilevel) {
          const bool black = valueAt(x, y, 0) < 128;
          // Min-is-white: a set bit is black; min-is-black: a set bit is white.
          if (black == (layout == TLayout::Group4))
            line[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
        } else if (colour) {
          for (uint32_t c = 0; c < 3; ++c) line[size_t{x} * 3 + c] = valueAt(x, y, c);
        } else {
          line[x] = valueAt(x, y, 0);
        }
      }
      ASSERT_EQ(TIFFWriteScanline(tif, line.data(), y, 0), 1);
    }
  }
  TIFFClose(tif);
}

// A pixel of a decoded page as gray or RGB, whatever its depth.
void Pixel(Pix* pix, int x, int y, int rgb[3]) {
  l_uint32 value = 0;
  pixGetPixel(pix, x, y, &value);
  switch (pixGetDepth(pix)) {
    case 1:
      rgb[0] = rgb[1] = rgb[2] = value != 0 ? 0 : 255;
      break;
    case 8:
      rgb[0] = rgb[1] = rgb[2] = static_cast<int>(value);
      break;
    default:
      extractRGBValues(value, &rgb[0], &rgb[1], &rgb[2]);
  }
}

struct TReduceCase {
  const char* Name;
  TLayout Layout;
  int Depth;      // of the reduced image
  int Tolerance;  // JPEG's own error
};

class ReducedReadingTest : public ::testing::TestWithParam<TReduceCase> {};

// Each pixel of the reduced page is the mean of its block of the page as read whole.
TEST_P(ReducedReadingTest, EachPixelIsTheMeanOfItsBlock) {
  const TReduceCase& c = GetParam();
  const fs::path path =
      fs::temp_directory_path() / ("zelvan-reduce-" + std::string(c.Name) + ".tif");
  constexpr uint32_t kWidth = 1601, kHeight = 1201;  // blocks at the edges are cut
  WritePage(path, kWidth, kHeight, c.Layout);
  const auto doc = TTiffDocument::Load(path.string());
  fs::remove(path);
  constexpr uint64_t kBudget = 600'000;  // 1.92 megapixels need a factor of 2
  ASSERT_EQ(doc->RecognitionFactor(0, kBudget), 2);
  EXPECT_EQ(doc->RecognitionFactor(0, uint64_t{kWidth} * kHeight), 1);
  const TPixPtr whole = doc->DecodePage(0);
  const TPixPtr reduced = doc->DecodeForRecognition(0, kBudget);
  ASSERT_TRUE(whole && reduced);
  EXPECT_EQ(pixGetWidth(reduced.get()), 801);
  EXPECT_EQ(pixGetHeight(reduced.get()), 601);
  EXPECT_EQ(pixGetDepth(reduced.get()), c.Depth);
  EXPECT_EQ(pixGetXRes(reduced.get()), 150);
  EXPECT_EQ(pixGetYRes(reduced.get()), 150);
  int worst = 0;
  for (int y = 0; y < 601; ++y) {
    for (int x = 0; x < 801; ++x) {
      int sum[3] = {0, 0, 0}, count = 0;
      for (int v = 2 * y; v < std::min<int>(2 * y + 2, kHeight); ++v) {
        for (int u = 2 * x; u < std::min<int>(2 * x + 2, kWidth); ++u) {
          int rgb[3];
          Pixel(whole.get(), u, v, rgb);
          for (int k = 0; k < 3; ++k) sum[k] += rgb[k];
          ++count;
        }
      }
      int got[3];
      Pixel(reduced.get(), x, y, got);
      for (int k = 0; k < 3; ++k) {
        worst = std::max(worst, std::abs(got[k] - (sum[k] + count / 2) / count));
      }
    }
  }
  EXPECT_LE(worst, c.Tolerance);
  // The block's edges fall in the middle of blocks of two: half dark there.
  int edge[3];
  Pixel(reduced.get(), 150, 200, edge);
  EXPECT_NEAR(edge[0], 128, 8 + c.Tolerance);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReducedReadingTest,
                         ::testing::Values(TReduceCase{"Group4", TLayout::Group4, 8, 0},
                                           TReduceCase{"RawBilevelMinIsBlack",
                                                       TLayout::RawBilevelMinIsBlack, 8, 0},
                                           TReduceCase{"JpegGray", TLayout::JpegGray, 8, 3},
                                           TReduceCase{"JpegColour", TLayout::JpegColour, 32, 6},
                                           TReduceCase{"RawRgb", TLayout::RawRgb, 32, 0},
                                           TReduceCase{"TiledRgb", TLayout::TiledRgb, 32, 0}),
                         [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// The largest page the converter may write is read; one pixel row more is refused with its size.
TEST(TiffPageLimit, PagesUpToTheSharedLimitAreReadLargerOnesRefused) {
  constexpr uint32_t kWidth = 15000;
  constexpr auto kRows = static_cast<uint32_t>(kMaxPagePixels / kWidth);
  static_assert(uint64_t{kWidth} * kRows == static_cast<uint64_t>(kMaxPagePixels));
  const fs::path path = fs::temp_directory_path() / "zelvan-limit.tif";
  WritePage(path, kWidth, kRows, TLayout::Group4);
  const auto doc = TTiffDocument::Load(path.string());
  ASSERT_EQ(doc->PageCount(), 1u);
  EXPECT_EQ(doc->RecognitionFactor(0, 36'000'000), 3);
  WritePage(path, kWidth, kRows + 1, TLayout::Group4);
  try {
    TTiffDocument::Load(path.string());
    ADD_FAILURE() << "a page beyond the limit was taken";
  } catch (const zelvan::ocr::EEngineFailure& error) {
    EXPECT_NE(std::string(error.what()).find("page 1 is too large: 15000 x 10001 pixels"),
              std::string::npos)
        << error.what();
  }
  fs::remove(path);
}

}  // namespace
}  // namespace zelvan::test
