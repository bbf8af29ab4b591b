/*
 * Backs TCliTask with a parameter lookup and ties its Terminated() to one process-wide flag, which
 * the SIGINT and SIGTERM handler sets, so every task sees the same request once a signal arrives.
 */
#include "CliTask.h"

#include <atomic>
#include <csignal>

namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int) { interrupted.store(true); }

}  // namespace

QString TCliTask::ParamByName(const QString& name) const {
  // Scans in the given order, so of two names differing only in case the earlier pair answers.
  for (const auto& [key, value] : FParameters)
    if (QString::compare(key, name, Qt::CaseInsensitive) == 0) return value;
  return {};
}

bool TCliTask::Terminated() const { return InterruptRequested(); }

void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = static_cast<int>(SA_RESETHAND);  // the second signal ends the process
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool InterruptRequested() { return interrupted.load(); }
