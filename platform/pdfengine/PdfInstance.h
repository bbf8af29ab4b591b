// One instance of the PDF layer: its MuPDF context, the imported document, the page open
// for editing, the text written on pages, and the last rendered image.
//
// Every operation returns the C interface's result (negative on failure) and reports
// failures to the error callback itself; none throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "MuPdfHandles.h"
#include "PageLimits.h"
#include "TiffMemoryWriter.h"
#include "dynapdf.h"

namespace zelvan::pdf {

// Failure codes besides the password codes of the header.
constexpr int32_t kErrFailed = -1;      // MuPDF or memory failed
constexpr int32_t kErrArgument = -2;    // a value passed in is out of range
constexpr int32_t kErrNoDocument = -3;  // no file open / no document imported
constexpr int32_t kErrNoPage = -4;      // no page open for editing
constexpr int32_t kErrOpen = -5;        // the file cannot be opened as a document
constexpr int32_t kErrTooLarge = -6;    // the rendered page would exceed the pixel limits
constexpr int32_t kErrStopped = -7;     // the error callback asked to stop
constexpr int32_t kErrCancelled = PDF_ERR_CANCELLED;  // the cancel callback asked to stop
constexpr int32_t kErrPassword = static_cast<int32_t>(0xBFFFFF4C);

// No page is rendered larger than the product's page limit; a larger page is rendered at a
// lower resolution, decided before any allocation.
constexpr int64_t kMaxRenderSide = kMaxPageSide;
constexpr int64_t kMaxRenderPixels = kMaxPagePixels;

// A page is drawn in bands of about this many bytes of pixels, straight into its TIFF.
constexpr size_t kBandBytes = 32u << 20;
// The rendered TIFF's memory is kept for the next page up to this size (an A4 page in colour
// at 300 dpi takes 26 MB).
constexpr size_t kKeptImageBytes = 64u << 20;

// A page rendered in colour is kept in gray when no pixel's channels differ by more than
// this: a gray document scanned or drawn in colour carries no colour worth its size.
constexpr int kColourlessTolerance = 10;

// The JPEG quality the converter stores gray and colour pages at, which a scan stored as
// JPEG 2000 instead is measured against.
constexpr int kStoredJpegQuality = 80;
// The grain (TRawTiff::Grainy) from which a scan is tried as JPEG 2000: a scanner's noise of
// about 2 levels or more.
constexpr int kGrainLevel = 6;
// A grainy scan of more samples than this (an A4 page in colour at 300 dpi has 26 million)
// stays JPEG: openjpeg holds every sample in 32 bits and more while it encodes, as the
// recogniser does while it decodes, a page on each worker (a 300-dpi colour page took the
// converter 262 MB instead of 81, the recogniser 316 MB).
constexpr double kMaxGrainyJpxSamples = 27e6;

// MuPDF's cache of decoded images and fonts: two 300-dpi A4 colour scans. Pages seldom
// share images, and the converter holds every page image besides.
constexpr size_t kStoreBytes = 64u << 20;

// The highest whole resolution, at most `resolution`, at which a page of `bounds` (points)
// stays within the limits above; 0 when not even 1 dpi does.
uint32_t FittingResolution(fz_rect bounds, uint32_t resolution) noexcept;

class TCancelWatch;

class TPdfInstance {
 public:
  // Throws std::bad_alloc when the context cannot be made.
  TPdfInstance();
  TPdfInstance(const TPdfInstance&) = delete;
  TPdfInstance& operator=(const TPdfInstance&) = delete;
  ~TPdfInstance();

  void SetOnErrorProc(const void* data, TErrorProc proc) noexcept;
  void SetCancelProc(const void* data, TCancelProc proc) noexcept;
  void RecordImportFlags(uint32_t flags) noexcept { FImportFlags = flags; }
  void RecordImportFlags2(uint32_t flags) noexcept { FImportFlags2 = flags; }

  int32_t OpenImportFile(const std::string& fileName, const char* password);
  // The import file's document information entry `key` (a di* value) in *value, valid until
  // the next call; its length, or a failure code.
  int32_t GetInDocInfo(int32_t key, const char16_t** value);
  int32_t ImportPdfFile();
  int32_t CloseImportFile() noexcept;
  int32_t FlattenForm() noexcept;
  int32_t PageCount() const noexcept { return FPageCount; }

  int32_t EditPage(int32_t pageNum);
  double PageWidth() const noexcept { return FPageBounds.x1 - FPageBounds.x0; }
  double PageHeight() const noexcept { return FPageBounds.y1 - FPageBounds.y0; }
  int32_t SetFont(const std::string& name, double size);
  int32_t WriteText(double posX, double posY, const std::string& text);
  int32_t ParseContent(const void* userData, const TPDFParseInterface* stack);
  int32_t EndPage() noexcept;

  // Renders page pageNum at resolution dpi into the image buffer as a TIFF file; a page that
  // is one scan at the scan's own resolution (PageScan.h).
  int32_t RenderPage(int32_t pageNum, const std::string& outFile, uint32_t resolution,
                     int32_t pixFmt, int32_t format);
  const uint8_t* ImageBuffer(uint32_t* size) const noexcept;
  void FreeImageBuffer() noexcept;
  int32_t FreePdf() noexcept;

  // Reports a failure to the callback and returns code.
  int32_t Fail(int32_t code, const char* message) noexcept;
  int32_t Fail(int32_t code, const std::string& message) noexcept {
    return Fail(code, message.c_str());
  }
  // Reports an error the call can go on after; true when the callback asks to stop.
  bool ReportError(int32_t code, const char* message) noexcept;
  // Reports content of a rendered page that was skipped or repaired; true when the callback
  // asks to stop all the same.
  bool ReportWarning(int32_t code, const char* message) noexcept;

 private:
  struct TStamp {
    double X, Y;  // points from the page's lower-left corner, baseline at Y
    std::string Text;
    std::string FontName;
    float Size;
  };

  // Loads page pageNum (from 1) with up-to-date appearances of its annotations and fields;
  // kErrCancelled when the watch was told to stop.
  int32_t LoadPage(int32_t pageNum, TPageOwner& page, std::string& error, TCancelWatch& watch);

  // While a page's content runs, the engine's warnings that tell of damage (an object lost,
  // data cut short) are kept for the page, the first one's text in FDamage.
  class TDamageWatch;
  static void OnEngineWarning(void* user, const char* message);
  // Starts watching page pageNum; what was seen for another page is forgotten.
  void BeginDamageOf(int32_t pageNum);

  TContextOwner FContext;  // first: dropped after every handle made in it
  fz_context* FCtx = nullptr;
  TDocumentOwner FImport;    // the file opened for import
  TDocumentOwner FDocument;  // the imported document whose pages are rendered
  int32_t FPageCount = 0;
  TPageOwner FPage;  // the page open for editing
  int32_t FPageNum = 0;
  fz_rect FPageBounds{0, 0, 0, 0};
  std::map<int32_t, std::vector<TStamp>> FStamps;  // by page number
  std::string FFontName = "Courier";
  float FFontSize = 10.0f;
  TByteBuffer FImage;  // the last rendered TIFF file
  bool FHasImage = false;
  TErrorProc FErrorProc = nullptr;
  const void* FErrorData = nullptr;
  TCancelProc FCancelProc = nullptr;
  const void* FCancelData = nullptr;
  bool FWatching = false;    // a page's content is running
  int32_t FDamagePage = 0;   // the page FDamage is about
  char FDamage[256] = {};    // empty: nothing of that page was lost so far
  std::u16string FInfoText;  // the last document information entry asked for
  uint32_t FImportFlags = 0;
  uint32_t FImportFlags2 = 0;
  bool FFlatten = false;
};

}  // namespace zelvan::pdf
