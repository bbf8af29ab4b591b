// Owners for the MuPDF handles of the PDF layer, and the one way this layer calls MuPDF code
// that can throw (longjmp).
//
// MuPDF reports errors with setjmp/longjmp. A longjmp must never skip a C++ destructor, so
// the code run by MuTry creates no C++ object that needs destruction; it only calls MuPDF
// and stores plain values. Errors come back as MuPDF's own message text.
#pragma once

extern "C" {
#include <mupdf/fitz.h>
}

#include <memory>
#include <string>
#include <utility>

namespace zelvan::pdf {

struct TContextDeleter {
  void operator()(fz_context* ctx) const noexcept { fz_drop_context(ctx); }
};
// Owns a context; drop the handles made in it first.
using TContextOwner = std::unique_ptr<fz_context, TContextDeleter>;

// Owns one reference to a MuPDF object made in a context that outlives the owner.
template <class T, void (*Drop)(fz_context*, T*)>
class TFzOwner {
 public:
  TFzOwner() = default;
  TFzOwner(fz_context* ctx, T* handle) noexcept : FCtx(ctx), FHandle(handle) {}
  TFzOwner(const TFzOwner&) = delete;
  TFzOwner& operator=(const TFzOwner&) = delete;
  TFzOwner(TFzOwner&& other) noexcept
      : FCtx(other.FCtx), FHandle(std::exchange(other.FHandle, nullptr)) {}
  TFzOwner& operator=(TFzOwner&& other) noexcept {
    if (this != &other) {
      Reset();
      FCtx = other.FCtx;
      FHandle = std::exchange(other.FHandle, nullptr);
    }
    return *this;
  }
  ~TFzOwner() { Reset(); }

  T* Get() const noexcept { return FHandle; }
  explicit operator bool() const noexcept { return FHandle != nullptr; }
  // fz_drop_* never throws.
  void Reset() noexcept {
    if (FHandle != nullptr) Drop(FCtx, FHandle);
    FHandle = nullptr;
  }

 private:
  fz_context* FCtx = nullptr;
  T* FHandle = nullptr;
};

using TDocumentOwner = TFzOwner<fz_document, fz_drop_document>;
using TPageOwner = TFzOwner<fz_page, fz_drop_page>;
using TPixmapOwner = TFzOwner<fz_pixmap, fz_drop_pixmap>;
using TDisplayListOwner = TFzOwner<fz_display_list, fz_drop_display_list>;

// Runs body (MuPDF calls only, see above) under fz_try. Returns false and sets error to
// MuPDF's message when MuPDF threw.
template <class F>
bool MuTry(fz_context* ctx, std::string& error, F&& body) {
  // No local is written between the setjmp and a longjmp, so none can be clobbered. The
  // catch block runs after MuPDF has left its error state: C++ may throw from there.
  fz_try(ctx) { body(); }
  fz_catch(ctx) {
    error = fz_caught_message(ctx);
    return false;
  }
  return true;
}

}  // namespace zelvan::pdf
