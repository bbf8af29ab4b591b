// JPEG 2000 test pages: an image encoded losslessly by Leptonica (OpenJPEG), as a JP2 file or a
// bare codestream, and a TIFF page holding that data raw in its one strip, as the converter
// keeps a JPEG 2000 scan.
#pragma once

#include <leptonica/allheaders.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelvan::test {

enum class TJpxForm { Jp2, Codestream };

// `pix` (8 bit gray or 32 bit RGB) as lossless JPEG 2000 data of `levels` resolution levels
// (1: the full resolution alone).
std::string EncodeJpx(Pix* pix, TJpxForm form, int levels = 5);

// The tags of a JPEG 2000 TIFF page; by default as the converter writes them for `pix`.
struct TJpxTags {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint16_t Samples = 1;
  uint16_t Bits = 8;
  uint16_t Photometric = 1;  // min-is-black; 2 for RGB
  float XDpi = 150;
  float YDpi = 150;
};
TJpxTags TagsOf(Pix* pix, float xDpi = 150, float yDpi = 150);

// Writes a one-page TIFF whose single strip is `data` as it is, compression 34712.
void WriteJpxTiff(const std::filesystem::path& tiff, const std::string& data, const TJpxTags& tags);

// A test image of width x height: 8 bit gray, or 32 bit colour whose channels differ, with
// smooth shades, hard edges and dark strokes.
Pix* JpxTestImage(uint32_t width, uint32_t height, bool colour);

}  // namespace zelvan::test
