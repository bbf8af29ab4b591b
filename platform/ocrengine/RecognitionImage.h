// The image Tesseract reads for a page, prepared from the page's own pixels (gray instead of
// colour, without its dust, scaled to a good text size, turned upright, deskewed), and the map
// that carries every position on it back to the page. The page's image in the PDF never
// changes: only what recognition sees does.
#pragma once

#include <cstdint>
#include <optional>

#include "TiffPageSource.h"

namespace zelvan::ocr {

// An affine map of pixel positions, (u, v) -> (A u + C v + E, B u + D v + F), in continuous
// coordinates: pixel (i, j) covers [i, i + 1) x [j, j + 1), y down. The order of the numbers
// is that of a PDF matrix.
struct TAffine {
  double A = 1, B = 0, C = 0, D = 1, E = 0, F = 0;

  double X(double u, double v) const { return A * u + C * v + E; }
  double Y(double u, double v) const { return B * u + D * v + F; }
  bool IsIdentity() const { return A == 1 && B == 0 && C == 0 && D == 1 && E == 0 && F == 0; }
  // This map after `first`: p -> this(first(p)).
  TAffine After(const TAffine& first) const;
};

// Where the recognition image came from.
struct TRecognitionFrame {
  TAffine ToPage;  // recognition pixels -> page pixels
  int Width = 0;   // of the recognition image
  int Height = 0;
  int Quarters = 0;        // clockwise quarter turns that made the page's text upright (0..3)
  double Scale = 1;        // recognition pixels per page pixel, down the page
  double SkewDegrees = 0;  // the rotation that levelled the text lines (clockwise positive)
};

struct TRecognitionImage {
  TPixPtr Pix;
  TRecognitionFrame Frame;
};

// The resolution pages are read at: pages scanned below it are enlarged to it, pages above
// reduced to it.
inline constexpr int kReadDpi = 300;

// What Tesseract is given for colour pages.
enum class TColourHandling { AsIs, Luminance };

struct TPreparation {
  TColourHandling Colour = TColourHandling::AsIs;
  bool Despeckle = false;  // paint the dust over with the paper (not on bilevel pages read as
                           // they are)
  int TextHeight = 0;      // median glyph height to reduce larger text to, pixels; 0: no scaling
  bool Deskew = false;
  // Make the grain of bare paper white where Tesseract's global (Otsu) threshold would split
  // the grain instead of finding ink; only for that threshold, which judges the whole page.
  bool WhitenGrainyPaper = false;
  // Read a page scanned below 300 dpi enlarged to 300 dpi, and one scanned above reduced to it;
  // off for a page already read reduced (its pixels are fewer on purpose).
  bool ScaleToReadResolution = true;
  // The most pixels an enlarged image may have; 0: no limit.
  uint64_t MaxEnlargedPixels = 0;
};

// The median height of the text's glyphs on the page, in pixels, or nullopt when the page shows
// too few glyph-like shapes to tell (dust and dots do not count). Any depth; dark is ink; the
// page's resolution (300 dpi when it has none) tells how small a glyph can be.
std::optional<double> MedianGlyphHeight(Pix* page);

// The recognition image of a decoded page (1, 8 or 32 bit, as TTiffDocument::DecodePage gives
// it) turned by `quarters` clockwise quarter turns first. Never modifies `page`; may return a
// clone of it when nothing is to be done.
TRecognitionImage PrepareRecognitionImage(Pix* page, const TPreparation& preparation,
                                          int quarters = 0);

}  // namespace zelvan::ocr
