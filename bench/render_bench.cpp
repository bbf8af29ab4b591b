// Rendering and TIFF benchmark: TPDFToTiff (render every page, write the intermediate TIFF)
// against `mutool draw` rendering the same pages at 300 dpi, in the same run, and the peak
// resident memory of this process.
//
//   render_bench [--colour] [--pages N] [--repeat R] [--pdf file.pdf] [--ours-only]
//
// --ours-only skips mutool (its image files for a long document would fill the disk).
//
// Without --pdf the document is made by the fixture generator (--scan / --scan-colour N).
// Run from a Release build: cmake -DCMAKE_BUILD_TYPE=Release -DZELVAN_BUILD_BENCH=ON.
#include <sys/resource.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "HPDFFunc.h"
#include "PageContainer.h"

namespace {

// Keeps the first failure; the rest is not what the bench measures.
class TFailureKeeper final : public IRasteriserProgress {
 public:
  void Failure(const QString& text) override {
    if (FailureText.isEmpty()) FailureText = text;
  }
  QString FailureText;
};

// Peak resident memory of this process in MB (VmHWM).
double PeakRssMB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (status.open(QIODevice::ReadOnly))
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("VmHWM:"))
        return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// CPU seconds (user + system) used so far by this process or by its ended children; the
// machine may be shared, so CPU time is reported beside wall time.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct TTiming {
  double Wall = 0;
  double Cpu = 0;
};

TTiming RunOurs(const QString& pdf, const QString& tiff, int& pages, qint64& bytes) {
  QElapsedTimer timer;
  timer.start();
  const double cpu = CpuSeconds(RUSAGE_SELF);
  TFailureKeeper progress;
  TPDFToTiff rasteriser;
  rasteriser.Progress = &progress;
  if (!rasteriser.PDFRenderFromFile(pdf)) {
    std::fprintf(stderr, "rendering failed: %s\n", qPrintable(progress.FailureText));
    std::exit(1);
  }
  rasteriser.SaveTiff(tiff, progress);
  pages = rasteriser.Pages().ImageCount();
  const TTiming timing{static_cast<double>(timer.nsecsElapsed()) / 1e9,
                       CpuSeconds(RUSAGE_SELF) - cpu};
  bytes = QFileInfo(tiff).size();
  return timing;
}

TTiming RunMutool(const QStringList& arguments) {
  QElapsedTimer timer;
  timer.start();
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  QProcess process;
  process.start(QStringLiteral("mutool"), arguments);
  if (!process.waitForFinished(-1) || process.exitCode() != 0) {
    std::fprintf(stderr, "mutool failed: %s\n", process.readAllStandardError().constData());
    std::exit(1);
  }
  return {static_cast<double>(timer.nsecsElapsed()) / 1e9, CpuSeconds(RUSAGE_CHILDREN) - cpu};
}

TTiming Median(std::vector<TTiming> values) {
  TTiming median;
  std::sort(values.begin(), values.end(),
            [](const TTiming& a, const TTiming& b) { return a.Wall < b.Wall; });
  median.Wall = values[values.size() / 2].Wall;
  std::sort(values.begin(), values.end(),
            [](const TTiming& a, const TTiming& b) { return a.Cpu < b.Cpu; });
  median.Cpu = values[values.size() / 2].Cpu;
  return median;
}

void PrintMutool(const char* label, const TTiming& mutool, const TTiming& ours) {
  std::printf("%-20s: %.2f s wall, %.2f s CPU  -> ratio %.2f wall, %.2f CPU\n", label, mutool.Wall,
              mutool.Cpu, ours.Wall / mutool.Wall, ours.Cpu / mutool.Cpu);
}

}  // namespace

int main(int argc, char** argv) {
  bool colour = false, oursOnly = false;
  int pages = 20, repeat = 3;
  QString pdf;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--colour")
      colour = true;
    else if (arg == "--ours-only")
      oursOnly = true;
    else if (arg == "--pages" && i + 1 < argc)
      pages = std::atoi(argv[++i]);
    else if (arg == "--repeat" && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--pdf" && i + 1 < argc)
      pdf = QString::fromLocal8Bit(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: render_bench [--colour] [--pages N] [--repeat R] [--pdf file.pdf] "
                   "[--ours-only]\n");
      return 2;
    }
  }
  QTemporaryDir folder;
  if (pdf.isEmpty()) {
    pdf = folder.filePath(QStringLiteral("scan.pdf"));
    QProcess maker;
    maker.start(QStringLiteral(ZELVAN_MAKE_FIXTURES),
                {colour ? QStringLiteral("--scan-colour") : QStringLiteral("--scan"),
                 QString::number(pages), pdf});
    if (!maker.waitForFinished(-1) || maker.exitCode() != 0) {
      std::fprintf(stderr, "the fixture generator failed\n");
      return 1;
    }
  }

  const QString tiff = folder.filePath(QStringLiteral("out.tif"));
  const QString pam = folder.filePath(QStringLiteral("page%d.pam"));
  std::vector<TTiming> ours, mutoolPam, mutoolPng, mutoolNone;
  int rendered = 0;
  qint64 tiffBytes = 0;
  // Interleaved, so both sides see the same machine load.
  for (int r = 0; r < repeat; ++r) {
    ours.push_back(RunOurs(pdf, tiff, rendered, tiffBytes));
    if (oursOnly) continue;
    mutoolPam.push_back(
        RunMutool({QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-r"),
                   QStringLiteral("300"), QStringLiteral("-o"), pam, pdf}));
    mutoolNone.push_back(RunMutool({QStringLiteral("draw"), QStringLiteral("-q"),
                                    QStringLiteral("-r"), QStringLiteral("300"), pdf}));
    mutoolPng.push_back(RunMutool(
        {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("300"),
         QStringLiteral("-o"), folder.filePath(QStringLiteral("page%d.png")), pdf}));
    for (int k = 1; k <= rendered; ++k) {
      QFile::remove(folder.filePath(QStringLiteral("page%1.pam").arg(k)));
      QFile::remove(folder.filePath(QStringLiteral("page%1.png").arg(k)));
    }
  }
  const TTiming o = Median(ours);
  std::printf("document            : %s, %d pages\n", qPrintable(QFileInfo(pdf).fileName()),
              rendered);
  std::printf(
      "TPDFToTiff          : %.2f s wall, %.2f s CPU, %.2f pages/s (wall), TIFF %.1f MB (median of "
      "%d)\n",
      o.Wall, o.Cpu, rendered / o.Wall, static_cast<double>(tiffBytes) / 1e6, repeat);
  std::printf("peak RSS (VmHWM)    : %.0f MB\n", PeakRssMB());
  if (oursOnly) return 0;
  PrintMutool("mutool draw -o pam", Median(mutoolPam), o);
  PrintMutool("mutool draw (no -o)", Median(mutoolNone), o);
  PrintMutool("mutool draw -o png", Median(mutoolPng), o);
  return 0;
}
