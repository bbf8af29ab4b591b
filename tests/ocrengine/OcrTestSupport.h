// Helpers of the OCR engine tests: a scratch folder, test pages rendered from PDF and written
// as TIFF pages the way the converter writes them, and text comparison.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "NsocrExportTable.h"
#include "nsocr.h"

namespace zelvan::test {

class TScratchFolder {
 public:
  TScratchFolder();
  ~TScratchFolder();
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;
  const std::filesystem::path& Path() const { return FPath; }
  std::filesystem::path operator/(const std::string& name) const { return FPath / name; }

 private:
  std::filesystem::path FPath;
};

struct TRaster {
  uint32_t Width = 0;
  uint32_t Height = 0;
  int Channels = 1;  // 1 gray, 3 RGB
  std::vector<uint8_t> Pixels;
};

// A one-page PDF with the given lines of Helvetica text (Latin-1 text, UTF-8 given), black on
// white, or blue text beside colour bands when coloured.
void WriteTextPdf(const std::filesystem::path& pdf, const std::vector<std::string>& lines,
                  bool coloured);

// A one-page PDF with the given lines of Helvetica text at `points`, in the colour `ink` (RGB,
// 0..1) on paper of the colour `paper` (the whole page filled; white paper is left unpainted),
// the lines rising by `degrees` anticlockwise as on a scan laid askew; with `specks` > 0 that
// many dark specks of dust, 0.3 to 0.6 pt across, lie over the text (the same ones every time).
struct TColour {
  double R, G, B;
};
void WriteTintedTextPdf(const std::filesystem::path& pdf, const std::vector<std::string>& lines,
                        double points, TColour ink, TColour paper, double degrees = 0,
                        int specks = 0);

// A one-page PDF whose page is the raster, drawn at `dpi`: a scan as a scanner stores it.
void WriteImagePdf(const std::filesystem::path& pdf, const TRaster& raster, int dpi);

// Renders one page (from 1) of a PDF with pdftoppm.
// With dpiDown > 0 the page is rendered at dpi across and dpiDown down (as a fax scans).
TRaster RenderPdf(const std::filesystem::path& pdf, int dpi, bool colour,
                  const std::filesystem::path& scratch, int page = 1, int dpiDown = 0);

// The raster turned by `quarters` clockwise quarter turns (any integer; taken modulo 4).
TRaster TurnRaster(const TRaster& raster, int quarters);

enum class TPageCoding {
  Group4,      // bilevel, CCITT T.6, min-is-white, one strip: as the converter writes it
  JpegGray,    // 8-bit gray, JPEG quality 80, one strip
  JpegColour,  // YCbCr JPEG quality 80, one strip
  JpegRgb,     // JPEG of untransformed RGB (photometric RGB), one strip
  RawStrips    // bilevel min-is-black, uncompressed, many strips: no pass-through possible
};

struct TTiffPageLayout {
  const TRaster* Raster;
  TPageCoding Coding;
  int Dpi;          // 0: no resolution tags
  int DpiDown = 0;  // down the page, when other than Dpi
};

void WriteTiff(const std::filesystem::path& tiff, const std::vector<TTiffPageLayout>& pages);

// The raw bytes of the single strip of page `index`, and the file's JPEG tables (may be empty).
std::string RawStrip(const std::filesystem::path& tiff, int index, std::string* jpegTables);

// Character error rate: edit distance / length of the expected text, whitespace runs collapsed.
double CharacterErrorRate(const std::string& expected, const std::string& actual);

std::u16string Wide(const std::string& utf8);

// The engine's exports, resolved from a loaded NSOCR.so.
using TEngineApi = TNsocrExports;

// Loads the library at `path` (kept loaded for the process) and resolves every export;
// fails the test when one is missing.
TEngineApi LoadEngine(const std::string& path);

// The engine's failure text of this thread's last failing call, as UTF-8.
std::string LastErrorText(const TEngineApi& api);

}  // namespace zelvan::test
