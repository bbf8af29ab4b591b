// Which images the draw device smooths (interpolates) when it enlarges them.
//
// MuPDF interpolates every image it draws enlarged by any amount. A scan placed on its page
// at about its own resolution (2480 pixels drawn across 2481) is then blurred all over for a
// change of scale nobody can see, and the interpolation takes most of the rendering time.
// Here only images enlarged by kSmoothFrom or more, or turned by an angle other than a right
// one, are interpolated; all others are sampled pixel for pixel, which keeps a bilevel
// scan's edges exactly where the scanner put them. An image drawn at its own size and upright
// to within float rounding (a page drawn in its scan's own grid) is drawn exactly on the grid.
#pragma once

#include "MuPdfHandles.h"

namespace zelvan::pdf {

constexpr float kSmoothFrom = 1.5f;

// True when an image of width x height pixels drawn with ctm (image space to device pixels)
// is to be interpolated.
bool SmoothsImage(fz_matrix ctm, int width, int height) noexcept;

// ctm itself, or, for an image drawn at its own size and upright to within kGridSlack of a
// pixel at its far corner, that placement exactly: whole pixels, sides of its own length.
constexpr float kGridSlack = 0.01f;
fz_matrix SnapToGrid(fz_matrix ctm, int width, int height) noexcept;

// Makes drawDevice, a device from fz_new_draw_device, decide per image with SmoothsImage
// (after SnapToGrid).
// Its other hints are kept.
void SmoothOnlyEnlargedImages(fz_device* drawDevice) noexcept;

}  // namespace zelvan::pdf
