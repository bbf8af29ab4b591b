#include "CliReport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>

#include "CliInterrupt.h"
#include "CliReporter.h"
#include "JobChecks.h"
#include "NativePath.h"

namespace {

// How often the FIFO's writer looks for a reader, and whether the run is being stopped.
constexpr auto kReportPoll = std::chrono::milliseconds(100);

QString StatusName(TRoadOutcome::TStatus status) {
  switch (status) {
    case TRoadOutcome::TStatus::Written:
      return QStringLiteral("written");
    case TRoadOutcome::TStatus::Skipped:
      return QStringLiteral("skipped");
    case TRoadOutcome::TStatus::Failed:
      break;
  }
  return QStringLiteral("failed");
}

// Puts `name` under `key`: as UTF-8 text, and when its bytes are not UTF-8, those bytes in
// base64 under `key`_bytes besides.
void PutName(QJsonObject& object, const QString& key, const QString& name) {
  const QByteArray bytes = EncodePath(name);
  const QString text = QString::fromUtf8(bytes);  // U+FFFD for what is not UTF-8
  object.insert(key, text);
  if (text.toUtf8() != bytes)
    object.insert(key + QStringLiteral("_bytes"), QString::fromLatin1(bytes.toBase64()));
}

}  // namespace

QByteArray ReportLine(const TReportEntry& entry) {
  QJsonObject object;
  PutName(object, QStringLiteral("source"), entry.Source);
  PutName(object, QStringLiteral("destination"), entry.Destination);
  object.insert(QStringLiteral("status"), StatusName(entry.Status));
  object.insert(QStringLiteral("pages"), entry.Pages);
  object.insert(QStringLiteral("seconds"), std::round(entry.Seconds * 1000.0) / 1000.0);
  object.insert(QStringLiteral("error"), QString::fromUtf8(EncodePath(entry.Error)));
  QJsonArray warnings;
  for (const QString& warning : entry.Warnings)
    warnings.append(QString::fromUtf8(EncodePath(warning)));
  object.insert(QStringLiteral("warnings"), warnings);
  return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

TCliReport::~TCliReport() {
  if (FWriter.joinable()) {
    {
      std::lock_guard lock(FLock);
      FFinishing = true;
      FPending.clear();  // not finished: the run ends without them
      FChanged.notify_all();
    }
    FWriter.join();
  }
  if (FOwned && FFd >= 0) ::close(FFd);
}

QString TCliReport::Open(const QString& path) {
  FPath = path;
  if (path == QStringLiteral("-")) {
    FFd = STDOUT_FILENO;
    return {};
  }
  const QByteArray native = EncodePath(path);
  struct stat info {};
  if (::stat(native.constData(), &info) == 0 && S_ISFIFO(info.st_mode)) {
    // Its reader may come later, or never: the work does not wait for it.
    FFifo = true;
    FWriter = std::thread([this] { WriteFifo(); });
    return {};
  }
  // O_NONBLOCK: a FIFO made meanwhile is not waited for either (it fails with no reader).
  FFd = ::open(native.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
  if (FFd < 0)
    return QStringLiteral("cannot open the report %1: %2").arg(path, SystemErrorText(errno));
  FOwned = true;
  if (::fstat(FFd, &info) == 0 && (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)))
    return QStringLiteral("the report %1 is a device, not a file; '-' is standard output")
        .arg(path);
  ::fcntl(FFd, F_SETFL, ::fcntl(FFd, F_GETFL) & ~O_NONBLOCK);
  return {};
}

void TCliReport::WriteFifo() {
  // A reader that goes away fails the write instead of ending the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  const QByteArray native = EncodePath(FPath);
  QString problem;
  int fd = -1;
  const auto stopping = [this] {
    std::lock_guard lock(FLock);
    return InterruptRequested() || (FFinishing && FPending.empty());
  };
  // Opened without waiting: tried again until a reader has it open.
  while (fd < 0 && !stopping()) {
    fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno != ENXIO && errno != EINTR) {
      problem = QStringLiteral("cannot open the report %1: %2").arg(FPath, SystemErrorText(errno));
      break;
    }
    std::unique_lock lock(FLock);
    FChanged.wait_for(lock, kReportPoll);
  }
  if (fd >= 0) {
    {
      std::lock_guard lock(FLock);
      FConnected = true;
    }
    for (;;) {
      QByteArray line;
      {
        std::unique_lock lock(FLock);
        FChanged.wait_for(lock, kReportPoll, [this] { return !FPending.empty() || FFinishing; });
        if (FPending.empty()) {
          if (FFinishing) break;
          continue;
        }
        line = FPending.front();
      }
      // A line up to PIPE_BUF bytes goes in one piece; a longer one as the pipe takes it.
      qsizetype done = 0;
      while (done < line.size() && !InterruptRequested()) {
        const ssize_t written =
            ::write(fd, line.constData() + done, static_cast<size_t>(line.size() - done));
        if (written > 0) {
          done += written;
        } else if (errno == EAGAIN) {
          pollfd watched{fd, POLLOUT, 0};
          ::poll(&watched, 1, static_cast<int>(kReportPoll.count()));
        } else if (errno != EINTR) {
          problem = QStringLiteral("cannot write to the report %1: %2")
                        .arg(FPath, SystemErrorText(errno));
          break;
        }
      }
      if (!problem.isEmpty() || InterruptRequested()) break;
      std::lock_guard lock(FLock);
      FPending.pop_front();
    }
    ::close(fd);
  }
  std::lock_guard lock(FLock);
  FWriteProblem = problem;
  FWriterDone = true;
  FChanged.notify_all();
}

QString TCliReport::Finish() {
  if (!FWriter.joinable()) return {};
  std::unique_lock lock(FLock);
  FFinishing = true;
  FChanged.notify_all();
  if (!FWriterDone && !FConnected && !FPending.empty()) {
    lock.unlock();
    PrintError(QStringLiteral("waiting for a reader of the report %1").arg(FPath));
    lock.lock();
  }
  FChanged.wait(lock, [this] { return FWriterDone; });
  lock.unlock();
  FWriter.join();
  return FWriteProblem;
}

QString TCliReport::Add(const TReportEntry& entry) {
  if (FFifo) {
    const QByteArray line = ReportLine(entry);
    std::lock_guard lock(FLock);
    if (!FWriteProblem.isEmpty()) return FWriteProblem;
    FPending.push_back(line);
    FChanged.notify_all();
    return {};
  }
  if (FFd < 0) return {};
  const QByteArray line = ReportLine(entry);
  // One write: O_APPEND places it whole at the end, after any other writer's line.
  ssize_t written = -1;
  do {
    written = ::write(FFd, line.constData(), static_cast<size_t>(line.size()));
  } while (written < 0 && errno == EINTR);
  if (written == line.size()) return {};
  const QString shown = FOwned ? FPath : QStringLiteral("standard output");
  return QStringLiteral("cannot write to the report %1: %2")
      .arg(shown, written < 0 ? SystemErrorText(errno) : QStringLiteral("the line was cut short"));
}
