#include "CliReporter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <QTime>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "NativePath.h"

namespace {

const char* const kEraseLine = "\r\033[K";
constexpr int kUnknownWidth = 80;
// An estimate of the time left needs some of the phase behind it: before, it swings wildly.
constexpr double kEstimateAfterShare = 0.05;
constexpr auto kEstimateAfterTime = std::chrono::seconds(2);
// A file name shortened in the middle keeps at least this much of itself.
constexpr qsizetype kShortestName = 9;
const QString kEllipsis = QStringLiteral("...");

// The columns of the terminal on standard error.
int TerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kUnknownWidth;
}

// "0:07", "12:34", "1:02:03".
QString ClockText(std::chrono::seconds time) {
  const auto total = std::max<long long>(time.count(), 0);
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long seconds = total % 60;
  const QChar zero(u'0');
  if (hours > 0)
    return QStringLiteral("%1:%2:%3")
        .arg(hours)
        .arg(minutes, 2, 10, zero)
        .arg(seconds, 2, 10, zero);
  return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, zero);
}

// `name` in at most `room` characters, its middle replaced by "..."; a character written as
// two UTF-16 units is never split.
QString MiddleShortened(const QString& name, qsizetype room) {
  if (name.size() <= room) return name;
  const qsizetype keep = std::max<qsizetype>(room - kEllipsis.size(), 2);
  qsizetype head = (keep + 1) / 2;
  qsizetype tail = keep - head;
  if (head > 0 && name.at(head - 1).isHighSurrogate()) --head;
  const qsizetype tailStart = name.size() - tail;
  if (tail > 0 && name.at(tailStart).isLowSurrogate() && name.at(tailStart - 1).isHighSurrogate())
    --tail;
  return name.left(head) + kEllipsis + name.right(tail);
}

}  // namespace

void PrintError(const QString& text) {
  std::fprintf(stderr, "zelvan-cli: %s\n", EncodePath(text).constData());
  std::fflush(stderr);
}

void TCliReporter::Refusal(const QString& text) {
  ClearProgress();
  PrintError(text);
}

void TCliReporter::Info(const QString& text) {
  if (!FQuiet) WriteLine(text);
}

void TCliReporter::Failure(const QString& text) { WriteLine(text); }

void TCliReporter::Warning(const QString& text) { WriteLine(text); }

void TCliReporter::WriteLine(const QString& text) {
  if (FStatusShown) std::fputs(kEraseLine, stderr);
  const QString line =
      QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + text;
  std::fprintf(stderr, "%s\n", EncodePath(line).constData());
  if (FStatusShown) DrawStatus();
  std::fflush(stderr);
}

void TCliReporter::BeginFile(const QString& name) {
  FInFile = true;
  FName = name;
  FFileStart = TClock::now();
  FPhase = TPhase::None;
  FPages = 0;
}

void TCliReporter::BeginRecognition(const QString& name) {
  if (!FInFile) BeginFile(name);
}

void TCliReporter::EndFile() {
  ClearProgress();
  FInFile = false;
}

void TCliReporter::EnterPhase(TPhase phase) {
  if (!FInFile) BeginFile(FName);
  if (phase == FPhase) return;
  FPhase = phase;
  FPhaseStart = TClock::now();
}

void TCliReporter::Rendering(int page, int pages) {
  if (!FShowStatus) return;
  EnterPhase(TPhase::Rendering);
  FPages = std::max(pages, 0);
  FPage = page;
  FDone = pages > 0 ? std::clamp(static_cast<double>(page - 1) / pages, 0.0, 1.0) : 0.0;
  Redraw();
}

void TCliReporter::WritingTiff(int percent) { ShowPercent(TPhase::WritingTiff, percent); }

void TCliReporter::Recognising(int percent) { ShowPercent(TPhase::Recognising, percent); }

void TCliReporter::ShowPercent(TPhase phase, int percent) {
  if (!FShowStatus) return;
  EnterPhase(phase);
  FPercent = std::clamp(percent, 0, 100);
  FDone = FPercent / 100.0;
  // Nothing has moved yet (the engine loads its language data before it reports): the
  // estimate counts from the first move.
  if (FPercent == 0) FPhaseStart = TClock::now();
  Redraw();
}

void TCliReporter::Redraw() {
  FStatusShown = true;
  DrawStatus();
  std::fflush(stderr);
}

void TCliReporter::ClearProgress() {
  if (!FStatusShown) return;
  std::fputs(kEraseLine, stderr);
  std::fflush(stderr);
  FStatusShown = false;
}

void TCliReporter::DrawStatus() {
  std::fprintf(stderr, "%s%s", kEraseLine, EncodePath(StatusText(TerminalWidth())).constData());
}

QString TCliReporter::StatusText(int width) const {
  QString detail;
  switch (FPhase) {
    case TPhase::Rendering:
      detail = QStringLiteral("rendering page %1 of %2").arg(FPage).arg(FPages);
      break;
    case TPhase::WritingTiff:
      detail = QStringLiteral("writing the TIFF %1 %").arg(FPercent);
      break;
    case TPhase::Recognising:
      detail = QStringLiteral("recognising %1 %").arg(FPercent);
      if (FPages > 0) {
        // The page the recognition stands at, as far as the per-cent tells.
        const int page = FPercent >= 100 ? FPages : std::min(FPages, FPercent * FPages / 100 + 1);
        detail += QStringLiteral(" (page %1 of %2)").arg(page).arg(FPages);
      }
      break;
    case TPhase::None:
      break;
  }
  const TClock::time_point now = TClock::now();
  detail += QStringLiteral(", %1 elapsed")
                .arg(ClockText(std::chrono::duration_cast<std::chrono::seconds>(now - FFileStart)));
  const auto phaseTime = std::chrono::duration<double>(now - FPhaseStart);
  if (FPhase != TPhase::WritingTiff && FDone >= kEstimateAfterShare && FDone < 1.0 &&
      phaseTime >= kEstimateAfterTime) {
    const double left = phaseTime.count() * (1.0 - FDone) / FDone;
    detail += QStringLiteral(", ~%1 left")
                  .arg(ClockText(std::chrono::seconds(static_cast<long long>(std::ceil(left)))));
  }

  // One column short of the width: a line that fills the last column makes some terminals
  // wrap, and the next rewrite would then leave the old line behind.
  const qsizetype room = std::max(width - 1, 20);
  const QString separator = QStringLiteral(": ");
  const qsizetype nameRoom = std::max(room - detail.size() - separator.size(), kShortestName);
  QString text = MiddleShortened(FName, nameRoom) + separator + detail;
  if (text.size() > room) {
    text.truncate(room);
    if (text.back().isHighSurrogate()) text.chop(1);
  }
  return text;
}
