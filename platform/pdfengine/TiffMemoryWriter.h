// Writes one page image as a complete TIFF file into memory, uncompressed (the page
// container re-encodes it, so speed matters more than size here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zelvan::pdf {

// A byte buffer that grows without zero-filling what is about to be overwritten, and keeps
// its memory when cleared, for the next page.
class TByteBuffer {
 public:
  const uint8_t* Data() const noexcept { return FData.get(); }
  uint8_t* Data() noexcept { return FData.get(); }
  size_t Size() const noexcept { return FSize; }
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

struct TRasterView {
  const uint8_t* Samples = nullptr;  // rows of 8-bit samples, top row first
  int Width = 0;
  int Height = 0;
  int Stride = 0;      // bytes from one row to the next
  int Components = 1;  // 1 (gray) or 3 (RGB)
};

// Bilevel pages are written min-is-white, one bit per pixel: a gray sample below
// kBilevelThreshold becomes black, every other one white. No dithering.
constexpr uint8_t kBilevelThreshold = 128;

// Encodes raster as 8-bit gray or RGB, or (bilevel true, gray raster only) as 1-bit, stating
// dpi as its resolution. Returns false with a reason when libtiff or memory fails.
bool EncodeTiff(const TRasterView& raster, bool bilevel, unsigned dpi, TByteBuffer& out,
                std::string& error);

}  // namespace zelvan::pdf
