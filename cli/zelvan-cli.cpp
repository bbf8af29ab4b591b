// zelvan-cli: the road from a PDF to a searchable PDF without windows, on the same task
// bodies the converter and the recogniser run.
#include <unistd.h>

#include <QStringList>
#include <cstdio>

#include "BuildConfig.h"
#include "CliInterrupt.h"
#include "CliJobs.h"
#include "CliOptions.h"
#include "CliReporter.h"
#include "CliRoad.h"
#include "ClientRoutines.h"
#include "NativePath.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

}  // namespace

int main(int argc, char** argv) {
  QStringList arguments;
  // Kept byte for byte: a file name need not be valid UTF-8.
  for (int i = 1; i < argc; ++i) arguments.append(DecodePath(QByteArray(argv[i])));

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

  InstallInterruptHandler();
  TCliReporter reporter(!options.Quiet && ::isatty(STDERR_FILENO) == 1, options.Quiet);
  const QString appFolder = GetAppFolder();
  bool anyFailed = false;
  switch (options.Mode) {
    case TCliMode::Tiff:
      anyFailed = !RunConversionOnly(options.Files.first(), options.Output, reporter);
      break;
    case TCliMode::Ocr:
      anyFailed = !RunRecognitionOnly(options.Files.first(), options.Output, appFolder, reporter);
      break;
    default: {
      // Every file is checked before any work starts, so that a file late in the list is
      // refused at once; each is checked again when its turn comes.
      QStringList inputs;
      for (const QString& file : options.Files) {
        const QString problem = WholeRoadProblem(file);
        if (problem.isEmpty()) {
          inputs.append(file);
        } else {
          reporter.Refusal(problem);
          anyFailed = true;
        }
      }
      // One engine for every file; the next files' roads run while one is recognised.
      TRoadBatch batch(appFolder, inputs);
      for (const QString& pdf : inputs) {
        if (InterruptRequested()) break;
        if (!RunWholeRoad(pdf, batch, reporter)) anyFailed = true;
      }
      break;
    }
  }
  if (InterruptRequested()) return kExitInterrupted;
  return anyFailed ? kExitFailure : kExitSuccess;
}
