/*
 * Loads every page of a TIFF held in memory into a list of pages and writes a range of them back
 * out as a TIFF. Each page is kept encoded as one strip in a TPageStore, whose appended bytes are
 * found again by offset and size, together with its TIOParams, colour map and placement. On
 * loading, a JPEG 2000 strip or a complete JPEG strip is copied raw; any other page is decoded row
 * by row into a G4, Deflate or JPEG encoder, either straight from its scanlines or through
 * libtiff's RGBA reader. Writing never re-encodes: it sets tags matching the held form and writes
 * the stored strip raw. OnProgress, when set, receives percentages during both.
 */
#include "PageContainer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "NativePath.h"
#include "PageEncoders.h"
#include "PagePlacementTiff.h"
#include "PageStore.h"
#include "SystemError.h"
#include "TiffFile.h"
#include "ZelvanError.h"

namespace {

// Stated resolutions beyond this are taken as damaged, like a missing one.
constexpr double kMaxDpi = 1'000'000.0;
// The most our own row band of a converted image may take.
constexpr uint64_t kMaxBandBytes = uint64_t{64} * 1024 * 1024;

// How a page is held: Bilevel is one-sample 1-bit gray, Gray is one-sample gray of any other
// depth, Palette is a mapped page whose rows are kept as they are, and Colour is everything else,
// decoded to 8-bit RGB.
enum class TKind { Bilevel, Gray, Colour, Palette };

// Classic TIFF (version 42) or BigTIFF (43), in either byte order. For anything else, a null
// buffer included, LoadFromBuffer returns with no page added and no error.
bool HoldsTiff(const uint8_t* buffer, std::size_t size) {
  if (!buffer || size < 8) return false;
  const bool little = buffer[0] == 'I' && buffer[1] == 'I' && buffer[3] == 0 &&
                      (buffer[2] == 42 || buffer[2] == 43);
  const bool big = buffer[0] == 'M' && buffer[1] == 'M' && buffer[2] == 0 &&
                   (buffer[3] == 42 || buffer[3] == 43);
  return little || big;
}

// Whole dots per inch of one direction; per-centimetre values are converted.
int32_t ReadDpi(TIFF* tif, ttag_t tag, uint16_t unit) {
  // Example: 118.11 per centimetre times 2.54 is 299.999, which rounds to 300. A missing tag, a
  // value that is not finite, or one below 2 or above kMaxDpi gives kDefaultDpi.
  float stated = 0;
  if (!TIFFGetField(tif, tag, &stated)) return TPageContainer::kDefaultDpi;
  double dpi = stated;
  if (unit == RESUNIT_CENTIMETER) dpi *= 2.54;
  if (!std::isfinite(dpi) || dpi < 2.0 || dpi > kMaxDpi) return TPageContainer::kDefaultDpi;
  return static_cast<int32_t>(std::lround(dpi));
}

// Declared never to return, so callers use it as they would a throw.
[[noreturn]] void FailImage(const TTiffFile& file) {
  file.Fail(QStringLiteral("Cannot read the page image"));
}

// The defaults are TIFF's own for absent tags: one 1-bit sample in contiguous planes.
struct TSource {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint16_t BitsPerSample = 1;
  uint16_t SamplesPerPixel = 1;
  uint16_t Photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t Planar = PLANARCONFIG_CONTIG;
  bool Tiled = false;
};

// Width and height are required, and a missing photometric tag is guessed from the sample count
// (RGB for three or more). The pixel product is formed in 64 bits so two large sides cannot wrap
// below kMaxPixels, and every check runs before any buffer is sized from these values.
TSource ReadSource(const TTiffFile& file) {
  TIFF* tif = file.Handle();
  TSource s;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &s.Width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &s.Height))
    FailImage(file);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &s.BitsPerSample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &s.SamplesPerPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &s.Planar);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &s.Photometric))
    s.Photometric = s.SamplesPerPixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  s.Tiled = TIFFIsTiled(tif) != 0;
  if (s.Width == 0 || s.Height == 0)
    throw EZelvanError(QStringLiteral("Cannot read the page image: it has no pixels"));
  if (s.Width > TPageContainer::kMaxSide || s.Height > TPageContainer::kMaxSide ||
      uint64_t{s.Width} * s.Height > TPageContainer::kMaxPixels)
    throw EZelvanError(
        QStringLiteral("The page image is too large: %1 x %2 pixels").arg(s.Width).arg(s.Height));
  return s;
}

// Examples: 1-bit MINISWHITE is Bilevel, 16-bit MINISBLACK is Gray, and a 4-bit palette in
// contiguous strips is Palette. A tiled or 16-bit palette, RGB, CMYK, YCbCr, and gray with alpha
// (two samples) all become Colour.
TKind KindOf(const TSource& s) {
  const bool grayModel = s.SamplesPerPixel == 1 && (s.Photometric == PHOTOMETRIC_MINISWHITE ||
                                                    s.Photometric == PHOTOMETRIC_MINISBLACK);
  if (grayModel) return s.BitsPerSample == 1 ? TKind::Bilevel : TKind::Gray;
  // Palette pages whose rows are kept as they are; others go through RGBA as colour.
  const bool palette = s.SamplesPerPixel == 1 && s.Photometric == PHOTOMETRIC_PALETTE && !s.Tiled &&
                       s.Planar == PLANARCONFIG_CONTIG &&
                       (s.BitsPerSample == 1 || s.BitsPerSample == 2 || s.BitsPerSample == 4 ||
                        s.BitsPerSample == 8);
  return palette ? TKind::Palette : TKind::Colour;
}

// Example: 1001 pixels at 4 bits are 4004 bits, which round up to 501 bytes.
std::size_t PaletteRowBytes(const TSource& s) {
  return (std::size_t{s.Width} * s.BitsPerSample + 7) / 8;
}

// The encoder matches the TIOParams that LoadFromBuffer records: G4 for bilevel, Deflate of raw
// palette rows, and JPEG with one component for gray or three for colour.
std::unique_ptr<TPageEncoder> MakeEncoder(TKind kind, const TSource& s) {
  if (kind == TKind::Bilevel) return std::make_unique<TG4Encoder>(s.Width, s.Height);
  if (kind == TKind::Palette)
    return std::make_unique<TDeflateEncoder>(PaletteRowBytes(s), s.Height);
  return std::make_unique<TJpegEncoder>(s.Width, s.Height, kind == TKind::Gray ? 1 : 3,
                                        TPageContainer::kJPEGQuality);
}

// Layouts that reach the encoder row by row as they are stored: 1-bit and 8-bit gray,
// 8-bit RGB, in strips.
bool ReadsDirectly(TKind kind, const TSource& s) {
  // Tiled pages cannot be read with TIFFReadScanline. Palette needs no further check because
  // KindOf admits only stripped, contiguous palettes of 1, 2, 4 or 8 bits; gray of 2, 4 or 16 bits
  // and other RGB layouts go through RGBA.
  if (s.Tiled) return false;
  switch (kind) {
    case TKind::Bilevel:
      return true;
    case TKind::Gray:
      return s.BitsPerSample == 8;
    case TKind::Palette:
      return true;
    case TKind::Colour:
      return s.BitsPerSample == 8 && s.SamplesPerPixel == 3 && s.Photometric == PHOTOMETRIC_RGB &&
             s.Planar == PLANARCONFIG_CONTIG;
  }
  return false;
}

void EncodeDirectly(const TTiffFile& file, TKind kind, const TSource& s, TPageEncoder& encoder) {
  TIFF* tif = file.Handle();
  const tmsize_t scanline = TIFFScanlineSize(tif);
  // rowBytes is what the encoder takes per row, and the scanline must be at least that long or the
  // encoder would read past the row buffer. Example: a 1001-pixel bilevel row takes 126 bytes.
  const std::size_t rowBytes = kind == TKind::Bilevel ? (s.Width + 7) / 8
                               : kind == TKind::Palette
                                   ? PaletteRowBytes(s)
                                   : std::size_t{s.Width} * (kind == TKind::Gray ? 1u : 3u);
  if (scanline <= 0 || static_cast<std::size_t>(scanline) < rowBytes) FailImage(file);
  std::vector<uint8_t> row(static_cast<std::size_t>(scanline));
  // The encoders take 1 as black (bilevel) and 0 as black (gray): flip the other models.
  const bool invert = (kind == TKind::Bilevel && s.Photometric == PHOTOMETRIC_MINISBLACK) ||
                      (kind == TKind::Gray && s.Photometric == PHOTOMETRIC_MINISWHITE);
  for (uint32_t y = 0; y < s.Height; ++y) {
    // Rows are read in order from 0, because libtiff cannot seek backwards inside a compressed
    // strip.
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) FailImage(file);
    // Only the encoder's bytes are flipped, so a MINISBLACK bilevel byte 0xF0 becomes 0x0F.
    if (invert)
      std::transform(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(rowBytes), row.begin(),
                     [](uint8_t b) { return static_cast<uint8_t>(~b); });
    encoder.WriteRow(row.data());
  }
}

// Ends the RGBA reader even when FailImage throws out of the band loop. Begun is set only after
// TIFFRGBAImageBegin succeeds, so End never runs on a reader that was not begun.
struct TRGBAImage {
  TIFFRGBAImage Image{};
  bool Begun = false;
  ~TRGBAImage() {
    if (Begun) TIFFRGBAImageEnd(&Image);
  }
};

// Every other layout (tiles, planes, palettes, 2/4/16 bits, CMYK, YCbCr ...) through
// libtiff's RGBA reader, one band of strips or tiles at a time.
void EncodeThroughRGBA(const TTiffFile& file, TKind kind, const TSource& s, TPageEncoder& encoder) {
  TIFF* tif = file.Handle();
  char message[1024] = {};
  // libtiff's reason for refusing the layout is passed on in the error text.
  if (!TIFFRGBAImageOK(tif, message))
    throw EZelvanError(QStringLiteral("Cannot read the page image: ") + QString::fromUtf8(message));
  TRGBAImage rgba;
  if (!TIFFRGBAImageBegin(&rgba.Image, tif, 0, message))
    throw EZelvanError(QStringLiteral("Cannot read the page image: ") + QString::fromUtf8(message));
  rgba.Begun = true;
  // Asks for rows top first whatever the file's orientation tag says, the order the encoder
  // expects.
  rgba.Image.req_orientation = ORIENTATION_TOPLEFT;

  // The band follows the file's tile length or rows per strip. Zero or an oversized default is
  // clamped to 1..Height, then cut so the RGBA raster stays within kMaxBandBytes. Example: a page
  // 20000 pixels wide takes 80000 bytes a row, so a band holds at most 838 rows.
  uint32_t band = 0;
  if (s.Tiled)
    TIFFGetFieldDefaulted(tif, TIFFTAG_TILELENGTH, &band);
  else
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band);
  band = std::clamp<uint32_t>(band, 1, s.Height);
  const uint64_t rowPixels = s.Width;
  band = static_cast<uint32_t>(
      std::max<uint64_t>(1, std::min<uint64_t>(band, kMaxBandBytes / (rowPixels * 4))));

  // One packed 32-bit RGBA value per pixel for a whole band; row holds one encoder row in the form
  // MakeEncoder chose.
  std::vector<uint32_t> raster(static_cast<std::size_t>(rowPixels * band));
  std::vector<uint8_t> row(kind == TKind::Bilevel ? (s.Width + 7) / 8
                                                  : s.Width * (kind == TKind::Gray ? 1u : 3u));
  for (uint32_t top = 0; top < s.Height; top += band) {
    // The last band may be shorter: a height of 1000 read in bands of 300 gives 300, 300, 300 and
    // 100 rows.
    const uint32_t rows = std::min(band, s.Height - top);
    rgba.Image.row_offset = static_cast<int>(top);
    rgba.Image.col_offset = 0;
    if (!TIFFRGBAImageGet(&rgba.Image, raster.data(), s.Width, rows)) FailImage(file);
    for (uint32_t y = 0; y < rows; ++y) {
      const uint32_t* pixels = raster.data() + std::size_t{y} * rowPixels;
      // The RGBA reader gives displayed intensities with gray repeated in all three channels, so
      // red alone serves and no inversion is needed here. For bilevel pages a red value below 128
      // sets the pixel's bit, most significant first, because 1 is black.
      if (kind == TKind::Bilevel) {
        std::fill(row.begin(), row.end(), uint8_t{0});
        for (uint32_t x = 0; x < s.Width; ++x)
          if (TIFFGetR(pixels[x]) < 128)
            row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80u >> (x % 8)));
      } else if (kind == TKind::Gray) {
        for (uint32_t x = 0; x < s.Width; ++x) row[x] = static_cast<uint8_t>(TIFFGetR(pixels[x]));
      } else {
        for (uint32_t x = 0; x < s.Width; ++x) {
          row[3 * std::size_t{x}] = static_cast<uint8_t>(TIFFGetR(pixels[x]));
          row[3 * std::size_t{x} + 1] = static_cast<uint8_t>(TIFFGetG(pixels[x]));
          row[3 * std::size_t{x} + 2] = static_cast<uint8_t>(TIFFGetB(pixels[x]));
        }
      }
      encoder.WriteRow(row.data());
    }
  }
}

// A page whose one strip is a complete baseline JPEG stream (a scan's own JPEG, handed on by
// the PDF layer) is kept as it is: decoding and encoding it again would only lose detail.
bool HoldsCompleteJpeg(TIFF* tif, const TSource& s) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  uint32_t tablesSize = 0;
  void* tables = nullptr;
  // A JPEGTABLES tag means the strip is abbreviated and depends on tables stored elsewhere, so
  // such a page is re-encoded, as are tiled, multi-strip and non-8-bit pages.
  if (compression != COMPRESSION_JPEG || s.Tiled || TIFFNumberOfStrips(tif) != 1 ||
      s.BitsPerSample != 8 || s.Planar != PLANARCONFIG_CONTIG ||
      TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesSize, &tables) == 1)
    return false;
  // Only plain gray or three-sample colour, which WriteTiff can tag again.
  const bool gray = s.SamplesPerPixel == 1 && s.Photometric == PHOTOMETRIC_MINISBLACK;
  const bool colour = s.SamplesPerPixel == 3 &&
                      (s.Photometric == PHOTOMETRIC_YCBCR || s.Photometric == PHOTOMETRIC_RGB);
  return gray || colour;
}

// A page whose one strip is JPEG 2000 data (a scan's own, or its page drawn anew in kind,
// handed on by the PDF layer): kept as it is, for the searchable PDF to carry.
bool HoldsJpx(TIFF* tif, const TSource& s) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_JP2000 || s.Tiled || TIFFNumberOfStrips(tif) != 1 ||
      s.BitsPerSample != 8 || s.Planar != PLANARCONFIG_CONTIG)
    return false;
  return (s.SamplesPerPixel == 1 && s.Photometric == PHOTOMETRIC_MINISBLACK) ||
         (s.SamplesPerPixel == 3 && s.Photometric == PHOTOMETRIC_RGB);
}

}  // namespace

TPageContainer::TPageContainer() : FStore(std::make_unique<TPageStore>()) {}
TPageContainer::~TPageContainer() = default;

// at() throws std::out_of_range for an index outside the list; a negative index becomes a huge
// size_t and is caught the same way.
TIOParams& TPageContainer::Params(int32_t index) {
  return FPages.at(static_cast<std::size_t>(index)).Params;
}
const TIOParams& TPageContainer::Params(int32_t index) const {
  return FPages.at(static_cast<std::size_t>(index)).Params;
}

// The list and the store must be cleared together, because page offsets point into the store.
void TPageContainer::Clear() {
  FPages.clear();
  FStore->Clear();
}

// The page index is passed before that page counts as done, so three pages report 0, 33 and 66.
// count must not be 0; every caller has at least one page.
void TPageContainer::Progress(std::size_t done, std::size_t count) const {
  if (OnProgress) OnProgress(static_cast<int32_t>(done * 100 / count));
}

void TPageContainer::LoadFromBuffer(const uint8_t* buffer, std::size_t size) {
  // New pages are appended after any already held. If a page fails, the pages loaded before it
  // stay in the list.
  if (!HoldsTiff(buffer, size)) return;
  TTiffFile file = TTiffFile::OpenMemory(buffer, size);
  TIFF* tif = file.Handle();
  const std::size_t count = TIFFNumberOfDirectories(tif);
  if (count == 0) FailImage(file);
  // Directories are visited in file order: the first is set explicitly and each later one is read
  // by TIFFReadDirectory.
  if (!TIFFSetDirectory(tif, 0)) FailImage(file);
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0 && !TIFFReadDirectory(tif)) FailImage(file);
    const TSource source = ReadSource(file);
    const TKind kind = KindOf(source);

    TIOParams params;
    params.Width = static_cast<int32_t>(source.Width);
    params.Height = static_cast<int32_t>(source.Height);
    // Decoded pages are held at 8 bits, palettes at their own depth, and bilevel pages at 1 bit.
    params.BitsPerSample = kind == TKind::Bilevel   ? 1
                           : kind == TKind::Palette ? source.BitsPerSample
                                                    : 8;
    params.SamplesPerPixel = kind == TKind::Colour ? 3 : 1;
    params.Palette = kind == TKind::Palette;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    params.DpiX = ReadDpi(tif, TIFFTAG_XRESOLUTION, unit);
    params.DpiY = ReadDpi(tif, TIFFTAG_YRESOLUTION, unit);
    // Names the form the strip is held in; WriteTiff refuses a page whose parameters no longer
    // name it. A kept JPX page is recorded with JPEG here too.
    params.TIFF_Compression = kind == TKind::Bilevel   ? TIOTIFFCompression::ioTIFF_G4FAX
                              : kind == TKind::Palette ? TIOTIFFCompression::ioTIFF_Deflate
                                                       : TIOTIFFCompression::ioTIFF_JPEG;
    params.TIFF_JPEGQuality = kJPEGQuality;

    TPage page;
    std::vector<uint8_t> strip;
    if (HoldsJpx(tif, source)) {
      const tmsize_t stripSize = TIFFRawStripSize(tif, 0);
      if (stripSize < 4) FailImage(file);
      strip.resize(static_cast<std::size_t>(stripSize));
      if (TIFFReadRawStrip(tif, 0, strip.data(), stripSize) != stripSize) FailImage(file);
      page.Photometric = source.Photometric;
      page.Jpx = true;
    } else if (HoldsCompleteJpeg(tif, source)) {
      const tmsize_t stripSize = TIFFRawStripSize(tif, 0);
      // A strip under 4 bytes is refused, which also guarantees that the two marker bytes checked
      // below exist.
      if (stripSize < 4) FailImage(file);
      strip.resize(static_cast<std::size_t>(stripSize));
      // The stream must begin with the JPEG start-of-image marker FF D8.
      if (TIFFReadRawStrip(tif, 0, strip.data(), stripSize) != stripSize || strip[0] != 0xFF ||
          strip[1] != 0xD8)
        FailImage(file);
      page.Photometric = source.Photometric;
      // Kept so that WriteTiff can tag the stream with its own chroma subsampling.
      TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &page.SubsamplingH, &page.SubsamplingV);
    } else {
      const std::unique_ptr<TPageEncoder> encoder = MakeEncoder(kind, source);
      if (ReadsDirectly(kind, source))
        EncodeDirectly(file, kind, source, *encoder);
      else
        EncodeThroughRGBA(file, kind, source, *encoder);
      strip = encoder->Finish();
      // Photometric matters here only for Colour pages, because WriteTiff tags bilevel, palette
      // and gray pages from their parameters.
      page.Photometric = PHOTOMETRIC_YCBCR;
      page.SubsamplingH = page.SubsamplingV = TJpegEncoder::kChromaSubsampling;
    }
    // Palettes always take the encoder path, since the raw-strip checks need gray or RGB. The
    // colour map is copied as all reds, then all greens, then all blues, with 1 << bits entries
    // each: 48 values for 4 bits.
    if (kind == TKind::Palette) {
      uint16_t* reds = nullptr;
      uint16_t* greens = nullptr;
      uint16_t* blues = nullptr;
      if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &reds, &greens, &blues) || !reds || !greens ||
          !blues)
        FailImage(file);
      const std::size_t entries = std::size_t{1} << source.BitsPerSample;
      page.ColourMap.reserve(3 * entries);
      for (const uint16_t* channel : {reds, greens, blues})
        page.ColourMap.insert(page.ColourMap.end(), channel, channel + entries);
      page.Photometric = PHOTOMETRIC_PALETTE;
    }

    page.Placement = zelvan::ReadPagePlacement(tif);
    page.Params = params;
    // The strip bytes go into the store; the offset and size are all the page keeps to find them
    // again.
    page.Offset = FStore->Append(strip);
    page.Size = strip.size();
    FPages.push_back(page);
    Progress(index, count);
  }
}

void TPageContainer::SaveToFileTIFF(const QString& fileName) {
  if (FPages.empty()) throw EZelvanError(QStringLiteral("No Images"));
  WriteTiff(fileName, 0, FPages.size(), true);
}

void TPageContainer::SavePagesToFileTIFF(const QString& fileName, int32_t first,
                                         int32_t count) const {
  // The sum is taken in 64 bits so that a first near the int32 limit cannot wrap past the check.
  if (first < 0 || count < 1 || int64_t{first} + count > ImageCount())
    throw EZelvanError(QStringLiteral("No Images"));
  WriteTiff(fileName, static_cast<std::size_t>(first), static_cast<std::size_t>(count), false);
}

void TPageContainer::WriteTiff(const QString& fileName, std::size_t first, std::size_t count,
                               bool report) const {
  // Every page is checked before the file is opened, so a refusal leaves an existing file
  // untouched.
  const std::size_t end = first + count;
  for (std::size_t i = first; i < end; ++i) {
    // The pages are held encoded; the settings can only name the form they are held in.
    const TIOParams& p = FPages[i].Params;
    // Example: a gray page whose TIFF_JPEGQuality was changed through Params() is refused, because
    // its strip was encoded at kJPEGQuality.
    const bool held = p.Palette ? p.TIFF_Compression == TIOTIFFCompression::ioTIFF_Deflate
                      : p.BitsPerSample == 1
                          ? p.TIFF_Compression == TIOTIFFCompression::ioTIFF_G4FAX
                          : p.TIFF_Compression == TIOTIFFCompression::ioTIFF_JPEG &&
                                p.TIFF_JPEGQuality == kJPEGQuality;
    if (!held)
      throw EZelvanError(
          QStringLiteral("Page %1 cannot be written with the compression asked for").arg(i + 1));
  }

  const QByteArray path = EncodePath(fileName);
  // O_TRUNC empties an existing file; a new file is created readable and writable by its owner
  // only.
  const int fd =
      ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0)
    throw EZelvanError(
        QStringLiteral("Cannot create file %1: %2").arg(fileName, SystemErrorText(errno)));
  // A file that existed keeps its mode through O_TRUNC; the pages are the user's document.
  (void)::fchmod(fd, S_IRUSR | S_IWUSR);
  TTiffFile file = TTiffFile::CreateFromFd(fd, fileName);
  TIFF* tif = file.Handle();
  const QString writeFailure = QStringLiteral("Cannot write file ") + fileName;

  for (std::size_t i = first; i < end; ++i) {
    const TPage& page = FPages[i];
    const TIOParams& p = page.Params;
    const bool palette = p.Palette;
    const bool bilevel = !palette && p.BitsPerSample == 1;
    const bool colour = p.SamplesPerPixel == 3;
    // ROWSPERSTRIP equal to the height makes each page one strip, the form in which it is stored.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.Width)) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.Height)) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE,
                           palette   ? p.BitsPerSample
                           : bilevel ? 1
                                     : 8) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, colour ? 3 : 1) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(p.Height)) &&
              TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(p.DpiX)) &&
              TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(p.DpiY)) &&
              TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (palette) {
      // One zlib stream of the rows as they are, no predictor.
      const std::size_t entries = page.ColourMap.size() / 3;
      // The three map pointers are the consecutive red, green and blue runs that LoadFromBuffer
      // stored.
      ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE) &&
           TIFFSetField(tif, TIFFTAG_COLORMAP, page.ColourMap.data(),
                        page.ColourMap.data() + entries, page.ColourMap.data() + 2 * entries);
    } else if (bilevel) {
      // MINISWHITE makes a set bit black, the convention the G4 encoder was fed.
      ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
           TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
           TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, 0);
    } else if (page.Jpx) {
      // The JPX page keeps its own photometric, gray or RGB.
      ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JP2000) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, page.Photometric);
    } else if (colour && page.Photometric == PHOTOMETRIC_RGB) {
      // A kept JPEG whose colour is not transformed.
      ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    } else if (colour) {
      // The strip holds a complete JPEG stream in YCbCr; encoded here with 2x2 chroma
      // subsampling, a kept one with its own.
      float referenceBlackWhite[6] = {0.0f, 255.0f, 128.0f, 255.0f, 128.0f, 255.0f};
      // The reference values are the full-range ones that JPEG YCbCr uses.
      ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR) &&
           TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, page.SubsamplingH, page.SubsamplingV) &&
           TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, referenceBlackWhite);
    } else {
      ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    }
    if (page.Placement) ok = ok && zelvan::WritePagePlacement(tif, *page.Placement);
    // A tag that could not be set stops the write with one message.
    if (!ok) file.Fail(writeFailure);

    // The strip is written raw as strip 0, so libtiff stores the held bytes without compressing
    // them again; TIFFWriteDirectory then ends this page and begins the next.
    std::vector<uint8_t> strip = FStore->Read(page.Offset, page.Size);
    if (TIFFWriteRawStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size())) < 0 ||
        !TIFFWriteDirectory(tif))
      file.Fail(writeFailure);
    // Only full saves report progress, counted from the first page written.
    if (report) Progress(i - first, count);
  }
  file.Close(writeFailure);
}
