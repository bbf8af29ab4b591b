// A baseline JPEG with a few of its blocks drawn anew.
//
// Something written on a JPEG scan (the stamp on a document's first page) changes a small
// area of it. Only the MCUs that area touches are encoded again, with the JPEG's own
// quantisation tables and sampling factors; every other block keeps its coefficients, so the
// image decodes exactly as before outside those MCUs and keeps about its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvan::pdf {

struct TPixelArea {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;  // pixels, X1 and Y1 past the area
};

// Writes into `out` the baseline JPEG `jpeg` (of the image's size) with every MCU that meets
// `area` replaced by the same pixels of `pixels`: the whole image's rows, `rowBytes` apart,
// `components` samples a pixel (1: gray, 3: RGB). `ycbcr` says whether the JPEG's colour is
// transformed (as its reader takes it). Returns the MCU-aligned area that was replaced, or an
// empty one with `error` when libjpeg fails (nothing is replaced then).
TPixelArea ReplaceJpegBlocks(const uint8_t* jpeg, size_t size, const uint8_t* pixels,
                             size_t rowBytes, int components, bool ycbcr, TPixelArea area,
                             std::vector<uint8_t>& out, std::string& error);

}  // namespace zelvan::pdf
