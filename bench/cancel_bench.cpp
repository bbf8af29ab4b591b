// Cancel benchmark: how long TPDFToTiff takes to return after a termination request that
// arrives while it is inside one heavy page (10,000 annotations; 400,000 strokes), and how
// long those pages take when nobody stops them (capped; "> cap" when the cap was hit).
//
//   cancel_bench [--after-ms 300] [--cap-s 60] [--runs 3]
//
// Run from a Release build: cmake -DCMAKE_BUILD_TYPE=Release -DZELVAN_BUILD_BENCH=ON.
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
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
