// TCancelWatch: while a long MuPDF call runs on the caller's thread, a thread of its own asks
// the caller's cancel callback every kCancelPollMs and, at the first "stop", sets the
// cookie's abort flag, which MuPDF's interpreter checks between content operators.
//
// The cookie is MuPDF's documented way to stop a run from another thread: it is written
// here without locking, as MuPDF reads it. The watch owns its thread and joins it on
// destruction; the cookie and the callback's data must outlive the watch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" {
#include <mupdf/fitz.h>
}

#include "dynapdf.h"

namespace zelvan::pdf {

constexpr int kCancelPollMs = 20;

class TCancelWatch {
 public:
  // No thread when proc is null: nothing can then ask to stop.
  TCancelWatch(TCancelProc proc, const void* data, fz_cookie& cookie);
  ~TCancelWatch();
  TCancelWatch(const TCancelWatch&) = delete;
  TCancelWatch& operator=(const TCancelWatch&) = delete;

  // True once the callback has asked to stop (polled on any thread).
  bool Cancelled() const noexcept { return FCancelled.load(std::memory_order_acquire); }
  // Asks the callback now, on the calling thread; for loops MuPDF's cookie does not reach.
  bool Poll() noexcept;

 private:
  void Run();

  TCancelProc FProc;
  const void* FData;
  fz_cookie& FCookie;
  std::atomic<bool> FCancelled{false};
  std::mutex FLock;
  std::condition_variable FWake;
  bool FDone = false;  // under FLock
  std::thread FThread;
};

}  // namespace zelvan::pdf
