// The lists of files zelvan-cli takes with --files-from (or "-"). A list that is a plain file
// is read whole before any work, so that a list that cannot be read, or one far too large,
// starts nothing. A list that is a pipe (a FIFO, standard input from a pipe or a terminal) is
// read as a stream on a thread of its own: the work goes on with what has come, and a writer
// that is slow, or not there yet, never holds up the start. A device (/dev/zero) is refused
// at once: reading it would never end.
#pragma once

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

// The most a list may hold: far more than any batch names, far less than memory.
constexpr int64_t kMaxFileListBytes = 64LL << 20;

class TFileList {
 public:
  TFileList() = default;
  // Stops reading a stream and waits for its thread (a fraction of a second).
  ~TFileList();
  TFileList(const TFileList&) = delete;
  TFileList& operator=(const TFileList&) = delete;

  // Opens `list` ("-": standard input) without waiting for a writer; entries end with a line
  // end, or with a NUL byte when `nulSeparated`; empty ones are skipped, each keeps its bytes
  // (DecodePath). A plain file is read here. Returns why the list cannot be used (a device,
  // a folder, unreadable, a plain file larger than kMaxFileListBytes); empty when it can.
  QString Open(const QString& list, bool nulSeparated);

  // True when the list is read as a stream (Next); false for a plain file (Entries).
  bool IsStream() const { return FStream; }
  const QStringList& Entries() const { return FEntries; }

  // A stream's next entry: waits until one has come (true) or the list has ended (false);
  // false at once, too, when the run is interrupted. After false, Problem() says why the list
  // ended early (a read error, too large); it is empty when it ended as its writer closed it.
  bool Next(QString& entry);
  QString Problem() const;

 private:
  void Read();  // the stream's thread
  void Take(const char* data, std::size_t size);

  QString FShown;  // "the file list X", "the file list on standard input"
  bool FNulSeparated = false;
  bool FStream = false;
  int FFd = -1;
  bool FOwned = false;  // not standard input
  QStringList FEntries;

  std::thread FReader;
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<QString> FQueue;
  QByteArray FPartial;  // the entry being read; reader thread only
  int64_t FRead = 0;    // bytes read so far; reader thread only
  bool FEnded = false;
  bool FStop = false;
  QString FProblem;
};
