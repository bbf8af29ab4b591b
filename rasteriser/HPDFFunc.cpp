#include "HPDFFunc.h"

#include <cfenv>
#include <cmath>
#include <limits>

#include "DynaPDFLibrary.h"
#include "PageContainer.h"
#include "ZelvanError.h"

namespace {

// Converter message ids used here.
constexpr uint16_t kMsgText = 1;
constexpr uint16_t kMsgPageCount = 2;
constexpr uint16_t kMsgPosition = 3;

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

const QString kStampText = QStringLiteral("create with Zelvan from Kestrum Software");

}  // namespace

TPDFToTiff::TPDFToTiff() : ImageEnMView(std::make_unique<TPageContainer>()) {
  MaxImageBits = 0;
  ImageEnMView->OnProgress = [this](int32_t per) { OnMViewProgress(per); };
}

TPDFToTiff::~TPDFToTiff() = default;

const TPageContainer& TPDFToTiff::Pages() const { return *ImageEnMView; }

void TPDFToTiff::OnMViewProgress(int32_t per) {
  if (task) task->Send(kMsgPosition, TOmniValue(per));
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

  try {
    if (task) task->Send(kMsgText, TOmniValue(Source));
    pdf = std::make_unique<TDynaPDFLibrary>();
    pdf->SetOnErrorProc();
    pdf->CreateNewPDFW(QString());
    pdf->SetImportFlags(kImportFlags);
    pdf->SetImportFlags2(kImportFlags2);

    const int32_t opened = pdf->OpenImportFileW(Source, 0, "");
    if (opened < 0) {
      if (TDynaPDFLibrary::IsWrongPwd(opened))
        throw EZelvanError(QStringLiteral("File is encrypted!"));
      throw EZelvanError(QStringLiteral("PDF load Error"));
    }
    if (pdf->ImportPDFFile(1, 1.0, 1.0) < 0) throw EZelvanError(QStringLiteral("Import Error"));
    pdf->CloseImportFile();
    pdf->FlattenForm();

    if (task) task->Send(kMsgPageCount, TOmniValue(pdf->GetPageCount()));
    const int32_t count = pdf->GetPageCount();
    for (int32_t k = 1; k <= count; ++k) {
      pdf->EditPage(k);
      MaxImageBits = 0;
      const int32_t width = RoundHalfEven(pdf->GetPageWidth());
      const int32_t height = RoundHalfEven(pdf->GetPageHeight());
      if (k == 1) {
        pdf->SetFontW(QStringLiteral("Courier"), kStampFontStyle, kStampFontSize, false, cp1252);
        const int64_t stampX = int64_t{width} - kStampRightOffset;
        pdf->WriteTextW(static_cast<double>(stampX), kStampPosY, kStampText);
      }
      const int64_t resolution = 2 * int64_t{pdf->GetResolution()};
      pdf->ParseContent(this, stack, kParseFlags);
      pdf->EndPage();
      if (task) task->Send(kMsgPosition, TOmniValue(k));

      const TRenderSettings settings = RenderSettingsFor(MaxImageBits);
      pdf->RenderPageToImageW(k, QString(), static_cast<uint32_t>(resolution), width, height,
                              kRenderFlags, settings.PixFmt, settings.Filter, ifmTIFF);
      uint32_t size = 0;
      const uint8_t* buffer = pdf->GetImageBuffer(size);
      ImageEnMView->LoadFromBuffer(buffer, size);
      pdf->FreeImageBuffer();
    }
    pdf->FreePDF();
    result = true;
  } catch (const EZelvanError& error) {
    if (task) task->Send(kMsgText, TOmniValue(error.Message()));
  }
  pdf.reset();  // pdfDeletePDF, then the library is unloaded
  return result;
}

// Failures go to the task given here; progress goes through the field `task`.
void TPDFToTiff::SaveTiff(const QString& NewFileName, IOmniTask& failureTask) {
  try {
    if (ImageEnMView->ImageCount() == 0) throw EZelvanError(QStringLiteral("No Images"));
    for (int32_t i = 0; i < ImageEnMView->ParamsCount(); ++i) {
      TIOParams& params = ImageEnMView->Params(i);
      if (params.BitsPerSample == 1) {
        params.TIFF_Compression = TIOTIFFCompression::ioTIFF_G4FAX;
      } else {
        params.TIFF_Compression = TIOTIFFCompression::ioTIFF_JPEG;
        params.TIFF_JPEGQuality = 80;
      }
    }
    ImageEnMView->SaveToFileTIFF(NewFileName);
  } catch (const EZelvanError& error) {
    failureTask.Send(kMsgText, TOmniValue(error.Message()));
  }
}
