#include "PdfInstance.h"

extern "C" {
#include <mupdf/pdf.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>

#include "CancelWatch.h"
#include "ImageReportDevice.h"
#include "ImageSmoothing.h"
#include "JpegBlocks.h"
#include "JpxData.h"
#include "PageScan.h"
#include "TiffMemoryWriter.h"
#include "UnicodeText.h"

namespace zelvan::pdf {

namespace {

// MuPDF's errors reach the caller through the error callback, and its warnings are looked at
// only while a page runs: print neither.
void Quiet(void*, const char*) {}

// MuPDF's warnings that mean part of a page was lost: an object the file no longer holds,
// image data cut short or not decodable, content it stopped reading. Others are not: "ICC
// support is not available", a substituted font, an xref repaired with every object intact,
// and "premature end of data", which an empty compressed stream (common, and harmless) gives
// as well as a cut one (whose image then reports "truncated").
constexpr const char* kDamageWarnings[] = {
    "cannot load object",    "truncated",           "corrupt", "read error", "syntax error",
    "ignoring rest of page", "unrecoverable error",
};

bool IsDamageWarning(const char* message) {
  for (const char* words : kDamageWarnings)
    if (std::strstr(message, words) != nullptr) return true;
  return false;
}

// What one written text needs while MuPDF runs: plain pointers into the stamps, which
// outlive the rendering.
struct TStampDraw {
  const char* Text;
  const char* FontName;
  float Size;
  float X, Y;  // in page space (origin top left, y down)
};

// Records the page, its annotations and form fields, then the stamps on top, into a display
// list in page space, so that the page can be drawn a band at a time. A failure inside the
// page's content leaves what was recorded so far and its message in contentError; any other
// failure returns false with MuPDF's message.
bool RecordPage(fz_context* ctx, fz_page* page, fz_rect bounds,
                const std::vector<TStampDraw>& stamps, fz_cookie* cookie, TDisplayListOwner& result,
                std::string& error, char (&contentError)[256]) {
  fz_display_list* list = nullptr;
  fz_device* dev = nullptr;
  fz_font* font = nullptr;
  fz_text* text = nullptr;
  const TStampDraw* first = stamps.data();
  const size_t count = stamps.size();
  contentError[0] = '\0';
  const bool ok = MuTry(ctx, error, [&] {
    list = fz_new_display_list(ctx, bounds);
    dev = fz_new_list_device(ctx, list);
    fz_try(ctx) { fz_run_page(ctx, page, dev, fz_identity, cookie); }
    fz_catch(ctx) { fz_strlcpy(contentError, fz_caught_message(ctx), sizeof contentError); }
    const float black = 0.0f;
    for (size_t i = 0; i < count; ++i) {
      const TStampDraw& s = first[i];
      font = fz_new_base14_font(ctx, s.FontName);
      text = fz_new_text(ctx);
      fz_show_string(ctx, text, font, fz_make_matrix(s.Size, 0, 0, -s.Size, s.X, s.Y), s.Text, 0, 0,
                     FZ_BIDI_LTR, FZ_LANG_UNSET);
      fz_fill_text(ctx, dev, text, fz_identity, fz_device_gray(ctx), &black, 1.0f,
                   fz_default_color_params);
      fz_drop_text(ctx, text);
      text = nullptr;
      fz_drop_font(ctx, font);
      font = nullptr;
    }
    fz_close_device(ctx, dev);
  });
  fz_drop_text(ctx, text);
  fz_drop_font(ctx, font);
  fz_drop_device(ctx, dev);
  if (!ok) {
    fz_drop_display_list(ctx, list);
    return false;
  }
  result = TDisplayListOwner(ctx, list);
  return true;
}

// Draws the part `band` (device pixels) of the recorded page into `samples`, rows of
// band width x components bytes without padding, on white. `ownSmoothing`: images are
// interpolated as MuPDF decides, not only where they are enlarged (ImageSmoothing.h).
// `solidText`: text is drawn without anti-aliasing, each pixel either the text's colour or
// what lies beneath it.
bool DrawBand(fz_context* ctx, fz_display_list* list, fz_matrix ctm, fz_irect band,
              fz_colorspace* cs, unsigned char* samples, bool ownSmoothing, bool solidText,
              fz_cookie* cookie, std::string& error) {
  fz_pixmap* pix = nullptr;
  fz_device* dev = nullptr;
  // The draw device takes the context's levels when it is made; the context keeps its own.
  const int textLevels = fz_text_aa_level(ctx);
  if (solidText) fz_set_text_aa_level(ctx, 0);
  const bool ok = MuTry(ctx, error, [&] {
    pix = fz_new_pixmap_with_bbox_and_data(ctx, cs, band, nullptr, 0, samples);
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    if (!ownSmoothing) SmoothOnlyEnlargedImages(dev);
    fz_run_display_list(ctx, list, dev, ctm, fz_rect_from_irect(band), cookie);
    fz_close_device(ctx, dev);
  });
  if (solidText) fz_set_text_aa_level(ctx, textLevels);
  fz_drop_device(ctx, dev);
  fz_drop_pixmap(ctx, pix);
  return ok;
}

// Whether a page of `bounds` at `resolution` stays within the pixel limits; checked in
// floating point first, so no size overflows before MuPDF rounds it into integers.
bool FitsLimits(fz_rect bounds, uint32_t resolution) noexcept {
  const float zoom = static_cast<float>(resolution) / 72.0f;
  const fz_rect area = fz_transform_rect(bounds, fz_scale(zoom, zoom));
  const double areaWidth = static_cast<double>(area.x1) - area.x0;
  const double areaHeight = static_cast<double>(area.y1) - area.y0;
  if (!(areaWidth <= static_cast<double>(kMaxRenderSide) &&
        areaHeight <= static_cast<double>(kMaxRenderSide) &&
        areaWidth * areaHeight <= static_cast<double>(kMaxRenderPixels)))
    return false;
  const fz_irect box = fz_round_rect(area);
  const int64_t width = int64_t{box.x1} - box.x0;
  const int64_t height = int64_t{box.y1} - box.y0;
  return width <= kMaxRenderSide && height <= kMaxRenderSide && width * height <= kMaxRenderPixels;
}

// Whether a page image of `box` pixels stays within the pixel limits.
bool FitsPixelLimits(fz_irect box) noexcept {
  const int64_t width = int64_t{box.x1} - box.x0;
  const int64_t height = int64_t{box.y1} - box.y0;
  return width > 0 && height > 0 && width <= kMaxRenderSide && height <= kMaxRenderSide &&
         width * height <= kMaxRenderPixels;
}

}  // namespace

// Watches a page's content while it runs: the engine's damage warnings, and the operators
// it could not carry out (which it skips, counting them in the cookie).
class TPdfInstance::TDamageWatch {
 public:
  TDamageWatch(TPdfInstance& owner, const fz_cookie& cookie) : FOwner(owner), FCookie(cookie) {
    // MuPDF tells a warning again only after a different one or a flush: the last page's
    // warning must count for this page too.
    fz_flush_warnings(FOwner.FCtx);
    FOwner.FWatching = true;
  }
  ~TDamageWatch() {
    FOwner.FWatching = false;
    if (FCookie.errors > 0 && FOwner.FDamage[0] == '\0')
      fz_strlcpy(FOwner.FDamage, "an operator of its content could not be carried out",
                 sizeof FOwner.FDamage);
  }
  TDamageWatch(const TDamageWatch&) = delete;
  TDamageWatch& operator=(const TDamageWatch&) = delete;

 private:
  TPdfInstance& FOwner;
  const fz_cookie& FCookie;
};

void TPdfInstance::OnEngineWarning(void* user, const char* message) {
  auto* self = static_cast<TPdfInstance*>(user);
  if (self == nullptr || !self->FWatching || message == nullptr) return;
  if (self->FDamage[0] == '\0' && IsDamageWarning(message))
    fz_strlcpy(self->FDamage, message, sizeof self->FDamage);
}

void TPdfInstance::BeginDamageOf(int32_t pageNum) {
  FDamagePage = pageNum;
  FDamage[0] = '\0';
}

uint32_t FittingResolution(fz_rect bounds, uint32_t resolution) noexcept {
  if (FitsLimits(bounds, resolution)) return resolution;
  // Start from the resolution the limits allow in exact arithmetic, then step down past
  // any rounding of the pixel box.
  const double width = static_cast<double>(bounds.x1) - bounds.x0;
  const double height = static_cast<double>(bounds.y1) - bounds.y0;
  if (!(width > 0.0 && height > 0.0)) return 0;
  double dpi = static_cast<double>(resolution);
  dpi = std::min(dpi, static_cast<double>(kMaxRenderSide) * 72.0 / width);
  dpi = std::min(dpi, static_cast<double>(kMaxRenderSide) * 72.0 / height);
  dpi = std::min(dpi, std::sqrt(static_cast<double>(kMaxRenderPixels) / (width * height)) * 72.0);
  if (!(dpi >= 1.0)) return 0;
  for (auto candidate = static_cast<uint32_t>(dpi); candidate >= 1; --candidate)
    if (FitsLimits(bounds, candidate)) return candidate;
  return 0;
}

TPdfInstance::TPdfInstance() : FContext(fz_new_context(nullptr, nullptr, kStoreBytes)) {
  if (!FContext) throw std::bad_alloc();
  FCtx = FContext.get();
  fz_set_warning_callback(FCtx, &TPdfInstance::OnEngineWarning, this);
  fz_set_error_callback(FCtx, Quiet, nullptr);
  std::string error;
  if (!MuTry(FCtx, error, [&] { fz_register_document_handlers(FCtx); })) throw std::bad_alloc();
}

TPdfInstance::~TPdfInstance() {
  // Handles first, then the context (FContext is declared first, so destroyed last).
  FPage.Reset();
  FImport.Reset();
  FDocument.Reset();
}

void TPdfInstance::SetOnErrorProc(const void* data, TErrorProc proc) noexcept {
  FErrorData = data;
  FErrorProc = proc;
}

void TPdfInstance::SetCancelProc(const void* data, TCancelProc proc) noexcept {
  FCancelData = data;
  FCancelProc = proc;
}

bool TPdfInstance::ReportError(int32_t code, const char* message) noexcept {
  if (FErrorProc == nullptr) return false;
  try {
    return FErrorProc(FErrorData, code, message, E_ERROR) != 0;
  } catch (...) {
    return true;  // a callback that raises wants the call stopped
  }
}

bool TPdfInstance::ReportWarning(int32_t code, const char* message) noexcept {
  if (FErrorProc == nullptr) return false;
  try {
    return FErrorProc(FErrorData, code, message, E_WARNING) != 0;
  } catch (...) {
    return true;
  }
}

int32_t TPdfInstance::Fail(int32_t code, const char* message) noexcept {
  ReportError(code, message);
  return code;
}

int32_t TPdfInstance::OpenImportFile(const std::string& fileName, const char* password) {
  FImport.Reset();
  std::string error;
  fz_document* doc = nullptr;
  if (!MuTry(FCtx, error, [&] { doc = fz_open_document(FCtx, fileName.c_str()); }))
    return Fail(kErrOpen, error);
  TDocumentOwner opened(FCtx, doc);

  // A file that needs a password the caller does not have fails with a password code and
  // no report: the caller tells the user. An owner password alone does not stop reading.
  int authenticated = 1;
  if (!MuTry(FCtx, error, [&] {
        if (fz_needs_password(FCtx, doc))
          authenticated = fz_authenticate_password(FCtx, doc, password != nullptr ? password : "");
      }))
    return Fail(kErrOpen, error);
  if (authenticated == 0) return kErrPassword;

  // MuPDF reads the page tree lazily, and takes a PDF without one (a file cut short before
  // its catalog) for an empty document. Such a file is not opened; an empty page tree is.
  bool hasPageTree = true;
  if (!MuTry(FCtx, error, [&] {
        fz_count_pages(FCtx, doc);
        if (pdf_document* pdf = pdf_document_from_fz_document(FCtx, doc))
          hasPageTree =
              pdf_is_dict(FCtx, pdf_dict_getp(FCtx, pdf_trailer(FCtx, pdf), "Root/Pages"));
      }))
    return Fail(kErrOpen, error);
  if (!hasPageTree) return Fail(kErrOpen, "cannot find page tree");

  FImport = std::move(opened);
  return 0;
}

int32_t TPdfInstance::GetInDocInfo(int32_t key, const char16_t** value) {
  static const char* const kKeys[] = {"info:Author",   "info:Creator", "info:Keywords",
                                      "info:Producer", "info:Subject", "info:Title"};
  if (value != nullptr) *value = u"";
  if (key < 0 || key >= static_cast<int32_t>(std::size(kKeys)))
    return Fail(kErrArgument, "Unknown document information entry");
  if (!FImport) return Fail(kErrNoDocument, "No import file is open");
  std::string error;
  char buffer[4096] = {};  // longer entries are cut short
  fz_document* doc = FImport.Get();
  if (!MuTry(FCtx, error, [&] {
        if (fz_lookup_metadata(FCtx, doc, kKeys[key], buffer, static_cast<int>(sizeof buffer)) < 0)
          buffer[0] = '\0';
      }))
    return Fail(kErrFailed, error);
  FInfoText.clear();
  for (char32_t c : zelvan::text::Utf8ToCodePoints(buffer)) {
    if (c > 0xFFFF) {
      c -= 0x10000;
      FInfoText += static_cast<char16_t>(0xD800 + (c >> 10));
      FInfoText += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      FInfoText += static_cast<char16_t>(c);
    }
  }
  if (value != nullptr) *value = FInfoText.c_str();
  return static_cast<int32_t>(FInfoText.size());
}

int32_t TPdfInstance::ImportPdfFile() {
  if (!FImport) return Fail(kErrNoDocument, "No import file is open");
  std::string error;
  int count = 0;
  fz_document* doc = FImport.Get();
  if (!MuTry(FCtx, error, [&] { count = fz_count_pages(FCtx, doc); }))
    return Fail(kErrFailed, error);
  EndPage();
  FStamps.clear();
  FDocument = TDocumentOwner(FCtx, fz_keep_document(FCtx, doc));
  FPageCount = count;
  return count;
}

int32_t TPdfInstance::CloseImportFile() noexcept {
  FImport.Reset();  // the imported document keeps its own reference
  return 0;
}

int32_t TPdfInstance::FlattenForm() noexcept {
  // Pages are always drawn with their annotations and form fields, whose appearances are
  // brought up to date when a page is loaded.
  FFlatten = true;
  return 0;
}

int32_t TPdfInstance::LoadPage(int32_t pageNum, TPageOwner& page, std::string& error,
                               TCancelWatch& watch) {
  if (!FDocument) return Fail(kErrNoDocument, "No document has been imported");
  if (pageNum < 1 || pageNum > FPageCount)
    return Fail(kErrArgument, "Page " + std::to_string(pageNum) + " does not exist");
  fz_page* loaded = nullptr;
  fz_document* doc = FDocument.Get();
  if (!MuTry(FCtx, error, [&] { loaded = fz_load_page(FCtx, doc, pageNum - 1); }))
    return Fail(kErrFailed, error);
  page = TPageOwner(FCtx, loaded);
  if (watch.Cancelled()) return kErrCancelled;
  // Fields filled without an appearance (or with NeedAppearances set), and annotations
  // without one, get one made from their values: pdf_update_page's work, one annotation at a
  // time so that a page of thousands of annotations can be stopped between two. A field
  // whose appearance cannot be made is drawn as it is.
  pdf_page* pdfPage = pdf_page_from_fz_page(FCtx, loaded);
  if (pdfPage == nullptr) return 0;
  std::string ignored;
  MuTry(FCtx, ignored, [&] {
    if (pdfPage->doc->recalculate) pdf_calculate_form(FCtx, pdfPage->doc);
  });
  pdf_annot* annot = nullptr;
  MuTry(FCtx, ignored, [&] { annot = pdf_first_annot(FCtx, pdfPage); });
  for (; annot != nullptr && !watch.Poll(); annot = pdf_next_annot(FCtx, annot))
    MuTry(FCtx, ignored, [&] { pdf_update_annot(FCtx, annot); });
  annot = nullptr;
  MuTry(FCtx, ignored, [&] { annot = pdf_first_widget(FCtx, pdfPage); });
  for (; annot != nullptr && !watch.Poll(); annot = pdf_next_widget(FCtx, annot))
    MuTry(FCtx, ignored, [&] { pdf_update_annot(FCtx, annot); });
  return watch.Cancelled() ? kErrCancelled : 0;
}

int32_t TPdfInstance::EditPage(int32_t pageNum) {
  EndPage();
  std::string error;
  TPageOwner page;
  fz_cookie cookie{};
  TCancelWatch watch(FCancelProc, FCancelData, cookie);
  if (const int32_t rc = LoadPage(pageNum, page, error, watch); rc < 0) return rc;
  fz_rect bounds{};
  fz_page* p = page.Get();
  if (!MuTry(FCtx, error, [&] { bounds = fz_bound_page(FCtx, p); })) return Fail(kErrFailed, error);
  FPage = std::move(page);
  FPageNum = pageNum;
  FPageBounds = bounds;
  BeginDamageOf(pageNum);
  return 0;
}

int32_t TPdfInstance::EndPage() noexcept {
  FPage.Reset();
  FPageNum = 0;
  FPageBounds = fz_rect{0, 0, 0, 0};
  return 0;
}

int32_t TPdfInstance::SetFont(const std::string& name, double size) {
  int length = 0;
  if (fz_lookup_base14_font(FCtx, name.c_str(), &length) == nullptr)
    return Fail(kErrArgument, "Unknown font: " + name);
  if (!(size > 0.0 && size < 10000.0)) return Fail(kErrArgument, "Invalid font size");
  FFontName = name;
  FFontSize = static_cast<float>(size);
  return 0;
}

int32_t TPdfInstance::WriteText(double posX, double posY, const std::string& text) {
  if (!FPage) return Fail(kErrNoPage, "No page is open for editing");
  if (!std::isfinite(posX) || !std::isfinite(posY))
    return Fail(kErrArgument, "Invalid text position");
  FStamps[FPageNum].push_back(TStamp{posX, posY, text, FFontName, FFontSize});
  return 0;
}

int32_t TPdfInstance::ParseContent(const void* userData, const TPDFParseInterface* stack) {
  if (!FPage) return Fail(kErrNoPage, "No page is open for editing");
  if (stack == nullptr || stack->InsertImage == nullptr) return 0;  // nobody to tell
  std::string error;
  fz_cookie cookie{};
  TCancelWatch watch(FCancelProc, FCancelData, cookie);
  if (watch.Cancelled()) return kErrCancelled;
  bool ran = false;
  {
    const TDamageWatch damage(*this, cookie);
    ran = ReportPageImages(FCtx, FPage.Get(), userData, stack->InsertImage, &cookie, error);
  }
  if (watch.Cancelled()) return kErrCancelled;
  if (!ran && ReportError(kErrFailed, error.c_str())) return kErrStopped;
  return 0;
}

int32_t TPdfInstance::RenderPage(int32_t pageNum, const std::string& outFile, uint32_t resolution,
                                 int32_t pixFmt, int32_t format) {
  FreeImageBuffer();
  if (format != ifmTIFF) return Fail(kErrArgument, "Only TIFF images can be rendered");
  if (!outFile.empty()) return Fail(kErrArgument, "Pages are rendered into memory only");
  if (pixFmt != pxf1Bit && pixFmt != pxfGray && pixFmt != pxfRGB)
    return Fail(kErrArgument, "Unknown pixel format");
  if (resolution < 1 || resolution > 9600) return Fail(kErrArgument, "Invalid resolution");

  std::string error;
  fz_cookie cookie{};
  TCancelWatch watch(FCancelProc, FCancelData, cookie);
  if (watch.Cancelled()) return kErrCancelled;
  TPageOwner loaded;
  fz_page* page = FPage.Get();
  // What parsing the page saw counts when it is this page.
  if (FDamagePage != pageNum) BeginDamageOf(pageNum);
  if (!FPage || FPageNum != pageNum) {
    if (const int32_t rc = LoadPage(pageNum, loaded, error, watch); rc < 0) return rc;
    page = loaded.Get();
  }
  fz_rect bounds{};
  if (!MuTry(FCtx, error, [&] { bounds = fz_bound_page(FCtx, page); }))
    return Fail(kErrFailed, error);

  // A page too large for the resolution asked for is rendered at the highest one that fits;
  // the image states the resolution it was rendered at.
  const uint32_t fitting = FittingResolution(bounds, resolution);
  if (fitting == 0) {
    const double width = static_cast<double>(bounds.x1) - bounds.x0;
    const double height = static_cast<double>(bounds.y1) - bounds.y0;
    return Fail(kErrTooLarge,
                "The page is too large to render: " + std::to_string(std::lround(width)) + " x " +
                    std::to_string(std::lround(height)) + " points does not fit " +
                    std::to_string(kMaxRenderSide) + " pixels a side and " +
                    std::to_string(kMaxRenderPixels / 1'000'000) + " megapixels even at 1 dpi");
  }
  resolution = fitting;

  std::vector<TStampDraw> stamps;
  if (auto it = FStamps.find(pageNum); it != FStamps.end()) {
    for (const TStamp& s : it->second)
      stamps.push_back(TStampDraw{s.Text.c_str(), s.FontName.c_str(), s.Size,
                                  static_cast<float>(bounds.x0 + s.X),
                                  static_cast<float>(bounds.y1 - s.Y)});
  }

  TDisplayListOwner list;
  char contentError[256];
  // What the engine says of damage while the page is recorded and drawn counts for it (an
  // image's data is read only when a band draws it).
  {
    const TDamageWatch damage(*this, cookie);
    const bool recorded =
        RecordPage(FCtx, page, bounds, stamps, &cookie, list, error, contentError);
    if (watch.Cancelled()) return kErrCancelled;  // what MuPDF said after the abort is moot
    if (!recorded) return Fail(kErrFailed, error);
    if (contentError[0] != '\0' && ReportError(kErrFailed, contentError)) return kErrStopped;

    // A page that is one scan is drawn at the scan's own resolution (drawn upright over the
    // whole page, with its very pixels; placed otherwise, in its own grid, with where it lies);
    // every other page at the resolution asked for.
    const float zoom = static_cast<float>(resolution) / 72.0f;
    fz_matrix ctm = fz_scale(zoom, zoom);
    fz_irect bbox = fz_round_rect(fz_transform_rect(bounds, ctm));
    TDpi pageDpi = resolution;
    std::optional<TPagePlacement> placement;
    TKeptJpeg kept;
    TKeptJpx jpx;
    fz_rect stampArea = fz_empty_rect;
    bool ownSmoothing = false;
    bool solidStamps = false;
    bool scanPixels = false;  // the page is a scan's own pixels (on its grid or placed)
    if (contentError[0] == '\0') {
      std::string ignored;
      const TPageScan scan =
          FindPageScan(FCtx, list.Get(), bounds, static_cast<int>(stamps.size()), ignored);
      const TScanGrid grid = PlacedScanGrid(scan, bounds, scan.TextArea);
      if (grid.Valid && FitsPixelLimits(grid.Box)) {
        // Its pixels where they are, the stamps drawn into its grid as they lie on the page.
        resolution = scan.Dpi;
        pageDpi = resolution;
        ctm = grid.Ctm;
        bbox = grid.Box;
        placement = grid.Placement;
      } else if (scan.Found && FittingResolution(bounds, scan.Dpi + 1) == scan.Dpi + 1) {
        resolution = scan.Dpi;
        pageDpi = TDpi(scan.DpiX, scan.DpiY);
        ctm = fz_scale(scan.ZoomX, scan.ZoomY);
        bbox = fz_round_rect(fz_transform_rect(bounds, ctm));
        // Off the page's grid, at about its own size, the scan is drawn as MuPDF shows it:
        // interpolated wherever its pixels fall between the page's.
        ownSmoothing = !scan.OnGrid;
      }
      if (placement || (scan.Found && scan.OnGrid)) {
        scanPixels = true;
        // Its JPEG data is the page as it is; what is written on it replaces the blocks it
        // touches.
        const int components = pixFmt == pxfRGB ? 3 : pixFmt == pxfGray ? 1 : 0;
        kept = KeepableJpeg(FCtx, scan);
        if (kept.Components != components) kept = TKeptJpeg{};
        // MuPDF holds a JPEG 2000 scan decoded: its data is the page's image stream, which
        // stands for the page drawn upright or placed (not turned by quarters or mirrored).
        const bool ownWay = (scan.OnGrid && scan.Upright) || placement.has_value();
        if (kept.Size == 0 && components != 0 && pixFmt != pxf1Bit && ownWay) {
          jpx = KeepableJpx(FCtx, page, scan.Image->w, scan.Image->h);
          if (jpx.Components != components) jpx = TKeptJpx{};
        }
        if (!stamps.empty()) stampArea = scan.TextArea;
        // A palette scan drawn pixel for pixel stays a palette page with its stamps: their
        // anti-aliased edges would add a shade for every level of every colour beneath them
        // (past 256 colours at 200 dpi), drawn solid they add their one colour. The stamps
        // are the only text such a page draws.
        solidStamps = !ownSmoothing && pixFmt == pxfRGB &&
                      fz_colorspace_is_indexed(FCtx, scan.Image->colorspace);
      }
    }
    loaded.Reset();  // the list holds what drawing needs
    if (bbox.x1 <= bbox.x0 || bbox.y1 <= bbox.y0)
      return Fail(kErrFailed, "The page has no area to render");
    const int width = bbox.x1 - bbox.x0;
    const int height = bbox.y1 - bbox.y0;
    const TPagePlacement* where = placement ? &*placement : nullptr;
    const bool sameGrid = kept.Width == width && kept.Height == height;

    // A page that is its JPEG as it stands, with nothing written on it, is not drawn: libjpeg
    // reading the data whole and cleanly is all the drawing would have checked (it took five
    // times as long). Data libjpeg fails on is drawn below as before, and told of where the
    // drawing finds it damaged.
    if (kept.Size > 0 && sameGrid && stamps.empty() && FDamage[0] == '\0' &&
        JpegDecodesCleanly(kept.Data, kept.Size, width, height)) {
      if (watch.Cancelled()) return kErrCancelled;
      try {
        WriteJpegTiff(FImage, kept.Data, kept.Size, static_cast<uint32_t>(width),
                      static_cast<uint32_t>(height), kept.Components, kept.YCbCr, kept.SubsamplingH,
                      kept.SubsamplingV, pageDpi, where);
      } catch (const std::bad_alloc&) {
        FreeImageBuffer();
        return Fail(kErrFailed, "Not enough memory for the page image");
      }
      FHasImage = true;
      return 0;
    }
    // The stamps' pixels, with a pixel more each way for the edges of their glyphs.
    TPixelArea stampPixels;
    if (!fz_is_empty_rect(stampArea)) {
      const fz_irect drawn = fz_round_rect(fz_transform_rect(stampArea, ctm));
      stampPixels = TPixelArea{drawn.x0 - bbox.x0 - 1, drawn.y0 - bbox.y0 - 1,
                               drawn.x1 - bbox.x0 + 1, drawn.y1 - bbox.y0 + 1};
    }

    // The page is drawn a band at a time straight into the rows of the TIFF it becomes: no page
    // is held twice, and an image larger than the band is decoded only as far as a band needs
    // it. Gray pages, bilevel ones included, are drawn in gray: a third of the work of RGB;
    // bilevel bands are drawn into a buffer of their own and packed into the TIFF's rows.
    const bool bilevel = pixFmt == pxf1Bit;
    fz_colorspace* cs = pixFmt == pxfRGB ? fz_device_rgb(FCtx) : fz_device_gray(FCtx);
    const int components = pixFmt == pxfRGB ? 3 : 1;
    const size_t drawnRowBytes = static_cast<size_t>(width) * static_cast<size_t>(components);
    const int bandRows = static_cast<int>(
        std::clamp<size_t>(kBandBytes / drawnRowBytes, 1, static_cast<size_t>(height)));
    std::vector<unsigned char> bandBuffer;
    try {
      TRawTiff tiff(FImage, width, height, components, bilevel);
      if (bilevel) bandBuffer.resize(drawnRowBytes * static_cast<size_t>(bandRows));
      for (int top = 0; top < height; top += bandRows) {
        if (watch.Cancelled()) break;
        const int rows = std::min(bandRows, height - top);
        const fz_irect band{bbox.x0, bbox.y0 + top, bbox.x1, bbox.y0 + top + rows};
        unsigned char* samples = bilevel ? bandBuffer.data() : tiff.Row(top);
        if (!DrawBand(FCtx, list.Get(), ctm, band, cs, samples, ownSmoothing, solidStamps, &cookie,
                      error)) {
          if (watch.Cancelled()) break;
          FreeImageBuffer();
          return Fail(kErrFailed, error);
        }
        if (bilevel) {
          for (int y = 0; y < rows; ++y)
            PackBilevelRow(bandBuffer.data() + static_cast<size_t>(y) * drawnRowBytes, width,
                           tiff.Row(top + y));
        }
      }
      if (watch.Cancelled()) {
        FreeImageBuffer();
        return kErrCancelled;
      }
      // Drawn all the same: a JPEG whose data is damaged is not handed on, and is told of.
      // A placed scan's grid is wider than its JPEG where the stamps lie beyond it.
      const bool inGrid = sameGrid || (placement && kept.Width <= width && kept.Height <= height);
      const bool keep = kept.Size > 0 && inGrid && FDamage[0] == '\0';
      const bool keepAsIs = keep && sameGrid && stamps.empty();
      // A stamped page keeps the JPEG's blocks outside the stamps; their own, and those of a
      // grid widened around the JPEG, are drawn anew.
      std::vector<uint8_t> stamped;
      if (keep && !keepAsIs) {
        std::string ignored;
        const TJpegCanvas canvas{width, height, -bbox.x0, -bbox.y0};
        const TPixelArea replaced =
            ReplaceJpegBlocks(kept.Data, kept.Size, tiff.Row(0), tiff.RowBytes(), kept.Components,
                              kept.YCbCr, stampPixels, canvas, stamped, ignored);
        if (replaced.X1 <= replaced.X0) stamped.clear();
      }
      // A JPEG 2000 scan's data stands for its page the same way; drawn anew (stamped, or its
      // grid widened), the page is encoded as JPEG 2000 again at the scan's own rate.
      const bool jpxSameGrid = jpx.Width == width && jpx.Height == height;
      const bool jpxInGrid =
          jpxSameGrid || (placement && jpx.Width <= width && jpx.Height <= height);
      const bool jpxUsable = !jpx.Data.empty() && jpxInGrid && FDamage[0] == '\0';
      const bool jpxAsIs = jpxUsable && jpxSameGrid && stamps.empty();
      std::vector<uint8_t> jpxDrawn;
      if (jpxUsable && !jpxAsIs) {
        std::string ignored;
        const double area = double(width) * height / (double(jpx.Width) * jpx.Height);
        jpxDrawn = EncodeJpx(tiff.Row(0), tiff.RowBytes(), width, height, components,
                             static_cast<size_t>(double(jpx.Data.size()) * area), ignored);
      }
      // A page of few colours (a palette scan, a drawing) is kept losslessly with its palette,
      // unless its JPEG or JPEG 2000 data stands for it.
      const bool jpegKept = keepAsIs || !stamped.empty() || jpxAsIs || !jpxDrawn.empty();
      // (Not looked for where the JPEG or JPEG 2000 data is written instead of the pixels.)
      if (pixFmt == pxfRGB && !jpegKept && !tiff.MakeGrayWhenColourless(kColourlessTolerance))
        tiff.MakePaletteWhenFewColours();
      // A grainy scan whose data is neither JPEG nor JPEG 2000 (Flate, most often) would be
      // stored as JPEG, which keeps a scanner's grain at great cost. It goes as JPEG 2000 where
      // that is smaller at the JPEG's own quality (its PSNR): the wavelets drop the grain, at
      // half the size or less. Clean pages stay JPEG: JPEG 2000 would save about 40 % on them
      // too, for a second or two more a page on each side of the road.
      std::vector<uint8_t> jpxScan;
      const int stored = tiff.Components();
      if (scanPixels && !bilevel && !jpegKept && kept.Size == 0 && jpx.Data.empty() &&
          tiff.Palette().empty() && FDamage[0] == '\0' &&
          double(width) * height * stored <= kMaxGrainyJpxSamples && tiff.Grainy(kGrainLevel)) {
        const TJpegTrial jpeg =
            TryJpeg(tiff.Row(0), tiff.RowBytes(), width, height, stored, kStoredJpegQuality);
        // openjpeg cannot be stopped: a stop asked for during the trial waits no longer.
        if (jpeg.Size > 0 && !watch.Cancelled()) {
          std::string ignored;
          std::vector<uint8_t> smaller = EncodeJpxToPsnr(tiff.Row(0), tiff.RowBytes(), width,
                                                         height, stored, jpeg.Psnr, ignored);
          if (!smaller.empty() && smaller.size() < jpeg.Size) jpxScan = std::move(smaller);
        }
      }
      if (watch.Cancelled()) {
        FreeImageBuffer();
        return kErrCancelled;
      }
      tiff.Finish(pageDpi, where);
      if (keepAsIs)
        WriteJpegTiff(FImage, kept.Data, kept.Size, static_cast<uint32_t>(width),
                      static_cast<uint32_t>(height), kept.Components, kept.YCbCr, kept.SubsamplingH,
                      kept.SubsamplingV, pageDpi, where);
      else if (!stamped.empty())
        WriteJpegTiff(FImage, stamped.data(), stamped.size(), static_cast<uint32_t>(width),
                      static_cast<uint32_t>(height), kept.Components, kept.YCbCr, kept.SubsamplingH,
                      kept.SubsamplingV, pageDpi, where);
      else if (jpxAsIs || !jpxDrawn.empty())
        WriteJpxTiff(FImage, jpxAsIs ? jpx.Data.data() : jpxDrawn.data(),
                     jpxAsIs ? jpx.Data.size() : jpxDrawn.size(), static_cast<uint32_t>(width),
                     static_cast<uint32_t>(height), components, pageDpi, where);
      else if (!jpxScan.empty())
        WriteJpxTiff(FImage, jpxScan.data(), jpxScan.size(), static_cast<uint32_t>(width),
                     static_cast<uint32_t>(height), stored, pageDpi, where);
    } catch (const std::bad_alloc&) {
      FreeImageBuffer();
      return Fail(kErrFailed, "Not enough memory for the page image");
    }
  }
  FHasImage = true;
  // The page is kept without what could not be read; the caller learns of it.
  if (FDamage[0] != '\0' && ReportWarning(PDF_WARN_DAMAGED, FDamage)) {
    FreeImageBuffer();
    return kErrStopped;
  }
  return 0;
}

const uint8_t* TPdfInstance::ImageBuffer(uint32_t* size) const noexcept {
  const bool usable = FHasImage && FImage.Size() <= UINT32_MAX;
  if (size != nullptr) *size = usable ? static_cast<uint32_t>(FImage.Size()) : 0;
  return usable ? FImage.Data() : nullptr;
}

void TPdfInstance::FreeImageBuffer() noexcept {
  // The memory is kept for the next page, which is usually of the same size: fresh pages
  // of memory for every image cost more than the encoding itself. A huge page's is given
  // back: the pages after it are seldom as large, and the recognition of the pages before it
  // may be running beside.
  FHasImage = false;
  if (FImage.Capacity() > kKeptImageBytes)
    FImage.Release();
  else
    FImage.Clear();
}

int32_t TPdfInstance::FreePdf() noexcept {
  EndPage();
  BeginDamageOf(0);
  FImport.Reset();
  FDocument.Reset();
  FPageCount = 0;
  FStamps.clear();
  FFlatten = false;
  FHasImage = false;
  FImage.Release();
  return 0;
}

}  // namespace zelvan::pdf
