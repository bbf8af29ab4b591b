// zelvan-cli: the road from a PDF to a searchable PDF without windows, on the same task
// bodies the converter and the recogniser run.
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <cstdio>

#include "BuildConfig.h"
#include "CliJobs.h"
#include "CliOptions.h"
#include "CliReporter.h"
#include "CliTask.h"
#include "ClientRoutines.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

void PrintError(const QString& text) {
  std::fprintf(stderr, "zelvan-cli: %s\n", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments.append(QFile::decodeName(argv[i]));

  const TCliParseResult parsed = ParseCliArguments(arguments);
  if (!parsed.Error.isEmpty()) {
    PrintError(parsed.Error);
    std::fputs("Try 'zelvan-cli --help'.\n", stderr);
    return kExitUsage;
  }
  const TCliOptions& options = parsed.Options;
  switch (options.Mode) {
    case TCliMode::Help:
      std::fputs(CliUsageText().toLocal8Bit().constData(), stdout);
      return kExitSuccess;
    case TCliMode::Version:
      std::printf("zelvan-cli %s\n", ZELVAN_VERSION);
      return kExitSuccess;
    default:
      break;
  }

  // Every input is checked before any work starts.
  bool anyFailed = false;
  QStringList inputs;
  for (const QString& file : options.Files) {
    const QString problem = InputFileProblem(file);
    if (problem.isEmpty()) {
      inputs.append(file);
    } else {
      PrintError(problem);
      anyFailed = true;
    }
  }
  if (inputs.isEmpty()) return kExitFailure;

  InstallInterruptHandler();
  TCliReporter reporter(!options.Quiet && ::isatty(STDERR_FILENO) == 1, options.Quiet);
  const QString appFolder = GetAppFolder();
  switch (options.Mode) {
    case TCliMode::Tiff:
      anyFailed = !RunConversionOnly(inputs.first(), options.Output, reporter);
      break;
    case TCliMode::Ocr:
      anyFailed = !RunRecognitionOnly(inputs.first(), options.Output, appFolder, reporter);
      break;
    default:
      for (const QString& pdf : inputs) {
        if (InterruptRequested()) break;
        if (!RunWholeRoad(pdf, appFolder, reporter)) anyFailed = true;
      }
      break;
  }
  if (InterruptRequested()) return kExitInterrupted;
  return anyFailed ? kExitFailure : kExitSuccess;
}
