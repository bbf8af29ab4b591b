/*
 * Builds JPEG 2000 test pages for the engine tests. JpxTestImage paints a gray or colour Pix,
 * EncodeJpx turns it into lossless JP2 or codestream bytes through a temporary file, TagsOf
 * derives the TIFF tags from that Pix, and WriteJpxTiff stores the bytes unchanged as the one
 * strip of a one-page TIFF. Steps report failure through gtest checks, so a failed step gives
 * empty data or returns early instead of throwing.
 */
#include "JpxTestPage.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace zelvan::test {

std::string EncodeJpx(Pix* pix, TJpxForm form, int levels) {
  // Leptonica writes either form to a stream; quality 100 is lossless (the reversible wavelet).
  FILE* file = std::tmpfile();
  // With no temporary file the result is empty data, after a recorded failure.
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  const int codec = form == TJpxForm::Jp2 ? L_JP2_CODEC : L_J2K_CODEC;
  EXPECT_EQ(pixWriteStreamJp2k(file, pix, 100, levels, codec, 0, 0), 0);
  std::string data;
  // The write left the position at the end; reading starts again from the first byte.
  std::rewind(file);
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, got);
  std::fclose(file);
  return data;
}

TJpxTags TagsOf(Pix* pix, float xDpi, float yDpi) {
  TJpxTags tags;
  tags.Width = static_cast<uint32_t>(pixGetWidth(pix));
  tags.Height = static_cast<uint32_t>(pixGetHeight(pix));
  // Depth 32 gives three RGB samples; any other depth is tagged as one gray sample.
  const bool colour = pixGetDepth(pix) == 32;
  tags.Samples = colour ? 3 : 1;
  tags.Photometric = colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  tags.XDpi = xDpi;
  tags.YDpi = yDpi;
  return tags;
}

void WriteJpxTiff(const std::filesystem::path& tiff, const std::string& data,
                  const TJpxTags& tags) {
  TIFF* tif = TIFFOpen(tiff.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, tags.Width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, tags.Height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, tags.Bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, tags.Samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, tags.Photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Rows per strip equal to the height put the whole page in strip 0.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, tags.Height);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, tags.XDpi);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, tags.YDpi);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  // libtiff has no codec for this compression: the strip is written as it is.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JP2000);
  // A copy, since TIFFWriteRawStrip takes a writable buffer.
  std::string strip = data;
  ASSERT_EQ(TIFFWriteRawStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size())),
            static_cast<tmsize_t>(strip.size()));
  ASSERT_EQ(TIFFWriteDirectory(tif), 1);
  TIFFClose(tif);
}

Pix* JpxTestImage(uint32_t width, uint32_t height, bool colour) {
  Pix* pix = pixCreate(static_cast<int>(width), static_cast<int>(height), colour ? 32 : 8);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Paper shading across the page, a dark block with edges at odd pixels, strokes.
      int r = 200 + static_cast<int>((x * 40) / width),
          g = 230 - static_cast<int>((y * 50) / height),
          b = 180 + static_cast<int>(((x + y) * 60) / (width + height));
      // Edges one pixel past a fifth and a seventh; for 400 by 300 the block covers x 81 to 199
      // and y 43 to 99.
      if (x >= width / 5 + 1 && x < width / 2 && y >= height / 7 + 1 && y < height / 3) {
        r = 20;
        g = 30;
        b = 90;
      }
      // Diagonal strokes three pixels wide, repeating every 37 steps of x + 2y.
      if ((x + 2 * y) % 37 < 3) r = g = b = 10;
      // A red line on every 23rd row; in gray it becomes (720 + 120 + 20) / 10 = 86.
      if (y % 23 == 5) {
        r = 240;
        g = 20;
        b = 20;
      }
      l_uint32 value = 0;
      if (colour) {
        composeRGBPixel(r, g, b, &value);
      } else {
        // Gray from weights 3, 6 and 1 tenths; at the top-left corner (200, 230, 180) gives 216.
        value = static_cast<l_uint32>((r * 3 + g * 6 + b) / 10);
      }
      pixSetPixel(pix, static_cast<int>(x), static_cast<int>(y), value);
    }
  }
  // The caller owns the Pix and frees it with pixDestroy.
  return pix;
}

}  // namespace zelvan::test
