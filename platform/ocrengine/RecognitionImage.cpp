#include "RecognitionImage.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "EngineError.h"
#include "nsocr.h"

namespace zelvan::ocr {

namespace {

// Below these the measurement says nothing: too few shapes, or a step too small to be worth
// a new image.
constexpr size_t kMinGlyphs = 30;
// Shapes shorter than this are dust or dots, not letters: even 6-pt text has lower-case letters
// about 3 pt high.
constexpr double kMinGlyphPoints = 2.0;
constexpr double kMinScaleChange = 0.1;
// Text is reduced at most to a quarter, whatever the measurement says (a page of posters must
// not become a page of dots), and never enlarged: enlarging adds no detail to small print, and
// it made the dust on a page with a line of small print look like punctuation.
constexpr double kMinScale = 0.25;
constexpr double kMaxScale = 1.0;
// Pages scanned below this resolution are read enlarged to it (at most 4 times): Tesseract
// read the 150- and 200-dpi scans of bench/accuracy markedly better from a smoothly enlarged
// copy than from their own pixels, bilevel ones most of all. Pages scanned above it are read
// reduced to it: Tesseract's time grows with the pixels, and 400-dpi scans read as well at 300
// dpi. A step smaller than kMinScaleChange is not worth a new image. The stored page is
// unchanged. kReadDpi itself is in the header: the page source reads fine JPEG pages reduced
// towards it.
constexpr double kMaxEnlargement = 4.0;
// Leptonica's own limits for a trustworthy skew (pixDeskew's).
constexpr float kMinSkewConfidence = 3.0f;
constexpr float kMinSkewDegrees = 0.1f;
// The gray level between ink and paper when a page is reduced to bilevel for measuring.
constexpr int kInkThreshold = 128;
// A bilevel page reduced for reading is made bilevel again with ink wherever at least about
// half of a pixel was ink: thin strokes stay whole. The middle level (128) broke them, and the
// 400-dpi scans of bench/accuracy read with 0.46 % errors instead of 0.37 % (20 pages).
constexpr int kReducedInkThreshold = 160;
// Dust: shapes at most this share of the page's median glyph height both ways, standing clear
// of every other shape by this many times their own size. Measured on the corpus of
// bench/accuracy: a quarter and three times read best; a fifth, or twice, left more dust in,
// and four times took less of it out.
constexpr double kDustShare = 0.25;
constexpr int kDustClearance = 3;
// Pages with fewer letters than this keep their dust: a few words tell too little about the
// size of the print, and Tesseract read the one line of small print on a dusty, otherwise empty
// page only with its dust (without it, it spent seconds on the page and found nothing).
constexpr size_t kMinDustGlyphs = 200;
// Where dust is looked for, ink is what is darker than two thirds of the paper's level: light
// strokes of small print stay whole letters, which a fixed middle gray breaks into dots.
constexpr int kDustInkNumerator = 2;
constexpr int kDustInkDenominator = 3;
// The paper's level: most of a page is paper, so the level three quarters up its histogram.
constexpr float kPaperRank = 0.75f;
// Tesseract's global threshold trusts its split of a page's levels only when one side holds
// less than a quarter of the pixels; otherwise it takes the split anyway, and on bare grainy
// paper that split runs through the grain: half the page becomes specks of ink, which Tesseract
// takes seconds to sort through and which bury the little print there is.
constexpr double kConvincingShare = 0.25;
// Histograms for that test are taken from every second pixel both ways.
constexpr int kHistogramStep = 2;

TPixPtr Own(Pix* pix) {
  if (pix == nullptr) {
    throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory while preparing a page");
  }
  return TPixPtr(pix);
}

// The image enlarged to width x height by bilinear interpolation between pixel centres (8 or 32
// bit): every position u on the enlargement shows the page at u * (page size / enlarged size),
// so the frame is exactly the sizes' ratio. Interpolating from pixel corners instead, as
// Leptonica's 2x enlargement does, shifts the image by half an enlarged pixel and keeps every
// other pixel unsmoothed; Tesseract read the centre-interpolated pages markedly better.
TPixPtr Enlarged(Pix* pix, int width, int height) {
  const int depth = pixGetDepth(pix);
  const int sourceWidth = pixGetWidth(pix);
  const int sourceHeight = pixGetHeight(pix);
  TPixPtr enlarged = Own(pixCreate(width, height, depth));
  pixCopyResolution(enlarged.get(), pix);
  // Where each column and row samples the source: the first of two neighbours and the weight
  // of the second, in 1/256.
  constexpr int kOne = 256;
  const auto samples = [](int count, int sourceCount) {
    std::vector<std::pair<int, int>> result(static_cast<size_t>(count));
    const double step = static_cast<double>(sourceCount) / count;
    for (int i = 0; i < count; ++i) {
      const double at = std::clamp((i + 0.5) * step - 0.5, 0.0, sourceCount - 1.0);
      int first = static_cast<int>(at);
      int weight = static_cast<int>(std::lround((at - first) * kOne));
      if (weight == kOne || first == sourceCount - 1) {
        first = std::min(first + (weight == kOne ? 1 : 0), sourceCount - 1);
        weight = 0;
      }
      result[static_cast<size_t>(i)] = {first, weight};
    }
    return result;
  };
  const auto columns = samples(width, sourceWidth);
  const auto rows = samples(height, sourceHeight);
  const l_uint32* source = pixGetData(pix);
  const int sourceWords = pixGetWpl(pix);
  l_uint32* target = pixGetData(enlarged.get());
  const int targetWords = pixGetWpl(enlarged.get());
  const auto blend = [](int a, int b, int c, int d, int wx, int wy) {
    const int top = a * (kOne - wx) + b * wx;
    const int bottom = c * (kOne - wx) + d * wx;
    return static_cast<l_uint32>((top * (kOne - wy) + bottom * wy + kOne * kOne / 2) /
                                 (kOne * kOne));
  };
  for (int j = 0; j < height; ++j) {
    const auto [y, wy] = rows[static_cast<size_t>(j)];
    const l_uint32* upper = source + static_cast<ptrdiff_t>(y) * sourceWords;
    const l_uint32* lower = upper + (wy > 0 ? sourceWords : 0);
    l_uint32* line = target + static_cast<ptrdiff_t>(j) * targetWords;
    for (int i = 0; i < width; ++i) {
      const auto [x, wx] = columns[static_cast<size_t>(i)];
      const int next = wx > 0 ? x + 1 : x;
      if (depth == 8) {
        const l_uint32 value = blend(GET_DATA_BYTE(upper, x), GET_DATA_BYTE(upper, next),
                                     GET_DATA_BYTE(lower, x), GET_DATA_BYTE(lower, next), wx, wy);
        SET_DATA_BYTE(line, i, static_cast<l_uint8>(value));
      } else {
        l_uint32 pixel = 0;
        for (const int shift : {L_RED_SHIFT, L_GREEN_SHIFT, L_BLUE_SHIFT}) {
          const auto channel = [shift](l_uint32 value) {
            return static_cast<int>((value >> shift) & 0xff);
          };
          pixel |= blend(channel(upper[x]), channel(upper[next]), channel(lower[x]),
                         channel(lower[next]), wx, wy)
                   << shift;
        }
        line[i] = pixel;
      }
    }
  }
  return enlarged;
}

TPixPtr Bilevel(Pix* pix) {
  return Own(pixGetDepth(pix) == 1 ? pixClone(pix) : pixConvertTo1(pix, kInkThreshold));
}

// The reduced image: bilevel pages become gray (the edges keep their partial coverage, which
// reads better than pixels dropped); gray and colour use Leptonica's general scaling (area
// mapping with a little sharpening).
TPixPtr Reduced(Pix* pix, double scale) {
  const auto factor = static_cast<float>(scale);
  if (pixGetDepth(pix) == 1) return Own(pixScaleToGray(pix, factor));
  return Own(pixScale(pix, factor, factor));
}

// The map of a clockwise turn by `quarters` quarter turns, from the turned image of size
// (w', h') back to the source of size (w, h).
TAffine TurnBack(int quarters, int width, int height) {
  switch (quarters) {
    case 1:  // source (x, y) = (v, h - u)
      return {0, -1, 1, 0, 0, static_cast<double>(height)};
    case 2:
      return {-1, 0, 0, -1, static_cast<double>(width), static_cast<double>(height)};
    case 3:  // source (x, y) = (w - v, u)
      return {0, 1, -1, 0, static_cast<double>(width), 0};
    default:
      return {};
  }
}

// The heights of the glyph-like shapes among `boxes` (connected components of a page of
// `pageHeight` pixels at `dpi`).
std::vector<int> GlyphHeights(Boxa* boxes, int dpi, int pageHeight) {
  const auto shortest = static_cast<int>(std::ceil(kMinGlyphPoints * dpi / 72.0));
  std::vector<int> heights;
  const int count = boxaGetCount(boxes);
  heights.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    if (boxaGetBoxGeometry(boxes, i, &x, &y, &w, &h) != 0) continue;
    // Glyph-like: taller than dust, shorter than a tenth of the page, not a rule or a block.
    if (h >= shortest && h <= pageHeight / 10 && w <= 3 * h) heights.push_back(h);
  }
  return heights;
}

// The median of `heights` (not empty), which it reorders.
double Median(std::vector<int>& heights) {
  const auto middle = heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2);
  std::nth_element(heights.begin(), middle, heights.end());
  return static_cast<double>(*middle);
}

int Resolution(Pix* page) { return pixGetYRes(page) > 0 ? pixGetYRes(page) : 300; }

struct TShape {
  int Left, Top, Right, Bottom;  // right and bottom exclusive
};

// The shapes of a page sorted into square cells, to find the neighbours of one quickly.
class TShapeGrid {
 public:
  TShapeGrid(const std::vector<TShape>& shapes, int width, int height)
      : Shapes(shapes),
        Columns(width / kCell + 1),
        Rows(height / kCell + 1),
        Cells(static_cast<size_t>(Columns) * static_cast<size_t>(Rows)) {
    for (size_t i = 0; i < shapes.size(); ++i) {
      ForCells(shapes[i], 0, [&](size_t cell) { Cells[cell].push_back(i); });
    }
  }

  // Whether a shape other than shapes[index] lies within `distance` pixels of it.
  bool HasNeighbour(size_t index, double distance) const {
    const TShape& shape = Shapes[index];
    bool found = false;
    ForCells(shape, static_cast<int>(std::ceil(distance)), [&](size_t cell) {
      for (const size_t other : Cells[cell]) {
        if (other == index || found) continue;
        const TShape& near = Shapes[other];
        const int dx = std::max({0, near.Left - shape.Right, shape.Left - near.Right});
        const int dy = std::max({0, near.Top - shape.Bottom, shape.Top - near.Bottom});
        found = std::hypot(dx, dy) <= distance;
      }
    });
    return found;
  }

 private:
  static constexpr int kCell = 64;

  // Calls visit(cell index) for each cell that the shape, grown by `margin`, reaches into.
  template <typename Visit>
  void ForCells(const TShape& shape, int margin, Visit visit) const {
    const int firstColumn = std::max(0, (shape.Left - margin) / kCell);
    const int lastColumn = std::min(Columns - 1, (shape.Right - 1 + margin) / kCell);
    const int firstRow = std::max(0, (shape.Top - margin) / kCell);
    const int lastRow = std::min(Rows - 1, (shape.Bottom - 1 + margin) / kCell);
    for (int row = firstRow; row <= lastRow; ++row) {
      for (int column = firstColumn; column <= lastColumn; ++column) {
        visit(static_cast<size_t>(row) * static_cast<size_t>(Columns) +
              static_cast<size_t>(column));
      }
    }
  }

  const std::vector<TShape>& Shapes;
  int Columns, Rows;
  std::vector<std::vector<size_t>> Cells;
};

// Paints the dust of a gray or colour page over with its paper: shapes far smaller than the
// page's letters that stand clear of every other shape. A full stop, an i's dot, an umlaut's
// dots stand close to their letters and stay, and so do the pieces of a letter that a light scan
// broke up, which stand close to one another. Tesseract reads dust as punctuation, and dust
// beside a line stretches the line's box, which squeezes the words read from it into garbage.
// Bilevel pages are left alone: on those it took away more than it mended.
void RemoveDust(TRecognitionImage& image) {
  Pix* pix = image.Pix.get();
  const int depth = pixGetDepth(pix);
  if (depth != 8 && depth != 32) return;
  TPixPtr gray = Own(depth == 32 ? pixConvertRGBToLuminance(pix) : pixClone(pix));
  l_uint32 paperLevel = 0;
  if (pixGetRankValue(gray.get(), 1, kPaperRank, &paperLevel) != 0) return;
  const auto inkBelow = static_cast<int>(paperLevel) * kDustInkNumerator / kDustInkDenominator;
  if (inkBelow <= 0) return;
  TPixPtr ink = Own(pixConvertTo1(gray.get(), inkBelow));
  Boxa* found = pixConnCompBB(ink.get(), 8);
  if (found == nullptr) return;
  const int width = pixGetWidth(pix);
  const int height = pixGetHeight(pix);
  std::vector<int> glyphHeights = GlyphHeights(found, Resolution(pix), height);
  std::vector<TShape> shapes;
  shapes.reserve(static_cast<size_t>(std::max(boxaGetCount(found), 0)));
  for (int i = 0; i < boxaGetCount(found); ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    if (boxaGetBoxGeometry(found, i, &x, &y, &w, &h) == 0) shapes.push_back({x, y, x + w, y + h});
  }
  boxaDestroy(&found);
  if (glyphHeights.size() < kMinDustGlyphs) return;

  const double glyphHeight = Median(glyphHeights);
  const int largest = std::max(1, static_cast<int>(std::lround(glyphHeight * kDustShare)));
  TShapeGrid grid(shapes, width, height);
  std::vector<TShape> dust;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const int size = std::max(shapes[i].Right - shapes[i].Left, shapes[i].Bottom - shapes[i].Top);
    if (size <= largest && !grid.HasNeighbour(i, kDustClearance * size)) dust.push_back(shapes[i]);
  }
  if (dust.empty()) return;

  // Each speck with a pixel of its blurred rim; nothing else lies that close to it.
  l_uint32 paper = paperLevel;
  if (depth == 32 && pixGetRankValue(pix, 1, kPaperRank, &paper) != 0) return;
  TPixPtr cleaned = Own(pixCopy(nullptr, pix));
  for (const TShape& speck : dust) {
    const int left = std::max(0, speck.Left - 1), top = std::max(0, speck.Top - 1);
    const int right = std::min(width, speck.Right + 1), bottom = std::min(height, speck.Bottom + 1);
    Box* area = boxCreate(left, top, right - left, bottom - top);
    if (area == nullptr) continue;
    pixSetInRectArbitrary(cleaned.get(), area, paper);
    boxDestroy(&area);
  }
  image.Pix = std::move(cleaned);
}

// Whether Otsu's split of the 256 levels of `histogram` (Tesseract's global threshold) leaves
// a convincing share of them on one side, as Tesseract judges it. An empty histogram, or one
// of a single level, splits nothing and needs no help.
bool OtsuSplitConvinces(Numa* histogram) {
  double total = 0, sum = 0;
  for (int level = 0; level < 256; ++level) {
    l_float32 count = 0;
    numaGetFValue(histogram, level, &count);
    total += count;
    sum += level * static_cast<double>(count);
  }
  double below = 0, belowSum = 0, bestScore = -1, bestBelow = 0;
  for (int level = 0; level < 255; ++level) {
    l_float32 count = 0;
    numaGetFValue(histogram, level, &count);
    below += count;
    belowSum += level * static_cast<double>(count);
    if (below == 0) continue;
    const double above = total - below;
    if (above == 0) break;
    const double gap = (sum - belowSum) / above - belowSum / below;
    if (const double score = gap * gap * below * above; score > bestScore) {
      bestScore = score;
      bestBelow = below;
    }
  }
  if (bestScore < 0) return true;
  return bestBelow < kConvincingShare * total || bestBelow > (1 - kConvincingShare) * total;
}

// Whether Tesseract's global threshold finds the ink of this 8- or 32-bit page: on one of its
// channels at least, as Tesseract thresholds colour pages channel by channel.
bool GlobalThresholdFindsInk(Pix* pix) {
  if (pixGetDepth(pix) == 8) {
    Numa* histogram = pixGetGrayHistogram(pix, kHistogramStep);
    if (histogram == nullptr) return true;
    const bool convinces = OtsuSplitConvinces(histogram);
    numaDestroy(&histogram);
    return convinces;
  }
  Numa *red = nullptr, *green = nullptr, *blue = nullptr;
  if (pixGetColorHistogram(pix, kHistogramStep, &red, &green, &blue) != 0) return true;
  const bool convinces =
      OtsuSplitConvinces(red) || OtsuSplitConvinces(green) || OtsuSplitConvinces(blue);
  numaDestroy(&red);
  numaDestroy(&green);
  numaDestroy(&blue);
  return convinces;
}

// On a page of bare grainy paper (a blank cover, a back side, a page of a few lines) where
// Tesseract's global threshold would split the grain, the paper is made white: every pixel
// lighter than halfway from the ink's level (as dust is found) up to the paper's. The ink and
// its edges keep their levels, so Tesseract's split then falls between ink and paper. Pages
// whose split convinces are left as they are, and so is a page so dark that whitening would
// still leave a quarter of it darker.
void WhitenGrainyPaper(TRecognitionImage& image) {
  Pix* pix = image.Pix.get();
  const int depth = pixGetDepth(pix);
  if ((depth != 8 && depth != 32) || pixGetColormap(pix) != nullptr) return;
  if (GlobalThresholdFindsInk(pix)) return;
  TPixPtr gray = Own(depth == 32 ? pixConvertRGBToLuminance(pix) : pixClone(pix));
  l_uint32 paperLevel = 0;
  if (pixGetRankValue(gray.get(), kHistogramStep, kPaperRank, &paperLevel) != 0) return;
  const auto inkLevel = static_cast<int>(paperLevel) * kDustInkNumerator / kDustInkDenominator;
  const int whiteFrom = (inkLevel + static_cast<int>(paperLevel) + 1) / 2;
  if (whiteFrom <= 0) return;
  // Darker than whiteFrom: what stays.
  TPixPtr kept = Own(pixConvertTo1(gray.get(), whiteFrom));
  l_int32 keptCount = 0;
  if (pixCountPixels(kept.get(), &keptCount, nullptr) != 0) return;
  const double pixels = static_cast<double>(pixGetWidth(pix)) * pixGetHeight(pix);
  if (keptCount >= kConvincingShare * pixels) return;
  TPixPtr whitened = Own(pixCopy(nullptr, pix));
  TPixPtr paper = Own(pixInvert(nullptr, kept.get()));
  if (pixSetMasked(whitened.get(), paper.get(), depth == 8 ? 255u : 0xffffff00u) != 0) return;
  image.Pix = std::move(whitened);
}

// Puts `scaled`, the image scaled, in its place, and carries the frame along by exactly the
// sizes' ratio, whatever rounding the scaling did.
void ReplaceScaled(TRecognitionImage& image, TPixPtr scaled) {
  const double width = pixGetWidth(image.Pix.get());
  const double tall = pixGetHeight(image.Pix.get());
  image.Frame.ToPage = image.Frame.ToPage.After(
      {width / pixGetWidth(scaled.get()), 0, 0, tall / pixGetHeight(scaled.get()), 0, 0});
  image.Frame.Scale *= pixGetHeight(scaled.get()) / tall;
  image.Pix = std::move(scaled);
}

// Reduces the image of a page scanned at `dpi` (above kReadDpi) to kReadDpi.
void Reduce(TRecognitionImage& image, int dpi) {
  if (dpi <= kReadDpi) return;
  const double scale = static_cast<double>(kReadDpi) / dpi;
  if (1 - scale < kMinScaleChange) return;
  TPixPtr reduced;
  if (pixGetDepth(image.Pix.get()) == 1) {
    // A bilevel page stays bilevel, as a page scanned at kReadDpi is read: its gray reduction
    // read worse and slower on the 400-dpi scans of bench/accuracy.
    TPixPtr gray = Reduced(image.Pix.get(), scale);
    reduced = Own(pixConvertTo1(gray.get(), kReducedInkThreshold));
  } else {
    // Area mapping alone: it read as well as the sharpened scaling, in less time.
    const auto factor = static_cast<float>(scale);
    reduced = Own(pixScaleAreaMap(image.Pix.get(), factor, factor));
  }
  pixSetResolution(reduced.get(), kReadDpi, kReadDpi);
  ReplaceScaled(image, std::move(reduced));
}

// Enlarges the image of a page scanned at xDpi x yDpi (below kReadDpi, or of two resolutions)
// to about kReadDpi both ways, within preparation.MaxEnlargedPixels; bilevel pages become gray,
// smooth at the edges. A page of two resolutions (a fax's 204 x 98 dpi) is made square: Tesseract
// takes its pixels for square, and a fax's letters read stretched two to one.
void Enlarge(TRecognitionImage& image, int xDpi, int yDpi, const TPreparation& preparation) {
  const bool square = xDpi == yDpi;
  if (xDpi <= 0 || yDpi <= 0 || (square && yDpi >= kReadDpi)) return;
  const int width = pixGetWidth(image.Pix.get());
  const int tall = pixGetHeight(image.Pix.get());
  double scaleX = std::min(kMaxEnlargement, static_cast<double>(kReadDpi) / xDpi);
  double scaleY = std::min(kMaxEnlargement, static_cast<double>(kReadDpi) / yDpi);
  const double pixels = static_cast<double>(width) * tall;
  const auto most = static_cast<double>(preparation.MaxEnlargedPixels);
  if (most > 0 && pixels * scaleX * scaleY > most) {
    const double fewer = std::sqrt(most / (pixels * scaleX * scaleY));
    scaleX *= fewer;
    scaleY *= fewer;
  }
  if (square ? scaleY - 1 < kMinScaleChange
             : std::abs(scaleX - 1) < kMinScaleChange && std::abs(scaleY - 1) < kMinScaleChange)
    return;
  TPixPtr deep;
  if (pixGetDepth(image.Pix.get()) == 1) {
    deep = Own(pixConvert1To8(nullptr, image.Pix.get(), 255, 0));
  } else if (pixGetColormap(image.Pix.get()) != nullptr) {
    deep = Own(pixRemoveColormap(image.Pix.get(), REMOVE_CMAP_BASED_ON_SRC));
  } else {
    deep = Own(pixClone(image.Pix.get()));
  }
  TPixPtr enlarged = Enlarged(deep.get(), static_cast<int>(std::lround(width * scaleX)),
                              static_cast<int>(std::lround(tall * scaleY)));
  pixSetResolution(enlarged.get(), static_cast<int>(std::lround(xDpi * scaleX)),
                   static_cast<int>(std::lround(yDpi * scaleY)));
  // The sizes' ratio is exactly what the enlargement drew.
  ReplaceScaled(image, std::move(enlarged));
}

double Radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Levels the text lines when Leptonica finds them skewed with confidence: the image is padded
// with paper first so that the rotation loses none of it, then rotated about its centre.
void Deskew(TRecognitionImage& image) {
  Pix* pix = image.Pix.get();
  TPixPtr bilevel = Bilevel(pix);
  float degrees = 0;
  float confidence = 0;
  if (pixFindSkew(bilevel.get(), &degrees, &confidence) != 0) return;
  if (confidence < kMinSkewConfidence || std::abs(degrees) < kMinSkewDegrees) return;

  // Rotation by area mapping wants 8 or 32 bits; bilevel pages become gray, smooth at the edges.
  TPixPtr deep = Own(pixGetDepth(pix) == 1 ? pixConvertTo8(pix, 0) : pixClone(pix));
  const int width = pixGetWidth(deep.get());
  const int height = pixGetHeight(deep.get());
  const double angle = Radians(degrees);
  const int border =
      static_cast<int>(std::ceil(std::max(width, height) * std::abs(std::sin(angle)) / 2.0)) + 2;
  const l_uint32 white = pixGetDepth(deep.get()) == 8 ? 255u : 0xffffff00u;
  TPixPtr padded = Own(pixAddBorder(deep.get(), border, white));
  TPixPtr rotated = Own(pixRotate(padded.get(), static_cast<float>(angle), L_ROTATE_AREA_MAP,
                                  L_BRING_IN_WHITE, 0, 0));

  // Leptonica takes each target pixel (index j, i) from source index
  // c + [cos sin; -sin cos] ((j, i) - c) with c = (w / 2, h / 2) in whole pixels; positions
  // here are continuous (index + 1/2), and the padding is taken off again.
  const double cx = pixGetWidth(padded.get()) / 2 + 0.5;
  const double cy = pixGetHeight(padded.get()) / 2 + 0.5;
  const double cosine = std::cos(angle);
  const double sine = std::sin(angle);
  const TAffine back{cosine,
                     -sine,
                     sine,
                     cosine,
                     cx - cosine * cx - sine * cy - border,
                     cy + sine * cx - cosine * cy - border};
  image.Frame.ToPage = image.Frame.ToPage.After(back);
  image.Frame.SkewDegrees = degrees;
  image.Pix = std::move(rotated);
}

}  // namespace

TAffine TAffine::After(const TAffine& first) const {
  return {A * first.A + C * first.B, B * first.A + D * first.B,     A * first.C + C * first.D,
          B * first.C + D * first.D, A * first.E + C * first.F + E, B * first.E + D * first.F + F};
}

std::optional<double> MedianGlyphHeight(Pix* page) {
  TPixPtr bilevel = Bilevel(page);
  Boxa* found = pixConnCompBB(bilevel.get(), 8);
  if (found == nullptr) return std::nullopt;
  std::vector<int> heights = GlyphHeights(found, Resolution(page), pixGetHeight(bilevel.get()));
  boxaDestroy(&found);
  if (heights.size() < kMinGlyphs) return std::nullopt;
  return Median(heights);
}

TRecognitionImage PrepareRecognitionImage(Pix* page, const TPreparation& preparation,
                                          int quarters) {
  TRecognitionImage image;
  image.Pix = Own(preparation.Colour == TColourHandling::Luminance && pixGetDepth(page) == 32
                      ? pixConvertRGBToLuminance(page)
                      : pixClone(page));
  // A page lying turned is turned upright first: it is then read from the same pixels as the
  // page scanned upright (enlarged or reduced after turning, not before, where a turned page's
  // pixels fell between the upright page's).
  quarters = ((quarters % 4) + 4) % 4;
  if (quarters != 0) {
    const int width = pixGetWidth(image.Pix.get());
    const int height = pixGetHeight(image.Pix.get());
    image.Pix = Own(pixRotateOrth(image.Pix.get(), quarters));
    image.Frame.ToPage = image.Frame.ToPage.After(TurnBack(quarters, width, height));
    image.Frame.Quarters = quarters;
  }
  // A page scanned above the reading resolution is reduced first: everything after works on
  // fewer pixels, as on a page scanned at it.
  const bool bilevel = pixGetDepth(image.Pix.get()) == 1;
  const int pageDown = pixGetYRes(page);
  const int pageAcross = pixGetXRes(page) > 0 ? pixGetXRes(page) : pageDown;
  const bool sideways = quarters % 2 == 1;
  const int yDpi = sideways ? pageAcross : pageDown;  // down the turned image
  const int xDpi = sideways ? pageDown : pageAcross;
  const bool oneResolution = std::abs(xDpi - yDpi) * 100 <= std::min(xDpi, yDpi);
  // (A page of two resolutions is enlarged or reduced along each by the enlargement below.)
  if (preparation.ScaleToReadResolution && oneResolution) Reduce(image, yDpi);
  // Gray and colour pages lose their dust at the scan's own resolution: taken from the
  // enlargement instead, they read worse.
  if (preparation.Despeckle && !bilevel) RemoveDust(image);

  if (preparation.ScaleToReadResolution) {
    Enlarge(image, oneResolution ? yDpi : xDpi, yDpi, preparation);
  }
  // A bilevel page loses its dust once the enlargement has made it gray: on 150- and 200-dpi
  // scans that read markedly better (bilevel pages read as they are, or reduced, keep theirs).
  if (preparation.Despeckle && bilevel && image.Frame.Scale > 1) RemoveDust(image);

  if (preparation.TextHeight > 0) {
    if (const auto height = MedianGlyphHeight(image.Pix.get())) {
      const double scale = std::clamp(preparation.TextHeight / *height, kMinScale, kMaxScale);
      if (std::abs(scale - 1) >= kMinScaleChange) {
        ReplaceScaled(image, Reduced(image.Pix.get(), scale));
      }
    }
  }

  if (preparation.Deskew) Deskew(image);
  if (preparation.WhitenGrainyPaper) WhitenGrainyPaper(image);

  image.Frame.Width = pixGetWidth(image.Pix.get());
  image.Frame.Height = pixGetHeight(image.Pix.get());
  return image;
}

}  // namespace zelvan::ocr
