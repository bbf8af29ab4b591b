// Writes one page image as a complete TIFF file into memory, uncompressed (the page
// container re-encodes it, so speed matters more than size here).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dynapdf {

struct TRasterView {
  const uint8_t* Samples = nullptr;  // rows of 8-bit samples, top row first
  int Width = 0;
  int Height = 0;
  int Stride = 0;      // bytes from one row to the next
  int Components = 1;  // 1 (gray) or 3 (RGB)
};

// Bilevel pages are written min-is-white, one bit per pixel: a gray sample below
// KBilevelThreshold becomes black, every other one white. No dithering.
constexpr uint8_t KBilevelThreshold = 128;

// Encodes raster as 8-bit gray or RGB, or (bilevel true, gray raster only) as 1-bit, stating
// dpi as its resolution. Returns false with a reason when libtiff or memory fails.
bool EncodeTiff(const TRasterView& raster, bool bilevel, unsigned dpi, std::vector<uint8_t>& out,
                std::string& error);

}  // namespace dynapdf
