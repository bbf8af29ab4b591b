// The batch report of zelvan-cli (--report FILE): one JSON object per line for each PDF the
// whole road was given, so that a batch tool can see what happened to each file and resume
// or retry. A line is, compact and with its keys sorted:
//   {"destination":"a_OCR.pdf","error":"","pages":3,"seconds":4.512,"source":"a.pdf",
//    "status":"written","warnings":[]}
// "status" is "written", "skipped" (its destination existed and --skip-existing was given)
// or "failed"; "error" is the failure as the user was shown it, empty otherwise; "pages" is
// 0 when the source was never opened; "seconds" the time the file took, to the millisecond;
// "warnings" the lines that told of pages kept without part of their content (a damaged
// source), as the user was shown them.
// "source" is the name as given and "destination" the name beside it, in the same form.
//
// File names are bytes (NativePath.h) and JSON text is Unicode. A name that is not valid
// UTF-8 appears with U+FFFD in place of each byte that is not, and its exact bytes follow,
// base64-encoded, in "source_bytes" or "destination_bytes"; those keys are present only
// then. The error text has the same replacement, without the bytes.
//
// The file is opened for appending (created with mode 0666 less the umask when missing) and
// each line is one write(2) on it: lines of several zelvan-cli appending to one report at
// the same time never interleave, and a killed batch keeps every line written before.
// A report that is a FIFO is written as a stream by a thread of its own, which waits for a
// reader without holding up the work; at the end of the run the lines not yet taken wait
// for it. A report that is a device is refused.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "CliJobs.h"

struct TReportEntry {
  QString Source;       // as given, decoded by DecodePath
  QString Destination;  // as derived from Source
  TRoadOutcome::TStatus Status = TRoadOutcome::TStatus::Failed;
  int Pages = 0;
  double Seconds = 0;
  QString Error;
  QStringList Warnings;
};

// The line for `entry`, with its line end.
QByteArray ReportLine(const TReportEntry& entry);

// An open report; "-" names standard output.
class TCliReport {
 public:
  TCliReport() = default;
  ~TCliReport();
  TCliReport(const TCliReport&) = delete;
  TCliReport& operator=(const TCliReport&) = delete;

  // Opens `path` for appending; returns why it cannot be, empty when it is open.
  QString Open(const QString& path);
  bool IsOpen() const { return FFd >= 0; }

  // Appends the line for `entry`; returns why it could not be written whole, empty when it
  // was (for a FIFO: when it was handed to the writer). Nothing happens when no report is open.
  QString Add(const TReportEntry& entry);

  // For a FIFO: waits until every line has been written (saying once that it waits for a
  // reader when none has come), or the run is interrupted; returns why a line could not be
  // written, empty when all were. Nothing to wait for otherwise.
  QString Finish();

 private:
  void WriteFifo();  // the FIFO's writer thread

  int FFd = -1;
  bool FOwned = false;  // not standard output
  QString FPath;

  bool FFifo = false;
  std::thread FWriter;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<QByteArray> FPending;  // lines for the FIFO not yet written
  bool FConnected = false;          // a reader has opened the FIFO
  bool FFinishing = false;
  bool FWriterDone = false;
  QString FWriteProblem;
};
