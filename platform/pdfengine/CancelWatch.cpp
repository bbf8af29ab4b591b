#include "CancelWatch.h"

#include <chrono>

namespace zelvan::pdf {

TCancelWatch::TCancelWatch(TCancelProc proc, const void* data, fz_cookie& cookie)
    : FProc(proc), FData(data), FCookie(cookie) {
  if (FProc == nullptr) return;
  // A stop asked before the call began ends it before MuPDF does any work.
  if (Poll()) return;
  FThread = std::thread([this] { Run(); });
}

TCancelWatch::~TCancelWatch() {
  if (!FThread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FDone = true;
  }
  FWake.notify_one();
  FThread.join();
}

bool TCancelWatch::Poll() noexcept {
  if (Cancelled()) return true;
  if (FProc == nullptr) return false;
  bool stop = true;  // a callback that raises wants the call stopped
  try {
    stop = FProc(FData) != 0;
  } catch (...) {
  }
  if (stop) {
    FCancelled.store(true, std::memory_order_release);
    FCookie.abort = 1;
  }
  return stop;
}

void TCancelWatch::Run() {
  std::unique_lock<std::mutex> lock(FLock);
  while (!FDone) {
    if (FWake.wait_for(lock, std::chrono::milliseconds(kCancelPollMs), [this] { return FDone; }))
      break;
    lock.unlock();
    const bool stop = Poll();
    lock.lock();
    if (stop) break;
  }
}

}  // namespace zelvan::pdf
