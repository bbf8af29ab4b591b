// libFuzzer target: any bytes given to the page container as a rendered page buffer. It
// must add pages or raise EZelvanError, never crash, hang or allocate without bound, and
// whatever it added must be writable as a TIFF.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cstddef>
#include <cstdint>

#include "PageContainer.h"
#include "ZelvanError.h"

namespace {
// The file each input's pages are written to; removed when the fuzzer ends.
struct TOutputFile {
  QString Path = QDir::tempPath() + QStringLiteral("/zelvan-fuzz-%1.tif").arg(static_cast<qint64>(::getpid()));
  ~TOutputFile() { QFile::remove(Path); }
};
const QString& OutputPath() {
  static const TOutputFile file;
  return file.Path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  TPageContainer pages;
  try {
    pages.LoadFromBuffer(data, size);
  } catch (const EZelvanError&) {
  }
  if (pages.ImageCount() > 0) pages.SaveToFileTIFF(OutputPath());  // must not fail
  return 0;
}
