// Test helpers: write TIFF images of any layout with plain libtiff, and read a written
// multi-page TIFF back (tags and decoded pixels), independently of the code under test.
#pragma once

#include <tiffio.h>

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PagePlacement.h"

struct TTestImage {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint16_t BitsPerSample = 8;
  uint16_t SamplesPerPixel = 1;
  uint16_t Photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t Compression = COMPRESSION_NONE;
  uint16_t Planar = PLANARCONFIG_CONTIG;
  uint32_t RowsPerStrip = 0;  // 0: libtiff's default
  uint32_t TileSide = 0;      // non-zero: tiled, square tiles of this side (multiple of 16)
  std::optional<float> XResolution;
  std::optional<float> YResolution;
  std::optional<uint16_t> ResolutionUnit;
  std::vector<uint16_t> ColorMap;                   // palette images: 3 x 2^bits entries
  std::vector<uint16_t> ExtraSamples;               // e.g. EXTRASAMPLE_UNASSALPHA
  std::optional<zelvan::TPagePlacement> Placement;  // the page placement tag
  // Contig: Height rows of TIFFScanlineSize bytes; separate planes: each plane in turn.
  std::vector<uint8_t> Data;
};

// Rows of packed bits, 1 = set, from a predicate.
std::vector<uint8_t> PackBits(uint32_t width, uint32_t height, bool (*set)(uint32_t x, uint32_t y));
// Horizontal/vertical ramps, smooth enough for JPEG to keep closely.
std::vector<uint8_t> GrayRamp(uint32_t width, uint32_t height);
std::vector<uint8_t> RGBRamp(uint32_t width, uint32_t height);

// The images written as one multi-page TIFF, returned as its bytes (bigEndian: "MM").
std::vector<uint8_t> MakeTiff(const std::vector<TTestImage>& images, bool bigEndian = false);

struct TReadPage {
  uint32_t Width = 0, Height = 0;
  uint16_t BitsPerSample = 0, SamplesPerPixel = 0, Compression = 0, Photometric = 0;
  std::optional<uint32_t> T6Options;
  float XResolution = 0, YResolution = 0;
  uint16_t ResolutionUnit = 0;
  bool HasXResolution = false;
  uint16_t Predictor = 1;
  uint32_t Strips = 0;
  std::optional<zelvan::TPagePlacement> Placement;
  // Decoded: packed bits as stored for 1-bit pages (photometric as stored), 8-bit gray or
  // RGB samples for JPEG pages, RGB samples for palette pages.
  std::vector<uint8_t> Pixels;
};

struct TReadFile {
  bool LittleEndian = false;
  std::vector<TReadPage> Pages;
  std::string Errors;  // libtiff's error reports while reading, empty when none
};

// Reads every directory of the file; decodes pixels when `decode` is set.
TReadFile ReadTiffFile(const QString& path, bool decode = true);

// Mean absolute difference of two equal-sized sample vectors.
double MeanAbsDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
