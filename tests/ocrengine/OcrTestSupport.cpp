/*
 * Builds the inputs for the OCR engine tests and checks what comes out. Text PDFs are made by
 * writing a mutool "create" script next to the target and running mutool on it. Pages come back as
 * rasters through pdftoppm, whose Netpbm output is parsed in memory; a raster can then be turned
 * by quarter turns, wrapped back into a PDF, or written as one page of a multi-page TIFF whose
 * first strip can be read back raw. Recognised text is scored by character error rate, and the
 * engine library is loaded and its error text converted to UTF-8. Failures go through gtest, and
 * an ASSERT inside a helper only returns from that helper.
 */
#include "OcrTestSupport.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <numbers>
#include <random>
#include <sstream>

#include "RunProgram.h"
#include "SharedLibrary.h"
#include "TextDistance.h"

namespace zelvan::test {

namespace fs = std::filesystem;

TScratchFolder::TScratchFolder() {
  // mkdtemp replaces the trailing six X characters in place, so the pattern must be a writable
  // buffer that ends in exactly those six.
  std::string pattern = (fs::temp_directory_path() / "ocrengine-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
}

TScratchFolder::~TScratchFolder() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing, so a folder that cannot be removed
  // is left behind without notice.
  fs::remove_all(FPath, ignored);
}

namespace {

// Makes a PDF literal string. Parentheses and backslashes are escaped, ASCII passes through, and
// any other code point becomes a three-digit octal escape of its low byte only. For example, "ö"
// (U+00F6) becomes \366.
std::string PdfLatin1String(const std::string& utf8) {
  std::string out = "(";
  for (char32_t cp : CodePoints(utf8)) {
    if (cp == '(' || cp == ')' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      char octal[8];
      // The value is at most 0xFF, so the output is at most \377: four characters plus the
      // terminator, which fits in eight.
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(cp & 0xFF));
      out += octal;
    }
  }
  return out + ")";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

}  // namespace

void WriteTextPdf(const fs::path& pdf, const std::vector<std::string>& lines, bool coloured) {
  const fs::path script = pdf.string() + ".txt";
  {
    // The enclosing block closes the stream, so the script is flushed to disk before mutool reads
    // it.
    std::ofstream out(script);
    // An A4 page in points, with F1 as Helvetica in Latin encoding to match the octal escapes.
    out << "%%MediaBox 0 0 595 842\n%%Font F1 Helvetica Latin\n";
    // Colour bands beside the text, blue text: a colour page whose text stays on white.
    if (coloured) {
      // Each "rg" sets the fill colour and each "re f" fills a rectangle. The last rg is left in
      // force, so the text is filled blue.
      out << "0.85 0.2 0.1 rg 40 790 515 20 re f\n0.1 0.55 0.2 rg 40 400 515 120 re f\n"
             "0.05 0.1 0.55 rg\n";
    }
    // The text starts at (72, 760) in 14 pt with a leading of 20. Each T* after a Tj moves 20 pt
    // down.
    out << "BT /F1 14 Tf 72 760 Td 20 TL\n";
    for (const std::string& line : lines) out << PdfLatin1String(line) << " Tj T*\n";
    out << "ET\n";
  }
  ASSERT_EQ(RunProgram({"mutool", "create", "-o", pdf.string(), script.string()}), 0);
}

void WriteTintedTextPdf(const fs::path& pdf, const std::vector<std::string>& lines, double points,
                        TColour ink, TColour paper, double degrees, int specks) {
  const fs::path script = pdf.string() + ".txt";
  {
    std::ofstream out(script);
    // The classic locale makes doubles print with a '.' decimal point whatever the global locale
    // is, and the script needs that.
    out.imbue(std::locale::classic());
    out << "%%MediaBox 0 0 595 842\n%%Font F1 Helvetica Latin\n";
    // Any component below 1 counts as tinted paper and fills the whole page; pure white adds
    // nothing.
    if (paper.R < 1 || paper.G < 1 || paper.B < 1) {
      out << paper.R << ' ' << paper.G << ' ' << paper.B << " rg 0 0 595 842 re f\n";
    }
    out << ink.R << ' ' << ink.G << ' ' << ink.B << " rg\n";
    const double radians = degrees * std::numbers::pi / 180;
    // The text matrix rotates every line about the start of the first line at (72, 760). The
    // leading is 1.4 times the size, so 12 pt text steps 16.8 pt per line.
    out << "BT /F1 " << points << " Tf " << std::cos(radians) << ' ' << std::sin(radians) << ' '
        << -std::sin(radians) << ' ' << std::cos(radians) << " 72 760 Tm " << points * 1.4
        << " TL\n";
    for (const std::string& line : lines) out << PdfLatin1String(line) << " Tj T*\n";
    out << "ET\n";
    // minstd_rand's numbers are the same everywhere (unlike the library's distributions).
    std::minstd_rand random(20240517);
    // Maps one raw generator output linearly onto [low, high], both ends included. Each call
    // consumes one number, so the fixed order x, y, size fixes every speck.
    const auto between = [&random](double low, double high) {
      return low + (high - low) * static_cast<double>(random() - random.min()) /
                       static_cast<double>(random.max() - random.min());
    };
    // The lowest baseline. With 3 lines at 10 pt it is 760 − 42 = 718, and specks fall between it
    // and one text size above the first line.
    const double bottom = 760 - points * 1.4 * static_cast<double>(lines.size());
    // Set after ET so the specks are dark gray whatever the ink colour is.
    if (specks > 0) out << "0.25 0.25 0.25 rg\n";
    for (int i = 0; i < specks; ++i) {
      const double x = between(72, 520), y = between(bottom, 760 + points);
      const double size = between(0.3, 0.6);
      out << x << ' ' << y << ' ' << size << ' ' << size << " re f\n";
    }
  }
  ASSERT_EQ(RunProgram({"mutool", "create", "-o", pdf.string(), script.string()}), 0);
}

void WriteImagePdf(const fs::path& pdf, const TRaster& raster, int dpi) {
  // P6 is written for three channels and P5 otherwise. The samples follow the header in TRaster's
  // row-major, interleaved order.
  const fs::path image = pdf.string() + (raster.Channels == 3 ? ".ppm" : ".pgm");
  {
    std::ofstream out(image, std::ios::binary);
    out << (raster.Channels == 3 ? "P6\n" : "P5\n") << raster.Width << ' ' << raster.Height
        << "\n255\n";
    out.write(reinterpret_cast<const char*>(raster.Pixels.data()),
              static_cast<std::streamsize>(raster.Pixels.size()));
  }
  const fs::path script = pdf.string() + ".txt";
  {
    std::ofstream out(script);
    out.imbue(std::locale::classic());
    // The page size in points that makes the image come out at dpi. For example, 2480 pixels at
    // 300 dpi gives 595.2 pt.
    const double width = raster.Width * 72.0 / dpi;
    const double height = raster.Height * 72.0 / dpi;
    // %%Image names the file Im0. The cm operator scales the unit square to the page, Do draws the
    // image, and q/Q keep the scaling local.
    out << "%%MediaBox 0 0 " << width << ' ' << height << "\n%%Image Im0 " << image.string()
        << "\nq " << width << " 0 0 " << height << " 0 0 cm /Im0 Do Q\n";
  }
  ASSERT_EQ(RunProgram({"mutool", "create", "-o", pdf.string(), script.string()}), 0);
}

TRaster TurnRaster(const TRaster& raster, int quarters) {
  // Normalises any integer into 0..3, negatives included. For example, −1 gives 3.
  quarters = ((quarters % 4) + 4) % 4;
  TRaster turned;
  turned.Channels = raster.Channels;
  // An odd number of quarter turns swaps width and height, while the pixel count stays the same.
  turned.Width = quarters % 2 == 0 ? raster.Width : raster.Height;
  turned.Height = quarters % 2 == 0 ? raster.Height : raster.Width;
  turned.Pixels.resize(raster.Pixels.size());
  const auto channels = static_cast<size_t>(raster.Channels);
  const size_t w = raster.Width;
  const size_t h = raster.Height;
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      // Where source pixel (x, y) lands, turning clockwise with y down.
      size_t tx = x, ty = y;
      switch (quarters) {
        case 1:
          // One clockwise turn. In a 4×2 image, pixel (0, 0) lands at (1, 0), the top right of the
          // 2×4 result.
          tx = h - 1 - y;
          ty = x;
          break;
        case 2:
          tx = w - 1 - x;
          ty = h - 1 - y;
          break;
        case 3:
          tx = y;
          ty = w - 1 - x;
          break;
        default:
          break;
      }
      // Copies every channel of one pixel. The target index uses the turned width as its row
      // stride.
      std::copy_n(
          raster.Pixels.begin() + static_cast<std::ptrdiff_t>((y * w + x) * channels), channels,
          turned.Pixels.begin() + static_cast<std::ptrdiff_t>((ty * turned.Width + tx) * channels));
    }
  }
  return turned;
}

TRaster RenderPdf(const fs::path& pdf, int dpi, bool colour, const fs::path& scratch, int page,
                  int dpiDown) {
  // A random suffix keeps renders into the same scratch folder from sharing an output name.
  const fs::path prefix = scratch / ("render-" + std::to_string(std::random_device{}()));
  const std::string down = std::to_string(dpiDown > 0 ? dpiDown : dpi);
  // Giving the same first and last page renders only that page. -singlefile makes pdftoppm write
  // prefix.ppm or prefix.pgm with no page number, and -gray selects PGM.
  std::vector<std::string> args = {
      "pdftoppm",           "-rx", std::to_string(dpi),  "-ry",        down, "-f",
      std::to_string(page), "-l",  std::to_string(page), "-singlefile"};
  if (!colour) args.push_back("-gray");
  args.push_back(pdf.string());
  args.push_back(prefix.string());
  TRaster raster;
  // On failure the caller gets an empty 0×0 raster.
  if (RunProgram(args) != 0) {
    ADD_FAILURE() << "pdftoppm failed on " << pdf;
    return raster;
  }
  const fs::path file = prefix.string() + (colour ? ".ppm" : ".pgm");
  const std::string data = ReadFile(file);
  fs::remove(file);
  // Netpbm header: magic, width, height, maxval, then one whitespace and the samples.
  std::istringstream header(data);
  std::string magic;
  unsigned maxval = 0;
  // Reads the header as whitespace-separated fields; header comments are not expected.
  header >> magic >> raster.Width >> raster.Height >> maxval;
  raster.Channels = magic == "P6" ? 3 : 1;
  // After maxval the stream sits on the single whitespace byte that ends the header, and the +1
  // skips it.
  const auto start = static_cast<size_t>(header.tellg()) + 1;
  const size_t size = size_t{raster.Width} * raster.Height * static_cast<size_t>(raster.Channels);
  EXPECT_EQ(maxval, 255u);
  EXPECT_GE(data.size(), start + size);
  // If the data is too short, Pixels stays empty while Width and Height remain set.
  if (data.size() >= start + size) {
    raster.Pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                         data.begin() + static_cast<std::ptrdiff_t>(start + size));
  }
  return raster;
}

void WriteTiff(const fs::path& tiff, const std::vector<TTiffPageLayout>& pages) {
  // Each layout becomes one TIFF directory. Its fields must be set before its first scanline, and
  // TIFFWriteDirectory ends the page so that the next one can start.
  TIFF* tif = TIFFOpen(tiff.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  for (const TTiffPageLayout& layout : pages) {
    const TRaster& r = *layout.Raster;
    const bool bilevel =
        layout.Coding == TPageCoding::Group4 || layout.Coding == TPageCoding::RawStrips;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, r.Width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, r.Height);
    if (layout.Dpi > 0) {
      TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(layout.Dpi));
      // A vertical resolution other than the horizontal one gives the fax-like pages.
      TIFFSetField(tif, TIFFTAG_YRESOLUTION,
                   static_cast<float>(layout.DpiDown > 0 ? layout.DpiDown : layout.Dpi));
      TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Only the two JPEG colour codings store three samples. A colour raster written in any other
    // coding is reduced to gray, and a gray raster in a colour coding is repeated into all three
    // samples.
    const int channels =
        layout.Coding == TPageCoding::JpegColour || layout.Coding == TPageCoding::JpegRgb ? 3 : 1;
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
    switch (layout.Coding) {
      case TPageCoding::Group4:
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, 0);
        // Rows per strip equal to the height makes a single strip. RawStrips uses 64 rows per
        // strip, which gives several strips on most pages.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, r.Height);
        break;
      case TPageCoding::RawStrips:
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
        break;
      case TPageCoding::JpegGray:
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 80);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, r.Height);
        break;
      case TPageCoding::JpegRgb:
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 80);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, r.Height);
        break;
      case TPageCoding::JpegColour:
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        // In RGB colour mode libtiff accepts RGB scanlines and converts them to YCbCr itself.
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 80);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, r.Height);
        break;
    }
    std::vector<uint8_t> line;
    for (uint32_t y = 0; y < r.Height; ++y) {
      const uint8_t* src = r.Pixels.data() + size_t{y} * r.Width * static_cast<size_t>(r.Channels);
      // A bilevel row packs eight pixels per byte, rounded up, so a width of 10 takes 2 bytes. The
      // row is zeroed every time because bits are only ever set.
      line.assign(bilevel ? (r.Width + 7) / 8 : size_t{r.Width} * static_cast<size_t>(channels), 0);
      for (uint32_t x = 0; x < r.Width; ++x) {
        const uint8_t* px = src + size_t{x} * static_cast<size_t>(r.Channels);
        const uint8_t gray =
            r.Channels == 3 ? static_cast<uint8_t>((px[0] * 3 + px[1] * 6 + px[2]) / 10) : px[0];
        if (bilevel) {
          // min-is-white: 1 = black; min-is-black: 1 = white
          const bool set = layout.Coding == TPageCoding::Group4 ? gray < 128 : gray >= 128;
          // Bits go most significant first: x = 9 sets mask 0x40 in byte 1.
          if (set) line[x / 8] = static_cast<uint8_t>(line[x / 8] | (0x80u >> (x % 8)));
        } else if (channels == 1) {
          line[x] = gray;
        } else {
          for (int c = 0; c < 3; ++c) {
            line[size_t{x} * 3 + static_cast<size_t>(c)] = px[r.Channels == 3 ? c : 0];
          }
        }
      }
      // Rows are written in order from 0. TIFFWriteScanline returns 1 on success.
      ASSERT_EQ(TIFFWriteScanline(tif, line.data(), y, 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
  }
  TIFFClose(tif);
}

// Switches to the zero-based page index and reads strip 0 exactly as stored, without decoding it.
std::string RawStrip(const fs::path& tiff, int index, std::string* jpegTables) {
  TIFF* tif = TIFFOpen(tiff.c_str(), "r");
  if (tif == nullptr || TIFFSetDirectory(tif, static_cast<tdir_t>(index)) != 1) {
    ADD_FAILURE() << "cannot read page " << index << " of " << tiff;
    if (tif != nullptr) TIFFClose(tif);
    return {};
  }
  uint64_t* counts = nullptr;
  // The byte-count array points into libtiff's directory data, so it is read before TIFFClose.
  TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
  std::string data(counts[0], '\0');
  const tmsize_t got = TIFFReadRawStrip(tif, 0, data.data(), static_cast<tmsize_t>(data.size()));
  // A failed read returns an empty string rather than a negative size.
  data.resize(got > 0 ? static_cast<size_t>(got) : 0);
  if (jpegTables != nullptr) {
    uint32_t size = 0;
    void* tables = nullptr;
    jpegTables->clear();
    // The tag returns a count and a pointer. Without the tag, jpegTables stays cleared.
    if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &size, &tables) == 1 && tables != nullptr) {
      jpegTables->assign(static_cast<const char*>(tables), size);
    }
  }
  TIFFClose(tif);
  return data;
}

double CharacterErrorRate(const std::string& expected, const std::string& actual) {
  const std::u32string a = JoinedWords(expected);
  const std::u32string b = JoinedWords(actual);
  // An empty expected text scores 0 against an empty result and 1 against anything else.
  if (a.empty()) return b.empty() ? 0.0 : 1.0;
  // The divisor is the expected length in code points after joining. For example, a distance of 2
  // over 8 code points gives 0.25.
  return static_cast<double>(EditDistance(a, b)) / static_cast<double>(a.size());
}

std::u16string Wide(const std::string& utf8) {
  std::u16string out;
  for (char32_t cp : CodePoints(utf8)) {
    if (cp >= 0x10000) {
      // Code points above the BMP become a surrogate pair. For example, U+1F600 gives D83D DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

TEngineApi LoadEngine(const std::string& path) {
  TEngineApi api;
  TSharedLibrary library(path);
  if (!library.IsLoaded()) {
    ADD_FAILURE() << "cannot load " << path << ": " << library.Error();
    return api;
  }
  // Called before resolving, so the pointers put into api can outlive the local library object.
  library.KeepForProcess();
  // Each name that could not be resolved fails the test, but the partly filled api is still
  // returned.
  for (const std::string& name : ResolveExports(library, api))
    ADD_FAILURE() << "missing export " << name;
  return api;
}

std::string LastErrorText(const TEngineApi& api) {
  if (api.Engine_GetLastErrorText == nullptr) return {};
  // The first call, with no buffer, asks for the length. The buffer gets one extra unit for the
  // terminator, which the resize then drops. A negative length is treated as 0.
  const int32_t length = api.Engine_GetLastErrorText(nullptr, 0);
  std::u16string text(static_cast<size_t>(std::max(length, 0)) + 1, u'\0');
  api.Engine_GetLastErrorText(text.data(), static_cast<int32_t>(text.size()));
  text.resize(static_cast<size_t>(std::max(length, 0)));
  std::string utf8;
  for (const char16_t unit : text) {  // the tests' texts are Latin-1
    if (unit < 0x80) {
      utf8 += static_cast<char>(unit);
    } else {
      // A two-byte UTF-8 sequence. For example, U+00E9 gives C3 A9.
      utf8 += static_cast<char>(0xC0 | (unit >> 6));
      utf8 += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return utf8;
}

}  // namespace zelvan::test
