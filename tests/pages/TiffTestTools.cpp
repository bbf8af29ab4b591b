/*
 * Builds TIFF buffers for the tests from TTestImage descriptions, and reads written TIFF files
 * back into page records, both through libtiff. MakeTiff writes each image as one directory into a
 * file in a temporary folder and returns that file's bytes. ReadTiffFile walks every directory of
 * a file and reads its tags and, when asked, its decoded samples, with palette indices turned into
 * RGB. Both open through OpenQuietly, which registers the page placement tag first and sends
 * libtiff errors to a caller's string instead of the default handlers. PackBits, GrayRamp and
 * RGBRamp supply pixel patterns, and MeanAbsDifference compares decoded samples loosely.
 */
#include "TiffTestTools.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "PagePlacementTiff.h"

namespace {
// Formats libtiff's message, cut to 1023 characters, and appends "module: text" and a newline to
// the std::string given as user data. Returning 1 tells libtiff the message was handled.
int CollectError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  auto& errors = *static_cast<std::string*>(user);
  errors += std::string(module ? module : "") + ": " + text + "\n";
  return 1;
}
// Drops every warning.
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// errors must outlive the returned TIFF, since the handler writes into it on any later error for
// that handle.
TIFF* OpenQuietly(const char* path, const char* mode, std::string* errors) {
  // The placement tag is registered before opening, so placement entries in the directories can be
  // written and read.
  zelvan::RegisterPagePlacementTag();
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, CollectError, errors);
  TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
  TIFF* tif = TIFFOpenExt(path, mode, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

// Turns every failure while building a test file into a std::runtime_error that names the step.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TIFF writer: ") + what);
}
}  // namespace

// Bits go most significant first, and rows are padded to whole bytes: width 203 needs 26 bytes a
// row, with its last 5 bits left clear.
std::vector<uint8_t> PackBits(uint32_t width, uint32_t height, bool (*set)(uint32_t, uint32_t)) {
  const uint32_t rowBytes = (width + 7) / 8;
  std::vector<uint8_t> data(std::size_t{rowBytes} * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (set(x, y))
        data[std::size_t{y} * rowBytes + x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
  return data;
}

// x * 255 / (width - 1) runs from 0 to 255 across a row, and y * 64 / height adds up to 63 down
// the page, wrapping at 256. For a 121 by 77 page, pixel (120, 76) is (255 + 63) % 256 = 62.
std::vector<uint8_t> GrayRamp(uint32_t width, uint32_t height) {
  std::vector<uint8_t> data(std::size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      data[std::size_t{y} * width + x] =
          static_cast<uint8_t>((x * 255 / (width - 1) + y * 64 / height) % 256);
  return data;
}

// Red rises with x, green rises with y, and blue stays at 128.
std::vector<uint8_t> RGBRamp(uint32_t width, uint32_t height) {
  std::vector<uint8_t> data(std::size_t{width} * height * 3);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &data[(std::size_t{y} * width + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height - 1));
      p[2] = static_cast<uint8_t>(128);
    }
  return data;
}

std::vector<uint8_t> MakeTiff(const std::vector<TTestImage>& images, bool bigEndian) {
  QTemporaryDir folder;
  Check(folder.isValid(), "temporary folder");
  const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("image.tif")));
  std::string errors;
  // "wl" and "wb" select little-endian or big-endian byte order for the written file.
  TIFF* tif = OpenQuietly(path.constData(), bigEndian ? "wb" : "wl", &errors);
  Check(tif, "open");
  for (const TTestImage& image : images) {
    // If any of these required tags fails, the whole build stops.
    Check(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.Width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.Height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.BitsPerSample) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.SamplesPerPixel) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, image.Photometric) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, image.Compression) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, image.Planar),
          "tags");
    if (image.XResolution) TIFFSetField(tif, TIFFTAG_XRESOLUTION, *image.XResolution);
    if (image.YResolution) TIFFSetField(tif, TIFFTAG_YRESOLUTION, *image.YResolution);
    if (image.ResolutionUnit) TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, *image.ResolutionUnit);
    if (!image.ColorMap.empty()) {
      // The color map is three equal runs (red, green, then blue), passed as three pointers.
      const std::size_t n = image.ColorMap.size() / 3;
      TIFFSetField(tif, TIFFTAG_COLORMAP, image.ColorMap.data(), image.ColorMap.data() + n,
                   image.ColorMap.data() + 2 * n);
    }
    if (!image.ExtraSamples.empty())
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(image.ExtraSamples.size()),
                   image.ExtraSamples.data());
    // In RGB colour mode libtiff takes RGB scanlines and turns them into YCbCr for the JPEG data.
    if (image.Compression == COMPRESSION_JPEG && image.Photometric == PHOTOMETRIC_YCBCR)
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);

    if (image.TileSide) {
      Check(TIFFSetField(tif, TIFFTAG_TILEWIDTH, image.TileSide) &&
                TIFFSetField(tif, TIFFTAG_TILELENGTH, image.TileSide),
            "tile tags");
      // Only whole-byte pixels in one plane are copied tile by tile; 1-bit or planar tiled images
      // fail here.
      const std::size_t pixelBytes = std::size_t{image.BitsPerSample} * image.SamplesPerPixel / 8;
      Check(pixelBytes > 0 && image.Planar == PLANARCONFIG_CONTIG,
            "tiles need whole-byte contig pixels");
      const std::size_t rowBytes = pixelBytes * image.Width;
      std::vector<uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
      for (uint32_t ty = 0; ty < image.Height; ty += image.TileSide)
        for (uint32_t tx = 0; tx < image.Width; tx += image.TileSide) {
          // Tiles past the right or bottom edge keep zeros where the image has no pixels.
          std::fill(tile.begin(), tile.end(), uint8_t{0});
          for (uint32_t y = 0; y < image.TileSide && ty + y < image.Height; ++y)
            for (uint32_t x = 0; x < image.TileSide && tx + x < image.Width; ++x)
              std::memcpy(&tile[(std::size_t{y} * image.TileSide + x) * pixelBytes],
                          &image.Data[(ty + y) * rowBytes + (tx + x) * pixelBytes], pixelBytes);
          Check(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) >= 0, "tile");
        }
    } else {
      Check(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                         image.RowsPerStrip ? image.RowsPerStrip : TIFFDefaultStripSize(tif, 0)),
            "rows per strip");
      const auto scanline = static_cast<std::size_t>(TIFFScanlineSize(tif));
      // Separate planes are written one after another, each as Height scanlines, so the source
      // data must hold all of plane 0, then plane 1, and so on.
      const uint16_t planes = image.Planar == PLANARCONFIG_SEPARATE ? image.SamplesPerPixel : 1;
      std::vector<uint8_t> row(scanline);
      for (uint16_t plane = 0; plane < planes; ++plane)
        for (uint32_t y = 0; y < image.Height; ++y) {
          std::memcpy(row.data(), &image.Data[(std::size_t{plane} * image.Height + y) * scanline],
                      scanline);
          Check(TIFFWriteScanline(tif, row.data(), y, plane) >= 0, "scanline");
        }
    }
    // The placement is set before the directory is written, so it lands in that page's directory.
    if (image.Placement) Check(zelvan::WritePagePlacement(tif, *image.Placement), "placement");
    Check(TIFFWriteDirectory(tif), "directory");
  }
  TIFFClose(tif);
  // The file is read back after TIFFClose; the temporary folder and the file are removed when
  // folder goes out of scope on return.
  QFile file(QString::fromLocal8Bit(path));
  Check(file.open(QIODevice::ReadOnly), "read back");
  const QByteArray bytes = file.readAll();
  return {bytes.begin(), bytes.end()};
}

TReadFile ReadTiffFile(const QString& path, bool decode) {
  TReadFile result;
  QFile raw(path);
  // The byte order comes from the file's first two bytes, where "II" means little-endian.
  if (raw.open(QIODevice::ReadOnly)) result.LittleEndian = raw.read(2) == "II";
  const QByteArray native = QFile::encodeName(path);
  TIFF* tif = OpenQuietly(native.constData(), "r", &result.Errors);
  // If libtiff cannot open the file, no pages are returned and Errors holds its reason.
  if (!tif) return result;
  do {
    TReadPage page;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.Width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.Height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &page.BitsPerSample);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &page.SamplesPerPixel);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &page.Compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &page.Photometric);
    uint32_t t6 = 0;
    // T6Options is read only for Group 4 pages that carry the tag; otherwise it keeps TReadPage's
    // default.
    if (page.Compression == COMPRESSION_CCITTFAX4 && TIFFGetField(tif, TIFFTAG_GROUP4OPTIONS, &t6))
      page.T6Options = t6;
    page.HasXResolution = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &page.XResolution) != 0;
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &page.YResolution);
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &page.ResolutionUnit);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &page.Predictor);
    page.Strips = TIFFNumberOfStrips(tif);
    page.Placement = zelvan::ReadPagePlacement(tif);
    if (decode) {
      // Asking for RGB makes libtiff decode YCbCr JPEG scanlines to RGB, so they can be compared
      // with the source samples.
      if (page.Compression == COMPRESSION_JPEG && page.Photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      const auto scanline = static_cast<std::size_t>(TIFFScanlineSize(tif));
      page.Pixels.resize(scanline * page.Height);
      for (uint32_t y = 0; y < page.Height; ++y)
        if (TIFFReadScanline(tif, &page.Pixels[y * scanline], y, 0) < 0) {
          result.Errors += "scanline read failed\n";
          break;
        }
      uint16_t* reds = nullptr;
      uint16_t* greens = nullptr;
      uint16_t* blues = nullptr;
      // Only palette pages with one sample of at most 8 bits are expanded.
      if (page.Photometric == PHOTOMETRIC_PALETTE && page.SamplesPerPixel == 1 &&
          page.BitsPerSample <= 8 &&
          TIFFGetField(tif, TIFFTAG_COLORMAP, &reds, &greens, &blues) == 1) {
        // Each index as its colour's RGB samples.
        const uint32_t bits = page.BitsPerSample;
        std::vector<uint8_t> rgb;
        rgb.reserve(std::size_t{page.Width} * page.Height * 3);
        for (uint32_t y = 0; y < page.Height; ++y)
          for (uint32_t x = 0; x < page.Width; ++x) {
            const uint32_t bit = x * bits;
            // Index bits are taken most significant first. At 4 bits, x = 3 starts at bit 12, in
            // byte 1, and is shifted by 8 - 4 - 4 = 0, so it is the low nibble.
            const uint32_t index =
                (uint32_t{page.Pixels[y * scanline + bit / 8]} >> (8 - bits - bit % 8)) &
                ((1u << bits) - 1);
            for (const uint16_t* map : {reds, greens, blues})
              rgb.push_back(static_cast<uint8_t>(map[index] >> 8));
          }
        page.Pixels = std::move(rgb);
      }
    }
    result.Pages.push_back(std::move(page));
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return result;
}

double MeanAbsDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // A size mismatch or an empty input returns 1e9, so any EXPECT_LT against a small tolerance
  // fails.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}
