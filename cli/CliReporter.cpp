#include "CliReporter.h"

#include <QTime>
#include <algorithm>
#include <cstdio>

#include "NativePath.h"

namespace {

constexpr int kBarWidth = 30;
const char* const kEraseLine = "\r\033[K";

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

void TCliReporter::WriteLine(const QString& text) {
  if (FBarShown) std::fputs(kEraseLine, stderr);
  const QString line =
      QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + text;
  std::fprintf(stderr, "%s\n", EncodePath(line).constData());
  if (FBarShown) DrawBar();
  std::fflush(stderr);
}

void TCliReporter::Progress(const QString& label, int value, int maximum) {
  if (!FShowBar) return;
  FLabel = label;
  FValue = value;
  FMaximum = maximum;
  FBarShown = true;
  DrawBar();
  std::fflush(stderr);
}

void TCliReporter::ClearProgress() {
  if (!FBarShown) return;
  std::fputs(kEraseLine, stderr);
  std::fflush(stderr);
  FBarShown = false;
}

void TCliReporter::DrawBar() {
  const int maximum = std::max(FMaximum, 1);
  const int value = std::clamp(FValue, 0, maximum);
  const int filled = static_cast<int>(static_cast<long long>(value) * kBarWidth / maximum);
  const int percent = static_cast<int>(static_cast<long long>(value) * 100 / maximum);
  const QString bar = QString(filled, u'#') + QString(kBarWidth - filled, u'.');
  const QString text = QStringLiteral("[%1] %2%  %3").arg(bar).arg(percent, 3).arg(FLabel);
  std::fprintf(stderr, "%s%s", kEraseLine, EncodePath(text).constData());
}
