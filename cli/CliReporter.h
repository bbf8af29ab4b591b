// What zelvan-cli shows on standard error: time-stamped lines ("HH:MM:SS  text") and, on a
// terminal, a progress bar below them that each new line pushes down. File names in the
// texts are written as the bytes the system knows them by (see NativePath.h), so that the
// user recognises them even when they are not valid UTF-8.
#pragma once

#include <QString>

// Writes "zelvan-cli: <text>" on standard error: a refusal, not a line of the log.
void PrintError(const QString& text);

class TCliReporter {
 public:
  // `showBar`: draw the progress bar (standard error is a terminal and not quiet);
  // `quiet`: drop informational lines, keep failures.
  TCliReporter(bool showBar, bool quiet) : FShowBar(showBar), FQuiet(quiet) {}
  ~TCliReporter() { ClearProgress(); }
  TCliReporter(const TCliReporter&) = delete;
  TCliReporter& operator=(const TCliReporter&) = delete;

  void Info(const QString& text);     // a progress or result line; not when quiet
  void Failure(const QString& text);  // always shown
  void Refusal(const QString& text);  // PrintError below the log; always shown

  // Sets the bar to `value` of `maximum` with a label; nothing without a bar.
  void Progress(const QString& label, int value, int maximum);
  void ClearProgress();

 private:
  void WriteLine(const QString& text);
  void DrawBar();

  bool FShowBar;
  bool FQuiet;
  bool FBarShown = false;
  QString FLabel;
  int FValue = 0;
  int FMaximum = 0;
};
