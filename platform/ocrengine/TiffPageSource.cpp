#include "TiffPageSource.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "EngineError.h"
#include "nsocr.h"

namespace zelvan::ocr {

void TPixDeleter::operator()(Pix* pix) const { pixDestroy(&pix); }

namespace {

// Pages larger than this are refused rather than risk an allocation the machine cannot serve.
constexpr uint64_t kMaxPixels = 120'000'000;
constexpr uint32_t kMaxSide = 32767;  // Tesseract's and Leptonica's limit
constexpr size_t kMaxPages = 100'000;
constexpr uint64_t kJpegHeaderWindow = 256 * 1024;

// One reader of the shared descriptor, with a position of its own (pread never moves the file's).
struct TReader {
  int Fd;
  uint64_t Size;
  uint64_t Position = 0;
  std::string FirstError;
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t count) {
  auto* reader = static_cast<TReader*>(handle);
  if (count <= 0) return 0;
  auto* out = static_cast<char*>(buffer);
  tmsize_t done = 0;
  while (done < count) {
    const ssize_t got = pread(reader->Fd, out + done, static_cast<size_t>(count - done),
                              static_cast<off_t>(reader->Position));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += got;
    reader->Position += static_cast<uint64_t>(got);
  }
  return done;
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* reader = static_cast<TReader*>(handle);
  switch (whence) {
    case SEEK_SET:
      reader->Position = offset;
      break;
    case SEEK_CUR:
      reader->Position += offset;
      break;
    case SEEK_END:
      reader->Position = reader->Size + offset;
      break;
    default:
      return static_cast<toff_t>(-1);
  }
  return reader->Position;
}

int CloseProc(thandle_t) { return 0; }  // the descriptor belongs to the document
toff_t SizeProc(thandle_t handle) { return static_cast<TReader*>(handle)->Size; }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

int ErrorProc(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* reader = static_cast<TReader*>(user);
  if (reader->FirstError.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    reader->FirstError = std::string(module != nullptr ? module : "libtiff") + ": " + text;
  }
  return 1;  // handled: nothing on stderr
}

int WarningProc(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TTiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TTiffPtr = std::unique_ptr<TIFF, TTiffCloser>;

struct TOptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

TTiffPtr OpenReader(TReader& reader) {
  std::unique_ptr<TIFFOpenOptions, TOptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &ErrorProc, &reader);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &WarningProc, &reader);
  return TTiffPtr(TIFFClientOpenExt("image", "rm", &reader, &ReadProc, &WriteProc, &SeekProc,
                                    &CloseProc, &SizeProc, &MapProc, &UnmapProc, options.get()));
}

double Resolution(TIFF* tif, ttag_t tag, uint16_t unit) {
  float value = 0;
  if (TIFFGetField(tif, tag, &value) != 1 || !std::isfinite(value)) return 300;
  double dpi = value;
  if (unit == RESUNIT_CENTIMETER) dpi *= 2.54;
  if (unit == RESUNIT_NONE || dpi < 2 || dpi > 100000) return 300;
  return dpi;
}

bool IsStartOfFrame(unsigned marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

TTiffDocument::~TTiffDocument() {
  if (FFd >= 0) close(FFd);
}

std::string TTiffDocument::ReadBytes(uint64_t offset, uint64_t count) const {
  std::string data(count, '\0');
  TReader reader{FFd, FSize, offset, {}};
  if (static_cast<uint64_t>(ReadProc(&reader, data.data(), static_cast<tmsize_t>(count))) !=
      count) {
    throw EEngineFailure(NSOCR_ERROR_RECOGNITION, "the image file can no longer be read");
  }
  return data;
}

std::shared_ptr<TTiffDocument> TTiffDocument::Load(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EEngineFailure(NSOCR_ERROR_FILE_OPEN, path + ": " + std::strerror(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const std::string why = S_ISDIR(info.st_mode) ? "is a folder, not a file"
                            : info.st_mode == 0   ? std::strerror(errno)
                                                  : "is not a file";
    close(fd);
    throw EEngineFailure(NSOCR_ERROR_FILE_OPEN, path + ": " + why);
  }
  std::shared_ptr<TTiffDocument> doc(new TTiffDocument(fd, static_cast<uint64_t>(info.st_size)));
  const auto damaged = [&path](const std::string& why) {
    return EEngineFailure(NSOCR_ERROR_IMAGE_FORMAT, path + ": " + why);
  };
  if (doc->FSize == 0) throw damaged("empty file");

  TReader reader{fd, doc->FSize, 0, {}};
  TTiffPtr tif = OpenReader(reader);
  if (!tif) throw damaged(reader.FirstError.empty() ? "not a TIFF" : reader.FirstError);

  do {
    if (doc->FPages.size() >= kMaxPages) throw damaged("too many pages");
    TIFF* t = tif.get();
    TTiffPage page;
    page.DirectoryOffset = TIFFCurrentDirOffset(t);
    if (TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &page.Width) != 1 ||
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &page.Height) != 1 || page.Width == 0 ||
        page.Height == 0) {
      throw damaged("page without size");
    }
    if (page.Width > kMaxSide || page.Height > kMaxSide ||
        uint64_t{page.Width} * page.Height > kMaxPixels) {
      throw damaged("page too large");
    }
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &page.BitsPerSample);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &page.SamplesPerPixel);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &page.Compression);
    if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &page.Photometric) != 1) page.Photometric = 0xFFFF;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    page.XDpi = Resolution(t, TIFFTAG_XRESOLUTION, unit);
    page.YDpi = Resolution(t, TIFFTAG_YRESOLUTION, unit);
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint32_t group4Options = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fillOrder);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_GROUP4OPTIONS, &group4Options);

    // Every block of data must lie inside the file; a cut-off file is refused here already.
    const bool tiled = TIFFIsTiled(t) != 0;
    const uint32_t blocks = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    const ttag_t offsetTag = tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
    const ttag_t countTag = tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
    if (blocks == 0 || TIFFGetField(t, offsetTag, &offsets) != 1 ||
        TIFFGetField(t, countTag, &counts) != 1 || offsets == nullptr || counts == nullptr) {
      throw damaged("page without image data");
    }
    for (uint32_t b = 0; b < blocks; ++b) {
      if (counts[b] == 0 || offsets[b] > doc->FSize || counts[b] > doc->FSize - offsets[b]) {
        throw damaged("image data beyond the end of the file");
      }
    }
    const bool oneStrip = !tiled && blocks == 1 && planar == PLANARCONFIG_CONTIG;
    if (oneStrip) {
      page.StripOffset = offsets[0];
      page.StripBytes = counts[0];
    }

    if (oneStrip && page.Compression == COMPRESSION_CCITTFAX4 && page.BitsPerSample == 1 &&
        page.SamplesPerPixel == 1 && fillOrder == FILLORDER_MSB2LSB &&
        (page.Photometric == PHOTOMETRIC_MINISWHITE ||
         page.Photometric == PHOTOMETRIC_MINISBLACK) &&
        (group4Options & GROUP4OPT_UNCOMPRESSED) == 0) {
      page.Coding = TImageCoding::Group4;
    } else if (oneStrip && page.Compression == COMPRESSION_JPEG && page.BitsPerSample == 8 &&
               ((page.SamplesPerPixel == 1 && page.Photometric == PHOTOMETRIC_MINISBLACK) ||
                (page.SamplesPerPixel == 3 &&
                 (page.Photometric == PHOTOMETRIC_YCBCR || page.Photometric == PHOTOMETRIC_RGB)))) {
      // Pass the JPEG through only when its own frame header agrees with the tags.
      uint32_t tablesSize = 0;
      void* tables = nullptr;
      if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &tablesSize, &tables) == 1 && tables != nullptr &&
          tablesSize >= 4) {
        page.JpegTables.assign(static_cast<const char*>(tables), tablesSize);
      }
      const std::string head =
          doc->ReadBytes(page.StripOffset, std::min(page.StripBytes, kJpegHeaderWindow));
      const auto byteAt = [&head](size_t i) { return static_cast<unsigned char>(head[i]); };
      const auto tableByte = [&page](size_t i) {
        return static_cast<unsigned char>(page.JpegTables[i]);
      };
      bool agrees = false;
      const bool tablesOk =
          page.JpegTables.empty() || (tableByte(0) == 0xFF && tableByte(1) == 0xD8 &&
                                      tableByte(page.JpegTables.size() - 2) == 0xFF &&
                                      tableByte(page.JpegTables.size() - 1) == 0xD9);
      if (tablesOk && head.size() >= 4 && byteAt(0) == 0xFF && byteAt(1) == 0xD8) {
        size_t pos = 2;
        while (pos + 4 <= head.size() && byteAt(pos) == 0xFF) {
          const unsigned marker = byteAt(pos + 1);
          const size_t length = (size_t{byteAt(pos + 2)} << 8) | byteAt(pos + 3);
          if (marker == 0xDA || marker == 0xD9 || length < 2) break;
          if (IsStartOfFrame(marker)) {
            if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && pos + 10 <= head.size()) {
              const uint32_t rows = (uint32_t{byteAt(pos + 5)} << 8) | byteAt(pos + 6);
              const uint32_t columns = (uint32_t{byteAt(pos + 7)} << 8) | byteAt(pos + 8);
              agrees = byteAt(pos + 4) == 8 && rows == page.Height && columns == page.Width &&
                       byteAt(pos + 9) == page.SamplesPerPixel;
            }
            break;
          }
          pos += 2 + length;
        }
      }
      if (agrees) page.Coding = TImageCoding::Jpeg;
    }
    doc->FPages.push_back(std::move(page));
  } while (TIFFReadDirectory(tif.get()) == 1);

  if (!reader.FirstError.empty()) throw damaged(reader.FirstError);
  return doc;
}

std::string TTiffDocument::ReadPassThroughData(size_t index) const {
  const TTiffPage& page = Page(index);
  std::string strip = ReadBytes(page.StripOffset, page.StripBytes);
  if (page.Coding != TImageCoding::Jpeg || page.JpegTables.empty()) return strip;
  // An abbreviated stream: the tables (without their end marker) in front of the strip
  // (without its start marker) make one complete JPEG stream.
  std::string joined = page.JpegTables.substr(0, page.JpegTables.size() - 2);
  joined.append(strip, 2, std::string::npos);
  return joined;
}

TPixPtr TTiffDocument::DecodePage(size_t index) const {
  const TTiffPage& page = Page(index);
  TReader reader{FFd, FSize, 0, {}};
  TTiffPtr tif = OpenReader(reader);
  const auto failed = [&reader, index](const char* what) {
    return EEngineFailure(NSOCR_ERROR_RECOGNITION,
                          "page " + std::to_string(index + 1) + ": " + what +
                              (reader.FirstError.empty() ? "" : " (" + reader.FirstError + ")"));
  };
  // Straight to the page's directory: no walk along the chain for every page of a long file.
  if (!tif || TIFFSetSubDirectory(tif.get(), page.DirectoryOffset) != 1) {
    throw failed("cannot be read");
  }
  const auto width = static_cast<int>(page.Width);
  const auto height = static_cast<int>(page.Height);
  TPixPtr pix;
  if (page.BitsPerSample == 1 && page.SamplesPerPixel == 1 && TIFFIsTiled(tif.get()) == 0 &&
      (page.Photometric == PHOTOMETRIC_MINISWHITE || page.Photometric == PHOTOMETRIC_MINISBLACK)) {
    pix.reset(pixCreate(width, height, 1));
    if (!pix) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
    const tmsize_t lineBytes = TIFFScanlineSize(tif.get());
    if (lineBytes <= 0 || lineBytes > static_cast<tmsize_t>(pixGetWpl(pix.get())) * 4) {
      throw failed("has an unexpected line size");
    }
    l_uint32* data = pixGetData(pix.get());
    const auto wpl = static_cast<size_t>(pixGetWpl(pix.get()));
    for (uint32_t row = 0; row < page.Height; ++row) {
      if (TIFFReadScanline(tif.get(), data + row * wpl, row, 0) != 1) {
        throw failed("cannot be decoded");
      }
    }
    pixEndianByteSwap(pix.get());  // bytes as read -> Leptonica's word order
    if (page.Photometric == PHOTOMETRIC_MINISBLACK) pixInvert(pix.get(), pix.get());
  } else {
    pix.reset(pixCreate(width, height, 32));
    if (!pix) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
    l_uint32* data = pixGetData(pix.get());
    if (TIFFReadRGBAImageOriented(tif.get(), page.Width, page.Height, data, ORIENTATION_TOPLEFT,
                                  0) != 1) {
      throw failed("cannot be decoded");
    }
    const size_t count = size_t{page.Width} * page.Height;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t abgr = data[i];
      data[i] = (TIFFGetR(abgr) << L_RED_SHIFT) | (TIFFGetG(abgr) << L_GREEN_SHIFT) |
                (TIFFGetB(abgr) << L_BLUE_SHIFT) | (0xFFu << L_ALPHA_SHIFT);
    }
    if (page.SamplesPerPixel == 1) {
      TPixPtr gray(pixConvertRGBToLuminance(pix.get()));
      if (!gray) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
      pix = std::move(gray);
    }
  }
  if (!reader.FirstError.empty()) throw failed("is damaged");
  pixSetResolution(pix.get(), static_cast<l_int32>(std::lround(page.XDpi)),
                   static_cast<l_int32>(std::lround(page.YDpi)));
  return pix;
}

}  // namespace zelvan::ocr
