// Where a stored page image lies on its page, when it is not simply the whole page.
//
// A page that is one scan placed turned, sheared, shifted or cropped keeps the scan's own
// pixels: redrawing it level would resample every pixel of it. Its TIFF page then carries this
// private tag, which says how the searchable PDF draws the image: eight doubles, the page's
// width and height in points, then the PDF matrix a b c d e f that maps the image's unit square
// onto the page (origin bottom left, y up; the image's first row at the top of the square), as
// `cm` before `Do`. A page without the tag fills its page at its resolution.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace zelvan {

constexpr uint16_t kPagePlacementTag = 65201;  // private range: our own pages only
constexpr int kPagePlacementValues = 8;

struct TPagePlacement {
  double PageWidth = 0, PageHeight = 0;             // points
  double A = 1, B = 0, C = 0, D = 1, E = 0, F = 0;  // image unit square -> page points

  // Tag order: width, height, a, b, c, d, e, f.
  static std::optional<TPagePlacement> FromValues(const double* v, int count) {
    if (v == nullptr || count != kPagePlacementValues) return std::nullopt;
    for (int i = 0; i < count; ++i)
      if (!std::isfinite(v[i]) || std::fabs(v[i]) > kMaxPoints) return std::nullopt;
    const TPagePlacement p{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    // A page of some area, an image that is not squeezed into a line.
    if (!(p.PageWidth >= 1 && p.PageHeight >= 1) || !(std::fabs(p.A * p.D - p.B * p.C) >= 1e-6))
      return std::nullopt;
    return p;
  }
  void ToValues(double (&v)[kPagePlacementValues]) const {
    const double values[] = {PageWidth, PageHeight, A, B, C, D, E, F};
    for (int i = 0; i < kPagePlacementValues; ++i) v[i] = values[i];
  }

 private:
  static constexpr double kMaxPoints = 1e6;  // far beyond any page a PDF can have
};

}  // namespace zelvan
