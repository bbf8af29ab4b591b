// The recognition image's geometry: whatever the preparation does to a page (gray, scaled,
// turned, levelled), its frame carries every position back onto the page's own pixels.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "RecognitionImage.h"

namespace zelvan::test {
namespace {

using zelvan::ocr::MedianGlyphHeight;
using zelvan::ocr::PrepareRecognitionImage;
using zelvan::ocr::TColourHandling;
using zelvan::ocr::TPixPtr;
using zelvan::ocr::TPreparation;
using zelvan::ocr::TRecognitionImage;

constexpr int kPageWidth = 1000;
constexpr int kPageHeight = 1300;
constexpr int kGlyphHeight = 24;

struct TBox {
  double Left, Top, Right, Bottom;
  double CentreX() const { return (Left + Right) / 2; }
  double CentreY() const { return (Top + Bottom) / 2; }
};

// A page of "text": rows of black blocks of uneven widths (so that no turn maps the layout
// onto itself), at the given depth, optionally skewed by `degrees` (clockwise).
TPixPtr TextLikePage(int depth, double degrees) {
  TPixPtr page(pixCreate(kPageWidth, kPageHeight, 8));
  pixSetAll(page.get());  // white
  std::mt19937 random(7);
  std::uniform_int_distribution<int> width(8, 30);
  std::uniform_int_distribution<int> gap(10, 30);
  for (int top = 120; top + kGlyphHeight < kPageHeight - 120; top += 70) {
    for (int left = 100 + gap(random); left < kPageWidth - 140;) {
      const int w = width(random);
      Box* block = boxCreate(left, top, w, kGlyphHeight);
      pixClearInRect(page.get(), block);  // black
      boxDestroy(&block);
      left += w + gap(random);
    }
  }
  if (degrees != 0) {
    page.reset(pixRotate(page.get(), static_cast<float>(degrees * std::numbers::pi / 180),
                         L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, 0, 0));
  }
  if (depth == 1) page.reset(pixConvertTo1(page.get(), 128));
  if (depth == 32) page.reset(pixConvertTo32(page.get()));
  pixSetResolution(page.get(), 300, 300);
  return page;
}

std::vector<TBox> Blocks(Pix* pix) {
  TPixPtr bilevel(pixGetDepth(pix) == 1 ? pixClone(pix) : pixConvertTo1(pix, 128));
  Boxa* found = pixConnCompBB(bilevel.get(), 8);
  std::vector<TBox> blocks;
  for (int i = 0; i < boxaGetCount(found); ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    boxaGetBoxGeometry(found, i, &x, &y, &w, &h);
    if (w * h >= 20) blocks.push_back({double(x), double(y), double(x + w), double(y + h)});
  }
  boxaDestroy(&found);
  return blocks;
}

// The page box of a box on the recognition image: the hull of its mapped corners.
TBox OnPage(const TRecognitionImage& image, const TBox& box) {
  const auto& f = image.Frame.ToPage;
  const double xs[] = {f.X(box.Left, box.Top), f.X(box.Right, box.Top), f.X(box.Left, box.Bottom),
                       f.X(box.Right, box.Bottom)};
  const double ys[] = {f.Y(box.Left, box.Top), f.Y(box.Right, box.Top), f.Y(box.Left, box.Bottom),
                       f.Y(box.Right, box.Bottom)};
  return {*std::min_element(std::begin(xs), std::end(xs)),
          *std::min_element(std::begin(ys), std::end(ys)),
          *std::max_element(std::begin(xs), std::end(xs)),
          *std::max_element(std::begin(ys), std::end(ys))};
}

TEST(RecognitionImage, MedianGlyphHeightMeasuresTheText) {
  for (const int depth : {1, 8, 32}) {
    TPixPtr page = TextLikePage(depth, 0);
    const auto height = MedianGlyphHeight(page.get());
    ASSERT_TRUE(height) << depth << " bit";
    EXPECT_NEAR(*height, kGlyphHeight, 1) << depth << " bit";
  }
  TPixPtr blank(pixCreate(1000, 1000, 8));
  pixSetAll(blank.get());
  EXPECT_FALSE(MedianGlyphHeight(blank.get()));
  // Dust is no text, however much of it there is: 400 specks of up to 1/2 mm at 300 dpi.
  std::mt19937 random(3);
  std::uniform_int_distribution<int> place(0, 990);
  std::uniform_int_distribution<int> size(2, 6);
  for (int i = 0; i < 400; ++i) {
    Box* speck = boxCreate(place(random), place(random), size(random), size(random));
    pixClearInRect(blank.get(), speck);
    boxDestroy(&speck);
  }
  pixSetResolution(blank.get(), 300, 300);
  EXPECT_FALSE(MedianGlyphHeight(blank.get()));
}

struct TGeometryCase {
  const char* Name;
  int Depth;
  int TextHeight;  // 0: no scaling
  bool Deskew;
  int Quarters;
  double PageSkew;   // degrees the "scan" is skewed by
  double Tolerance;  // page pixels
};

class RecognitionImageGeometry : public ::testing::TestWithParam<TGeometryCase> {};

// Every block found on the recognition image maps back onto the block it came from on the
// page: same place, same size, none lost.
TEST_P(RecognitionImageGeometry, FrameMapsEveryBlockBackOntoThePage) {
  const TGeometryCase& c = GetParam();
  TPixPtr page = TextLikePage(c.Depth, c.PageSkew);
  TPreparation preparation;
  preparation.TextHeight = c.TextHeight;
  preparation.Deskew = c.Deskew;
  const TRecognitionImage image = PrepareRecognitionImage(page.get(), preparation, c.Quarters);
  ASSERT_TRUE(image.Pix);
  EXPECT_EQ(image.Frame.Quarters, c.Quarters);
  EXPECT_EQ(image.Frame.Width, pixGetWidth(image.Pix.get()));
  EXPECT_EQ(image.Frame.Height, pixGetHeight(image.Pix.get()));
  if (c.TextHeight > 0) {
    EXPECT_NEAR(image.Frame.Scale, std::min(1.0, double(c.TextHeight) / kGlyphHeight), 0.02);
  }
  if (c.Deskew && c.PageSkew != 0) {
    // Leptonica's skew finder is good to a fraction of a degree.
    EXPECT_NEAR(image.Frame.SkewDegrees, -c.PageSkew, 0.3);
  }

  const std::vector<TBox> pageBlocks = Blocks(page.get());
  const std::vector<TBox> found = Blocks(image.Pix.get());
  ASSERT_GT(pageBlocks.size(), 100u);
  EXPECT_EQ(found.size(), pageBlocks.size());
  for (const TBox& block : found) {
    const TBox mapped = OnPage(image, block);
    const auto nearest = std::min_element(
        pageBlocks.begin(), pageBlocks.end(), [&mapped](const TBox& a, const TBox& b) {
          return std::hypot(a.CentreX() - mapped.CentreX(), a.CentreY() - mapped.CentreY()) <
                 std::hypot(b.CentreX() - mapped.CentreX(), b.CentreY() - mapped.CentreY());
        });
    ASSERT_NE(nearest, pageBlocks.end());
    EXPECT_NEAR(mapped.Left, nearest->Left, c.Tolerance);
    EXPECT_NEAR(mapped.Top, nearest->Top, c.Tolerance);
    EXPECT_NEAR(mapped.Right, nearest->Right, c.Tolerance);
    EXPECT_NEAR(mapped.Bottom, nearest->Bottom, c.Tolerance);
  }
}

// Scaled edges blur by up to a pixel of the smaller image; levelled ones by a little more.
INSTANTIATE_TEST_SUITE_P(
    Steps, RecognitionImageGeometry,
    ::testing::Values(TGeometryCase{"Gray_Reduced", 8, 12, false, 0, 0, 2.5},
                      TGeometryCase{"Bilevel_Reduced", 1, 16, false, 0, 0, 2.0},
                      TGeometryCase{"Colour_Reduced", 32, 18, false, 0, 0, 2.0},
                      TGeometryCase{"Bilevel_NeverEnlarged", 1, 40, false, 0, 0, 0.5},
                      TGeometryCase{"TurnedOnce", 1, 0, false, 1, 0, 0.5},
                      TGeometryCase{"TurnedTwice_Reduced", 8, 18, false, 2, 0, 2.0},
                      TGeometryCase{"TurnedThrice", 8, 0, false, 3, 0, 0.5},
                      TGeometryCase{"Levelled_Clockwise", 8, 0, true, 0, 3, 3.0},
                      TGeometryCase{"Levelled_Anticlockwise", 1, 0, true, 0, -4.5, 3.0},
                      TGeometryCase{"AllSteps", 8, 16, true, 2, 2, 3.5}),
    [](const auto& param) { return std::string(param.param.Name); });

// A page scanned below 300 dpi is read enlarged to 300 dpi (bilevel ones smoothed in gray),
// and every block maps back onto its place on the page; a page that would grow by less than a
// tenth is read as it is, and the enlargement stays within the pixels allowed.
// Pages scanned below 300 dpi are read enlarged to it (to gray, within the pixel limit), those
// above reduced to it (bilevel ones staying bilevel); a step under a tenth is not taken.
TEST(RecognitionImage, PagesAreReadAt300Dpi) {
  struct TCase {
    int Depth, Dpi;
    double Scale;
    uint64_t MaxPixels = 0;
  };
  const uint64_t pagePixels = uint64_t{kPageWidth} * kPageHeight;
  for (const TCase& c :
       {TCase{1, 150, 2.0}, TCase{8, 100, 3.0}, TCase{32, 150, 2.0}, TCase{1, 200, 1.5},
        TCase{8, 200, 1.5}, TCase{8, 280, 1.0}, TCase{8, 300, 1.0},
        TCase{8, 150, 1.5, pagePixels * 9 / 4}, TCase{8, 150, 1.0, pagePixels * 6 / 5},
        TCase{1, 400, 0.75}, TCase{8, 600, 0.5}, TCase{32, 400, 0.75}, TCase{8, 320, 1.0}}) {
    SCOPED_TRACE(std::to_string(c.Depth) + " bit, " + std::to_string(c.Dpi) + " dpi, at most " +
                 std::to_string(c.MaxPixels) + " pixels");
    TPixPtr page = TextLikePage(c.Depth, 0);
    pixSetResolution(page.get(), c.Dpi, c.Dpi);
    TPreparation preparation;
    preparation.MaxEnlargedPixels = c.MaxPixels;
    const TRecognitionImage image = PrepareRecognitionImage(page.get(), preparation);
    EXPECT_NEAR(image.Frame.Scale, c.Scale, 0.01);
    EXPECT_NEAR(pixGetWidth(image.Pix.get()), pixGetWidth(page.get()) * c.Scale, 1.0);
    if (c.Scale == 1.0) continue;
    EXPECT_EQ(pixGetYRes(image.Pix.get()), std::lround(c.Dpi * c.Scale));
    if (c.Scale > 1) {
      EXPECT_NE(pixGetDepth(image.Pix.get()), 1);
    } else {
      EXPECT_EQ(pixGetDepth(image.Pix.get()), c.Depth);
    }
    // A reduced image's pixel is more than one of the page's.
    const double slack = std::max(1.0, 1 / c.Scale);
    const std::vector<TBox> pageBlocks = Blocks(page.get());
    const std::vector<TBox> found = Blocks(image.Pix.get());
    ASSERT_EQ(found.size(), pageBlocks.size());
    for (const TBox& block : found) {
      const TBox mapped = OnPage(image, block);
      const auto nearest = std::min_element(
          pageBlocks.begin(), pageBlocks.end(), [&mapped](const TBox& x, const TBox& y) {
            return std::hypot(x.CentreX() - mapped.CentreX(), x.CentreY() - mapped.CentreY()) <
                   std::hypot(y.CentreX() - mapped.CentreX(), y.CentreY() - mapped.CentreY());
          });
      EXPECT_NEAR(mapped.Left, nearest->Left, slack);
      EXPECT_NEAR(mapped.Top, nearest->Top, slack);
      EXPECT_NEAR(mapped.Right, nearest->Right, slack);
      EXPECT_NEAR(mapped.Bottom, nearest->Bottom, slack);
    }
  }
}

// A 400-dpi bilevel page read at 300 dpi keeps its thinnest strokes whole: lines one pixel wide,
// upright and level, at every phase against the reduction's grid.
TEST(RecognitionImage, ThinStrokesOfAReducedBilevelPageStayWhole) {
  TPixPtr page(pixCreate(kPageWidth, kPageHeight, 1));
  pixSetResolution(page.get(), 400, 400);
  for (int phase = 0; phase < 4; ++phase) {
    for (const bool upright : {true, false}) {
      const int at = (upright ? 200 : 600) + 41 * phase;
      Box* line = upright ? boxCreate(at, 100, 1, 400) : boxCreate(100, at, 400, 1);
      pixSetInRect(page.get(), line);  // black
      boxDestroy(&line);
    }
  }
  const TRecognitionImage image = PrepareRecognitionImage(page.get(), TPreparation{});
  ASSERT_EQ(pixGetDepth(image.Pix.get()), 1);
  ASSERT_EQ(pixGetYRes(image.Pix.get()), 300);
  // Whole: each line is one piece, as long as it was (3/4 of its 400 pixels).
  Boxa* pieces = pixConnCompBB(image.Pix.get(), 8);
  ASSERT_NE(pieces, nullptr);
  EXPECT_EQ(boxaGetCount(pieces), 8);
  for (int i = 0; i < boxaGetCount(pieces); ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    boxaGetBoxGeometry(pieces, i, &x, &y, &w, &h);
    EXPECT_GE(std::max(w, h), 3 * 400 / 4 - 2) << "piece at " << x << ", " << y;
  }
  boxaDestroy(&pieces);
}

// The ink of a pixel rectangle [left, right) x [top, bottom): its amount and its centroid in
// continuous coordinates (pixel (i, j) covers [i, i + 1) x [j, j + 1)).
struct TInk {
  double Mass = 0, X = 0, Y = 0;
};

TPixPtr Gray(Pix* pix) {
  return TPixPtr(pixGetDepth(pix) == 32 ? pixConvertRGBToLuminance(pix) : pixConvertTo8(pix, 0));
}

// `gray`: 8 bit, dark is ink.
TInk InkIn(Pix* gray, int left, int top, int right, int bottom) {
  TInk ink;
  for (int y = std::max(top, 0); y < std::min(bottom, pixGetHeight(gray)); ++y) {
    for (int x = std::max(left, 0); x < std::min(right, pixGetWidth(gray)); ++x) {
      l_uint32 level = 0;
      pixGetPixel(gray, x, y, &level);
      const double amount = 255.0 - level;
      ink.Mass += amount;
      ink.X += amount * (x + 0.5);
      ink.Y += amount * (y + 0.5);
    }
  }
  if (ink.Mass > 0) {
    ink.X /= ink.Mass;
    ink.Y /= ink.Mass;
  }
  return ink;
}

// The enlargement shows each block exactly where the frame says: the ink of every block,
// found around its place on the enlarged image, has the block's centroid when carried back to
// the page, and its amount grows by the area's scale. A shift of a quarter of a page pixel
// (half an enlarged one, as interpolating from pixel corners gives) is caught.
TEST(RecognitionImage, EnlargedPageLiesExactlyOnThePage) {
  struct TCase {
    int Depth, Dpi;
  };
  for (const TCase& c : {TCase{1, 150}, TCase{8, 100}, TCase{32, 150}, TCase{8, 120}}) {
    SCOPED_TRACE(std::to_string(c.Depth) + " bit, " + std::to_string(c.Dpi) + " dpi");
    TPixPtr page = TextLikePage(c.Depth, 0);
    pixSetResolution(page.get(), c.Dpi, c.Dpi);
    const TRecognitionImage image = PrepareRecognitionImage(page.get(), TPreparation{});
    ASSERT_GT(image.Frame.Scale, 1.0);
    const double scaleX = pixGetWidth(image.Pix.get()) / double(pixGetWidth(page.get()));
    const double scaleY = pixGetHeight(image.Pix.get()) / double(pixGetHeight(page.get()));
    const auto& toPage = image.Frame.ToPage;
    const std::vector<TBox> blocks = Blocks(page.get());
    ASSERT_GT(blocks.size(), 100u);
    const TPixPtr pageGray = Gray(page.get());
    const TPixPtr imageGray = Gray(image.Pix.get());
    for (const TBox& block : blocks) {
      // Blocks stand at least 10 pixels apart: 3 around each take in its whole blurred rim.
      const int margin = 3;
      const TInk own = InkIn(pageGray.get(), int(block.Left) - margin, int(block.Top) - margin,
                             int(block.Right) + margin, int(block.Bottom) + margin);
      const TInk shown = InkIn(imageGray.get(), int(std::floor((block.Left - margin) * scaleX)),
                               int(std::floor((block.Top - margin) * scaleY)),
                               int(std::ceil((block.Right + margin) * scaleX)),
                               int(std::ceil((block.Bottom + margin) * scaleY)));
      EXPECT_NEAR(toPage.X(shown.X, shown.Y), own.X, 0.02);
      EXPECT_NEAR(toPage.Y(shown.X, shown.Y), own.Y, 0.02);
      EXPECT_NEAR(shown.Mass / (scaleX * scaleY), own.Mass, own.Mass * 0.005);
    }
  }
}

// With every step off, recognition reads the page's own pixels where they lie.
TEST(RecognitionImage, NothingToDoKeepsThePage) {
  for (const int depth : {1, 8, 32}) {
    TPixPtr page = TextLikePage(depth, 2);
    const TRecognitionImage image = PrepareRecognitionImage(page.get(), TPreparation{});
    EXPECT_TRUE(image.Frame.ToPage.IsIdentity()) << depth << " bit";
    EXPECT_EQ(image.Frame.Quarters, 0);
    EXPECT_EQ(image.Frame.Scale, 1.0);
    l_int32 same = 0;
    pixEqual(image.Pix.get(), page.get(), &same);
    EXPECT_TRUE(same) << depth << " bit";
  }
}

TEST(RecognitionImage, ColourBecomesItsLuminanceOnlyWhenAsked) {
  TPixPtr page = TextLikePage(32, 0);
  TPreparation preparation;
  EXPECT_EQ(pixGetDepth(PrepareRecognitionImage(page.get(), preparation).Pix.get()), 32);
  preparation.Colour = TColourHandling::Luminance;
  const TRecognitionImage gray = PrepareRecognitionImage(page.get(), preparation);
  EXPECT_EQ(pixGetDepth(gray.Pix.get()), 8);
  EXPECT_TRUE(gray.Frame.ToPage.IsIdentity());
}

// Marks put on a text-like page: dust to be painted over, and the small ink of print (dots
// beside and above letters, a letter broken into pieces, a speck too large to tell) that stays.
struct TMark {
  const char* What;
  int Left, Top, Size;  // a square of ink
  bool IsDust;
};

// `kGlyphHeight` is 24: dust is at most 6 pixels and must stand clear by three times its size.
std::vector<TMark> MarksAround(Pix* page) {
  const std::vector<TBox> blocks = Blocks(page);
  const TBox& block = blocks.at(blocks.size() / 2);
  const int right = static_cast<int>(block.Right), top = static_cast<int>(block.Top);
  const int left = static_cast<int>(block.Left), bottom = static_cast<int>(block.Bottom);
  return {
      {"speck in the left margin", 40, 300, 3, true},
      {"speck in the right margin", 930, 400, 2, true},
      {"speck above the text", 500, 60, 6, true},
      {"speck between two lines", 300, 120 + kGlyphHeight + 18, 3, true},
      {"large speck", 700, 40, 7, false},
      {"full stop after a letter", right + 2, bottom - 4, 4, false},
      {"dot above a letter", left + 2, top - 7, 4, false},
      {"broken letter, piece 1", 30, 900, 3, false},
      {"broken letter, piece 2", 35, 900, 3, false},
      {"broken letter, piece 3", 30, 905, 3, false},
  };
}

void Draw(Pix* page, const TMark& mark) {
  Box* area = boxCreate(mark.Left, mark.Top, mark.Size, mark.Size);
  pixClearInRect(page, area);
  boxDestroy(&area);
}

// Gray level of a pixel: of its green for colour pages.
int LevelAt(Pix* pix, int x, int y) {
  l_uint32 value = 0;
  pixGetPixel(pix, x, y, &value);
  if (pixGetDepth(pix) != 32) return static_cast<int>(value);
  l_int32 r = 0, g = 0, b = 0;
  extractRGBValues(value, &r, &g, &b);
  return g;
}

// Gray and colour pages lose their dust as they are; bilevel pages scanned below 300 dpi lose
// it once enlarged to gray.
TEST(RecognitionImage, DespeckleTakesDustAndLeavesPrint) {
  const l_uint32 tint = 0xfff0d200;  // yellowish paper (RGBA)
  struct TCase {
    int Depth, Dpi;
  };
  for (const TCase& c : {TCase{8, 300}, TCase{32, 300}, TCase{1, 150}, TCase{1, 200}}) {
    SCOPED_TRACE(std::to_string(c.Depth) + " bit, " + std::to_string(c.Dpi) + " dpi");
    TPixPtr page = TextLikePage(8, 0);
    const std::vector<TMark> marks = MarksAround(page.get());
    for (const TMark& mark : marks) Draw(page.get(), mark);
    if (c.Depth == 32) {
      TPixPtr white(pixConvertTo32(page.get()));
      page.reset(pixMultiplyByColor(nullptr, white.get(), nullptr, tint));
    }
    if (c.Depth == 1) page.reset(pixConvertTo1(page.get(), 128));
    pixSetResolution(page.get(), c.Dpi, c.Dpi);
    TPixPtr before(pixCopy(nullptr, page.get()));

    TPreparation preparation;
    preparation.Despeckle = true;
    const TRecognitionImage image = PrepareRecognitionImage(page.get(), preparation);
    TPreparation plain;
    const TRecognitionImage withDust = PrepareRecognitionImage(page.get(), plain);
    EXPECT_EQ(pixGetDepth(image.Pix.get()), c.Depth == 1 ? 8 : c.Depth);
    const double scale = c.Dpi < 300 ? 300.0 / c.Dpi : 1.0;
    EXPECT_DOUBLE_EQ(image.Frame.Scale, scale);
    l_int32 untouched = 0;
    pixEqual(page.get(), before.get(), &untouched);
    EXPECT_TRUE(untouched) << "the page itself must keep its pixels";

    const int paper = LevelAt(image.Pix.get(), 5, 5);
    for (const TMark& mark : marks) {
      const double centreX = (mark.Left + mark.Size / 2.0) * scale;
      const double centreY = (mark.Top + mark.Size / 2.0) * scale;
      const int level = LevelAt(image.Pix.get(), int(centreX), int(centreY));
      if (mark.IsDust) {
        EXPECT_NEAR(level, paper, 2) << mark.What << " was left";
      } else {
        EXPECT_LT(level, 64) << mark.What << " was painted over";
      }
    }
    // Of the shapes of some size only the dust went: every letter is there.
    const std::vector<TBox> shapes = Blocks(withDust.Pix.get());
    const auto isDust = [&](const TBox& shape) {
      return std::any_of(marks.begin(), marks.end(), [&](const TMark& mark) {
        return mark.IsDust && shape.Left < (mark.Left + mark.Size) * scale &&
               shape.Right > mark.Left * scale && shape.Top < (mark.Top + mark.Size) * scale &&
               shape.Bottom > mark.Top * scale;
      });
    };
    const auto dust = std::count_if(shapes.begin(), shapes.end(), isDust);
    EXPECT_GE(dust, 1);
    EXPECT_EQ(Blocks(image.Pix.get()).size(), shapes.size() - static_cast<size_t>(dust));
  }
}

// Bilevel pages, pages with a few words only, and every page with the step off are read with
// their dust.
TEST(RecognitionImage, DespeckleLeavesBilevelPagesAndIsOffUnlessAsked) {
  TPixPtr gray = TextLikePage(8, 0);
  for (const TMark& mark : MarksAround(gray.get())) Draw(gray.get(), mark);
  TPixPtr bilevel(pixConvertTo1(gray.get(), 128));
  pixSetResolution(bilevel.get(), 300, 300);
  // Two lines of text, with the specks above them.
  Box* top = boxCreate(0, 0, kPageWidth, 230);
  TPixPtr fewWords(pixClipRectangle(gray.get(), top, nullptr));
  boxDestroy(&top);
  pixSetResolution(fewWords.get(), 300, 300);
  TPreparation on;
  on.Despeckle = true;
  for (const auto& [page, preparation] :
       {std::pair{bilevel.get(), on}, std::pair{fewWords.get(), on},
        std::pair{gray.get(), TPreparation{}}}) {
    l_int32 same = 0;
    pixEqual(PrepareRecognitionImage(page, preparation).Pix.get(), page, &same);
    EXPECT_TRUE(same) << pixGetDepth(page) << " bit, " << pixGetHeight(page)
                      << " pixels high, despeckle " << preparation.Despeckle;
  }
}

// `page` (8 bit) on grainy paper: every white pixel becomes a level of 215..255, the sum of two
// uniform draws of the grain about 235.
void AddGrain(Pix* page) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> grain(0, 20);
  for (int y = 0; y < pixGetHeight(page); ++y) {
    for (int x = 0; x < pixGetWidth(page); ++x) {
      l_uint32 level = 0;
      pixGetPixel(page, x, y, &level);
      if (level == 255) {
        pixSetPixel(page, x, y, static_cast<l_uint32>(235 + grain(random) - grain(random)));
      }
    }
  }
}

// The paper's grain is made white only where Tesseract's global threshold would split it: on a
// page of bare paper with a few marks, gray or colour, and only with the step asked for. The
// marks keep their levels; a page of text on the same paper is left as it is.
TEST(RecognitionImage, GrainOfBarePaperIsWhitenedForTheGlobalThreshold) {
  TPixPtr text = TextLikePage(8, 0);
  AddGrain(text.get());
  TPixPtr bare(pixCreate(kPageWidth, kPageHeight, 8));
  pixSetAll(bare.get());
  Box* mark = boxCreate(400, 600, 30, kGlyphHeight);
  pixClearInRect(bare.get(), mark);  // black: one short word
  boxDestroy(&mark);
  AddGrain(bare.get());
  pixSetResolution(bare.get(), 300, 300);
  TPixPtr bareColour(pixConvertTo32(bare.get()));
  TPreparation on;
  on.WhitenGrainyPaper = true;
  const struct {
    const char* Name;
    Pix* Page;
    TPreparation Preparation;
    bool Whitened;
  } cases[] = {
      {"bare paper", bare.get(), on, true},
      {"bare paper in colour", bareColour.get(), on, true},
      {"bare paper, step off", bare.get(), TPreparation{}, false},
      {"a page of text", text.get(), on, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRecognitionImage image = PrepareRecognitionImage(c.Page, c.Preparation);
    ASSERT_EQ(pixGetDepth(image.Pix.get()), pixGetDepth(c.Page));
    if (!c.Whitened) {
      l_int32 same = 0;
      pixEqual(image.Pix.get(), c.Page, &same);
      EXPECT_TRUE(same);
      continue;
    }
    TPixPtr gray(pixConvertTo8(image.Pix.get(), 0));
    EXPECT_EQ(LevelAt(gray.get(), 410, 610), 0);  // the mark
    // Outside the mark nothing but white is left.
    Box* paper = boxCreate(0, 0, kPageWidth, 580);
    TPixPtr above(pixClipRectangle(gray.get(), paper, nullptr));
    boxDestroy(&paper);
    l_int32 darkest = 0;
    pixGetExtremeValue(above.get(), 1, L_SELECT_MIN, nullptr, nullptr, nullptr, &darkest);
    EXPECT_EQ(darkest, 255);
  }
}

}  // namespace
}  // namespace zelvan::test
