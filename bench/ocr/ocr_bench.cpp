// Drives bin/NSOCR.so the way the recogniser does (init, writer, options, load, background
// recognition with polling, save) and prints the wall time and peak memory of one run.
// Usage: ocr_bench <NSOCR.so> <input.tif> <output.pdf> [workers]
// OCR_BENCH_PROGRESS=1: polls the progress every 25 ms as the OCR job does, prints each new
// answer with the seconds since the start of recognition, and a summary: when the answer
// first moved, how many advances there were, the last answer while the run was going and the
// answer once it had ended.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "NsocrExportTable.h"
#include "SharedLibrary.h"

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <NSOCR.so> <input.tif> <output.pdf> [workers]\n", argv[0]);
    return 2;
  }
  TSharedLibrary library(argv[1]);
  if (!library.IsLoaded()) {
    std::fprintf(stderr, "%s\n", library.Error().c_str());
    return 2;
  }
  // Never unloaded, as in the recogniser: the engine's threads may outlive its calls.
  library.KeepForProcess();
  TNsocrExports engine;
  const std::vector<std::string> missing = ResolveExports(library, engine);
  if (!missing.empty()) {
    std::fprintf(stderr, "missing export %s\n", missing.front().c_str());
    return 2;
  }
  const auto init = engine.Engine_InitializeAdvanced;
  const auto uninit = engine.Engine_Uninitialize;
  const auto setOption = engine.Cfg_SetOption;
  const auto svrCreate = engine.Svr_Create;
  const auto newDocument = engine.Svr_NewDocument;
  const auto save = engine.Svr_SaveToFile;
  const auto destroy = engine.Svr_Destroy;
  const auto load = engine.Img_LoadFile;
  const auto process = engine.Ocr_ProcessPages;

  const auto start = std::chrono::steady_clock::now();
  HCFG cfg = 0;
  HOCR ocr = 0;
  HIMG img = 0;
  HSVR svr = 0;
  int32_t rc = init(&cfg, &ocr, &img);
  if (rc > NSOCR_ERROR_FIRST) {
    std::fprintf(stderr, "init failed: %d\n", rc);
    return 1;
  }
  if (argc > 4) setOption(cfg, 0, Wide("Main/Workers").c_str(), Wide(argv[4]).c_str());
  const auto ready = std::chrono::steady_clock::now();
  rc = svrCreate(cfg, NSOCR_SVR_FORMAT_PDF, &svr);
  newDocument(svr);
  setOption(cfg, 0, u"Saver/PDF/ImageLayer", u"1");
  rc = load(img, Wide(argv[2]).c_str());
  if (rc > NSOCR_ERROR_FIRST) {
    std::fprintf(stderr, "load failed: %d\n", rc);
    uninit();
    return 1;
  }
  rc = process(img, svr, 0, -1, 0, 0x101);
  if (rc > NSOCR_ERROR_FIRST) {
    std::fprintf(stderr, "start failed: %d\n", rc);
    uninit();
    return 1;
  }
  // OCR_BENCH_CANCEL_AFTER=<seconds>: cancel then, and report how long the engine takes to stop.
  const char* cancelAfter = std::getenv("OCR_BENCH_CANCEL_AFTER");
  const auto cancelAt =
      ready + std::chrono::duration<double>(cancelAfter ? std::atof(cancelAfter) : 1e9);
  const bool followProgress = std::getenv("OCR_BENCH_PROGRESS") != nullptr;
  const auto recognitionStart = std::chrono::steady_clock::now();
  const auto since = [recognitionStart] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - recognitionStart)
        .count();
  };
  int32_t lastProgress = 0;
  int advances = 0;
  double firstMove = -1;
  bool cancelled = false;
  std::chrono::steady_clock::time_point cancelTime;
  int32_t status = 0;
  while ((status = process(img, 0, 0, 0, 0, NSOCR_PROCESS_GET_STATUS)) ==
         NSOCR_ERROR_OPERATION_RUNNING) {
    if (!cancelled && std::chrono::steady_clock::now() >= cancelAt) {
      process(img, 0, 0, 0, 0, NSOCR_PROCESS_CANCEL);
      cancelled = true;
      cancelTime = std::chrono::steady_clock::now();
    }
    if (followProgress) {
      const int32_t progress = process(img, 0, 0, 0, 0, NSOCR_PROCESS_GET_PROGRESS);
      if (progress != lastProgress && progress <= 100) {
        if (firstMove < 0) firstMove = since();
        ++advances;
        lastProgress = progress;
        std::printf("%8.3f s  %3d %%\n", since(), progress);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(followProgress ? 25 : 5));
  }
  const auto recognised = std::chrono::steady_clock::now();
  if (followProgress) {
    const int32_t after = process(img, 0, 0, 0, 0, NSOCR_PROCESS_GET_PROGRESS);
    std::printf(
        "progress: first move after %.3f s, %d advances while running, last answer while "
        "running %d, answer after the end %d, recognition %.3f s\n",
        firstMove, advances, lastProgress, after, since());
  }
  if (cancelled) {
    std::printf("cancelled: stopped %.3f s after the cancel request, progress %d, status %d\n",
                std::chrono::duration<double>(recognised - cancelTime).count(),
                process(img, 0, 0, 0, 0, NSOCR_PROCESS_GET_PROGRESS), status);
    uninit();
    return 0;
  }
  rc = save(svr, Wide(argv[3]).c_str());
  const auto saved = std::chrono::steady_clock::now();
  destroy(svr);
  uninit();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf(
      "init %.3f s, recognition %.3f s, save %.3f s, total %.3f s, cpu %.3f s, status %d, "
      "save %d, peak RSS %ld MB\n",
      seconds(start, ready), seconds(ready, recognised), seconds(recognised, saved),
      seconds(start, saved), cpu, status, rc, usage.ru_maxrss / 1024);
  return status == 0 && rc == 0 ? 0 : 1;
}
