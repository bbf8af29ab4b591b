#include "TiffMemoryWriter.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zelvan::pdf {

namespace {

// The growable in-memory file behind TIFFClientOpen. libtiff calls these from C frames, so
// nothing here may throw.
struct TMemoryFile {
  TByteBuffer* Data;
  uint64_t Position = 0;
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t size) {
  auto* file = static_cast<TMemoryFile*>(handle);
  const uint64_t available =
      file->Position < file->Data->Size() ? file->Data->Size() - file->Position : 0;
  const auto count = std::min<uint64_t>(available, static_cast<uint64_t>(size));
  if (count == 0) return 0;
  std::memcpy(buffer, file->Data->Data() + file->Position, count);
  file->Position += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t WriteProc(thandle_t handle, void* buffer, tmsize_t size) {
  auto* file = static_cast<TMemoryFile*>(handle);
  const uint64_t end = file->Position + static_cast<uint64_t>(size);
  const uint64_t oldSize = file->Data->Size();
  try {
    if (end > oldSize) file->Data->Resize(end);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (file->Position > oldSize)  // a seek past the end leaves a gap: zero it
    std::memset(file->Data->Data() + oldSize, 0, file->Position - oldSize);
  std::memcpy(file->Data->Data() + file->Position, buffer, static_cast<size_t>(size));
  file->Position = end;
  return size;
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<TMemoryFile*>(handle);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = file->Position;
  if (whence == SEEK_END) base = file->Data->Size();
  file->Position = base + offset;  // past the end is allowed; a write fills the gap
  return file->Position;
}

int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) { return static_cast<TMemoryFile*>(handle)->Data->Size(); }

int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

struct TTiffCloser {
  void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};

// Packs one row of gray samples into min-is-white bits (1 = black).
void PackBilevelRow(const uint8_t* gray, int width, uint8_t* bits) {
  const int bytes = (width + 7) / 8;
  std::memset(bits, 0, static_cast<size_t>(bytes));
  for (int x = 0; x < width; ++x)
    if (gray[x] < kBilevelThreshold) bits[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
}

}  // namespace

void TByteBuffer::Reserve(size_t capacity) {
  if (capacity <= FCapacity) return;
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (FSize > 0) std::memcpy(grown.get(), FData.get(), FSize);
  FData = std::move(grown);
  FCapacity = capacity;
}

void TByteBuffer::Resize(size_t size) {
  // Grow geometrically so that many small writes stay linear.
  if (size > FCapacity) Reserve(std::max(size, FCapacity * 2));
  FSize = size;
}

bool EncodeTiff(const TRasterView& raster, bool bilevel, unsigned dpi, TByteBuffer& out,
                std::string& error) {
  if (bilevel && raster.Components != 1) {
    error = "A bilevel image needs a gray rendering";
    return false;
  }
  const auto width = static_cast<size_t>(raster.Width);
  const auto height = static_cast<size_t>(raster.Height);
  const size_t rowBytes =
      bilevel ? (width + 7) / 8 : width * static_cast<size_t>(raster.Components);

  out.Clear();
  try {
    out.Reserve(rowBytes * height + 4096);  // pixels plus header and directory
  } catch (const std::bad_alloc&) {
    error = "Not enough memory for the page image";
    return false;
  }
  TMemoryFile file{&out};
  std::unique_ptr<TIFF, TTiffCloser> tif(TIFFClientOpen("page.tif", "wl", &file, ReadProc,
                                                        WriteProc, SeekProc, CloseProc, SizeProc,
                                                        MapProc, UnmapProc));
  if (!tif) {
    error = "Cannot create the TIFF image in memory";
    return false;
  }
  TIFF* t = tif.get();
  // About 1 MB a strip: few strips, and readers need not hold the page in one piece.
  const auto rowsPerStrip = static_cast<uint32_t>(
      std::clamp<size_t>((1u << 20) / std::max<size_t>(rowBytes, 1), 1, height));
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, raster.Components);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
               bilevel ? PHOTOMETRIC_MINISWHITE
                       : (raster.Components == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<double>(dpi));
  TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<double>(dpi));
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);

  std::vector<uint8_t> strip;
  if (bilevel || static_cast<size_t>(raster.Stride) != rowBytes)
    strip.resize(rowBytes * rowsPerStrip);
  uint32_t stripIndex = 0;
  for (size_t y = 0; y < height; y += rowsPerStrip, ++stripIndex) {
    const size_t rows = std::min<size_t>(rowsPerStrip, height - y);
    const uint8_t* first = raster.Samples + y * static_cast<size_t>(raster.Stride);
    const void* data = first;
    if (!strip.empty()) {
      for (size_t r = 0; r < rows; ++r) {
        const uint8_t* row = first + r * static_cast<size_t>(raster.Stride);
        uint8_t* target = strip.data() + r * rowBytes;
        if (bilevel)
          PackBilevelRow(row, raster.Width, target);
        else
          std::memcpy(target, row, rowBytes);
      }
      data = strip.data();
    }
    if (TIFFWriteEncodedStrip(t, stripIndex, const_cast<void*>(data),
                              static_cast<tmsize_t>(rows * rowBytes)) < 0) {
      error = "Cannot write the TIFF image in memory";
      return false;
    }
  }
  if (!TIFFWriteDirectory(t)) {
    error = "Cannot write the TIFF image in memory";
    return false;
  }
  tif.reset();
  return true;
}

}  // namespace zelvan::pdf
