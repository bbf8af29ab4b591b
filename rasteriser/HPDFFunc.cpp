#include "HPDFFunc.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>

#include "DynaPDFLibrary.h"
#include "PageContainer.h"
#include "ZelvanError.h"

namespace {

// What the library is told; the values are the library's own.
constexpr uint32_t kImportFlags = 0x8FFFFFFE;
constexpr uint32_t kImportFlags2 = 4;
constexpr int32_t kStampFontStyle = 0x500;
constexpr double kStampFontSize = 7.0;
constexpr int32_t kStampRightOffset = 180;
constexpr double kStampPosY = 7.0;
constexpr int32_t kParseFlags = 128;
constexpr int32_t kRenderFlags = 0x1E00000;

struct TRenderSettings {
  int32_t PixFmt;
  int32_t Filter;
};

// Bilevel for pages whose deepest image is bilevel, gray for 8 bits, colour otherwise
// (no image at all included).
TRenderSettings RenderSettingsFor(int64_t maxImageBits) {
  if (maxImageBits == 1) return {pxf1Bit, 3};
  if (maxImageBits == 8) return {pxfGray, 0x2004};
  return {pxfRGB, 4};
}

// The page size in whole units, halves to the even neighbour. A size no page can have
// (not a number, beyond 32 bits) becomes 0 or the nearest 32-bit value instead of
// undefined behaviour.
int32_t RoundHalfEven(double value) {
  if (std::isnan(value)) return 0;
  const int previous = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double rounded = std::nearbyint(value);
  std::fesetround(previous);
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rounded);
}

// Kept as plain characters: the PDF layer is given a QString's UTF-16, which Qt may rewrite in
// place to end it with a zero, so a QString shared by threads rendering at once must not be.
constexpr char16_t kStampText[] = u"create with Zelvan from Kestrum Software";

// Ends the rendering without a report when the caller wants it to stop.
void StopIfCancelled(const IRasteriserProgress* progress) {
  if (progress != nullptr && progress->Cancelled()) throw EPDFCancelled();
}

// The PDF engine's words for the common ways a file fails, in plain words. The engine's own
// text follows in parentheses, so nothing it said is lost.
struct TPlainWords {
  const char* EngineText;  // found anywhere in the engine's message
  const char* Plain;
};
const TPlainWords kPlainWords[] = {
    {"no objects found", "Not a PDF file"},
    {"cannot tell in file", "The file is empty"},
    {"exception stack overflow", "The PDF is nested too deeply to be read"},
    {"nesting too deep", "The PDF is nested too deeply to be read"},
    {"cannot find page tree", "The PDF has no pages to read"},
    {"cannot open", "The file cannot be opened"},
    {"invalid key in dict", "The PDF is damaged"},
    {"syntax error", "The PDF is damaged"},
    {"unknown keyword", "The PDF is damaged"},
    {"cannot find startxref", "The PDF is damaged"},
    {"cannot recognize xref format", "The PDF is damaged"},
    {"object out of range", "The PDF is damaged"},
    {"expected 'obj' keyword", "The PDF is damaged"},
    {"expected 'endobj'", "The PDF is damaged"},
    {"unknown compression method", "The PDF is damaged"},
    {"corrupt deflate stream", "The PDF is damaged"},
    {"zlib error", "The PDF is damaged"},
    {"too many color components", "The PDF is damaged"},
    {"cycle in page tree", "The PDF is damaged"},
    {"image is too wide", "An image in the PDF is too large to be drawn"},
    {"image is too high", "An image in the PDF is too large to be drawn"},
};

// Whether a page image of `rendered` dpi is as large as the page limits allow: one dpi more
// would have passed them.
bool ReducedToFit(const TIOParams& params, int32_t rendered) {
  if (rendered <= 0) return true;
  const double grow = static_cast<double>(rendered + 1) / rendered;
  const double width = params.Width * grow;
  const double height = params.Height * grow;
  return width > static_cast<double>(TPageContainer::kMaxSide) ||
         height > static_cast<double>(TPageContainer::kMaxSide) ||
         width * height > static_cast<double>(TPageContainer::kMaxPixels);
}

}  // namespace

QString PlainReason(const QString& engineText) {
  for (const TPlainWords& entry : kPlainWords)
    if (engineText.contains(QLatin1String(entry.EngineText)))
      return QStringLiteral("%1 (%2)").arg(QLatin1String(entry.Plain), engineText);
  return engineText;
}

bool IsSearchablePdfOfOurs(const QString& source) {
  try {
    TDynaPDFLibrary pdf;
    pdf.SetOnErrorProc();
    pdf.CreateNewPDFW(QString());
    if (pdf.OpenImportFileW(source, 0, "") < 0) return false;
    QString producer, creator;
    const bool known =
        pdf.GetInDocInfo(diProducer, producer) && pdf.GetInDocInfo(diCreator, creator);
    // What the searchable PDF writer and the recogniser put there.
    return known && (producer.startsWith(QLatin1String("Zelvan OCR engine")) ||
                     creator == QLatin1String("Kestrums ZELVAN"));
  } catch (const EZelvanError&) {
    return false;
  } catch (const EPDFCancelled&) {
    return false;
  }
}

TPDFToTiff::TPDFToTiff() : ImageEnMView(std::make_unique<TPageContainer>()) {
  MaxImageBits = 0;
  ImageEnMView->OnProgress = [this](int32_t per) { OnMViewProgress(per); };
}

TPDFToTiff::~TPDFToTiff() = default;

const TPageContainer& TPDFToTiff::Pages() const { return *ImageEnMView; }

void TPDFToTiff::OnMViewProgress(int32_t per) {
  if (Progress == nullptr) return;
  if (FSaving)
    Progress->SaveProgress(per);
  else
    Progress->PageStoring(per);
}

int32_t TPDFToTiff::OnInsertImage(const void* Data, TPDFImage* Image) noexcept {
  auto* self = static_cast<TPDFToTiff*>(const_cast<void*>(Data));
  if (!self || !Image) return 0;
  const int64_t bits = Image->BitsPerPixel;  // widened: no depth wraps
  if (self->MaxImageBits < bits) self->MaxImageBits = bits;
  return 0;
}

bool TPDFToTiff::PDFRenderFromFile(const QString& Source) {
  bool result = false;
  TPDFParseInterface stack{};
  stack.InsertImage = &TPDFToTiff::OnInsertImage;
  std::unique_ptr<TDynaPDFLibrary> pdf;

  FNoPages = false;
  try {
    if (Progress) Progress->Started(Source);
    pdf = std::make_unique<TDynaPDFLibrary>();
    pdf->SetOnErrorProc();
    // Asked from the library's own thread while it works: Cancelled() is thread-safe.
    IRasteriserProgress* const owner = Progress;
    pdf->SetCancelProc([owner] { return owner != nullptr && owner->Cancelled(); });
    StopIfCancelled(Progress);
    pdf->CreateNewPDFW(QString());
    pdf->SetImportFlags(kImportFlags);
    pdf->SetImportFlags2(kImportFlags2);

    const int32_t opened = pdf->OpenImportFileW(Source, 0, "");
    if (opened < 0) {
      if (TDynaPDFLibrary::IsWrongPwd(opened)) throw EZelvanError(kTextEncrypted);
      throw EZelvanError(QStringLiteral("PDF load Error"));
    }
    if (pdf->ImportPDFFile(1, 1.0, 1.0) < 0) throw EZelvanError(QStringLiteral("Import Error"));
    pdf->CloseImportFile();
    pdf->FlattenForm();

    if (Progress) Progress->PageCount(pdf->GetPageCount());
    const int32_t count = pdf->GetPageCount();
    FNoPages = count <= 0;
    for (int32_t k = 1; k <= count; ++k) {
      StopIfCancelled(Progress);
      // A page that fails ends the document; the message names the page.
      try {
        RenderPage(*pdf, k, count, stack);
      } catch (const EPDFMissingExport&) {
        throw;
      } catch (const EPDFLibraryError& error) {
        throw EZelvanError(PageFailure(k, count, PlainReason(error.Message())));
      } catch (const EZelvanError& error) {
        throw EZelvanError(PageFailure(k, count, error.Message()));
      }
    }
    pdf->FreePDF();
    StopIfCancelled(Progress);
    result = true;
  } catch (const EPDFCancelled&) {
    // Stopped on request: not a failure, so nothing is reported.
  } catch (const EPDFLibraryError& error) {
    if (Progress) Progress->Failure(PlainReason(error.Message()));
  } catch (const EZelvanError& error) {
    if (Progress) Progress->Failure(error.Message());
  }
  pdf.reset();  // pdfDeletePDF, then the library is unloaded
  return result;
}

QString TPDFToTiff::PageFailure(int32_t page, int32_t count, const QString& reason) {
  return QStringLiteral("Page %1 of %2 could not be rendered: %3").arg(page).arg(count).arg(reason);
}

void TPDFToTiff::RenderPage(TDynaPDFLibrary& pdf, int32_t k, int32_t count,
                            TPDFParseInterface& stack) {
  pdf.EditPage(k);
  MaxImageBits = 0;
  const int32_t width = RoundHalfEven(pdf.GetPageWidth());
  const int32_t height = RoundHalfEven(pdf.GetPageHeight());
  if (k == 1) {
    pdf.SetFontW(QStringLiteral("Courier"), kStampFontStyle, kStampFontSize, false, cp1252);
    const int64_t stampX = int64_t{width} - kStampRightOffset;
    pdf.WriteTextW(static_cast<double>(stampX), kStampPosY, QString::fromUtf16(kStampText));
  }
  const int64_t resolution = 2 * int64_t{pdf.GetResolution()};
  pdf.ParseContent(this, stack, kParseFlags);
  pdf.EndPage();
  if (Progress) Progress->PageRendering(k);

  const TRenderSettings settings = RenderSettingsFor(MaxImageBits);
  pdf.RenderPageToImageW(k, QString(), static_cast<uint32_t>(resolution), width, height,
                         kRenderFlags, settings.PixFmt, settings.Filter, ifmTIFF);
  const bool damaged = !pdf.LastWarning().isEmpty();
  uint32_t size = 0;
  const uint8_t* buffer = pdf.GetImageBuffer(size);
  const int32_t before = ImageEnMView->ImageCount();
  ImageEnMView->LoadFromBuffer(buffer, size);
  pdf.FreeImageBuffer();
  // Kept, but never as if whole: the user learns which pages lack part of their content.
  if (damaged && Progress && ImageEnMView->ImageCount() > before)
    Progress->Warning(QStringLiteral("Page %1 of %2: part of its content could not be read (the "
                                     "PDF is damaged); it is rendered without it")
                          .arg(k)
                          .arg(count));

  // The library renders a page too large for the resolution at a lower one, which its image
  // states: the user learns of it, and the TIFF keeps it, so the page keeps its size. A scan
  // kept at its own lower resolution was not reduced: one more dpi would still have fitted.
  if (ImageEnMView->ImageCount() > before) {
    const TIOParams& params = ImageEnMView->Params(ImageEnMView->ImageCount() - 1);
    const int32_t rendered = std::min(params.DpiX, params.DpiY);
    if (Progress && rendered < resolution && ReducedToFit(params, rendered))
      Progress->Note(QStringLiteral("Page %1 is too large for %2 dpi; rendered at %3 dpi")
                         .arg(k)
                         .arg(resolution)
                         .arg(rendered));
  }
}

// Failures go to the receiver given here; progress goes through the field Progress.
bool TPDFToTiff::SaveTiff(const QString& NewFileName, IRasteriserProgress& failures) {
  struct TSavingPhase {
    bool& Flag;
    explicit TSavingPhase(bool& flag) : Flag(flag) { Flag = true; }
    ~TSavingPhase() { Flag = false; }
  } saving(FSaving);
  try {
    if (ImageEnMView->ImageCount() == 0)
      throw EZelvanError(FNoPages ? kTextNoPages : kTextNoImages);
    for (int32_t i = 0; i < ImageEnMView->ParamsCount(); ++i) {
      TIOParams& params = ImageEnMView->Params(i);
      if (params.Palette) {
        params.TIFF_Compression = TIOTIFFCompression::ioTIFF_Deflate;
      } else if (params.BitsPerSample == 1) {
        params.TIFF_Compression = TIOTIFFCompression::ioTIFF_G4FAX;
      } else {
        params.TIFF_Compression = TIOTIFFCompression::ioTIFF_JPEG;
        params.TIFF_JPEGQuality = 80;
      }
    }
    ImageEnMView->SaveToFileTIFF(NewFileName);
    return true;
  } catch (const EZelvanError& error) {
    failures.Failure(error.Message());
  }
  return false;
}
