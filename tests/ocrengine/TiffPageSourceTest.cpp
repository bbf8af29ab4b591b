// The OCR engine's page reader, linked directly: pages up to the product's page limit are
// taken, larger ones refused, and a page beyond the recognition size is read reduced, each
// pixel the mean of its block of the page, in every layout a TIFF may hold. JPEG 2000 pages
// (their data raw in the strip) pass through when their data agrees with the tags, decode to
// their exact pixels, and fail cleanly when damaged.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "EngineError.h"
#include "JpxTestPage.h"
#include "PageLimits.h"
#include "TiffPageSource.h"
#include "nsocr.h"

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

// Writes a one-page TIFF of width x height at `dpi`; rows are made as they are written.
void WritePage(const fs::path& path, uint32_t width, uint32_t height, TLayout layout,
               float dpi = 300) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const bool bilevel = layout == TLayout::Group4 || layout == TLayout::RawBilevelMinIsBlack;
  const bool colour =
      layout == TLayout::JpegColour || layout == TLayout::RawRgb || layout == TLayout::TiledRgb;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, dpi);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, dpi);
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

// The mean of the f x f block of `whole` that pixel (x, y) of its reduction stands for, cut at
// the page's right and bottom edges; each channel rounded.
void BlockMean(Pix* whole, int x, int y, int f, int mean[3]) {
  int sum[3] = {0, 0, 0}, count = 0;
  for (int v = f * y; v < std::min(f * y + f, pixGetHeight(whole)); ++v) {
    for (int u = f * x; u < std::min(f * x + f, pixGetWidth(whole)); ++u) {
      int rgb[3];
      Pixel(whole, u, v, rgb);
      for (int k = 0; k < 3; ++k) sum[k] += rgb[k];
      ++count;
    }
  }
  for (int k = 0; k < 3; ++k) mean[k] = (sum[k] + count / 2) / count;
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
      int mean[3], got[3];
      BlockMean(whole.get(), x, y, 2, mean);
      Pixel(reduced.get(), x, y, got);
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(got[k] - mean[k]));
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

// A JPEG page scanned at twice the reading resolution or more is read reduced by 2, 4 or 8 as
// libjpeg decodes it, close to its blocks' means; other pages, and every page when no reading
// resolution is given, are read whole, as they decode.
TEST(TiffReadResolution, FineJpegPagesAreDecodedReduced) {
  constexpr uint32_t kWidth = 1601, kHeight = 1201;
  const struct {
    TLayout Layout;
    float Dpi;
    int Factor;
  } cases[] = {{TLayout::JpegGray, 600, 2},  {TLayout::JpegColour, 600, 2},
               {TLayout::JpegGray, 1200, 4}, {TLayout::JpegGray, 599, 1},
               {TLayout::JpegColour, 400, 1}, {TLayout::JpegColour, 300, 1},
               {TLayout::Group4, 600, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.Layout)) + " at " + std::to_string(c.Dpi));
    const fs::path path = fs::temp_directory_path() / "zelvan-fine.tif";
    WritePage(path, kWidth, kHeight, c.Layout, c.Dpi);
    const auto doc = TTiffDocument::Load(path.string());
    fs::remove(path);
    EXPECT_EQ(doc->RecognitionFactor(0, 36'000'000), 1);
    ASSERT_EQ(doc->RecognitionFactor(0, 36'000'000, 300), c.Factor);
    const TPixPtr whole = doc->DecodePage(0);
    const TPixPtr reduced = doc->DecodeForRecognition(0, 36'000'000, 300);
    ASSERT_TRUE(whole && reduced);
    if (c.Factor == 1) {
      // Read whole (JPEG pages by libjpeg itself): the very pixels the page decodes to.
      int same = 0;
      ASSERT_EQ(pixEqual(reduced.get(), whole.get(), &same), 0);
      EXPECT_EQ(same, 1);
      EXPECT_EQ(pixGetYRes(reduced.get()), pixGetYRes(whole.get()));
      continue;
    }
    const int f = c.Factor;
    ASSERT_EQ(pixGetWidth(reduced.get()), (int{kWidth} + f - 1) / f);
    ASSERT_EQ(pixGetHeight(reduced.get()), (int{kHeight} + f - 1) / f);
    EXPECT_EQ(pixGetDepth(reduced.get()), pixGetDepth(whole.get()));
    EXPECT_EQ(pixGetYRes(reduced.get()), std::lround(c.Dpi / static_cast<float>(f)));
    // Against each block's mean: a little off only where the block holds an edge.
    double error = 0;
    int count = 0;
    for (int y = 0; y < pixGetHeight(reduced.get()); y += 3) {
      for (int x = 0; x < pixGetWidth(reduced.get()); x += 3) {
        int mean[3], got[3];
        BlockMean(whole.get(), x, y, f, mean);
        Pixel(reduced.get(), x, y, got);
        for (int k = 0; k < 3; ++k) error += std::abs(got[k] - mean[k]);
        count += 3;
      }
    }
    EXPECT_LT(error / count, 1.0);
  }
}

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

// ---- JPEG 2000 pages ----

struct TPixFree {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using TOwnedPix = std::unique_ptr<Pix, TPixFree>;

fs::path ScratchFile(const std::string& name) {
  return fs::temp_directory_path() / ("zelvan-jpx-" + std::to_string(getpid()) + "-" + name);
}

struct TJpxCase {
  const char* Name;
  bool Colour;
  TJpxForm Form;
};

class JpxPageTest : public ::testing::TestWithParam<TJpxCase> {};

// The page is read as JPEG 2000 to pass through, its data as it was written, and decodes to the
// very pixels encoded (lossless), at the tags' resolution, whole and for recognition.
TEST_P(JpxPageTest, PassesThroughAndDecodesToItsPixels) {
  const TJpxCase& c = GetParam();
  const TOwnedPix image(JpxTestImage(203, 151, c.Colour));
  const std::string data = EncodeJpx(image.get(), c.Form);
  const fs::path path = ScratchFile(std::string(c.Name) + ".tif");
  WriteJpxTiff(path, data, TagsOf(image.get(), 150, 100));
  const auto doc = TTiffDocument::Load(path.string());
  fs::remove(path);
  ASSERT_EQ(doc->PageCount(), 1u);
  EXPECT_EQ(doc->Page(0).Coding, zelvan::ocr::TImageCoding::Jpx);
  EXPECT_TRUE(doc->ReadPassThroughData(0) == data) << "the data must pass as it is";
  for (const TPixPtr& pix : {doc->DecodePage(0), doc->DecodeForRecognition(0, 36'000'000)}) {
    ASSERT_TRUE(pix);
    EXPECT_EQ(pixGetDepth(pix.get()), c.Colour ? 32 : 8);
    EXPECT_EQ(pixGetXRes(pix.get()), 150);
    EXPECT_EQ(pixGetYRes(pix.get()), 100);
    l_int32 same = 0;
    ASSERT_EQ(pixEqual(pix.get(), image.get(), &same), 0);
    EXPECT_TRUE(same) << "decoded pixels differ from the encoded ones";
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, JpxPageTest,
                         ::testing::Values(TJpxCase{"GrayJp2", false, TJpxForm::Jp2},
                                           TJpxCase{"GrayCodestream", false, TJpxForm::Codestream},
                                           TJpxCase{"ColourJp2", true, TJpxForm::Jp2},
                                           TJpxCase{"ColourCodestream", true,
                                                    TJpxForm::Codestream}),
                         [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// A JPEG 2000 page beyond the recognition size is read at one of its own reduced resolution
// levels, by a power of two, the rest (where the data holds fewer levels) by block means: the
// size and resolution of the reduction are exact, its pixels those of the page's block means
// but where a wavelet's low-pass and a block's mean part, at hard edges.
TEST(JpxReducedReading, ReadsItsOwnLevelsByPowersOfTwo) {
  constexpr uint32_t kWidth = 1601, kHeight = 1201;
  // Shaded paper with a dark block whose edges fall inside blocks of every reduction.
  const TOwnedPix image(pixCreate(kWidth, kHeight, 32));
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const bool dark = x >= 301 && x < 1203 && y >= 151 && y < 603;
      const auto r = static_cast<int>(dark ? 20 : 180 + x * 60 / kWidth);
      const auto g = static_cast<int>(dark ? 40 : 230 - y * 40 / kHeight);
      l_uint32 value = 0;
      composeRGBPixel(r, g, dark ? 90 : 200, &value);
      pixSetPixel(image.get(), static_cast<int>(x), static_cast<int>(y), value);
    }
  }
  const fs::path path = ScratchFile("reduced.tif");
  // Read at its first or second reduced level; at the first and by blocks of two; by blocks.
  for (const int levels : {5, 2, 1}) {
    SCOPED_TRACE(std::to_string(levels) + " resolution levels");
    WriteJpxTiff(path, EncodeJpx(image.get(), TJpxForm::Jp2, levels),
                 TagsOf(image.get(), 300, 300));
    const auto doc = TTiffDocument::Load(path.string());
    const uint64_t pixels = uint64_t{kWidth} * kHeight;
    // A budget any whole factor of 3 meets is read at a quarter.
    EXPECT_EQ(doc->RecognitionFactor(0, pixels / 5), 4);
    EXPECT_EQ(doc->RecognitionFactor(0, pixels / 2), 2);
    EXPECT_EQ(doc->RecognitionFactor(0, pixels), 1);
    for (const int factor : {2, 4}) {
      SCOPED_TRACE("factor " + std::to_string(factor));
      const TPixPtr reduced = doc->DecodeForRecognition(0, factor == 2 ? pixels / 2 : pixels / 5);
      ASSERT_TRUE(reduced);
      const auto f = static_cast<uint32_t>(factor);
      ASSERT_EQ(pixGetWidth(reduced.get()), static_cast<int>((kWidth + f - 1) / f));
      ASSERT_EQ(pixGetHeight(reduced.get()), static_cast<int>((kHeight + f - 1) / f));
      EXPECT_EQ(pixGetDepth(reduced.get()), 32);
      EXPECT_EQ(pixGetXRes(reduced.get()), 300 / factor);
      EXPECT_EQ(pixGetYRes(reduced.get()), 300 / factor);
      const TOwnedPix means(pixScaleAreaMap(image.get(), 1.0f / static_cast<float>(factor),
                                            1.0f / static_cast<float>(factor)));
      const auto nearEdge = [factor](int at, int edge) {
        return std::abs(at * factor - edge) <= 2 * factor;
      };
      int worst = 0;
      for (int y = 0; y < pixGetHeight(means.get()); ++y) {
        for (int x = 0; x < pixGetWidth(means.get()); ++x) {
          if (nearEdge(x, 301) || nearEdge(x, 1203) || nearEdge(y, 151) || nearEdge(y, 603)) {
            continue;
          }
          int got[3], want[3];
          Pixel(reduced.get(), x, y, got);
          Pixel(means.get(), x, y, want);
          for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(got[k] - want[k]));
        }
      }
      EXPECT_LE(worst, 2);
    }
  }
  fs::remove(path);
}

struct TRefusedCase {
  const char* Name;
  std::function<void(TJpxTags&, std::string&)> Change;
  const char* Why;  // in the decoding failure's text
};

class JpxRefusedTest : public ::testing::TestWithParam<TRefusedCase> {};

// A JPEG 2000 page whose data does not agree with its tags, or is not JPEG 2000 data at all,
// is not passed through, and its decoding fails with the page's number and why, as any page
// that cannot be decoded; nothing of it crashes.
TEST_P(JpxRefusedTest, IsNotPassedThroughAndFailsToDecode) {
  const TRefusedCase& c = GetParam();
  const TOwnedPix image(JpxTestImage(64, 48, false));
  std::string data = EncodeJpx(image.get(), TJpxForm::Jp2);
  TJpxTags tags = TagsOf(image.get());
  c.Change(tags, data);
  const fs::path path = ScratchFile(std::string(c.Name) + ".tif");
  WriteJpxTiff(path, data, tags);
  const auto doc = TTiffDocument::Load(path.string());
  fs::remove(path);
  EXPECT_EQ(doc->Page(0).Coding, zelvan::ocr::TImageCoding::Decoded);
  for (const uint64_t budget : {uint64_t{36'000'000}, uint64_t{500}}) {
    try {
      doc->DecodeForRecognition(0, budget);
      ADD_FAILURE() << "decoded";
    } catch (const zelvan::ocr::EEngineFailure& error) {
      EXPECT_EQ(error.Code(), NSOCR_ERROR_RECOGNITION);
      const std::string text = error.what();
      EXPECT_EQ(text.rfind("page 1: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.Why), std::string::npos) << text;
    }
  }
}

// Overwrites `data` with `bytes` from `skip` bytes past the first `marker` (a JP2 box's type or
// a codestream's start).
void PatchAfter(std::string& data, const std::string& marker, size_t skip,
                const std::string& bytes) {
  const size_t at = data.find(marker);
  ASSERT_NE(at, std::string::npos);
  data.replace(at + 4 + skip, bytes.size(), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Disagreements, JpxRefusedTest,
    ::testing::Values(
        TRefusedCase{"WiderTags", [](TJpxTags& tags, std::string&) { ++tags.Width; },
                     "holds JPEG 2000 data of another size or colour than its tags say"},
        TRefusedCase{"ColourTags",
                     [](TJpxTags& tags, std::string&) {
                       tags.Samples = 3;
                       tags.Photometric = PHOTOMETRIC_RGB;
                     },
                     "holds JPEG 2000 data of another size or colour than its tags say"},
        TRefusedCase{"SixteenBitTags", [](TJpxTags& tags, std::string&) { tags.Bits = 16; },
                     "layout that is not read"},
        // The JP2 header says sYCC: neither passed through nor read as RGB.
        TRefusedCase{"YccColourSpace",
                     [](TJpxTags& tags, std::string& data) {
                       const TOwnedPix colour(JpxTestImage(64, 48, true));
                       data = EncodeJpx(colour.get(), TJpxForm::Jp2);
                       tags = TagsOf(colour.get());
                       PatchAfter(data, "colr", 3, std::string("\0\0\0\x12", 4));
                     },
                     "colour space that is not read"},
        TRefusedCase{"NotJpeg2000",
                     [](TJpxTags&, std::string& data) { data = "GIF89a and then some more bytes"; },
                     "does not hold JPEG 2000 data"},
        // The codestream's size field disagrees with the JP2 header and the tags.
        TRefusedCase{"CodestreamOfAnotherSize",
                     [](TJpxTags&, std::string& data) {
                       PatchAfter(data, "\xFF\x4F\xFF\x51", 4, std::string("\0\0\0\x41", 4));
                     },
                     "cannot be decoded"}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// Damaged JPEG 2000 data: data cut short fails to decode (never decoded in part); data cut
// anywhere or with any byte changed is read or refused with an engine failure, never more.
TEST(JpxDamagedPage, FailsCleanly) {
  const TOwnedPix image(JpxTestImage(64, 48, true));
  const fs::path path = ScratchFile("damaged.tif");
  for (const TJpxForm form : {TJpxForm::Jp2, TJpxForm::Codestream}) {
    const std::string data = EncodeJpx(image.get(), form);
    SCOPED_TRACE(form == TJpxForm::Jp2 ? "JP2" : "codestream");
    {
      // The headers are whole: the data passes into the PDF as it is, as a damaged JPEG's
      // would, for readers to show what there is.
      WriteJpxTiff(path, data.substr(0, data.size() * 2 / 3), TagsOf(image.get()));
      const auto doc = TTiffDocument::Load(path.string());
      EXPECT_EQ(doc->Page(0).Coding, zelvan::ocr::TImageCoding::Jpx);
      EXPECT_THROW(doc->DecodePage(0), zelvan::ocr::EEngineFailure);
    }
    const auto tryPage = [&](const std::string& damaged) {
      WriteJpxTiff(path, damaged, TagsOf(image.get()));
      try {
        const auto doc = TTiffDocument::Load(path.string());
        const TPixPtr pix = doc->DecodePage(0);
        EXPECT_EQ(pixGetWidth(pix.get()), 64);
        EXPECT_EQ(pixGetHeight(pix.get()), 48);
      } catch (const zelvan::ocr::EEngineFailure&) {
      }
    };
    for (size_t cut = 1; cut < data.size(); cut += 1 + cut / 3) tryPage(data.substr(0, cut));
    uint32_t seed = 12345;
    for (int n = 0; n < 150; ++n) {
      seed = seed * 1103515245u + 12345u;
      std::string damaged = data;
      // Mostly the headers, where a wrong value leads decoders astray.
      const size_t at =
          n % 2 == 0 ? (seed >> 8) % std::min<size_t>(data.size(), 200) : (seed >> 8) % data.size();
      damaged[at] = static_cast<char>(seed >> 24);
      tryPage(damaged);
    }
  }
  fs::remove(path);
}

}  // namespace
}  // namespace zelvan::test
