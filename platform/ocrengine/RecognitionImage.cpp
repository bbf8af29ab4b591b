#include "RecognitionImage.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cmath>
#include <numbers>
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
// Leptonica's own limits for a trustworthy skew (pixDeskew's).
constexpr float kMinSkewConfidence = 3.0f;
constexpr float kMinSkewDegrees = 0.1f;
// The gray level between ink and paper when a page is reduced to bilevel for measuring.
constexpr int kInkThreshold = 128;

TPixPtr Own(Pix* pix) {
  if (pix == nullptr) {
    throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory while preparing a page");
  }
  return TPixPtr(pix);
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
  const int pageHeight = pixGetHeight(bilevel.get());
  const int dpi = pixGetYRes(page) > 0 ? pixGetYRes(page) : 300;
  const auto shortest = static_cast<int>(std::ceil(kMinGlyphPoints * dpi / 72.0));
  Boxa* found = pixConnCompBB(bilevel.get(), 8);
  if (found == nullptr) return std::nullopt;
  std::vector<int> heights;
  const int count = boxaGetCount(found);
  heights.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    if (boxaGetBoxGeometry(found, i, &x, &y, &w, &h) != 0) continue;
    // Glyph-like: taller than dust, shorter than a tenth of the page, not a rule or a block.
    if (h >= shortest && h <= pageHeight / 10 && w <= 3 * h) heights.push_back(h);
  }
  boxaDestroy(&found);
  if (heights.size() < kMinGlyphs) return std::nullopt;
  const auto middle = heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2);
  std::nth_element(heights.begin(), middle, heights.end());
  return static_cast<double>(*middle);
}

TRecognitionImage PrepareRecognitionImage(Pix* page, const TPreparation& preparation,
                                          int quarters) {
  TRecognitionImage image;
  image.Pix = Own(preparation.Colour == TColourHandling::Luminance && pixGetDepth(page) == 32
                      ? pixConvertRGBToLuminance(page)
                      : pixClone(page));

  if (preparation.TextHeight > 0) {
    if (const auto height = MedianGlyphHeight(image.Pix.get())) {
      const double scale = std::clamp(preparation.TextHeight / *height, kMinScale, kMaxScale);
      if (std::abs(scale - 1) >= kMinScaleChange) {
        const int width = pixGetWidth(image.Pix.get());
        const int tall = pixGetHeight(image.Pix.get());
        image.Pix = Reduced(image.Pix.get(), scale);
        // Exactly the sizes' ratio, whatever rounding the scaling did.
        image.Frame.ToPage = {static_cast<double>(width) / pixGetWidth(image.Pix.get()), 0, 0,
                              static_cast<double>(tall) / pixGetHeight(image.Pix.get()), 0, 0};
        image.Frame.Scale = static_cast<double>(pixGetWidth(image.Pix.get())) / width;
      }
    }
  }

  quarters = ((quarters % 4) + 4) % 4;
  if (quarters != 0) {
    const int width = pixGetWidth(image.Pix.get());
    const int height = pixGetHeight(image.Pix.get());
    image.Pix = Own(pixRotateOrth(image.Pix.get(), quarters));
    image.Frame.ToPage = image.Frame.ToPage.After(TurnBack(quarters, width, height));
    image.Frame.Quarters = quarters;
  }

  if (preparation.Deskew) Deskew(image);

  image.Frame.Width = pixGetWidth(image.Pix.get());
  image.Frame.Height = pixGetHeight(image.Pix.get());
  return image;
}

}  // namespace zelvan::ocr
