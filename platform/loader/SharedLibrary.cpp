/*
 * Owns one dlopen handle: failure keeps dlerror's text, Symbol looks names up with dlsym, and
 * Close calls dlclose unless FKeep is set.
 */
#include "SharedLibrary.h"

#include <dlfcn.h>

#include <utility>

TSharedLibrary::TSharedLibrary(const char* path) {
  FHandle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (FHandle == nullptr) {
    const char* reason = ::dlerror();
    if (reason != nullptr) FError = reason;
  }
}

TSharedLibrary::~TSharedLibrary() { Close(); }

// The source is left holding no handle, so its destructor closes nothing.
TSharedLibrary::TSharedLibrary(TSharedLibrary&& other) noexcept
    : FHandle(std::exchange(other.FHandle, nullptr)),
      FKeep(std::exchange(other.FKeep, false)),
      FError(std::move(other.FError)) {}

TSharedLibrary& TSharedLibrary::operator=(TSharedLibrary&& other) noexcept {
  if (this != &other) {
    // Releases this owner's own library first, since its handle is about to be overwritten.
    Close();
    FHandle = std::exchange(other.FHandle, nullptr);
    FKeep = std::exchange(other.FKeep, false);
    FError = std::move(other.FError);
  }
  return *this;
}

void* TSharedLibrary::Symbol(const char* name) const {
  if (FHandle == nullptr) return nullptr;
  return ::dlsym(FHandle, name);
}

void TSharedLibrary::Close() noexcept {
  if (FHandle != nullptr && !FKeep) ::dlclose(FHandle);
  FHandle = nullptr;
}
