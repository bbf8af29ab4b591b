/*
 * Gives libtiff a handle whose reads, writes and seeks go to one of three backings chosen at open
 * time: a caller's read-only buffer, a growing vector, or a file descriptor. TState holds that
 * backing plus the first error text. libtiff gets a raw pointer to it both as the client handle
 * and as the user data of the error handler, so the state must outlive the TIFF handle. Open wires
 * up the procedures and the memory limit, then returns an owning TTiffFile or raises with
 * libtiff's first report. Close flushes the handle and raises only for an error first reported
 * while closing.
 */
#include "TiffFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "NativePath.h"
#include "PagePlacementTiff.h"
#include "ZelvanError.h"

namespace {
// No single allocation libtiff makes for one of our files may exceed this; a damaged
// directory then fails instead of asking for gigabytes.
constexpr tmsize_t kMaxSingleAlloc = tmsize_t{256} * 1024 * 1024;

// Frees the option set when Open's scope ends, on a normal return or a throw; Open checks for a
// null Options left by a failed allocation.
struct TOpenOptions {
  TIFFOpenOptions* Options = TIFFOpenOptionsAlloc();
  ~TOpenOptions() { TIFFOpenOptionsFree(Options); }
};
}  // namespace

struct TTiffFile::TState {
  // Selects which of the fields below are in use; every I/O procedure branches on it.
  enum class TKind { MemoryRead, MemoryWrite, File } Kind = TKind::MemoryRead;
  const uint8_t* ReadData = nullptr;  // MemoryRead
  std::vector<uint8_t> WriteData;     // MemoryWrite
  std::size_t Size = 0;               // bytes readable (MemoryRead) or written (MemoryWrite)
  // Cursor for the memory kinds only; a File handle uses the descriptor's own offset.
  uint64_t Position = 0;
  int Fd = -1;  // File
  // Only the first report is kept, so ErrorText names the earliest failure.
  std::string FirstError;

  // Runs inside libtiff's C frames, so it must not throw; a failed string copy leaves FirstError
  // empty.
  void Record(const std::string& text) noexcept {
    if (!FirstError.empty()) return;
    try {
      FirstError = text;
    } catch (...) {
    }
  }
  void RecordErrno(const char* what) noexcept {
    Record(std::string(what) + ": " + std::strerror(errno));
  }

  // ---- libtiff's I/O procedures -------------------------------------------------------
  static TState* Of(thandle_t handle) { return static_cast<TState*>(handle); }

  // File reads go straight to the descriptor. Memory reads copy from Position and return 0 at or
  // past Size; for example, Size 100, Position 90 and count 64 copy 10 bytes.
  static tmsize_t Read(thandle_t handle, void* buffer, tmsize_t count) {
    TState& s = *Of(handle);
    if (count < 0) return -1;
    if (s.Kind == TKind::File) {
      const ssize_t n = ::read(s.Fd, buffer, static_cast<std::size_t>(count));
      if (n < 0) s.RecordErrno("read");
      return n;
    }
    // A MemoryWrite handle reads back the bytes it has written itself.
    const uint8_t* data = s.Kind == TKind::MemoryRead ? s.ReadData : s.WriteData.data();
    if (s.Position >= s.Size) return 0;
    const std::size_t n = static_cast<std::size_t>(
        std::min<uint64_t>(s.Size - s.Position, static_cast<uint64_t>(count)));
    std::memcpy(buffer, data + s.Position, n);
    s.Position += n;
    return static_cast<tmsize_t>(n);
  }

  // A file write loops until every byte is out, because write may be partial, and it retries after
  // EINTR.
  static tmsize_t Write(thandle_t handle, void* buffer, tmsize_t count) {
    TState& s = *Of(handle);
    if (count < 0) return -1;
    const auto n = static_cast<std::size_t>(count);
    if (s.Kind == TKind::File) {
      const auto* bytes = static_cast<const uint8_t*>(buffer);
      std::size_t done = 0;
      while (done < n) {
        const ssize_t w = ::write(s.Fd, bytes + done, n - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          s.RecordErrno("write");
          return -1;
        }
        done += static_cast<std::size_t>(w);
      }
      return count;
    }
    // A MemoryRead buffer is read-only, so any write to it fails.
    if (s.Kind != TKind::MemoryWrite) return -1;
    try {
      // Writing past the end grows the vector; after a seek beyond Size, resize leaves zero bytes
      // in the gap.
      const uint64_t end = s.Position + n;
      // Refuses sizes beyond half of size_t's range, failing the write instead of asking for an
      // impossible buffer.
      if (end > std::numeric_limits<std::size_t>::max() / 2) return -1;
      if (end > s.WriteData.size()) {
        // Reserving at least twice the capacity keeps a run of small appends from reallocating on
        // each one.
        if (end > s.WriteData.capacity())
          s.WriteData.reserve(
              std::max<std::size_t>(static_cast<std::size_t>(end), s.WriteData.capacity() * 2));
        s.WriteData.resize(static_cast<std::size_t>(end));
      }
      std::memcpy(s.WriteData.data() + s.Position, buffer, n);
      s.Position = end;
      // Size keeps the largest end written, because Position may lag behind it after a seek back.
      s.Size = std::max<std::size_t>(s.Size, static_cast<std::size_t>(end));
      return count;
    } catch (const std::bad_alloc&) {
      s.Record("Out of memory while encoding a page image");
      return -1;
    }
  }

  static toff_t Seek(thandle_t handle, toff_t offset, int whence) {
    TState& s = *Of(handle);
    constexpr toff_t kFailed = static_cast<toff_t>(-1);
    if (s.Kind == TKind::File) {
      // off_t is signed, so a larger offset would turn negative; it fails instead.
      if (offset > static_cast<toff_t>(std::numeric_limits<off_t>::max())) return kFailed;
      const off_t r = ::lseek(s.Fd, static_cast<off_t>(offset), whence);
      if (r < 0) {
        s.RecordErrno("seek");
        return kFailed;
      }
      return static_cast<toff_t>(r);
    }
    uint64_t base = 0;
    switch (whence) {
      case SEEK_SET:
        base = 0;
        break;
      case SEEK_CUR:
        base = s.Position;
        break;
      case SEEK_END:
        base = s.Size;
        break;
      default:
        return kFailed;
    }
    // Offsets are unsigned here; libtiff never seeks backwards relative to a base.
    if (offset > std::numeric_limits<uint64_t>::max() - base) return kFailed;
    const uint64_t target = base + offset;
    // A reader may not move past its data by more than any TIFF could address.
    if (target > (uint64_t{1} << 40)) return kFailed;
    s.Position = target;
    return static_cast<toff_t>(target);
  }

  // The memory kinds own nothing to close. Fd is reset before the result is checked, so a second
  // call does nothing.
  static int Close(thandle_t handle) {
    TState& s = *Of(handle);
    if (s.Kind == TKind::File && s.Fd >= 0) {
      const int r = ::close(s.Fd);
      s.Fd = -1;
      if (r != 0) {
        s.RecordErrno("close");
        return -1;
      }
    }
    return 0;
  }

  // A failing fstat reports size 0.
  static toff_t SizeOf(thandle_t handle) {
    TState& s = *Of(handle);
    if (s.Kind == TKind::File) {
      struct stat st {};
      if (::fstat(s.Fd, &st) != 0) return 0;
      return static_cast<toff_t>(st.st_size);
    }
    return s.Size;
  }

  // Returning 0 means no mapping, so the write kinds and File go through Read and Seek.
  static int Map(thandle_t handle, void** base, toff_t* size) {
    TState& s = *Of(handle);
    if (s.Kind != TKind::MemoryRead) return 0;
    // libtiff only reads through a mapping of a file opened for reading.
    *base = const_cast<uint8_t*>(s.ReadData);
    *size = s.Size;
    return 1;
  }

  // Nothing to release: the mapped buffer belongs to the caller.
  static void Unmap(thandle_t, void*, toff_t) {}

  // vsnprintf truncates a message longer than 1023 characters. userData is the TState passed in
  // Open.
  static int Report(TIFF*, void* userData, const char* module, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::string message;
    try {
      message = module && *module ? std::string(module) + ": " + text : std::string(text);
    } catch (...) {
      return 1;
    }
    static_cast<TState*>(userData)->Record(message);
    return 1;  // handled: nothing goes to stderr
  }

  // Warnings are dropped; returning 1 keeps libtiff from printing them.
  static int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
};

void TTiffFile::TCloser::operator()(TIFF* tif) const noexcept { TIFFClose(tif); }

TTiffFile::TTiffFile() = default;
TTiffFile::TTiffFile(TTiffFile&&) noexcept = default;
TTiffFile& TTiffFile::operator=(TTiffFile&&) noexcept = default;
TTiffFile::~TTiffFile() = default;

TTiffFile TTiffFile::Open(std::unique_ptr<TState> state, const char* name, const char* mode) {
  zelvan::RegisterPagePlacementTag();  // a page says where it lies on its page
  TOpenOptions options;
  if (!options.Options) throw EZelvanError(QStringLiteral("Out of memory"));
  // Limits each allocation libtiff makes to kMaxSingleAlloc, 256 MiB.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.Options, kMaxSingleAlloc);
  // state.get() stays valid after the move into file.FState, because moving a unique_ptr keeps the
  // object it points to.
  TIFFOpenOptionsSetErrorHandlerExtR(options.Options, &TState::Report, state.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options.Options, &TState::IgnoreWarning, state.get());

  TTiffFile file;
  TIFF* tif = TIFFClientOpenExt(name, mode, state.get(), &TState::Read, &TState::Write,
                                &TState::Seek, &TState::Close, &TState::SizeOf, &TState::Map,
                                &TState::Unmap, options.Options);
  file.FState = std::move(state);
  if (!tif) {
    // libtiff closes nothing it did not open: a file descriptor is still ours here.
    TState::Close(file.FState.get());
    // Fail throws, so the reset below runs only for a handle that opened.
    file.Fail(QStringLiteral("Cannot open the TIFF data"));
  }
  file.FHandle.reset(tif);
  return file;
}

TTiffFile TTiffFile::OpenMemory(const uint8_t* data, std::size_t size) {
  auto state = std::make_unique<TState>();
  state->Kind = TState::TKind::MemoryRead;
  state->ReadData = data;
  state->Size = size;
  return Open(std::move(state), "memory", "r");  // mapped: libtiff reads the buffer in place
}

TTiffFile TTiffFile::CreateMemory() {
  auto state = std::make_unique<TState>();
  state->Kind = TState::TKind::MemoryWrite;
  // "w" with "l" writes a new little-endian file.
  return Open(std::move(state), "memory", "wl");
}

TTiffFile TTiffFile::CreateFromFd(int fd, const QString& fileName) {
  auto state = std::make_unique<TState>();
  state->Kind = TState::TKind::File;
  state->Fd = fd;
  // The encoded name's temporary lives until Open returns.
  return Open(std::move(state), EncodePath(fileName).constData(), "wl");
}

// Empty for a handle that is not a MemoryWrite one.
const std::vector<uint8_t>& TTiffFile::Bytes() const { return FState->WriteData; }

QString TTiffFile::ErrorText(const QString& fallback) const {
  // FState is null after a move.
  if (!FState || FState->FirstError.empty()) return fallback;
  return QString::fromUtf8(FState->FirstError.data(),
                           static_cast<qsizetype>(FState->FirstError.size()));
}

void TTiffFile::Fail(const QString& context) const {
  throw EZelvanError(context + QStringLiteral(": ") +
                     ErrorText(QStringLiteral("unknown TIFF error")));
}

void TTiffFile::Close(const QString& context) {
  if (!FHandle) return;
  // An error recorded before closing is not raised again here; only one first reported by the
  // flush or close raises.
  const bool hadError = !FState->FirstError.empty();
  FHandle.reset();  // TIFFClose flushes, then calls our close procedure
  // FState is still alive here: it is destroyed after FHandle.
  if (!hadError && !FState->FirstError.empty()) Fail(context);
}
