#include "TiffMemoryWriter.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zelvan::pdf {

namespace {

// Little-endian stores into the directory.
void Put16(uint8_t* at, uint32_t value) noexcept {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
void Put32(uint8_t* at, uint32_t value) noexcept {
  Put16(at, value & 0xFFFFu);
  Put16(at + 2, value >> 16);
}

// Strips of about 1 MB: few of them, and readers need not hold the page in one piece.
constexpr size_t kStripBytes = size_t{1} << 20;
constexpr size_t kDirectoryEntries = 13;
// What a page's placement adds to a directory: its entry and its eight doubles.
constexpr size_t kPlacementBytes = 12 + 8 * kPagePlacementValues;

// The distinct colours of a page, up to kMaxColours: open addressing on the colour's bits, a
// table four times as large as it can get, so that looking up stays short.
class TColourSet {
 public:
  static constexpr size_t kMaxColours = 256;

  // The slot of `colour` (0xRRGGBB), which is added when new; -1 when it would be one too many.
  int Add(uint32_t colour) noexcept {
    const uint32_t key = colour + 1;  // 0 marks a free slot
    size_t slot = Hash(colour);
    while (FKeys[slot] != 0) {
      if (FKeys[slot] == key) return static_cast<int>(slot);
      slot = (slot + 1) & (kSlots - 1);
    }
    if (FCount == kMaxColours) return -1;
    FKeys[slot] = key;
    ++FCount;
    return static_cast<int>(slot);
  }
  size_t Count() const noexcept { return FCount; }
  // The colours in ascending order into `colours` (which has room for kMaxColours); each slot
  // then holds its colour's index among them.
  void Number(std::vector<uint32_t>& colours) noexcept {
    colours.clear();
    for (uint32_t key : FKeys)
      if (key != 0) colours.push_back(key - 1);
    std::sort(colours.begin(), colours.end());
    for (size_t i = 0; i < colours.size(); ++i)
      FIndex[static_cast<size_t>(Add(colours[i]))] = static_cast<uint8_t>(i);
  }
  uint8_t IndexAt(int slot) const noexcept { return FIndex[static_cast<size_t>(slot)]; }

 private:
  static constexpr size_t kSlots = 4 * kMaxColours;
  static size_t Hash(uint32_t colour) noexcept {
    return (colour * 2654435761u) >> (32 - 10);  // 10 bits: kSlots
  }
  uint32_t FKeys[kSlots] = {};
  uint8_t FIndex[kSlots] = {};
  size_t FCount = 0;
};
static_assert(size_t{1} << 10 == 4 * TColourSet::kMaxColours);

uint32_t ColourAt(const uint8_t* p) noexcept {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// Writes one directory entry at `entry` and moves past it: tag, type (3 SHORT, 4 LONG,
// 5 RATIONAL, 12 DOUBLE), count, value or offset. Entries go in ascending tag order.
void PutEntry(uint8_t*& entry, uint16_t tag, uint16_t type, uint32_t count,
              uint32_t value) noexcept {
  Put16(entry, tag);
  Put16(entry + 2, type);
  Put32(entry + 4, count);
  Put32(entry + 8, 0);
  if (type == 3 && count == 1)
    Put16(entry + 8, value);
  else
    Put32(entry + 8, value);
  entry += 12;
}

void Put64(uint8_t* at, uint64_t value) noexcept {
  Put32(at, static_cast<uint32_t>(value));
  Put32(at + 4, static_cast<uint32_t>(value >> 32));
}

// Writes the placement's entry at `entry` (the directory's last: its tag is the highest) and
// its values at valuesAt.
void PutPlacement(uint8_t*& entry, uint8_t* base, size_t valuesAt,
                  const TPagePlacement& placement) noexcept {
  PutEntry(entry, kPagePlacementTag, 12, kPagePlacementValues, static_cast<uint32_t>(valuesAt));
  double values[kPagePlacementValues];
  placement.ToValues(values);
  for (int i = 0; i < kPagePlacementValues; ++i)
    Put64(base + valuesAt + 8 * size_t(i), std::bit_cast<uint64_t>(values[i]));
}

// Writes the values a directory's entries point to: 8 bits for each of three samples at
// bitsAt, the resolution across and down (dpi / 1, pixels per inch) at xResAt and yResAt.
void PutBitsAndResolution(uint8_t* base, size_t bitsAt, size_t xResAt, size_t yResAt,
                          TDpi dpi) noexcept {
  for (int i = 0; i < 3; ++i) Put16(base + bitsAt + 2 * i, 8);
  Put32(base + xResAt, dpi.X);
  Put32(base + xResAt + 4, 1);
  Put32(base + yResAt, dpi.Y);
  Put32(base + yResAt + 4, 1);
}

}  // namespace

void PackBilevelRow(const uint8_t* gray, int width, uint8_t* bits) noexcept {
  uint32_t byte = 0;
  for (int x = 0; x < width; ++x) {
    byte = (byte << 1) | (gray[x] < kBilevelThreshold ? 1u : 0u);
    if ((x & 7) == 7) {
      bits[x >> 3] = static_cast<uint8_t>(byte);
      byte = 0;
    }
  }
  if ((width & 7) != 0) bits[width >> 3] = static_cast<uint8_t>(byte << (8 - (width & 7)));
}

TRawTiff::TRawTiff(TByteBuffer& out, int width, int height, int components, bool bilevel)
    : FOut(out),
      FWidth(static_cast<uint32_t>(width)),
      FHeight(static_cast<uint32_t>(height)),
      FComponents(static_cast<uint16_t>(components)),
      FBilevel(bilevel),
      FRowBytes(bilevel ? (static_cast<size_t>(width) + 7) / 8
                        : static_cast<size_t>(width) * static_cast<size_t>(components)) {
  FRowsPerStrip = static_cast<uint32_t>(
      std::clamp<size_t>(kStripBytes / std::max<size_t>(FRowBytes, 1), 1, FHeight));
  FStrips = (FHeight + FRowsPerStrip - 1) / FRowsPerStrip;
  const size_t pixels = FRowBytes * FHeight;
  // Header, rows, a word of padding, the directory, then its values that do not fit in it:
  // three bits-per-sample, two resolutions, the strips' offsets and byte counts.
  const size_t tail =
      2 + 2 + kDirectoryEntries * 12 + 4 + 6 + 16 + size_t{FStrips} * 8 + kPlacementBytes;
  out.Clear();
  out.Reserve(kHeaderBytes + pixels + tail);
  out.Resize(kHeaderBytes + pixels);
  uint8_t* header = out.Data();
  header[0] = header[1] = 'I';
  Put16(header + 2, 42);
}

bool TRawTiff::MakeGrayWhenColourless(int tolerance) noexcept {
  if (FComponents != 3 || FBilevel) return false;
  const size_t pixels = size_t{FWidth} * FHeight;
  uint8_t* samples = FOut.Data() + kHeaderBytes;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = samples + 3 * i;
    const int high = std::max({p[0], p[1], p[2]});
    const int low = std::min({p[0], p[1], p[2]});
    if (high - low > tolerance) return false;
  }
  // Each gray sample lands at or before the pixel it comes from: forward in place is safe.
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = samples + 3 * i;
    samples[i] = static_cast<uint8_t>((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
  }
  FComponents = 1;
  FRowBytes = FWidth;
  FRowsPerStrip = static_cast<uint32_t>(std::clamp<size_t>(kStripBytes / FRowBytes, 1, FHeight));
  FStrips = (FHeight + FRowsPerStrip - 1) / FRowsPerStrip;
  FOut.Resize(kHeaderBytes + pixels);
  return true;
}

bool TRawTiff::Grainy(int level) const noexcept {
  if (FBilevel || FPaletteBits != 0 || FWidth < 3 || FHeight < 3) return false;
  const uint8_t* samples = FOut.Data() + kHeaderBytes;
  const size_t n = FComponents;
  const auto luma = [&](size_t x, size_t y) {
    const uint8_t* p = samples + y * FRowBytes + x * n;
    return n == 1 ? int{p[0]} : (int{p[0]} + 2 * int{p[1]} + int{p[2]}) / 4;
  };
  // Every other row is enough to tell.
  uint64_t counts[256] = {};
  uint64_t total = 0;
  for (size_t y = 1; y + 1 < FHeight; y += 2) {
    for (size_t x = 1; x + 1 < FWidth; ++x) {
      const int d =
          4 * luma(x, y) - luma(x - 1, y) - luma(x + 1, y) - luma(x, y - 1) - luma(x, y + 1);
      ++counts[std::min(255, std::abs(d))];
      ++total;
    }
  }
  uint64_t below = 0;
  for (int v = 0; v < 256; ++v) {
    below += counts[v];
    if (2 * below >= total) return v >= level;
  }
  return true;
}

bool TRawTiff::MakePaletteWhenFewColours() noexcept {
  if (FComponents != 3 || FBilevel) return false;
  const size_t pixels = size_t{FWidth} * FHeight;
  uint8_t* samples = FOut.Data() + kHeaderBytes;
  std::unique_ptr<TColourSet> set;
  try {
    set = std::make_unique<TColourSet>();
    FPalette.reserve(TColourSet::kMaxColours);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Runs of one colour are common: only a change of colour is looked up.

  uint32_t last = ColourAt(samples) + 1;
  for (size_t i = 0; i < pixels; ++i) {
    const uint32_t colour = ColourAt(samples + 3 * i);
    if (colour == last) continue;
    if (set->Add(colour) < 0) return false;
    last = colour;
  }
  const size_t count = set->Count();
  const uint16_t bits = count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
  const size_t rowBytes = (size_t{FWidth} * bits + 7) / 8;
  const size_t rowsPerStrip = std::clamp<size_t>(kStripBytes / rowBytes, 1, FHeight);
  const size_t strips = (FHeight + rowsPerStrip - 1) / rowsPerStrip;
  // The directory and the colour map must fit where the colour rows were (a page of a few
  // pixels may not have the room).
  const size_t needed = kHeaderBytes + rowBytes * FHeight + 2 + 2 + (kDirectoryEntries + 1) * 12 +
                        4 + 6 + 16 + strips * 8 + 3 * (size_t{1} << bits) * 2 + kPlacementBytes;
  if (needed > FOut.Capacity()) return false;
  set->Number(FPalette);
  FPaletteBits = bits;
  // Each byte of indices lands before the first pixel it holds, and is written only after the
  // pixels it holds were read: forward in place is safe.
  const unsigned perByte = 8u / FPaletteBits;
  for (uint32_t y = 0; y < FHeight; ++y) {
    const uint8_t* from = samples + size_t{y} * FWidth * 3;
    uint8_t* to = samples + size_t{y} * rowBytes;
    unsigned byte = 0, filled = 0;
    size_t at = 0;
    uint32_t lastColour = ColourAt(from) + 1;
    unsigned index = 0;
    for (uint32_t x = 0; x < FWidth; ++x) {
      const uint32_t colour = ColourAt(from + 3 * size_t{x});
      if (colour != lastColour) {
        index = set->IndexAt(set->Add(colour));
        lastColour = colour;
      }
      byte = (byte << FPaletteBits) | index;
      if (++filled == perByte) {
        to[at++] = static_cast<uint8_t>(byte);
        byte = filled = 0;
      }
    }
    if (filled != 0) to[at] = static_cast<uint8_t>(byte << (FPaletteBits * (perByte - filled)));
  }
  FComponents = 1;
  FRowBytes = rowBytes;
  FRowsPerStrip = static_cast<uint32_t>(rowsPerStrip);
  FStrips = static_cast<uint32_t>(strips);
  FOut.Resize(kHeaderBytes + FRowBytes * FHeight);
  return true;
}

void TRawTiff::Finish(TDpi dpi, const TPagePlacement* placement) noexcept {
  const bool palette = FPaletteBits != 0;
  const size_t entries = kDirectoryEntries + (palette ? 1 : 0) + (placement ? 1 : 0);
  size_t at = kHeaderBytes + FRowBytes * FHeight;
  at += at & 1;  // the directory starts on a word
  const size_t directory = at;
  const size_t bitsAt = directory + 2 + entries * 12 + 4;
  const size_t xResAt = bitsAt + 6;
  const size_t yResAt = xResAt + 8;
  const size_t offsetsAt = yResAt + 8;
  const size_t countsAt = offsetsAt + size_t{FStrips} * 4;
  const size_t mapAt = countsAt + size_t{FStrips} * 4;
  const size_t mapEntries = palette ? size_t{1} << FPaletteBits : 0;
  const size_t placementAt = mapAt + 3 * mapEntries * 2;
  FOut.Resize(placementAt + (placement ? 8 * kPagePlacementValues : 0));
  uint8_t* base = FOut.Data();
  Put32(base + 4, static_cast<uint32_t>(directory));

  uint8_t* entry = base + directory + 2;
  Put16(base + directory, static_cast<uint32_t>(entries));
  const auto add = [&entry](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    PutEntry(entry, tag, type, count, value);
  };
  const uint32_t one = FStrips == 1;
  add(256, 4, 1, FWidth);
  add(257, 4, 1, FHeight);
  add(258, 3, FComponents,
      FComponents == 1 ? (FBilevel  ? 1u
                          : palette ? FPaletteBits
                                    : 8u)
                       : static_cast<uint32_t>(bitsAt));
  add(259, 3, 1, 1);  // no compression
  add(262, 3, 1, FBilevel ? 0u : palette ? 3u : (FComponents == 3 ? 2u : 1u));
  add(273, 4, FStrips,
      one ? static_cast<uint32_t>(kHeaderBytes) : static_cast<uint32_t>(offsetsAt));
  add(277, 3, 1, FComponents);
  add(278, 4, 1, FRowsPerStrip);
  add(279, 4, FStrips,
      one ? static_cast<uint32_t>(FRowBytes * FHeight) : static_cast<uint32_t>(countsAt));
  add(282, 5, 1, static_cast<uint32_t>(xResAt));
  add(283, 5, 1, static_cast<uint32_t>(yResAt));
  add(284, 3, 1, 1);  // contiguous samples
  add(296, 3, 1, 2);  // inch
  // Reds, then greens, then blues, 16 bits each; entries beyond the colours are black.
  if (palette) {
    add(320, 3, static_cast<uint32_t>(3 * mapEntries), static_cast<uint32_t>(mapAt));
    for (size_t i = 0; i < mapEntries; ++i) {
      const uint32_t colour = i < FPalette.size() ? FPalette[i] : 0;
      for (size_t c = 0; c < 3; ++c)
        Put16(base + mapAt + 2 * (c * mapEntries + i), ((colour >> (16 - 8 * c)) & 0xFFu) * 257u);
    }
  }
  if (placement) PutPlacement(entry, base, placementAt, *placement);
  Put32(entry, 0);  // no further directory
  PutBitsAndResolution(base, bitsAt, xResAt, yResAt, dpi);
  for (uint32_t s = 0; s < FStrips; ++s) {
    const uint32_t rows = std::min(FRowsPerStrip, FHeight - s * FRowsPerStrip);
    Put32(base + offsetsAt + 4 * size_t{s},
          static_cast<uint32_t>(kHeaderBytes + size_t{s} * FRowsPerStrip * FRowBytes));
    Put32(base + countsAt + 4 * size_t{s}, static_cast<uint32_t>(rows * FRowBytes));
  }
  if (directory > kHeaderBytes + FRowBytes * FHeight) base[directory - 1] = 0;
}

namespace {

// A TIFF in `out` whose one strip is `data`, complete in itself: the compression's code, the
// photometric interpretation and, for YCbCr, the sampling factors.
void WriteStripTiff(TByteBuffer& out, const uint8_t* data, size_t size, uint32_t width,
                    uint32_t height, int components, uint16_t compression, uint16_t photometric,
                    int subsamplingH, int subsamplingV, TDpi dpi, const TPagePlacement* placement) {
  constexpr size_t kHeaderBytes = 8;
  const bool colour = components == 3;
  const bool ycbcr = photometric == 6;
  const auto entries = static_cast<uint16_t>((ycbcr ? 14 : 13) + (placement ? 1 : 0));
  size_t at = kHeaderBytes + size;
  at += at & 1;
  const size_t directory = at;
  const size_t bitsAt = directory + 2 + size_t{entries} * 12 + 4;
  const size_t xResAt = bitsAt + 6;
  const size_t yResAt = xResAt + 8;
  const size_t placementAt = yResAt + 8;
  out.Clear();
  out.Resize(placementAt + (placement ? 8 * kPagePlacementValues : 0));
  uint8_t* base = out.Data();
  base[0] = base[1] = 'I';
  Put16(base + 2, 42);
  Put32(base + 4, static_cast<uint32_t>(directory));
  std::memcpy(base + kHeaderBytes, data, size);
  if (directory > kHeaderBytes + size) base[directory - 1] = 0;
  uint8_t* entry = base + directory + 2;
  Put16(base + directory, entries);
  const auto add = [&entry](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    PutEntry(entry, tag, type, count, value);
  };
  add(256, 4, 1, width);
  add(257, 4, 1, height);
  add(258, 3, static_cast<uint32_t>(components), colour ? static_cast<uint32_t>(bitsAt) : 8u);
  add(259, 3, 1, compression);
  add(262, 3, 1, photometric);
  add(273, 4, 1, static_cast<uint32_t>(kHeaderBytes));
  add(277, 3, 1, static_cast<uint32_t>(components));
  add(278, 4, 1, height);
  add(279, 4, 1, static_cast<uint32_t>(size));
  add(282, 5, 1, static_cast<uint32_t>(xResAt));
  add(283, 5, 1, static_cast<uint32_t>(yResAt));
  add(284, 3, 1, 1);  // contiguous samples
  add(296, 3, 1, 2);  // inch
  if (ycbcr) {
    add(530, 3, 2, 0);
    Put16(entry - 4, static_cast<uint32_t>(subsamplingH));
    Put16(entry - 2, static_cast<uint32_t>(subsamplingV));
  }
  if (placement) PutPlacement(entry, base, placementAt, *placement);
  Put32(entry, 0);  // no further directory
  PutBitsAndResolution(base, bitsAt, xResAt, yResAt, dpi);
}

}  // namespace

void WriteJpegTiff(TByteBuffer& out, const uint8_t* jpeg, size_t size, uint32_t width,
                   uint32_t height, int components, bool ycbcr, int subsamplingH, int subsamplingV,
                   TDpi dpi, const TPagePlacement* placement) {
  const uint16_t photometric = components == 3 ? (ycbcr ? 6 : 2) : 1;
  WriteStripTiff(out, jpeg, size, width, height, components, 7, photometric, subsamplingH,
                 subsamplingV, dpi, placement);
}

void WriteJpxTiff(TByteBuffer& out, const uint8_t* jpx, size_t size, uint32_t width,
                  uint32_t height, int components, TDpi dpi, const TPagePlacement* placement) {
  WriteStripTiff(out, jpx, size, width, height, components, kJpxCompression,
                 components == 3 ? 2 : 1, 1, 1, dpi, placement);
}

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

}  // namespace zelvan::pdf
