// Runs TPDFToTiff in a process of its own, so tests can choose which dynapdf.so it finds
// (beside it, or through LD_LIBRARY_PATH). Prints every converter message as
// "<id> <s|i|b> <value>" (text, integer, boolean), then "result <0|1>"; with a TIFF path
// it then saves, printing the save's messages, and prints "pages <n>".
//
//   rasteriser_probe <pdf> [<tiff>]
#include <QString>
#include <cstdio>

#include "ConversionJob.h"
#include "HPDFFunc.h"
#include "PageContainer.h"

namespace {
class TPrintingTask final : public IOmniTask {
 public:
  QString Name() const override { return QStringLiteral("PDF2Tiff"); }
  QString ParamByName(const QString&) const override { return {}; }
  void Send(uint16_t msgID, const TOmniValue& value) override {
    const char* type = value.IsString() ? "s" : value.IsInteger() ? "i" : "b";
    std::printf("%u %s %s\n", msgID, type, value.AsString().toUtf8().constData());
    std::fflush(stdout);
  }
  bool Terminated() const override { return false; }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: rasteriser_probe <pdf> [<tiff>]\n");
    return 2;
  }
  TPrintingTask task;
  TConversionMessages messages(task);
  TPDFToTiff rasteriser;
  rasteriser.Progress = &messages;
  const bool rendered = rasteriser.PDFRenderFromFile(QString::fromLocal8Bit(argv[1]));
  std::printf("result %d\n", rendered ? 1 : 0);
  if (argc == 3) {
    rasteriser.SaveTiff(QString::fromLocal8Bit(argv[2]), messages);
    std::printf("pages %d\n", rasteriser.Pages().ImageCount());
  }
  return 0;
}
