/*
 * Hands out the entries of a file list, named by path or "-" for standard input, separated by
 * newlines or NULs. For a regular file, Open reads the whole file and fills FEntries at once. For
 * a pipe, socket or terminal, Open starts a thread that runs Read; Read polls the descriptor, cuts
 * the bytes into entries in Take and queues them under FLock. Next takes entries from that queue
 * and waits while it is empty, until the reader ends or an interrupt is asked for. Problem then
 * says why reading stopped. The destructor sets FStop and joins the reader before it closes a
 * descriptor this object opened.
 */
#include "CliFileList.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "CliInterrupt.h"
#include "JobChecks.h"
#include "NativePath.h"

namespace {

// How often a stream's reader and a waiting Next look whether the run is being stopped.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

QString TooLarge(const QString& shown) {
  return QStringLiteral("%1 is larger than %2 MB; split it into several lists")
      .arg(shown)
      .arg(kMaxFileListBytes >> 20);
}

}  // namespace

TFileList::~TFileList() {
  {
    std::lock_guard lock(FLock);
    FStop = true;
  }
  if (FReader.joinable()) FReader.join();
  if (FOwned && FFd >= 0) ::close(FFd);
}

QString TFileList::Open(const QString& list, bool nulSeparated) {
  FNulSeparated = nulSeparated;
  const bool standardInput = list == QStringLiteral("-");
  FShown = standardInput ? QStringLiteral("the file list on standard input")
                         : QStringLiteral("the file list ") + list;
  // Without O_NONBLOCK, opening a FIFO waits for its writer.
  FFd = standardInput ? STDIN_FILENO
                      : ::open(EncodePath(list).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Standard input is never closed by the destructor; only a descriptor opened here is.
  FOwned = !standardInput && FFd >= 0;
  if (FFd < 0) return QStringLiteral("cannot read %1: %2").arg(FShown, SystemErrorText(errno));
  struct stat info {};
  if (::fstat(FFd, &info) != 0)
    return QStringLiteral("cannot read %1: %2").arg(FShown, SystemErrorText(errno));
  if (S_ISDIR(info.st_mode))
    return QStringLiteral("cannot read %1: %2").arg(FShown, SystemErrorText(EISDIR));
  // A terminal passes as a stream; any other character or block device is refused.
  if ((S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) && ::isatty(FFd) != 1)
    return QStringLiteral("%1 is a device, not a file or a pipe; reading it would never end")
        .arg(FShown);

  if (!S_ISREG(info.st_mode)) {
    // A pipe, a socket or a terminal: taken as it comes.
    FStream = true;
    FReader = std::thread([this] { Read(); });
    return {};
  }
  // The size is checked first when it is known, and again while reading, since the file may grow
  // meanwhile.
  if (info.st_size > kMaxFileListBytes) return TooLarge(FShown);
  // Read to its end first: a list that breaks off part-way starts no work at all.
  QByteArray content;
  for (;;) {
    char buffer[65536];
    const ssize_t count = ::read(FFd, buffer, sizeof buffer);
    if (count > 0) {
      content.append(buffer, static_cast<qsizetype>(count));
      if (content.size() > kMaxFileListBytes) return TooLarge(FShown);
    } else if (count == 0) {
      break;
    } else if (errno != EINTR) {
      return QStringLiteral("cannot read %1: %2").arg(FShown, SystemErrorText(errno));
    }
  }
  // Empty pieces from blank lines or a trailing separator are dropped, so "a\n\nb\n" gives two
  // entries.
  for (const QByteArray& entry : content.split(FNulSeparated ? '\0' : '\n'))
    if (!entry.isEmpty()) FEntries.append(DecodePath(entry));
  return {};
}

void TFileList::Take(const char* data, std::size_t size) {
  const char separator = FNulSeparated ? '\0' : '\n';
  std::deque<QString> complete;
  // Bytes after the last separator stay in FPartial for the next chunk, so an entry cut across two
  // reads is joined; a separator with nothing before it adds nothing.
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != separator) {
      FPartial.append(data[i]);
    } else if (!FPartial.isEmpty()) {
      complete.push_back(DecodePath(FPartial));
      FPartial.clear();
    }
  }
  if (complete.empty()) return;
  // Entries are decoded outside the lock and queued in one step, so a waiting Next is held only
  // for the insert.
  std::lock_guard lock(FLock);
  FQueue.insert(FQueue.end(), complete.begin(), complete.end());
  FChanged.notify_all();
}

void TFileList::Read() {
  QString problem;
  for (;;) {
    {
      std::lock_guard lock(FLock);
      if (FStop) break;
    }
    if (InterruptRequested()) break;
    pollfd watched{FFd, POLLIN, 0};
    // The timeout makes the loop look at FStop and the interrupt at least every 100 ms, even when
    // no data comes.
    const int ready = ::poll(&watched, 1, static_cast<int>(kPollInterval.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) {
      problem = QStringLiteral("cannot read %1: %2").arg(FShown, SystemErrorText(errno));
      break;
    }
    char buffer[65536];
    const ssize_t count = ::read(FFd, buffer, sizeof buffer);
    if (count > 0) {
      FRead += count;
      if (FRead > kMaxFileListBytes) {
        problem = TooLarge(FShown);
        break;
      }
      Take(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      // Its writer closed it: the last entry needs no separator.
      const char separator = FNulSeparated ? '\0' : '\n';
      // One extra separator flushes an unterminated last entry; when FPartial is empty it adds
      // nothing.
      Take(&separator, 1);
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      problem = QStringLiteral("cannot read %1: %2").arg(FShown, SystemErrorText(errno));
      break;
    }
  }
  std::lock_guard lock(FLock);
  // FProblem is set under the same lock as FEnded, so a Next that returns false can read it at
  // once.
  FEnded = true;
  FProblem = problem;
  FChanged.notify_all();
}

bool TFileList::Next(QString& entry) {
  std::unique_lock lock(FLock);
  for (;;) {
    if (!FQueue.empty()) {
      entry = FQueue.front();
      FQueue.pop_front();
      return true;
    }
    // Queued entries are handed out even after the end or an interrupt; false comes only once the
    // queue is empty.
    if (FEnded || InterruptRequested()) return false;
    // Wakes on new entries or the end, and otherwise every 100 ms to look at the interrupt again.
    FChanged.wait_for(lock, kPollInterval);
  }
}

QString TFileList::Problem() const {
  std::lock_guard lock(FLock);
  return FProblem;
}
