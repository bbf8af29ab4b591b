// A baseline JPEG with a few of its blocks drawn anew.
//
// Something written on a JPEG scan (the stamp on a document's first page) changes a small
// area of it. Only the MCUs that area touches are encoded again, with the JPEG's own
// quantisation tables and sampling factors; every other block keeps its coefficients, so the
// image decodes exactly as before outside those MCUs and keeps about its size. A JPEG placed
// in a larger image (a turned scan whose stamp lies beyond it) keeps its blocks the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvan::pdf {

struct TPixelArea {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;  // pixels, X1 and Y1 past the area
};

// The image the JPEG becomes part of: its size, and where the JPEG's top left corner lies in
// it (a whole number of the JPEG's MCUs from its edges). The JPEG's own size and place: the
// image is the JPEG.
struct TJpegCanvas {
  int Width = 0, Height = 0;  // pixels
  int X = 0, Y = 0;
};

// Writes into `out` a baseline JPEG of the canvas: the JPEG `jpeg` with every MCU that meets
// `area` replaced by the same pixels of `pixels` (the canvas's rows, `rowBytes` apart,
// `components` samples a pixel: 1 gray, 3 RGB), and the canvas around the JPEG encoded from
// `pixels` too, with the JPEG's own tables. `ycbcr` says whether the JPEG's colour is
// transformed (as its reader takes it). Returns the MCU-aligned area that was encoded anew
// (the whole canvas when it is larger than the JPEG), or an empty one with `error` when
// libjpeg fails or the canvas does not fit the JPEG's MCUs (nothing is written then).
TPixelArea ReplaceJpegBlocks(const uint8_t* jpeg, size_t size, const uint8_t* pixels,
                             size_t rowBytes, int components, bool ycbcr, TPixelArea area,
                             TJpegCanvas canvas, std::vector<uint8_t>& out, std::string& error);

// Whether libjpeg decodes `jpeg` whole to `width` x `height` pixels without an error or a
// warning: data that is cut short, damaged or of another size than its image says fails. A
// page kept as its JPEG needs only this of the drawing it would otherwise be checked by.
// Every component's data is read; only the luma (or the one component) is transformed.
bool JpegDecodesCleanly(const uint8_t* jpeg, size_t size, int width, int height);

// The rows (gray or RGB samples, `rowBytes` apart) encoded as a page stored as JPEG is: baseline
// at `quality`, the standard Huffman tables, colour as YCbCr with the chroma halved both ways.
// Its size, and its peak signal-to-noise ratio against the rows (dB, over every sample; 99 when
// identical); Size 0 when libjpeg fails.
struct TJpegTrial {
  size_t Size = 0;
  double Psnr = 0;
};
TJpegTrial TryJpeg(const uint8_t* rows, size_t rowBytes, int width, int height, int components,
                   int quality);

}  // namespace zelvan::pdf
