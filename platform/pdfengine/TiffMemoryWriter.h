// One page image as a complete TIFF file in memory, uncompressed (the page container
// re-encodes it, so speed matters more than size here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PagePlacement.h"

namespace zelvan::pdf {

// A byte buffer that grows without zero-filling what is about to be overwritten, and keeps
// its memory when cleared, for the next page.
class TByteBuffer {
 public:
  const uint8_t* Data() const noexcept { return FData.get(); }
  uint8_t* Data() noexcept { return FData.get(); }
  size_t Size() const noexcept { return FSize; }
  size_t Capacity() const noexcept { return FCapacity; }
  void Clear() noexcept { FSize = 0; }
  void Release() noexcept {
    FData.reset();
    FSize = FCapacity = 0;
  }
  void Reserve(size_t capacity);  // throws std::bad_alloc
  // Sets the size; bytes beyond the old size are left for the caller to fill. Throws
  // std::bad_alloc.
  void Resize(size_t size);

 private:
  std::unique_ptr<uint8_t[]> FData;
  size_t FSize = 0;
  size_t FCapacity = 0;
};

// A page image's resolution across and down, pixels per inch. Most scans have one for both;
// a fax has two (204 x 98 or 196 dpi).
struct TDpi {
  unsigned X = 0, Y = 0;
  // Not explicit: a page's one resolution stands for both.
  constexpr TDpi(unsigned both) noexcept : X(both), Y(both) {}
  constexpr TDpi(unsigned x, unsigned y) noexcept : X(x), Y(y) {}
};

// Bilevel pages are written min-is-white, one bit per pixel: a gray sample below
// kBilevelThreshold becomes black, every other one white. No dithering.
constexpr uint8_t kBilevelThreshold = 128;

// An uncompressed TIFF laid out in `out` whose pixel rows the caller fills in place: a page is
// drawn straight into the file's image data, so the page is never held twice. The rows are
// 1-bit min-is-white (bilevel) or 8-bit gray or RGB (`components` 1 or 3), top row first, one
// after the other without padding; a colour page may then become a palette page.
class TRawTiff {
 public:
  // Throws std::bad_alloc when the buffer cannot be had.
  TRawTiff(TByteBuffer& out, int width, int height, int components, bool bilevel);
  size_t RowBytes() const noexcept { return FRowBytes; }
  int Components() const noexcept { return FComponents; }
  uint8_t* Row(int y) noexcept {
    return FOut.Data() + kHeaderBytes + static_cast<size_t>(y) * FRowBytes;
  }
  // Colour rows in which no pixel's channels differ by more than `tolerance` become gray
  // rows, in place; true when they did. The image then has one component.
  bool MakeGrayWhenColourless(int tolerance) noexcept;
  // Colour rows of at most 256 distinct colours become palette rows, in place, the colours in
  // ascending RGB order: 1, 2, 4 or 8 bits an index, the fewest that hold them, each row padded
  // to a whole byte. True when they did; a page of more colours is left as it is (counting
  // stops at the 257th).
  bool MakePaletteWhenFewColours() noexcept;
  // Gray or colour rows whose grain, the median size of the pixels' departure from their four
  // neighbours' mean (4 p - the neighbours' sum, luma), is at least `level`: a scanner's noise
  // of about 4 levels gives 12, a clean page 0 (its paper is flat, edges are few).
  bool Grainy(int level) const noexcept;
  // The palette's colours (0xRRGGBB) after MakePaletteWhenFewColours, else empty.
  const std::vector<uint32_t>& Palette() const noexcept { return FPalette; }
  // Writes the directory after the rows, stating dpi and, when given, where the image lies on
  // its page; `out` then holds a complete TIFF.
  void Finish(TDpi dpi, const TPagePlacement* placement = nullptr) noexcept;

 private:
  static constexpr size_t kHeaderBytes = 8;
  TByteBuffer& FOut;
  uint32_t FWidth, FHeight;
  uint16_t FComponents;
  bool FBilevel;
  size_t FRowBytes;
  uint32_t FRowsPerStrip;
  uint32_t FStrips;
  uint16_t FPaletteBits = 0;  // bits an index; 0 for gray, colour and bilevel rows
  std::vector<uint32_t> FPalette;
};

// A TIFF in `out` whose one strip is a complete JPEG stream (compression 7) of width x height
// pixels (placed on its page as `placement` says, when given): `components` 1 (gray) or 3, colour
// as YCbCr with the luma's sampling factors subsamplingH x subsamplingV, or as RGB. Throws
// std::bad_alloc.
void WriteJpegTiff(TByteBuffer& out, const uint8_t* jpeg, size_t size, uint32_t width,
                   uint32_t height, int components, bool ycbcr, int subsamplingH, int subsamplingV,
                   TDpi dpi, const TPagePlacement* placement = nullptr);

// The TIFF compression of a strip that holds JPEG 2000 data as a PDF stream holds it (a JP2
// file or a J2K codestream): libtiff's JPEG 2000 code, for which it has no codec of its own.
constexpr uint16_t kJpxCompression = 34712;

// A TIFF in `out` whose one strip is JPEG 2000 data of width x height pixels, `components` 1
// (gray) or 3 (RGB), 8 bits each (placed on its page as `placement` says, when given). Throws
// std::bad_alloc.
void WriteJpxTiff(TByteBuffer& out, const uint8_t* jpx, size_t size, uint32_t width,
                  uint32_t height, int components, TDpi dpi,
                  const TPagePlacement* placement = nullptr);

// Packs one row of gray samples into min-is-white bits (1 = black) at `bits`, which may be the
// row's own memory: each byte is written only after the eight samples it holds were read.
void PackBilevelRow(const uint8_t* gray, int width, uint8_t* bits) noexcept;

}  // namespace zelvan::pdf
