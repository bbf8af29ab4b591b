// Cancel benchmark, in two parts.
//
// The rasteriser: how long TPDFToTiff takes to return after a termination request that
// arrives while it is inside one heavy page (10,000 annotations; 400,000 strokes), and how
// long those pages take when nobody stops them (capped; "> cap" when the cap was hit).
//
//   cancel_bench [--after-ms 300] [--cap-s 60] [--runs 3]
//
// The whole road: zelvan-cli is started on a document (bench/cancel/make_mixed_scan.sh makes
// a 20-page mixed scan) and sent SIGINT or SIGTERM at each of the given moments, one run per
// moment; the time from the signal to the end of the process is the cancel latency, and the
// longest counts. With --ocr the recogniser's half alone runs on a TIFF instead.
//
//   cancel_bench --road <zelvan-cli> <document.pdf> [--ocr <document.tif>]
//                [--at-ms 250,500,1000,...] [--signal INT|TERM]
//
// Run from a Release build: cmake -DCMAKE_BUILD_TYPE=Release -DZELVAN_BUILD_BENCH=ON.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HPDFFunc.h"
#include "PlainPdf.h"

namespace {

using TClock = std::chrono::steady_clock;

// Hears nothing but the question whether to stop.
class TStoppable final : public IRasteriserProgress {
 public:
  bool Cancelled() const override { return Stop.load(); }
  std::atomic<bool> Stop{false};
};

struct TRun {
  bool Completed = false;
  double Seconds = 0;  // whole run, or from the request to the return
};

// Renders `pdf`, asking to terminate after `afterMs`; returns how it ended.
TRun Render(const QString& pdf, int afterMs) {
  TStoppable stopper;
  TRun run;
  TClock::time_point requested;
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  const TClock::time_point start = TClock::now();
  std::thread worker([&] {
    TPDFToTiff rasteriser;
    rasteriser.Progress = &stopper;
    run.Completed = rasteriser.PDFRenderFromFile(pdf);
    const TClock::time_point end = TClock::now();
    std::lock_guard<std::mutex> guard(lock);
    run.Seconds = std::chrono::duration<double>(end - (stopper.Stop ? requested : start)).count();
    finished = true;
    done.notify_one();
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    if (!done.wait_for(guard, std::chrono::milliseconds(afterMs), [&] { return finished; })) {
      requested = TClock::now();
      stopper.Stop = true;
    }
  }
  worker.join();
  return run;
}

struct TRoadRun {
  bool Ended = false;  // ended by itself before the signal
  double Latency = 0;  // ms from the signal to the end of the process
  int ExitStatus = -1;
};

// Starts `arguments` (the program first) in `folder`, signals it after `atMs` and waits.
TRoadRun RunRoad(const std::vector<std::string>& arguments, const std::string& folder, int atMs,
                 int signal) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t child = -1;
  TRoadRun run;
  if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  const TClock::time_point start = TClock::now();
  int status = 0;
  while (TClock::now() - start < std::chrono::milliseconds(atMs)) {
    if (waitpid(child, &status, WNOHANG) == child) {
      run.Ended = true;
      run.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const TClock::time_point signalled = TClock::now();
  kill(child, signal);
  waitpid(child, &status, 0);
  run.Latency = std::chrono::duration<double, std::milli>(TClock::now() - signalled).count();
  run.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

int RoadBench(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: cancel_bench --road <zelvan-cli> <document.pdf> [--ocr <tif>] "
                 "[--at-ms 250,500,...] [--signal INT|TERM]\n");
    return 2;
  }
  const std::string cli = argv[2];
  const std::string pdf = argv[3];
  std::string tiff;
  std::string moments = "250,500,1000,1500,2000,3000,4000,5000,6000,8000,10000,12000";
  int signal = SIGINT;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--ocr") == 0) tiff = argv[i + 1];
    if (std::strcmp(argv[i], "--at-ms") == 0) moments = argv[i + 1];
    if (std::strcmp(argv[i], "--signal") == 0)
      signal = std::strcmp(argv[i + 1], "TERM") == 0 ? SIGTERM : SIGINT;
  }
  QTemporaryDir folder;
  const std::string work = folder.path().toStdString();
  std::printf("%s on %s, %s at each moment\n", tiff.empty() ? "whole road" : "--ocr",
              tiff.empty() ? pdf.c_str() : tiff.c_str(), signal == SIGINT ? "SIGINT" : "SIGTERM");
  std::printf("%10s %12s %6s\n", "moment ms", "latency ms", "exit");
  double longest = 0;
  std::vector<double> all;
  for (const QString& moment : QString::fromStdString(moments).split(u',')) {
    const int atMs = moment.toInt();
    const std::string output = work + "/out.pdf";
    std::remove(output.c_str());
    std::remove((work + "/doc_OCR.pdf").c_str());
    std::vector<std::string> arguments = {cli, "-q"};
    if (tiff.empty()) {
      const std::string copy = work + "/doc.pdf";
      QFile::remove(QString::fromStdString(copy));
      QFile::copy(QString::fromStdString(pdf), QString::fromStdString(copy));
      arguments.push_back(copy);
    } else {
      arguments.insert(arguments.end(), {"--ocr", tiff, output});
    }
    const TRoadRun run = RunRoad(arguments, work, atMs, signal);
    if (run.Ended) {
      std::printf("%10d %12s %6d   (ended by itself)\n", atMs, "-", run.ExitStatus);
      break;
    }
    std::printf("%10d %12.0f %6d\n", atMs, run.Latency, run.ExitStatus);
    std::fflush(stdout);
    all.push_back(run.Latency);
    longest = std::max(longest, run.Latency);
  }
  std::sort(all.begin(), all.end());
  if (!all.empty())
    std::printf("cancel latency: longest %.0f ms, median %.0f ms, %zu of %zu over 1 s\n", longest,
                all[all.size() / 2],
                static_cast<size_t>(
                    std::count_if(all.begin(), all.end(), [](double ms) { return ms > 1000; })),
                all.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--road") == 0) return RoadBench(argc, argv);
  int afterMs = 300, capSeconds = 60, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--after-ms") == 0) afterMs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--cap-s") == 0) capSeconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  QTemporaryDir folder;
  struct TCase {
    const char* Name;
    zelvan::fixtures::TPlainPdf Pdf;
  };
  const TCase cases[] = {{"10000 annotations", zelvan::fixtures::ManyAnnotations(10000)},
                         {"400000 strokes", zelvan::fixtures::ManyStrokes(400000)}};
  for (const TCase& c : cases) {
    const QString path = folder.filePath(QString::fromUtf8(c.Name).replace(u' ', u'_') + ".pdf");
    c.Pdf.Write(QDir::toNativeSeparators(path).toStdString());
    std::vector<double> latencies;
    for (int r = 0; r < runs; ++r) {
      const TRun run = Render(path, afterMs);
      if (run.Completed) {
        std::printf("%s: finished within %d ms, nothing to cancel\n", c.Name, afterMs);
        break;
      }
      latencies.push_back(run.Seconds * 1000.0);
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty())
      std::printf("%s: cancel latency after %d ms, median %.1f ms, max %.1f ms (%d runs)\n", c.Name,
                  afterMs, latencies[latencies.size() / 2], latencies.back(),
                  static_cast<int>(latencies.size()));
    const TRun whole = Render(path, capSeconds * 1000);
    if (whole.Completed)
      std::printf("%s: uncancelled render %.1f s\n", c.Name, whole.Seconds);
    else
      std::printf("%s: uncancelled render > %d s (stopped at the cap)\n", c.Name, capSeconds);
    std::fflush(stdout);
  }
  return 0;
}
