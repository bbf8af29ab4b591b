// TSharedLibrary: the one owner of a library loaded at run time (a dlopen handle).
//
// The library is opened with every symbol bound at once (RTLD_NOW), so a library that cannot
// work fails here and not at some later call, and with its symbols kept to itself
// (RTLD_LOCAL). The owner closes the handle in its destructor, unless KeepForProcess() was
// called; it is move-only, so exactly one owner ever closes a handle. Addresses looked up in
// the library are valid while the library stays loaded: an owner that closes it must outlive
// every use of them.
#pragma once

#include <string>

class TSharedLibrary {
 public:
  // Holds no library.
  TSharedLibrary() noexcept = default;
  // Opens the library at `path` (a path without '/' goes through the system's search order).
  // Opening does not throw: when it fails, IsLoaded() is false and Error() says why.
  explicit TSharedLibrary(const char* path);
  explicit TSharedLibrary(const std::string& path) : TSharedLibrary(path.c_str()) {}
  // Closes the library unless it is kept for the process.
  ~TSharedLibrary();
  TSharedLibrary(TSharedLibrary&& other) noexcept;
  TSharedLibrary& operator=(TSharedLibrary&& other) noexcept;
  TSharedLibrary(const TSharedLibrary&) = delete;
  TSharedLibrary& operator=(const TSharedLibrary&) = delete;

  bool IsLoaded() const { return FHandle != nullptr; }
  // The loader's own text (dlerror) when opening failed; empty when it loaded or when the
  // loader gave no text.
  const std::string& Error() const { return FError; }

  // The address of the export `name`; nullptr when the library lacks it or none is loaded.
  void* Symbol(const char* name) const;
  // The export `name` as a function pointer of type TFunction; nullptr as for Symbol().
  template <class TFunction>
  TFunction Function(const char* name) const {
    return reinterpret_cast<TFunction>(Symbol(name));
  }

  // Keeps the library loaded for the rest of the process: the destructor no longer closes it.
  // For a library whose own threads may outlive every caller.
  void KeepForProcess() noexcept { FKeep = true; }

 private:
  void Close() noexcept;

  void* FHandle = nullptr;  // owned unless FKeep
  bool FKeep = false;
  std::string FError;
};
