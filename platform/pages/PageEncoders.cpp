/*
 * Implements the three row-by-row page encoders declared in PageEncoders.h and turns every library
 * failure into an EZelvanError. Group 4 pages pass through an in-memory TIFF built with libtiff,
 * and the bytes of its single strip are copied out. JPEG pages go through libjpeg into a memory
 * destination, and libjpeg's errors jump back to a guarded call that throws. Palette rows are
 * deflated by zlib into a buffer that grows as needed. Each encoder counts its rows: WriteRow
 * refuses rows past the height, and Finish refuses to run before every row is in.
 */
#include "PageEncoders.h"

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <zlib.h>

#include <QString>
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZelvanError.h"

// ---- Group 4 ---------------------------------------------------------------------------

TG4Encoder::TG4Encoder(uint32_t width, uint32_t height)
    : FTiff(TTiffFile::CreateMemory()), FHeight(height), FBuffer((width + 7) / 8) {
  TIFF* tif = FTiff.Handle();
  // All tags are set before the first scanline. ROWSPERSTRIP equal to the height makes the whole
  // page one strip, which Finish reads back as strip 0.
  const bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
                  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) &&
                  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
                  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
                  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
                  TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, 0) &&
                  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  if (!ok) FTiff.Fail(QStringLiteral("Cannot encode a bilevel page"));
}

void TG4Encoder::WriteRow(const uint8_t* row) {
  if (FRow >= FHeight)
    throw EZelvanError(QStringLiteral("Cannot encode a bilevel page: too many rows"));
  // FBuffer holds (width + 7) / 8 bytes, so for a width of 2481 it holds 311. The caller's row
  // must have at least that many bytes.
  std::memcpy(FBuffer.data(), row, FBuffer.size());
  if (TIFFWriteScanline(FTiff.Handle(), FBuffer.data(), FRow, 0) < 0)
    FTiff.Fail(QStringLiteral("Cannot encode a bilevel page"));
  ++FRow;
}

std::vector<uint8_t> TG4Encoder::Finish() {
  TIFF* tif = FTiff.Handle();
  if (FRow != FHeight)
    throw EZelvanError(QStringLiteral("Cannot encode a bilevel page: rows missing"));
  // Flushing writes the encoded strip and its strip tags into the memory file, so the offsets and
  // counts read next describe bytes that are already in Bytes().
  if (!TIFFFlushData(tif)) FTiff.Fail(QStringLiteral("Cannot encode a bilevel page"));
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) ||
      !TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
    FTiff.Fail(QStringLiteral("Cannot encode a bilevel page"));
  const std::vector<uint8_t>& bytes = FTiff.Bytes();
  // Offset is checked first, so size minus offset cannot wrap. With a size of 1000, an offset of
  // 900 and a count of 200, the count exceeds the 100 bytes left, and this raises.
  if (offsets[0] > bytes.size() || counts[0] > bytes.size() - offsets[0])
    throw EZelvanError(QStringLiteral("Cannot encode a bilevel page: strip out of range"));
  const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(offsets[0]);
  return {begin, begin + static_cast<std::ptrdiff_t>(counts[0])};
}

// ---- JPEG ------------------------------------------------------------------------------

namespace {
struct TJpegError {
  jpeg_error_mgr Manager;  // first, so libjpeg's pointer to it is a pointer to the whole
  std::jmp_buf Jump;
  char Text[JMSG_LENGTH_MAX];
};

// libjpeg's default would end the process; this returns to the guarded call instead. Only
// libjpeg's own C frames lie between the two, so no destructor is skipped.
[[noreturn]] void JpegErrorExit(j_common_ptr info) {
  // The cast holds because Manager is the first member, and libjpeg passes back the pointer it was
  // given.
  auto* error = reinterpret_cast<TJpegError*>(info->err);
  (*info->err->format_message)(info, error->Text);
  std::longjmp(error->Jump, 1);
}

void JpegNoMessage(j_common_ptr) {}
}  // namespace

struct TJpegEncoder::TState {
  jpeg_compress_struct Info{};
  TJpegError Error{};
  unsigned char* Output = nullptr;  // malloc'ed by libjpeg's memory destination
  unsigned long OutputSize = 0;
  // Created is set only after jpeg_create_compress has returned normally, so the destructor never
  // destroys a struct that was not created.
  bool Created = false;

  ~TState() {
    if (Created) jpeg_destroy_compress(&Info);
    std::free(Output);
  }

  [[noreturn]] void Fail() const {
    throw EZelvanError(QStringLiteral("Cannot encode a page as JPEG: ") +
                       QString::fromUtf8(Error.Text));
  }
};

namespace {
// Runs one libjpeg call with the jump target of its error handler set. Holds no object
// with a destructor, so the jump leaves nothing half-done here.
using TJpegCall = void (*)(jpeg_compress_struct& info, const void* argument);
bool RunJpeg(TJpegError& error, jpeg_compress_struct& info, TJpegCall call, const void* argument) {
  // The first return of setjmp is 0. A longjmp from JpegErrorExit comes back here with 1, and the
  // call reports false.
  if (setjmp(error.Jump) != 0) return false;
  call(info, argument);
  return true;
}

struct TJpegSetup {
  uint32_t Width;
  uint32_t Height;
  int Components;
  int Quality;
};
}  // namespace

TJpegEncoder::TJpegEncoder(uint32_t width, uint32_t height, int components, int quality)
    : FState(std::make_unique<TState>()) {
  TState& s = *FState;
  // The error manager must be in place before jpeg_create_compress, because that call may already
  // report errors through it.
  s.Info.err = jpeg_std_error(&s.Error.Manager);
  s.Error.Manager.error_exit = JpegErrorExit;
  // Warnings and trace messages are dropped rather than printed.
  s.Error.Manager.output_message = JpegNoMessage;
  if (!RunJpeg(
          s.Error, s.Info,
          [](jpeg_compress_struct& info, const void*) { jpeg_create_compress(&info); }, nullptr))
    s.Fail();
  s.Created = true;

  const TJpegSetup setup{width, height, components, quality};
  // Capture-less lambdas convert to the plain function pointer RunJpeg takes.
  const TJpegCall start = [](jpeg_compress_struct& info, const void* argument) {
    const auto& a = *static_cast<const TJpegSetup*>(argument);
    info.image_width = a.Width;
    info.image_height = a.Height;
    info.input_components = a.Components;
    info.in_color_space = a.Components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, a.Quality, TRUE);
    info.optimize_coding = FALSE;  // the standard Huffman tables
    if (a.Components == 3) {
      // YCbCr, luma at full resolution and chroma halved both ways: what the TIFF's
      // YCbCrSubsampling tag states.
      info.comp_info[0].h_samp_factor = kChromaSubsampling;
      info.comp_info[0].v_samp_factor = kChromaSubsampling;
      info.comp_info[1].h_samp_factor = 1;
      info.comp_info[1].v_samp_factor = 1;
      info.comp_info[2].h_samp_factor = 1;
      info.comp_info[2].v_samp_factor = 1;
    }
    // TRUE writes the complete set of tables, so the stream decodes on its own.
    jpeg_start_compress(&info, TRUE);
  };
  const TJpegCall destination = [](jpeg_compress_struct& info, const void* argument) {
    auto& state = *static_cast<TState*>(const_cast<void*>(argument));
    jpeg_mem_dest(&info, &state.Output, &state.OutputSize);
  };
  // The memory destination must be set before jpeg_start_compress. The || stops at the first
  // failure, so start never runs without a destination.
  if (!RunJpeg(s.Error, s.Info, destination, &s) || !RunJpeg(s.Error, s.Info, start, &setup))
    s.Fail();
}

TJpegEncoder::~TJpegEncoder() = default;

void TJpegEncoder::WriteRow(const uint8_t* row) {
  TState& s = *FState;
  // libjpeg advances next_scanline for each row written, so it serves as the row count.
  if (s.Info.next_scanline >= s.Info.image_height)
    throw EZelvanError(QStringLiteral("Cannot encode a page as JPEG: too many rows"));
  const TJpegCall write = [](jpeg_compress_struct& info, const void* argument) {
    // libjpeg does not write through the row pointer.
    auto* rowPointer = const_cast<JSAMPLE*>(static_cast<const JSAMPLE*>(argument));
    jpeg_write_scanlines(&info, &rowPointer, 1);
  };
  if (!RunJpeg(s.Error, s.Info, write, row)) s.Fail();
}

std::vector<uint8_t> TJpegEncoder::Finish() {
  TState& s = *FState;
  if (s.Info.next_scanline != s.Info.image_height)
    throw EZelvanError(QStringLiteral("Cannot encode a page as JPEG: rows missing"));
  if (!RunJpeg(
          s.Error, s.Info,
          [](jpeg_compress_struct& info, const void*) { jpeg_finish_compress(&info); }, nullptr))
    s.Fail();
  // The bytes are copied out of libjpeg's malloc'ed buffer, and the TState destructor frees that
  // buffer.
  return {s.Output, s.Output + s.OutputSize};
}

// ---- Deflate ---------------------------------------------------------------------------

struct TDeflateEncoder::TState {
  z_stream Stream{};
  bool Begun = false;
  size_t RowBytes = 0;
  uint32_t Rows = 0;
  uint32_t Height = 0;
  std::vector<uint8_t> Out;
  size_t Used = 0;

  // Runs deflate over what is given until it has taken all of it (and, finishing, until the
  // stream ends), growing the output as needed.
  void Run(const uint8_t* data, size_t size, int flush) {
    Stream.next_in = const_cast<Bytef*>(data);
    Stream.avail_in = static_cast<uInt>(size);
    for (;;) {
      // When less than 64 KiB is free, the buffer doubles, with 256 KiB at least. The first call
      // therefore grows it from 0 to 256 KiB.
      if (Out.size() - Used < 64 * 1024) Out.resize(std::max<size_t>(Out.size() * 2, 256 * 1024));
      Stream.next_out = Out.data() + Used;
      // The window is capped at 2^30 bytes because avail_out is a uInt.
      Stream.avail_out = static_cast<uInt>(std::min<size_t>(Out.size() - Used, 1u << 30));
      const uInt before = Stream.avail_out;
      const int rc = deflate(&Stream, flush);
      // Used advances by exactly the bytes deflate produced in this pass.
      Used += before - Stream.avail_out;
      if (rc == Z_STREAM_END) return;
      // Z_BUF_ERROR only means no progress was possible, so the loop goes round again with more
      // room.
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        throw EZelvanError(QStringLiteral("Cannot encode a palette page"));
      // With Z_NO_FLUSH the call returns once all input is taken. With Z_FINISH it loops until
      // Z_STREAM_END.
      if (flush == Z_NO_FLUSH && Stream.avail_in == 0) return;
    }
  }
};

TDeflateEncoder::TDeflateEncoder(size_t rowBytes, uint32_t height)
    : FState(std::make_unique<TState>()) {
  FState->RowBytes = rowBytes;
  FState->Height = height;
  if (deflateInit(&FState->Stream, Z_DEFAULT_COMPRESSION) != Z_OK)
    throw EZelvanError(QStringLiteral("Cannot encode a palette page: out of memory"));
  // The destructor ends the stream only when Begun is set, which happens only after deflateInit
  // succeeded.
  FState->Begun = true;
}

TDeflateEncoder::~TDeflateEncoder() {
  if (FState->Begun) deflateEnd(&FState->Stream);
}

void TDeflateEncoder::WriteRow(const uint8_t* row) {
  if (FState->Rows >= FState->Height)
    throw EZelvanError(QStringLiteral("Cannot encode a palette page: too many rows"));
  FState->Run(row, FState->RowBytes, Z_NO_FLUSH);
  ++FState->Rows;
}

std::vector<uint8_t> TDeflateEncoder::Finish() {
  if (FState->Rows != FState->Height)
    throw EZelvanError(QStringLiteral("Cannot encode a palette page: rows missing"));
  FState->Run(nullptr, 0, Z_FINISH);
  // The buffer is trimmed to the bytes actually produced and then moved out to the caller.
  FState->Out.resize(FState->Used);
  return std::move(FState->Out);
}
