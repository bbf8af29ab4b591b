/*
 * Reads TIFF files page by page, both for recognition and for the PDF writer. Load opens the file
 * once and walks every directory through libtiff callbacks that read with pread on the document's
 * single descriptor. For each page it checks the size and the data blocks, then compares the
 * data's own headers with the tags to decide whether the compressed strip can go into a PDF
 * unchanged (Group 4, JPEG, palette Deflate or JPEG 2000). Later calls open a fresh libtiff reader
 * at the page's saved directory offset, so each call keeps its own position and its own first
 * error text. DecodePage returns the page at full size. DecodeForRecognition picks a reduction
 * factor and reads the page shrunk, through libjpeg's scaling, JPEG 2000 resolution levels or
 * block means, so that where the data allows the page is never decoded whole first.
 */
#include "TiffPageSource.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <openjpeg.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "EngineError.h"
#include "PageLimits.h"
#include "PagePlacementTiff.h"
#include "nsocr.h"

namespace zelvan::ocr {

// pixDestroy takes the address of a pointer, so the by-value parameter serves as that pointer.
void TPixDeleter::operator()(Pix* pix) const { pixDestroy(&pix); }

namespace {

// Pages beyond the product's page limit are refused: the converter never writes one.
constexpr auto kMaxPixels = static_cast<uint64_t>(kMaxPagePixels);
// Load refuses any page wider or taller than this, or with more pixels than kMaxPixels, before any
// of its data is decoded.
constexpr auto kMaxSide = static_cast<uint32_t>(kMaxPageSide);
// Caps the directory walk in Load, so a chain of directories cannot grow the page list without
// bound.
constexpr size_t kMaxPages = 100'000;
// Load reads at most this many bytes of a JPEG strip to find its frame header. Every segment
// before the header (tables, application data) must fit in this window, or the page is not passed
// through.
constexpr uint64_t kJpegHeaderWindow = 256 * 1024;

// One reader of the shared descriptor, with a position of its own (pread never moves the file's).
struct TReader {
  // Borrowed from the document, which closes it; a reader never does, since CloseProc is empty.
  int Fd;
  // The file size from fstat at load time; SEEK_END and SizeProc answer from this value instead of
  // asking the file again.
  uint64_t Size;
  uint64_t Position = 0;
  // Holds only the first libtiff error text. Callers append it to their own failure text and treat
  // any non-empty value as a damaged page.
  std::string FirstError;
};

// Reads `count` bytes at the reader's own position with pread, looping over short reads and
// retrying reads interrupted by a signal. At end of file or on an error it stops and returns what
// it has, which callers see as a short read.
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

// Documents are opened read-only ("rm"), so libtiff never writes; -1 reports failure if it ever
// tried.
tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

// Only moves the reader's position. A position past the end is allowed; the next ReadProc then
// returns 0 bytes.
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
// Returning 0 refuses memory mapping, so every byte libtiff sees comes through ReadProc.
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// Formats only the first error into this reader's FirstError, prefixed with libtiff's module name
// and cut to the 512-byte buffer. Later errors are dropped.
int ErrorProc(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* reader = static_cast<TReader*>(user);
  if (reader->FirstError.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    reader->FirstError = std::string(module != nullptr ? module : "libtiff") + ": " + text;
  }
  return 1;  // handled: nothing on stderr
}

// Warnings are dropped: they neither reach stderr nor mark the page as damaged.
int WarningProc(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TTiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TTiffPtr = std::unique_ptr<TIFF, TTiffCloser>;

struct TOptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// Opens libtiff on `reader` with handlers bound to it, so every error of this TIFF lands in that
// reader's FirstError. The TIFF keeps a pointer to `reader`, so the reader must outlive it; the
// callers here declare the reader before the TTiffPtr. Returns null when libtiff cannot open the
// data.
TTiffPtr OpenReader(TReader& reader) {
  // Called before every open so that the placement tag is known while the first directory is read.
  zelvan::RegisterPagePlacementTag();
  std::unique_ptr<TIFFOpenOptions, TOptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &ErrorProc, &reader);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &WarningProc, &reader);
  // Mode "rm" means read only, without memory mapping.
  return TTiffPtr(TIFFClientOpenExt("image", "rm", &reader, &ReadProc, &WriteProc, &SeekProc,
                                    &CloseProc, &SizeProc, &MapProc, &UnmapProc, options.get()));
}

// Returns a tag's resolution in dots per inch, or 300 when the tag is missing, not finite,
// unitless, or converts to below 2 or above 100000. Example: 118.11 with centimetre units gives
// 118.11 x 2.54 = 300.0 dpi.
double Resolution(TIFF* tif, ttag_t tag, uint16_t unit) {
  float value = 0;
  if (TIFFGetField(tif, tag, &value) != 1 || !std::isfinite(value)) return 300;
  double dpi = value;
  if (unit == RESUNIT_CENTIMETER) dpi *= 2.54;
  if (unit == RESUNIT_NONE || dpi < 2 || dpi > 100000) return 300;
  return dpi;
}

// Frame header markers are the range 0xC0 to 0xCF minus the three codes excluded here. Load steps
// over every other marker as an ordinary segment.
bool IsStartOfFrame(unsigned marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// JPEG 2000 data comes as a JP2 file (its signature box first) or as a bare codestream (SOC
// followed by SIZ).
constexpr std::string_view kJp2Signature("\0\0\0\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);
constexpr std::string_view kCodestreamStart("\xFF\x4F\xFF\x51", 4);

// Reads `count` bytes (at most 4) at `at` as one unsigned big-endian number. The caller must make
// sure those bytes lie inside `bytes`.
uint32_t BigEndian(std::string_view bytes, size_t at, size_t count) {
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Whether a codestream's SIZ (the codestream's first bytes in `head`) describes the page's size
// and samples, each an 8-bit unsigned component, none subsampled.
bool SizAgrees(std::string_view head, const TTiffPage& page) {
  // At least 42 bytes are needed to reach the component count at offset 40, and the head must open
  // with the codestream start and SIZ markers.
  if (head.size() < 42 || head.substr(0, 4) != kCodestreamStart) return false;
  const uint32_t length = BigEndian(head, 4, 2);
  const uint32_t components = BigEndian(head, 40, 2);
  // The segment length must match the count: 38 fixed bytes plus 3 per component, e.g. 47 for
  // three components. The whole segment, which starts at offset 4, must be in `head`.
  if (length != 38 + 3 * components || head.size() < 4 + size_t{length}) return false;
  // Image extent minus image offset gives the size; for example, right 2480 with left 0 must equal
  // a width of 2480.
  const uint32_t right = BigEndian(head, 8, 4), bottom = BigEndian(head, 12, 4);
  const uint32_t left = BigEndian(head, 16, 4), top = BigEndian(head, 20, 4);
  if (right <= left || bottom <= top || right - left != page.Width || bottom - top != page.Height ||
      components != page.SamplesPerPixel) {
    return false;
  }
  // Component entries start at offset 42, three bytes each: precision, then horizontal and
  // vertical subsampling.
  for (uint32_t c = 0; c < components; ++c) {
    const size_t at = 42 + 3 * size_t{c};
    if (head[at] != 7 || head[at + 1] != 1 || head[at + 2] != 1) return false;  // 8 bits, 1:1
  }
  return true;
}

// Whether a page's JPEG 2000 strip, read through `read(offset, count)` (offsets in the strip,
// at most `size` bytes), can go into the PDF as it is: its image is the tags' size with their
// components, 8 bits each, and a JP2 file neither maps its components through a palette or
// channel definitions nor names a colour space other than the tags' own.
bool JpxAgrees(const TTiffPage& page, uint64_t size,
               const std::function<std::string(uint64_t, uint64_t)>& read) {
  // The longest SIZ there is: 38 bytes and 3 for each of at most 16384 components.
  constexpr uint64_t kSizWindow = 4 + 38 + 3 * 16384;
  // Caps how much of the jp2h box is read into memory.
  constexpr uint64_t kMaxHeaderBox = 1 << 20;
  // Caps the walk over top-level boxes.
  constexpr int kMaxBoxes = 1000;
  // Too short to hold even the codestream start marker.
  if (size < kCodestreamStart.size()) return false;
  const std::string start = read(0, std::min<uint64_t>(size, kJp2Signature.size()));
  // A bare codestream: only its SIZ is checked.
  if (start.substr(0, 4) == kCodestreamStart) {
    return SizAgrees(read(0, std::min(size, kSizWindow)), page);
  }
  // The data is in neither form, so the page is not passed through.
  if (start != kJp2Signature) return false;
  bool headerAgrees = false;
  uint64_t pos = kJp2Signature.size();
  // Walks the top-level boxes. Each one starts with a 4-byte length and a 4-byte type, and the
  // length includes that header.
  for (int boxes = 0; boxes < kMaxBoxes && pos + 8 <= size; ++boxes) {
    const std::string head = read(pos, std::min<uint64_t>(16, size - pos));
    uint64_t length = BigEndian(head, 0, 4);
    const std::string_view type = std::string_view(head).substr(4, 4);
    uint64_t headerSize = 8;
    // Length 1 means a 64-bit length follows in the next 8 bytes, which makes the header 16 bytes
    // long.
    if (length == 1) {
      if (head.size() < 16) return false;
      length = (uint64_t{BigEndian(head, 8, 4)} << 32) | BigEndian(head, 12, 4);
      headerSize = 16;
    } else if (length == 0) {
      length = size - pos;  // the last box, up to the end
    }
    // A length shorter than its own header would not advance the walk. The first box after the
    // signature must be the file type box.
    if (length < headerSize || (boxes == 0 && type != "ftyp")) return false;
    const uint64_t content = pos + headerSize;
    // The codestream box ends the walk: its SIZ must agree, and a header box seen earlier must
    // have agreed. A codestream that comes before any jp2h therefore fails.
    if (type == "jp2c") {
      // A codestream cut short passes as one in a bare codestream does: readers show what
      // there is, and recognition finds it damaged.
      return headerAgrees &&
             SizAgrees(read(content, std::min(size - std::min(size, content), kSizWindow)), page);
    }
    // Every box other than the codestream must lie wholly inside the strip.
    if (length > size - pos) return false;
    const uint64_t contentSize = length - headerSize;
    // The header box is read whole and its sub-boxes walked. A later jp2h replaces the verdict of
    // an earlier one.
    if (type == "jp2h") {
      if (contentSize > kMaxHeaderBox) return false;
      const std::string box = read(content, contentSize);
      bool sizeAgrees = false;
      for (size_t at = 0; at + 8 <= box.size();) {
        const uint32_t inner = BigEndian(box, at, 4);
        const std::string_view innerType = std::string_view(box).substr(at + 4, 4);
        // A sub-box must fit in what is left of the box. Lengths below 8 are refused, and these
        // include the extended and to-the-end forms.
        if (inner < 8 || inner > box.size() - at) return false;
        const std::string_view body = std::string_view(box).substr(at + 8, inner - 8);
        if (innerType == "ihdr") {
          // Height, width, components, bits (7: 8 bits unsigned), compression (7: JPEG 2000).
          sizeAgrees = body.size() >= 14 && BigEndian(body, 0, 4) == page.Height &&
                       BigEndian(body, 4, 4) == page.Width &&
                       BigEndian(body, 8, 2) == page.SamplesPerPixel && body[10] == 7 &&
                       body[11] == 7;
        } else if (innerType == "colr") {
          // An enumerated colour space must be the tags' own: sRGB or gray. An ICC profile
          // gives way to the PDF's colour space, as it does in every reader.
          if (body.size() < 3) return false;
          // Method 1 is the enumerated form, with its 4-byte code at offset 3; any other method
          // passes without a check.
          if (body[0] == 1) {
            const uint32_t expected = page.SamplesPerPixel == 3 ? 16 : 17;
            if (body.size() < 7 || BigEndian(body, 3, 4) != expected) return false;
          }
        } else if (innerType == "pclr" || innerType == "cmap" || innerType == "cdef") {
          // A palette, component map or channel definition would change what the samples mean, so
          // such a page is not passed through.
          return false;
        }
        at += inner;
      }
      // If there is no ihdr sub-box, or the ihdr disagrees, a later jp2c is refused.
      headerAgrees = sizeAgrees;
    }
    // Boxes of any other type are stepped over whole.
    pos += length;
  }
  // No codestream box was found within the strip or within kMaxBoxes boxes.
  return false;
}

// JPEG 2000 data read from memory by OpenJPEG.
struct TJpxInput {
  // Borrowed: the caller's string must outlive the stream.
  const std::string* Data;
  size_t Position = 0;
};

// Copies up to `count` bytes from the current position. At the end it returns (OPJ_SIZE_T)-1,
// OpenJPEG's end-of-stream value.
OPJ_SIZE_T JpxRead(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* in = static_cast<TJpxInput*>(user);
  const size_t left = in->Data->size() - in->Position;
  if (left == 0) return static_cast<OPJ_SIZE_T>(-1);
  const size_t n = std::min<size_t>(count, left);
  std::memcpy(buffer, in->Data->data() + in->Position, n);
  in->Position += n;
  return n;
}

// Moves by `count` within [0, size] and returns the distance moved. Returns -1 when a non-zero
// skip cannot move at all, e.g. a forward skip from the end.
OPJ_OFF_T JpxSkip(OPJ_OFF_T count, void* user) {
  auto* in = static_cast<TJpxInput*>(user);
  const auto size = static_cast<OPJ_OFF_T>(in->Data->size());
  const auto from = static_cast<OPJ_OFF_T>(in->Position);
  const OPJ_OFF_T to = std::clamp<OPJ_OFF_T>(from + count, 0, size);
  if (to == from && count != 0) return -1;
  in->Position = static_cast<size_t>(to);
  return to - from;
}

// Accepts positions from 0 up to and including the data's size.
OPJ_BOOL JpxSeek(OPJ_OFF_T position, void* user) {
  auto* in = static_cast<TJpxInput*>(user);
  if (position < 0 || static_cast<uint64_t>(position) > in->Data->size()) return OPJ_FALSE;
  in->Position = static_cast<size_t>(position);
  return OPJ_TRUE;
}

// Keeps OpenJPEG's first error message, with trailing newlines and spaces removed, for the failure
// text.
void JpxError(const char* message, void* user) {
  auto* first = static_cast<std::string*>(user);
  if (!first->empty() || message == nullptr) return;
  *first = message;
  while (!first->empty() && (first->back() == '\n' || first->back() == ' ')) first->pop_back();
}

// Warning and information messages are discarded.
void JpxQuiet(const char*, void*) {}

struct TJpxStreamFree {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct TJpxCodecFree {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct TJpxImageFree {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
using TJpxImagePtr = std::unique_ptr<opj_image_t, TJpxImageFree>;

// Each pixel the mean of a factor x factor block of `pix` (8 or 32 bit), cut at its right and
// bottom edges.
TPixPtr ReduceByBlocks(Pix* pix, uint32_t factor) {
  const auto width = static_cast<uint32_t>(pixGetWidth(pix));
  const auto height = static_cast<uint32_t>(pixGetHeight(pix));
  const int depth = pixGetDepth(pix);
  // Depth 8 means one gray byte per pixel; any other depth is read as Leptonica's 32-bit RGB word.
  const uint32_t channels = depth == 8 ? 1 : 3;
  // Rounded up, so a partial block at the edge still makes a pixel: width 10 with factor 4 gives 3
  // columns.
  const uint32_t outWidth = (width + factor - 1) / factor;
  const uint32_t outHeight = (height + factor - 1) / factor;
  TPixPtr out(pixCreate(static_cast<int>(outWidth), static_cast<int>(outHeight), depth));
  if (!out) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
  const auto wpl = static_cast<size_t>(pixGetWpl(pix));
  const auto outWpl = static_cast<size_t>(pixGetWpl(out.get()));
  static constexpr int kShift[] = {L_RED_SHIFT, L_GREEN_SHIFT, L_BLUE_SHIFT};
  // Holds the sums for one output row, per cell and channel; they are cleared before each output
  // row.
  std::vector<uint32_t> sums(size_t{outWidth} * channels);
  for (uint32_t outY = 0; outY < outHeight; ++outY) {
    std::fill(sums.begin(), sums.end(), 0u);
    const uint32_t top = outY * factor;
    // The last block row can be shorter: height 10 with factor 4 leaves 2 rows.
    const uint32_t rows = std::min(factor, height - top);
    for (uint32_t y = top; y < top + rows; ++y) {
      const l_uint32* line = pixGetData(pix) + y * wpl;
      for (uint32_t x = 0; x < width; ++x) {
        const size_t cell = size_t{x / factor} * channels;
        if (channels == 1) {
          sums[cell] += GET_DATA_BYTE(line, x);
        } else {
          for (uint32_t c = 0; c < 3; ++c) sums[cell + c] += (line[x] >> kShift[c]) & 0xFF;
        }
      }
    }
    l_uint32* target = pixGetData(out.get()) + outY * outWpl;
    for (uint32_t outX = 0; outX < outWidth; ++outX) {
      // The number of samples in this cell: a full cell holds factor squared, an edge cell fewer
      // (2 columns by 4 rows gives 8 in the example above).
      const uint32_t count = rows * std::min(factor, width - outX * factor);
      const auto mean = [&](uint32_t c) {
        // The mean is rounded to nearest by adding half the count before dividing.
        return (sums[size_t{outX} * channels + c] + count / 2) / count;
      };
      if (channels == 1) {
        SET_DATA_BYTE(target, outX, static_cast<l_uint8>(mean(0)));
      } else {
        // Alpha is set opaque, as in the other decoders here.
        target[outX] = (mean(0) << L_RED_SHIFT) | (mean(1) << L_GREEN_SHIFT) |
                       (mean(2) << L_BLUE_SHIFT) | (0xFFu << L_ALPHA_SHIFT);
      }
    }
  }
  return out;
}

}  // namespace

// The document owns the descriptor that all of its readers share.
TTiffDocument::~TTiffDocument() {
  if (FFd >= 0) close(FFd);
}

// Reads `count` bytes at `offset` through a reader of its own, so no position is shared with other
// calls. A short read, such as from a file that shrank after Load, fails with a recognition error.
std::string TTiffDocument::ReadBytes(uint64_t offset, uint64_t count) const {
  std::string data(count, '\0');
  TReader reader{FFd, FSize, offset, {}};
  if (static_cast<uint64_t>(ReadProc(&reader, data.data(), static_cast<tmsize_t>(count))) !=
      count) {
    throw EEngineFailure(NSOCR_ERROR_RECOGNITION, "the image file can no longer be read");
  }
  return data;
}

// Opens `path`, reads every directory into FPages, and decides for each page whether its strip can
// be passed through unchanged (Coding). Failures throw EEngineFailure with the path in the text.
// The code is FILE_OPEN when the file cannot be opened or is not a regular file. It is
// IMAGE_FORMAT when the file is not a readable TIFF, or when any page lacks a size, is too large,
// lacks data or has data past the end of the file.
std::shared_ptr<TTiffDocument> TTiffDocument::Load(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes.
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
  // From here on the document owns fd, so every later throw closes it through the destructor.
  std::shared_ptr<TTiffDocument> doc(new TTiffDocument(fd, static_cast<uint64_t>(info.st_size)));
  const auto damaged = [&path](const std::string& why) {
    return EEngineFailure(NSOCR_ERROR_IMAGE_FORMAT, path + ": " + why);
  };
  // An empty file is refused before libtiff sees it, with a plainer message.
  if (doc->FSize == 0) throw damaged("empty file");

  TReader reader{fd, doc->FSize, 0, {}};
  TTiffPtr tif = OpenReader(reader);
  // libtiff's own first error, when there is one, says more than the generic text.
  if (!tif) throw damaged(reader.FirstError.empty() ? "not a TIFF" : reader.FirstError);

  do {
    if (doc->FPages.size() >= kMaxPages) throw damaged("too many pages");
    TIFF* t = tif.get();
    TTiffPage page;
    // Saved so that TPageReader can later jump straight to this directory.
    page.DirectoryOffset = TIFFCurrentDirOffset(t);
    if (TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &page.Width) != 1 ||
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &page.Height) != 1 || page.Width == 0 ||
        page.Height == 0) {
      throw damaged("page without size");
    }
    // The area is multiplied in 64 bits so that two large sides cannot wrap.
    if (page.Width > kMaxSide || page.Height > kMaxSide ||
        uint64_t{page.Width} * page.Height > kMaxPixels) {
      throw damaged("page " + std::to_string(doc->FPages.size() + 1) +
                    " is too large: " + std::to_string(page.Width) + " x " +
                    std::to_string(page.Height) + " pixels (at most " + std::to_string(kMaxSide) +
                    " a side and " + std::to_string(kMaxPixels / 1'000'000) + " megapixels)");
    }
    // Missing tags take libtiff's defaults, which the TIFF rules give as one sample of 1 bit,
    // uncompressed.
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &page.BitsPerSample);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &page.SamplesPerPixel);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &page.Compression);
    // Photometric has no default. 0xFFFF matches no pass-through case below, so such a page is
    // never passed through.
    if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &page.Photometric) != 1) page.Photometric = 0xFFFF;
    // Inches unless the tag says otherwise.
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    page.XDpi = Resolution(t, TIFFTAG_XRESOLUTION, unit);
    page.YDpi = Resolution(t, TIFFTAG_YRESOLUTION, unit);
    // A placement stored in the file wins, and Placed records that it came from there.
    if (const auto placement = zelvan::ReadPagePlacement(t)) {
      page.Placement = *placement;
      page.Placed = true;
    } else {
      // Otherwise the page size is computed in points (1/72 inch): 2480 pixels at 300 dpi gives
      // 595.2.
      const double width = page.Width * 72.0 / page.XDpi;
      const double height = page.Height * 72.0 / page.YDpi;
      page.Placement = zelvan::TPagePlacement{width, height, width, 0, 0, height, 0, 0};
    }
    // Defaults used for files that leave these tags out.
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint32_t group4Options = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fillOrder);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_GROUP4OPTIONS, &group4Options);

    // Every block of data must lie inside the file; a cut-off file is refused here already.
    const bool tiled = TIFFIsTiled(t) != 0;
    // Tiles or strips, whichever the page uses; the offset and count arrays hold one entry per
    // block.
    const uint32_t blocks = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    const ttag_t offsetTag = tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
    const ttag_t countTag = tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
    // A page without blocks, or without either array, cannot be read at all.
    if (blocks == 0 || TIFFGetField(t, offsetTag, &offsets) != 1 ||
        TIFFGetField(t, countTag, &counts) != 1 || offsets == nullptr || counts == nullptr) {
      throw damaged("page without image data");
    }
    for (uint32_t b = 0; b < blocks; ++b) {
      // Compared as count > size - offset so that offset + count cannot wrap. An empty block is
      // refused too.
      if (counts[b] == 0 || offsets[b] > doc->FSize || counts[b] > doc->FSize - offsets[b]) {
        throw damaged("image data beyond the end of the file");
      }
    }
    // Coding is set only for a single contiguous strip, which is one compressed stream a PDF image
    // can take as it is.
    const bool oneStrip = !tiled && blocks == 1 && planar == PLANARCONFIG_CONTIG;
    if (oneStrip) {
      page.StripOffset = offsets[0];
      page.StripBytes = counts[0];
    }

    // Group 4 passes through only as one 1-bit sample stored most significant bit first,
    // MinIsWhite or MinIsBlack, with no uncompressed-mode option set.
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
      // Abbreviated JPEG in TIFF keeps its tables in this tag. They are kept only when at least 4
      // bytes long, enough for a start marker and an end marker.
      if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &tablesSize, &tables) == 1 && tables != nullptr &&
          tablesSize >= 4) {
        page.JpegTables.assign(static_cast<const char*>(tables), tablesSize);
      }
      // The strip's first bytes, up to kJpegHeaderWindow, hold the markers that precede the frame
      // header.
      const std::string head =
          doc->ReadBytes(page.StripOffset, std::min(page.StripBytes, kJpegHeaderWindow));
      const auto byteAt = [&head](size_t i) { return static_cast<unsigned char>(head[i]); };
      const auto tableByte = [&page](size_t i) {
        return static_cast<unsigned char>(page.JpegTables[i]);
      };
      bool agrees = false;
      // The tables must be a stream of their own, opening with the start marker and closing with
      // the end marker, because ReadPassThroughData cuts off their last two bytes.
      const bool tablesOk =
          page.JpegTables.empty() || (tableByte(0) == 0xFF && tableByte(1) == 0xD8 &&
                                      tableByte(page.JpegTables.size() - 2) == 0xFF &&
                                      tableByte(page.JpegTables.size() - 1) == 0xD9);
      // The strip must open with the start-of-image marker; the walk then steps from segment to
      // segment by their lengths.
      if (tablesOk && head.size() >= 4 && byteAt(0) == 0xFF && byteAt(1) == 0xD8) {
        size_t pos = 2;
        // Each segment is 0xFF, a marker byte, then a 2-byte length that counts itself but not the
        // marker. For example, a segment at pos 2 with length 16 moves pos to 20.
        while (pos + 4 <= head.size() && byteAt(pos) == 0xFF) {
          const unsigned marker = byteAt(pos + 1);
          const size_t length = (size_t{byteAt(pos + 2)} << 8) | byteAt(pos + 3);
          // Reaching the start of scan or the end of image means there is no frame header before
          // the data. A length under 2 could not advance the walk.
          if (marker == 0xDA || marker == 0xD9 || length < 2) break;
          if (IsStartOfFrame(marker)) {
            // Only frame headers C0, C1 and C2 are accepted. Any other frame header, or one cut
            // off by the window, leaves the page not passed through.
            if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && pos + 10 <= head.size()) {
              // The frame header fields after the marker and length are: precision at +4, rows at
              // +5, columns at +7, component count at +9.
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
      // A disagreeing or unreadable header leaves Coding unset, so the page is decoded like any
      // other.
      if (agrees) page.Coding = TImageCoding::Jpeg;
    } else if (oneStrip && page.SamplesPerPixel == 1 && page.Photometric == PHOTOMETRIC_PALETTE &&
               (page.Compression == COMPRESSION_ADOBE_DEFLATE ||
                page.Compression == COMPRESSION_DEFLATE) &&
               (page.BitsPerSample == 1 || page.BitsPerSample == 2 || page.BitsPerSample == 4 ||
                page.BitsPerSample == 8) &&
               fillOrder == FILLORDER_MSB2LSB) {
      // A zlib stream of rows padded to whole bytes is what /FlateDecode takes, when no
      // predictor was applied. The colour map's 16-bit entries become the PDF's 8-bit lookup.
      uint16_t predictor = PREDICTOR_NONE;
      // With a predictor the zlib stream would hold differences rather than plain rows, so only
      // PREDICTOR_NONE passes.
      TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &predictor);
      uint16_t* reds = nullptr;
      uint16_t* greens = nullptr;
      uint16_t* blues = nullptr;
      if (predictor == PREDICTOR_NONE &&
          TIFFGetField(t, TIFFTAG_COLORMAP, &reds, &greens, &blues) == 1 && reds != nullptr &&
          greens != nullptr && blues != nullptr) {
        // One entry per possible index: 4 bits gives 16 entries, which is 48 bytes of lookup.
        const size_t entries = size_t{1} << page.BitsPerSample;
        page.Palette.reserve(3 * entries);
        for (size_t i = 0; i < entries; ++i) {
          // Takes the high byte of each 16-bit colour map entry: 0xFFFF becomes 255 and 0x8000
          // becomes 128.
          page.Palette += static_cast<char>(reds[i] >> 8);
          page.Palette += static_cast<char>(greens[i] >> 8);
          page.Palette += static_cast<char>(blues[i] >> 8);
        }
        // Without a colour map the page is not passed through.
        page.Coding = TImageCoding::Indexed;
      }
    } else if (oneStrip && page.Compression == COMPRESSION_JP2000 && page.BitsPerSample == 8 &&
               ((page.SamplesPerPixel == 1 && page.Photometric == PHOTOMETRIC_MINISBLACK) ||
                (page.SamplesPerPixel == 3 && page.Photometric == PHOTOMETRIC_RGB))) {
      // JPEG 2000 data held raw (libtiff has no codec for it): passed through only when its
      // own headers agree with the tags; other such pages are decoded and stored losslessly.
      const bool agrees =
          JpxAgrees(page, page.StripBytes, [&doc, &page](uint64_t offset, uint64_t count) {
            // The offsets JpxAgrees asks for are relative to the strip, so the strip's file offset
            // is added here.
            return doc->ReadBytes(page.StripOffset + offset, count);
          });
      if (agrees) page.Coding = TImageCoding::Jpx;
    }
    // Every directory becomes a page, whether passed through or not.
    doc->FPages.push_back(std::move(page));
  } while (TIFFReadDirectory(tif.get()) == 1);

  // An error while reading the next directory also ends the walk; it is refused here rather than
  // taken as the end of the file.
  if (!reader.FirstError.empty()) throw damaged(reader.FirstError);
  return doc;
}

// Returns the bytes a passed-through page is embedded with: the strip as stored, or, for an
// abbreviated JPEG, the joined stream.
std::string TTiffDocument::ReadPassThroughData(size_t index) const {
  const TTiffPage& page = Page(index);
  std::string strip = ReadBytes(page.StripOffset, page.StripBytes);
  if (page.Coding != TImageCoding::Jpeg || page.JpegTables.empty()) return strip;
  // An abbreviated stream: the tables (without their end marker) in front of the strip
  // (without its start marker) make one complete JPEG stream.
  std::string joined = page.JpegTables.substr(0, page.JpegTables.size() - 2);
  // Example: 300 bytes of tables and a 50000-byte strip give 298 + 49998 = 50296 bytes, with one
  // start marker and the strip's end marker.
  joined.append(strip, 2, std::string::npos);
  return joined;
}

// Decodes the page's JPEG 2000 strip with OpenJPEG into an 8-bit gray or 32-bit RGB Pix. On entry
// `levels` asks for up to that many halvings; on return it holds the number applied (0 for full
// size), which callers need in order to know how far the result is reduced. Every failure names
// the page (counted from 1) and adds OpenJPEG's first error.
TPixPtr TTiffDocument::DecodeJpx(size_t index, int& levels) const {
  const TTiffPage& page = Page(index);
  std::string why;  // OpenJPEG's first error
  const auto failed = [&index, &why](const std::string& what) {
    return EEngineFailure(
        NSOCR_ERROR_RECOGNITION,
        "page " + std::to_string(index + 1) + ": " + what + (why.empty() ? "" : " (" + why + ")"));
  };
  // Accepts only 8-bit gray and 8-bit RGB pages, the two layouts built below.
  if (page.StripBytes == 0 || page.BitsPerSample != 8 ||
      !((page.SamplesPerPixel == 1 && page.Photometric == PHOTOMETRIC_MINISBLACK) ||
        (page.SamplesPerPixel == 3 && page.Photometric == PHOTOMETRIC_RGB))) {
    throw failed("holds JPEG 2000 data in a layout that is not read");
  }
  const std::string data = ReadBytes(page.StripOffset, page.StripBytes);
  // The JP2 signature decides the codec; without it, the data must be a bare codestream.
  const std::string_view head(data.data(), std::min<size_t>(data.size(), kJp2Signature.size()));
  const bool jp2 = head == kJp2Signature;
  if (!jp2 && head.substr(0, std::min<size_t>(head.size(), 4)) != kCodestreamStart) {
    throw failed("does not hold JPEG 2000 data");
  }
  std::unique_ptr<opj_codec_t, TJpxCodecFree> codec(
      opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!codec) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
  opj_set_error_handler(codec.get(), &JpxError, &why);
  opj_set_warning_handler(codec.get(), &JpxQuiet, nullptr);
  opj_set_info_handler(codec.get(), &JpxQuiet, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  // Strict: data cut short is an error, not a page decoded in part.
  // The code blocks are decoded on every core: a page takes a good second on one.
  if (opj_setup_decoder(codec.get(), &parameters) != OPJ_TRUE ||
      opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE) != OPJ_TRUE ||
      (opj_has_thread_support() &&
       opj_codec_set_threads(codec.get(), std::clamp(opj_get_num_cpus(), 1, 8)) != OPJ_TRUE)) {
    throw failed("cannot be decoded");
  }
  TJpxInput input{&data};
  // The stream reads in chunks of 64 KiB from the string; OPJ_TRUE makes it an input stream.
  std::unique_ptr<opj_stream_t, TJpxStreamFree> stream(opj_stream_create(1 << 16, OPJ_TRUE));
  if (!stream) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
  opj_stream_set_user_data(stream.get(), &input, nullptr);
  // Tells OpenJPEG where the data ends.
  opj_stream_set_user_data_length(stream.get(), data.size());
  opj_stream_set_read_function(stream.get(), &JpxRead);
  opj_stream_set_skip_function(stream.get(), &JpxSkip);
  opj_stream_set_seek_function(stream.get(), &JpxSeek);
  opj_image_t* raw = nullptr;
  const bool headerRead = opj_read_header(stream.get(), codec.get(), &raw) == OPJ_TRUE;
  // The image is owned from here whether or not the header was read, so a partial image is freed
  // on the throw.
  TJpxImagePtr image(raw);
  if (!headerRead || !image) throw failed("cannot be decoded");
  // Nothing is decoded for an image other than the tags': that bounds what decoding allocates.
  if (image->x1 <= image->x0 || image->y1 <= image->y0 || image->x1 - image->x0 != page.Width ||
      image->y1 - image->y0 != page.Height || image->numcomps == 0 ||
      image->numcomps > page.SamplesPerPixel) {
    throw failed("holds JPEG 2000 data of another size or colour than its tags say");
  }
  int reduction = 0;
  if (levels > 0) {
    // The fewest resolution levels of any component is as far as the data can be reduced.
    opj_codestream_info_v2_t* info = opj_get_cstr_info(codec.get());
    if (info != nullptr) {
      // Never reduces more than asked, since fewest starts at `levels`.
      int fewest = levels;
      for (OPJ_UINT32 c = 0; c < info->nbcomps && info->m_default_tile_info.tccp_info != nullptr;
           ++c) {
        // A component with n resolutions can be halved n - 1 times; e.g. 6 resolutions allow 5
        // halvings.
        fewest = std::min(
            fewest, static_cast<int>(info->m_default_tile_info.tccp_info[c].numresolutions) - 1);
      }
      opj_destroy_cstr_info(&info);
      // If fewest is zero or the setting is refused, the decode stays at full size with reduction
      // 0.
      if (fewest > 0 && opj_set_decoded_resolution_factor(
                            codec.get(), static_cast<OPJ_UINT32>(fewest)) == OPJ_TRUE) {
        reduction = fewest;
      }
    }
  }
  if (opj_decode(codec.get(), stream.get(), image.get()) != OPJ_TRUE ||
      opj_end_decompress(codec.get(), stream.get()) != OPJ_TRUE) {
    throw failed("cannot be decoded");
  }
  // Sizes are rounded up at each halving: 2481 pixels at reduction 2 gives (2481 + 3) >> 2 = 621.
  const uint32_t width = (page.Width + (1u << reduction) - 1) >> reduction;
  const uint32_t height = (page.Height + (1u << reduction) - 1) >> reduction;
  // The header check allowed fewer components than the tags; after decoding the count must match
  // exactly.
  if (image->numcomps != page.SamplesPerPixel) {
    throw failed("holds JPEG 2000 data of another size or colour than its tags say");
  }
  if (image->color_space == OPJ_CLRSPC_SYCC || image->color_space == OPJ_CLRSPC_EYCC ||
      image->color_space == OPJ_CLRSPC_CMYK) {
    throw failed("holds JPEG 2000 data in a colour space that is not read");
  }
  for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) {
    const opj_image_comp_t& comp = image->comps[c];
    // Each component must be decoded, unsubsampled, 8-bit unsigned data, which is what the copy
    // below reads.
    if (comp.data == nullptr || comp.dx != 1 || comp.dy != 1 || comp.prec != 8 || comp.sgnd != 0) {
      throw failed("holds JPEG 2000 data that is not 8 bits a sample");
    }
    if (comp.w != width || comp.h != height) {
      // An image offset on its grid reduces to other sizes: read it whole instead.
      if (reduction > 0) {
        // Recursing with levels 0 decodes at full size, where the sizes are checked again; a
        // mismatch there fails for good.
        levels = 0;
        return DecodeJpx(index, levels);
      }
      throw failed("holds JPEG 2000 data of another size or colour than its tags say");
    }
  }
  TPixPtr pix(pixCreate(static_cast<int>(width), static_cast<int>(height),
                        page.SamplesPerPixel == 1 ? 8 : 32));
  if (!pix) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
  const auto wpl = static_cast<size_t>(pixGetWpl(pix.get()));
  const auto sample = [](const OPJ_INT32* values, size_t i) {
    // Values are clamped to 0..255 before they are packed.
    return static_cast<l_uint32>(std::clamp<OPJ_INT32>(values[i], 0, 255));
  };
  for (uint32_t y = 0; y < height; ++y) {
    l_uint32* line = pixGetData(pix.get()) + y * wpl;
    // Component data is row-major, with `width` values per row.
    const size_t row = size_t{y} * width;
    if (page.SamplesPerPixel == 1) {
      for (uint32_t x = 0; x < width; ++x) {
        SET_DATA_BYTE(line, x, static_cast<l_uint8>(sample(image->comps[0].data, row + x)));
      }
    } else {
      for (uint32_t x = 0; x < width; ++x) {
        line[x] = (sample(image->comps[0].data, row + x) << L_RED_SHIFT) |
                  (sample(image->comps[1].data, row + x) << L_GREEN_SHIFT) |
                  (sample(image->comps[2].data, row + x) << L_BLUE_SHIFT) |
                  (0xFFu << L_ALPHA_SHIFT);
      }
    }
  }
  // Tells the caller how many halvings were applied.
  levels = reduction;
  return pix;
}

// A reader standing at one page's directory, and the failure texts of that page.
struct TTiffDocument::TPageReader {
  // Declared before Tif so that it outlives the TIFF that points at it.
  TReader Reader;
  TTiffPtr Tif;
  size_t Index;

  // Opens a libtiff reader of its own on the shared descriptor and positions it at the page's
  // saved directory.
  TPageReader(int fd, uint64_t size, const TTiffPage& page, size_t index)
      : Reader{fd, size, 0, {}}, Index(index) {
    Tif = OpenReader(Reader);
    // Straight to the page's directory: no walk along the chain for every page of a long file.
    if (!Tif || TIFFSetSubDirectory(Tif.get(), page.DirectoryOffset) != 1) {
      throw Failed("cannot be read");
    }
  }
  // Builds a recognition failure that names the page, counted from 1, with libtiff's first error
  // appended when there is one.
  EEngineFailure Failed(const char* what) const {
    return EEngineFailure(NSOCR_ERROR_RECOGNITION,
                          "page " + std::to_string(Index + 1) + ": " + what +
                              (Reader.FirstError.empty() ? "" : " (" + Reader.FirstError + ")"));
  }
};

// Decodes the page at full size. JPEG 2000 goes through OpenJPEG, and bilevel strip pages become
// 1-bit Pix. Everything else goes through libtiff's RGBA reader as 32-bit RGB, and single-sample
// pages other than palette ones are turned back into 8-bit gray. The Pix carries the page's
// resolution rounded to whole dpi.
TPixPtr TTiffDocument::DecodePage(size_t index) const {
  const TTiffPage& page = Page(index);
  if (page.Compression == COMPRESSION_JP2000) {
    int levels = 0;
    TPixPtr pix = DecodeJpx(index, levels);
    pixSetResolution(pix.get(), static_cast<l_int32>(std::lround(page.XDpi)),
                     static_cast<l_int32>(std::lround(page.YDpi)));
    return pix;
  }
  TPageReader at(FFd, FSize, page, index);
  TReader& reader = at.Reader;
  TTiffPtr& tif = at.Tif;
  const auto failed = [&at](const char* what) { return at.Failed(what); };
  const auto width = static_cast<int>(page.Width);
  const auto height = static_cast<int>(page.Height);
  TPixPtr pix;
  // Bilevel strips are read line by line straight into the Pix, with no RGBA copy of the page.
  if (page.BitsPerSample == 1 && page.SamplesPerPixel == 1 && TIFFIsTiled(tif.get()) == 0 &&
      (page.Photometric == PHOTOMETRIC_MINISWHITE || page.Photometric == PHOTOMETRIC_MINISBLACK)) {
    pix.reset(pixCreate(width, height, 1));
    if (!pix) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
    const tmsize_t lineBytes = TIFFScanlineSize(tif.get());
    // Each scanline is read into one row of the Pix, so it must fit in that row's words.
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
    // Leptonica treats a 1 bit as black, as a MinIsWhite page stores it; MinIsBlack bits are
    // inverted to match.
    if (page.Photometric == PHOTOMETRIC_MINISBLACK) pixInvert(pix.get(), pix.get());
  } else {
    pix.reset(pixCreate(width, height, 32));
    if (!pix) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
    l_uint32* data = pixGetData(pix.get());
    // ORIENTATION_TOPLEFT puts row 0 at the top, as the Pix stores it.
    if (TIFFReadRGBAImageOriented(tif.get(), page.Width, page.Height, data, ORIENTATION_TOPLEFT,
                                  0) != 1) {
      throw failed("cannot be decoded");
    }
    const size_t count = size_t{page.Width} * page.Height;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t abgr = data[i];
      // libtiff packs each pixel as alpha, blue, green, red from high byte to low. TIFFGetR and
      // its siblings unpack it, and the word is rebuilt in Leptonica's channel order, opaque.
      data[i] = (TIFFGetR(abgr) << L_RED_SHIFT) | (TIFFGetG(abgr) << L_GREEN_SHIFT) |
                (TIFFGetB(abgr) << L_BLUE_SHIFT) | (0xFFu << L_ALPHA_SHIFT);
    }
    // Gray models read as RGB become gray again; a palette page keeps its colours.
    if (page.SamplesPerPixel == 1 && page.Photometric != PHOTOMETRIC_PALETTE) {
      TPixPtr gray(pixConvertRGBToLuminance(pix.get()));
      if (!gray) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
      pix = std::move(gray);
    }
  }
  // A libtiff call can record an error and still return success, so any recorded error makes the
  // page fail.
  if (!reader.FirstError.empty()) throw failed("is damaged");
  pixSetResolution(pix.get(), static_cast<l_int32>(std::lround(page.XDpi)),
                   static_cast<l_int32>(std::lround(page.YDpi)));
  return pix;
}

namespace {

// Whether libjpeg itself decodes the page for recognition: JPEG data, gray or YCbCr (libjpeg
// takes three components without a marker for YCbCr).
bool DecodedByLibjpeg(const TTiffPage& page) {
  return page.Coding == TImageCoding::Jpeg &&
         (page.SamplesPerPixel == 1 || page.Photometric == PHOTOMETRIC_YCBCR);
}

// The largest of 2, 4 and 8 by which libjpeg can read `page` reduced with it staying at
// `readDpi` or above; 1 when the page is no such JPEG page or not scanned that finely.
int JpegReadReduction(const TTiffPage& page, int readDpi) {
  // A JPEG page only gains from libjpeg's scaling when a target resolution is given.
  if (readDpi <= 0 || !DecodedByLibjpeg(page)) return 1;
  const double dpi = std::min(page.XDpi, page.YDpi);
  // Doubles while the page read at the next halving stays at readDpi or above. 600 dpi with
  // readDpi 150 gives 2 (300 dpi), then 4 (150 dpi), and stops before 8 (75 dpi).
  int reduction = 1;
  while (reduction < 8 && dpi / (2 * reduction) >= readDpi) reduction *= 2;
  return reduction;
}

}  // namespace

// Chooses how much DecodeForRecognition shrinks the page, with maxPixels 0 meaning no limit. It
// uses libjpeg's own reduction when that alone keeps the page within maxPixels. Otherwise it takes
// the smallest factor whose rounded-up size fits, a power of two for JPEG 2000 so that resolution
// levels can do the work.
int TTiffDocument::RecognitionFactor(size_t index, uint64_t maxPixels, int readDpi) const {
  const TTiffPage& page = Page(index);
  const uint64_t pixels = uint64_t{page.Width} * page.Height;
  const int jpegReduction = JpegReadReduction(page, readDpi);
  if (maxPixels == 0 || pixels <= maxPixels) return jpegReduction;
  if (jpegReduction > 1) {
    const auto f = static_cast<uint64_t>(jpegReduction);
    if (((page.Width + f - 1) / f) * ((page.Height + f - 1) / f) <= maxPixels) {
      return jpegReduction;
    }
  }
  // A first guess from the area ratio: 10000 x 8000 pixels against a 20 million limit gives
  // sqrt(4) = 2, and 5000 x 4000 fits.
  auto factor = static_cast<uint32_t>(
      std::ceil(std::sqrt(static_cast<double>(pixels) / static_cast<double>(maxPixels))));
  // The number of pixels left after reducing by f, with edge blocks rounded up.
  const auto reduced = [&page](uint32_t f) {
    return uint64_t{(page.Width + f - 1) / f} * ((page.Height + f - 1) / f);
  };
  // For JPEG 2000, takes the smallest power of two that is at least the guess and fits; a guess of
  // 3 becomes 4.
  if (page.Compression == COMPRESSION_JP2000) {
    uint32_t power = 2;
    while (power < factor || reduced(power) > maxPixels) power *= 2;
    return static_cast<int>(power);
  }
  while (reduced(factor) > maxPixels) ++factor;
  // The guess grew by one while the rounded-up edges kept the reduced page above maxPixels.
  return static_cast<int>(factor);
}

// Returns the page shrunk by RecognitionFactor, with the resolution divided by the factor. The
// general path below averages factor x factor blocks into 8-bit gray for bilevel and gray pages
// and 32-bit RGB otherwise; the libjpeg and full-size paths return whatever those decoders give.
TPixPtr TTiffDocument::DecodeForRecognition(size_t index, uint64_t maxPixels,
                                           int readDpi) const {
  const int factor = RecognitionFactor(index, maxPixels, readDpi);
  const TTiffPage& page = Page(index);
  // libjpeg scales only by 1, 2, 4 or 8, so it is used only when the factor is 1 or libjpeg's own
  // reduction.
  if (DecodedByLibjpeg(page) && (factor == 1 || factor == JpegReadReduction(page, readDpi))) {
    // Straight from libjpeg: reduced by its own transform, so that the page is never held at
    // full size, and without libtiff's RGBA reader, which holds the whole strip decoded beside
    // the page. Data libjpeg warns about is read below instead, as every other page is (and
    // fails there if it is damaged).
    const std::string data = ReadPassThroughData(index);
    l_int32 warnings = 0;
    TPixPtr pix(pixReadMemJpeg(reinterpret_cast<const l_uint8*>(data.data()), data.size(), 0,
                               factor, &warnings, 0));
    const auto f = static_cast<uint32_t>(factor);
    // The result is kept only if libjpeg raised no warning and gave the expected depth and
    // rounded-up size; otherwise the page is read again below.
    if (pix && warnings == 0 && pixGetDepth(pix.get()) == (page.SamplesPerPixel == 1 ? 8 : 32) &&
        static_cast<uint32_t>(pixGetWidth(pix.get())) == (page.Width + f - 1) / f &&
        static_cast<uint32_t>(pixGetHeight(pix.get())) == (page.Height + f - 1) / f) {
      pixSetResolution(pix.get(), static_cast<l_int32>(std::lround(page.XDpi / factor)),
                       static_cast<l_int32>(std::lround(page.YDpi / factor)));
      return pix;
    }
  }
  // No reduction needed, so this is the full-size decode.
  if (factor == 1) return DecodePage(index);
  if (page.Compression == COMPRESSION_JP2000) {
    // levels counts the halvings in the factor: 4 gives 2, 8 gives 3. DecodeJpx may apply fewer,
    // and block means cover the rest; e.g. factor 4 with 1 level applied leaves 4 >> 1 = 2.
    int levels = 0;
    while ((2 << levels) <= factor) ++levels;
    TPixPtr pix = DecodeJpx(index, levels);
    if (const int rest = factor >> levels; rest > 1) {
      pix = ReduceByBlocks(pix.get(), static_cast<uint32_t>(rest));
    }
    pixSetResolution(pix.get(), static_cast<l_int32>(std::lround(page.XDpi / factor)),
                     static_cast<l_int32>(std::lround(page.YDpi / factor)));
    return pix;
  }
  // Every other page is read row by row and averaged block by block, so at most one band of rows
  // is held beside the output.
  TPageReader at(FFd, FSize, page, index);
  TIFF* t = at.Tif.get();
  const auto f = static_cast<uint32_t>(factor);
  const uint32_t width = page.Width;
  const uint32_t height = page.Height;

  // What is read: gray values (bilevel and gray pages) or RGB, 8 bits each, row by row. The
  // common layouts come straight from libtiff's scanlines (a JPEG page through its own colour
  // conversion); every other one through libtiff's RGBA reader, a band of rows at a time.
  const bool gray = page.SamplesPerPixel == 1 && (page.Photometric == PHOTOMETRIC_MINISWHITE ||
                                                  page.Photometric == PHOTOMETRIC_MINISBLACK);
  const uint32_t channels = gray ? 1 : 3;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  // Scanlines need strips with interleaved samples; tiles and separate planes go through the RGBA
  // reader.
  bool scanlines = TIFFIsTiled(t) == 0 && planar == PLANARCONFIG_CONTIG;
  if (gray) {
    // Gray pages use scanlines only at 1 or 8 bits.
    scanlines = scanlines && (page.BitsPerSample == 1 || page.BitsPerSample == 8);
  } else if (page.BitsPerSample == 8 && page.SamplesPerPixel == 3 &&
             page.Photometric == PHOTOMETRIC_YCBCR && page.Compression == COMPRESSION_JPEG) {
    // With this setting libtiff's JPEG codec converts YCbCr to RGB itself; if the tag cannot be
    // set, the RGBA reader is used instead.
    scanlines = scanlines && TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) == 1;
  } else {
    // Other colour pages use scanlines only as plain 8-bit RGB.
    scanlines = scanlines && page.BitsPerSample == 8 && page.SamplesPerPixel == 3 &&
                page.Photometric == PHOTOMETRIC_RGB;
  }

  std::vector<uint8_t> values(size_t{width} * channels);  // one row as read
  std::vector<uint8_t> line;                              // a scanline as stored
  TIFFRGBAImage rgba{};
  bool rgbaBegun = false;
  std::vector<uint32_t> band;  // rows of the RGBA reader
  uint32_t bandTop = 0, bandRows = 0;
  // Ends the RGBA reader on every exit, thrown or not, once it has begun.
  struct TEnd {
    TIFFRGBAImage& Image;
    bool& Begun;
    ~TEnd() {
      if (Begun) TIFFRGBAImageEnd(&Image);
    }
  } end{rgba, rgbaBegun};
  if (scanlines) {
    const tmsize_t size = TIFFScanlineSize(t);
    // A bilevel line packs 8 pixels per byte: width 2481 needs 311 bytes.
    const size_t needed = page.BitsPerSample == 1 ? (width + 7) / 8 : values.size();
    if (size <= 0 || static_cast<size_t>(size) < needed)
      throw at.Failed("has an unexpected line size");
    line.resize(static_cast<size_t>(size));
  } else {
    char message[1024] = {};
    if (TIFFRGBAImageOK(t, message) != 1 || TIFFRGBAImageBegin(&rgba, t, 0, message) != 1) {
      throw at.Failed("cannot be decoded");
    }
    rgbaBegun = true;
    // Rows come top first, matching the output.
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    // Bands of whole blocks of the output, about 16 MB each.
    bandRows = std::max<uint32_t>(f, ((1u << 22) / std::max<uint32_t>(width, 1)) / f * f);
    // Bands hold about 4 Mi pixels, rounded down to whole output rows of f source rows and never
    // fewer than f. Width 2500 with f 3 gives 1677 rows, near 16 MB of 4-byte pixels.
    band.resize(size_t{width} * bandRows);
  }
  const bool whiteIsZero = page.Photometric == PHOTOMETRIC_MINISWHITE;
  // Fills `values` with row y as gray bytes or RGB triples, whichever the output needs.
  const auto readRow = [&](uint32_t y) {
    if (scanlines) {
      if (TIFFReadScanline(t, line.data(), y, 0) != 1) throw at.Failed("cannot be decoded");
      if (page.BitsPerSample == 1) {
        // A set bit is black where zero is white, white where zero is black.
        const uint8_t set = whiteIsZero ? 0 : 255;
        for (uint32_t x = 0; x < width; ++x) {
          // Bits are taken most significant first.
          const bool bit = (line[x >> 3] & (0x80u >> (x & 7))) != 0;
          values[x] = bit ? set : static_cast<uint8_t>(255 - set);
        }
      } else if (gray && whiteIsZero) {
        // In MinIsWhite gray, 0 is white, so values are flipped to make 255 white.
        for (uint32_t x = 0; x < width; ++x) values[x] = static_cast<uint8_t>(255 - line[x]);
      } else {
        std::memcpy(values.data(), line.data(), values.size());
      }
      return;
    }
    // Rows are asked for in order, so a new band starts at row 0 and whenever y passes the current
    // band; the last band is cut at the page's height.
    if (y == 0 || y >= bandTop + bandRows) {
      bandTop = y;
      rgba.row_offset = static_cast<int>(y);
      rgba.col_offset = 0;
      if (TIFFRGBAImageGet(&rgba, band.data(), width, std::min(bandRows, height - y)) != 1) {
        throw at.Failed("cannot be decoded");
      }
    }
    const uint32_t* pixels = band.data() + size_t{y - bandTop} * width;
    for (uint32_t x = 0; x < width; ++x) {
      if (gray) {
        // A gray page read through RGBA has equal channels, so red alone is enough.
        values[x] = static_cast<uint8_t>(TIFFGetR(pixels[x]));
      } else {
        values[3 * size_t{x}] = static_cast<uint8_t>(TIFFGetR(pixels[x]));
        values[3 * size_t{x} + 1] = static_cast<uint8_t>(TIFFGetG(pixels[x]));
        values[3 * size_t{x} + 2] = static_cast<uint8_t>(TIFFGetB(pixels[x]));
      }
    }
  };

  const uint32_t outWidth = (width + f - 1) / f;
  const uint32_t outHeight = (height + f - 1) / f;
  TPixPtr pix(pixCreate(static_cast<int>(outWidth), static_cast<int>(outHeight), gray ? 8 : 32));
  if (!pix) throw EEngineFailure(NSOCR_ERROR_INTERNAL, "out of memory");
  const auto wpl = static_cast<size_t>(pixGetWpl(pix.get()));
  std::vector<uint32_t> sums(size_t{outWidth} * channels);
  // The same block means as ReduceByBlocks, but rows are read as they are needed instead of from a
  // whole Pix.
  for (uint32_t outY = 0; outY < outHeight; ++outY) {
    std::fill(sums.begin(), sums.end(), 0u);
    const uint32_t top = outY * f;
    const uint32_t rows = std::min(f, height - top);
    for (uint32_t y = top; y < top + rows; ++y) {
      readRow(y);
      for (uint32_t x = 0; x < width; ++x) {
        const size_t cell = size_t{x / f} * channels;
        for (uint32_t c = 0; c < channels; ++c) sums[cell + c] += values[size_t{x} * channels + c];
      }
    }
    l_uint32* out = pixGetData(pix.get()) + outY * wpl;
    for (uint32_t outX = 0; outX < outWidth; ++outX) {
      // Edge cells average over fewer samples.
      const uint32_t count = rows * std::min(f, width - outX * f);
      const auto mean = [&](uint32_t c) {
        return (sums[size_t{outX} * channels + c] + count / 2) / count;
      };
      if (gray) {
        SET_DATA_BYTE(out, outX, static_cast<l_uint8>(mean(0)));
      } else {
        out[outX] = (mean(0) << L_RED_SHIFT) | (mean(1) << L_GREEN_SHIFT) |
                    (mean(2) << L_BLUE_SHIFT) | (0xFFu << L_ALPHA_SHIFT);
      }
    }
  }
  // Any error libtiff recorded while rows were being read fails the page.
  if (!at.Reader.FirstError.empty()) throw at.Failed("is damaged");
  // The resolution is divided by the factor: 300 dpi read at factor 2 becomes 150.
  pixSetResolution(pix.get(), static_cast<l_int32>(std::lround(page.XDpi / factor)),
                   static_cast<l_int32>(std::lround(page.YDpi / factor)));
  return pix;
}

}  // namespace zelvan::ocr
