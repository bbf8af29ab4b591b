// zelvan-cli: the road from a PDF to a searchable PDF without windows, on the same task
// bodies the converter and the recogniser run.
#include <stdlib.h>
#include <unistd.h>

#include <QStringList>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "BuildConfig.h"
#include "CliChecks.h"
#include "CliFileList.h"
#include "CliInterrupt.h"
#include "CliJobs.h"
#include "CliOptions.h"
#include "CliReport.h"
#include "CliReporter.h"
#include "CliRoad.h"
#include "ClientRoutines.h"
#include "EngineConfig.h"
#include "NativePath.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

int UsageError(const QString& text) {
  PrintError(text);
  std::fputs("Try 'zelvan-cli --help'.\n", stderr);
  return kExitUsage;
}

// The whole road for every file (those named as arguments, then each list's), each with its
// line in `report` (when open). True when none failed.
bool RunBatch(const TCliOptions& options, const std::vector<std::unique_ptr<TFileList>>& lists,
              const QString& appFolder, TCliReporter& reporter, TCliReport& report) {
  bool anyFailed = false;
  bool reportFailed = false;  // said once; the batch goes on, and fails at its end
  const auto account = [&](const QString& file, const TRoadOutcome& outcome, double seconds) {
    if (outcome.Status == TRoadOutcome::TStatus::Failed) anyFailed = true;
    const QString problem = report.Add({file, SearchablePdfName(file), outcome.Status,
                                        outcome.Pages, seconds, outcome.Error, outcome.Warnings});
    if (!problem.isEmpty() && !reportFailed) reporter.Refusal(problem);
    if (!problem.isEmpty()) reportFailed = anyFailed = true;
  };
  // The files known before any work: the arguments and the lists up to the first one that
  // is read as a stream.
  QStringList files = options.Files;
  std::size_t streamed = 0;  // the first list not read yet
  for (; streamed < lists.size() && !lists[streamed]->IsStream(); ++streamed)
    files.append(lists[streamed]->Entries());
  // Every known file is checked before any work starts, so that a file late in the list is
  // refused at once; each is checked again when its turn comes.
  QStringList inputs;
  for (const QString& file : files) {
    const QString problem = WholeRoadProblem(file, options.SkipExisting);
    if (problem.isEmpty()) {
      inputs.append(file);
    } else {
      reporter.Refusal(problem);
      TRoadOutcome refused;
      refused.Error = problem;
      account(file, refused, 0);
    }
  }
  // One engine for every file; the next files' roads run while one is recognised.
  TRoadBatch batch(appFolder, inputs);
  const auto run = [&](const QString& pdf) {
    const auto start = std::chrono::steady_clock::now();
    const TRoadOutcome outcome = RunWholeRoad(pdf, batch, options.SkipExisting, reporter);
    account(pdf, outcome,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  for (const QString& pdf : inputs) {
    if (InterruptRequested()) break;  // a file not begun gets no line in the report
    run(pdf);
  }
  // The rest in their order, each file checked at its turn: a stream's entries as they come.
  for (std::size_t i = streamed; i < lists.size() && !InterruptRequested(); ++i) {
    TFileList& list = *lists[i];
    if (!list.IsStream()) {
      for (const QString& pdf : list.Entries()) {
        if (InterruptRequested()) break;
        run(pdf);
      }
      continue;
    }
    QString pdf;
    while (list.Next(pdf)) run(pdf);
    if (!list.Problem().isEmpty() && !InterruptRequested()) {
      reporter.Refusal(list.Problem());
      anyFailed = true;
    }
  }
  return !anyFailed;
}

}  // namespace

int main(int argc, char** argv) {
  QStringList arguments;
  // Kept byte for byte: a file name need not be valid UTF-8.
  for (int i = 1; i < argc; ++i) arguments.append(DecodePath(QByteArray(argv[i])));

  const TCliParseResult parsed = ParseCliArguments(arguments);
  if (!parsed.Error.isEmpty()) return UsageError(parsed.Error);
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

  // The lists are read (a pipe: opened) and the report opened before any work: a batch that
  // could not account for itself, or lacks part of a list, does not start.
  std::vector<std::unique_ptr<TFileList>> lists;
  for (const QString& list : options.FileLists) {
    lists.push_back(std::make_unique<TFileList>());
    const QString problem = lists.back()->Open(list, options.NulSeparated);
    if (!problem.isEmpty()) return UsageError(problem);
  }
  TCliReport report;
  if (!options.Report.isEmpty()) {
    const QString problem = report.Open(options.Report);
    if (!problem.isEmpty()) return UsageError(problem);
  }

  // The engine reads the run's languages as it starts; set before any thread runs.
  if (!options.Languages.isEmpty())
    ::setenv(zelvan::ocr::kLanguagesVariable, options.Languages.toUtf8().constData(), 1);

  const QString appFolder = GetAppFolder();
  // A language pack that is not installed is refused before any work: the engine would find
  // out only once the first pages wait for it, and again for every file.
  if (options.Mode != TCliMode::Tiff) {
    if (const QString problem = MissingLanguagesProblem(appFolder); !problem.isEmpty()) {
      PrintError(problem);
      return kExitFailure;
    }
  }

  InstallInterruptHandler();
  TCliReporter reporter(!options.Quiet && ::isatty(STDERR_FILENO) == 1, options.Quiet);
  bool anyFailed = false;
  switch (options.Mode) {
    case TCliMode::Tiff:
      anyFailed = !RunConversionOnly(options.Files.first(), options.Output, reporter);
      break;
    case TCliMode::Ocr:
      anyFailed = !RunRecognitionOnly(options.Files.first(), options.Output, appFolder, reporter);
      break;
    default:
      anyFailed = !RunBatch(options, lists, appFolder, reporter, report);
      break;
  }
  // Lines a FIFO's reader has not taken yet are waited for.
  if (const QString problem = report.Finish(); !problem.isEmpty()) {
    reporter.Refusal(problem);
    anyFailed = true;
  }
  if (InterruptRequested()) {
    // The work was stopped and everything reported; the OCR engine may still be ending a page
    // it was in the middle of, which nobody waits for. What was written is flushed, and the
    // process ends without tearing down the libraries under that page.
    std::fflush(nullptr);
    std::_Exit(kExitInterrupted);
  }
  return anyFailed ? kExitFailure : kExitSuccess;
}
