// TTiffFile: owner of one libtiff handle. libtiff's error and warning reports for that
// handle are collected here instead of going to stderr, so a failing call can be raised
// as EZelvanError with libtiff's own text once it has returned.
#pragma once

#include <tiffio.h>

#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TTiffFile {
 public:
  // Reads the TIFF held in [data, data + size); the memory must outlive the handle.
  static TTiffFile OpenMemory(const uint8_t* data, std::size_t size);
  // Writes a little-endian TIFF into memory; Bytes() holds it.
  static TTiffFile CreateMemory();
  // Writes a little-endian TIFF to `fd`, which the handle then owns and closes.
  static TTiffFile CreateFromFd(int fd, const QString& fileName);

  TTiffFile(TTiffFile&&) noexcept;
  TTiffFile& operator=(TTiffFile&&) noexcept;
  ~TTiffFile();

  TIFF* Handle() const { return FHandle.get(); }
  // The bytes written so far by a handle of CreateMemory.
  const std::vector<uint8_t>& Bytes() const;

  // libtiff's first error report since the handle was opened, or `fallback` when libtiff
  // reported none.
  QString ErrorText(const QString& fallback) const;
  // Raises EZelvanError with `context`, ": " and ErrorText().
  [[noreturn]] void Fail(const QString& context) const;

  // Closes the handle (flushing what a writer still holds); raises with `context` when a
  // failure is reported while closing.
  void Close(const QString& context);

 private:
  struct TState;
  struct TCloser {
    void operator()(TIFF* tif) const noexcept;
  };
  TTiffFile();
  static TTiffFile Open(std::unique_ptr<TState> state, const char* name, const char* mode);

  std::unique_ptr<TState> FState;  // declared first: the handle refers to it
  std::unique_ptr<TIFF, TCloser> FHandle;
};
