// What zelvan-cli shows on standard error: time-stamped lines ("HH:MM:SS  text") and, on a
// terminal, one status line below them for the file in hand, rewritten in place and pushed
// down by each new line:
//   "scan.pdf: rendering page 3 of 20, 0:01 elapsed"
//   "scan.pdf: recognising 45 % (page 10 of 20), 0:12 elapsed, ~0:14 left"
// It fits the terminal's width (a long file name loses its middle). File names in the texts
// are written as the bytes the system knows them by (see NativePath.h), so that the user
// recognises them even when they are not valid UTF-8.
#pragma once

#include <QString>
#include <chrono>

// Writes "zelvan-cli: <text>" on standard error: a refusal, not a line of the log.
void PrintError(const QString& text);

class TCliReporter {
 public:
  using TClock = std::chrono::steady_clock;

  // `showStatus`: draw the status line (standard error is a terminal and not quiet);
  // `quiet`: drop informational lines, keep failures.
  TCliReporter(bool showStatus, bool quiet) : FShowStatus(showStatus), FQuiet(quiet) {}
  ~TCliReporter() { ClearProgress(); }
  TCliReporter(const TCliReporter&) = delete;
  TCliReporter& operator=(const TCliReporter&) = delete;

  void Info(const QString& text);     // a progress or result line; not when quiet
  void Failure(const QString& text);  // always shown
  void Warning(const QString& text);  // a result that lacks something; always shown
  void Refusal(const QString& text);  // PrintError below the log; always shown

  // True when the status line is drawn: news it shows needs no line of its own then.
  bool ShowsStatus() const { return FShowStatus; }

  // The road of the file `name` (as shown: no folder) begins: its clock starts.
  void BeginFile(const QString& name);
  // Recognition of `name` begins: the file in hand goes on when its pages were rendered in
  // this run, else it is a file of its own.
  void BeginRecognition(const QString& name);
  // The file's outcome is told: the next news belongs to another file.
  void EndFile();

  // The status line's news; nothing without it.
  void Rendering(int page, int pages);  // page (from 1) of pages is rendered now
  void WritingTiff(int percent);
  // The recogniser's progress; the page it stands at is derived from the page count rendered
  // before, when there is one.
  void Recognising(int percent);
  // Removes the status line until the next news.
  void ClearProgress();

 private:
  enum class TPhase { None, Rendering, WritingTiff, Recognising };

  void WriteLine(const QString& text);
  void EnterPhase(TPhase phase);
  void ShowPercent(TPhase phase, int percent);
  void Redraw();  // shows the status line anew
  void DrawStatus();
  QString StatusText(int width) const;

  bool FShowStatus;
  bool FQuiet;
  bool FStatusShown = false;
  bool FInFile = false;
  QString FName;
  TClock::time_point FFileStart;
  TPhase FPhase = TPhase::None;
  TClock::time_point FPhaseStart;
  int FPages = 0;    // the file's page count once rendering told it; 0 unknown
  int FPage = 0;     // while rendering
  int FPercent = 0;  // while writing the TIFF or recognising
  double FDone = 0;  // the phase's share done, 0..1
};
