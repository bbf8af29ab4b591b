// Row-by-row encoders that turn a page image into the strip data the intermediate TIFF
// stores: CCITT Group 4 for bilevel pages, baseline JPEG for gray and colour pages, Deflate for
// palette pages. Only the compressed output and one row are ever held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "TiffFile.h"

class TPageEncoder {
 public:
  virtual ~TPageEncoder() = default;
  // Adds the next row, top to bottom: packed 1-bit rows (1 = black) for Group 4, 8-bit
  // samples (gray, or R G B) for JPEG.
  virtual void WriteRow(const uint8_t* row) = 0;
  // After the last row: the complete strip data.
  virtual std::vector<uint8_t> Finish() = 0;
};

// One Group 4 strip (T6Options 0, fill order MSB first), white is zero.
class TG4Encoder final : public TPageEncoder {
 public:
  TG4Encoder(uint32_t width, uint32_t height);
  void WriteRow(const uint8_t* row) override;
  std::vector<uint8_t> Finish() override;

 private:
  TTiffFile FTiff;
  uint32_t FRow = 0;
  uint32_t FHeight;
  std::vector<uint8_t> FBuffer;  // libtiff's scanline call takes a writable row
};

// One complete JPEG interchange stream (JFIF, baseline, standard Huffman tables). Colour
// pages are stored as YCbCr with 2x2 chroma subsampling.
class TJpegEncoder final : public TPageEncoder {
 public:
  static constexpr uint16_t kChromaSubsampling = 2;
  TJpegEncoder(uint32_t width, uint32_t height, int components, int quality);
  ~TJpegEncoder() override;
  void WriteRow(const uint8_t* row) override;
  std::vector<uint8_t> Finish() override;

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// One zlib stream of the rows as they are (no predictor): TIFF's Deflate compression, and what
// a PDF's /FlateDecode takes as it is.
class TDeflateEncoder final : public TPageEncoder {
 public:
  TDeflateEncoder(size_t rowBytes, uint32_t height);
  ~TDeflateEncoder() override;
  void WriteRow(const uint8_t* row) override;
  std::vector<uint8_t> Finish() override;

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};
