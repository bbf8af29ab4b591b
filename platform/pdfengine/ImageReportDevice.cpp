#include "ImageReportDevice.h"

namespace zelvan::pdf {

namespace {

struct TImageReportDevice {
  fz_device Super;  // first: MuPDF treats a pointer to this as an fz_device*
  const void* UserData;
  TInsertImage InsertImage;
};

// Called from inside MuPDF's frames: nothing may unwind through them, so a callback that
// throws is turned into a MuPDF error, raised once the C++ handler has been left.
void Report(fz_context* ctx, fz_device* dev, fz_image* image, bool stencil) {
  auto* self = reinterpret_cast<TImageReportDevice*>(dev);
  TPDFImage record = DescribeImage(ctx, image, stencil);
  bool thrown = false;
  try {
    self->InsertImage(self->UserData, &record);
  } catch (...) {
    thrown = true;
  }
  if (thrown) fz_throw(ctx, FZ_ERROR_GENERIC, "The image callback raised an exception");
}

void FillImage(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix, float,
               fz_color_params) {
  Report(ctx, dev, image, false);
}

void FillImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix, fz_colorspace*,
                   const float*, float, fz_color_params) {
  Report(ctx, dev, image, true);
}

void ClipImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix, fz_rect) {
  Report(ctx, dev, image, true);
}

}  // namespace

namespace {

// An indexed image shows its palette's colours, not its indices: it is as deep as a pixel of
// its base colour space, unless every entry of the palette is a gray (no colour in RGB, only
// black in CMYK), when it is as deep as its index, as a gray or bilevel image is. (Its index
// depth alone would have a red-and-blue palette image rendered gray.)
uint32_t IndexedBitsPerPixel(fz_context* ctx, fz_colorspace* indexed, int bpc) {
  fz_colorspace* base = indexed->u.indexed.base;
  const int n = fz_colorspace_n(ctx, base);
  const unsigned char* lookup = indexed->u.indexed.lookup;
  const auto gray = [&](const unsigned char* entry) {
    switch (fz_colorspace_type(ctx, base)) {
      case FZ_COLORSPACE_GRAY:
        return true;
      case FZ_COLORSPACE_RGB:
      case FZ_COLORSPACE_BGR:
        return entry[0] == entry[1] && entry[1] == entry[2];
      case FZ_COLORSPACE_CMYK:
        return entry[0] == 0 && entry[1] == 0 && entry[2] == 0;
      default:
        return false;
    }
  };
  bool allGray = lookup != nullptr;
  for (int i = 0; allGray && i <= indexed->u.indexed.high; ++i) allGray = gray(lookup + i * n);
  return static_cast<uint32_t>(allGray ? bpc : 8 * n);
}

// A raster file opened as a document (a fax's TIFF, a bilevel PNG) reaches MuPDF's page
// decoded to 8-bit gray; when every sample is black or white, it is the bilevel image it was
// stored as, and is drawn and kept as one. Images of a PDF are taken as their data says.
bool DecodedBilevel(fz_context* ctx, fz_image* image) {
  if (image->n != 1 || image->bpc != 8 || image->use_decode || image->mask != nullptr ||
      (image->colorspace != nullptr &&
       fz_colorspace_type(ctx, image->colorspace) != FZ_COLORSPACE_GRAY))
    return false;
  if (const fz_compressed_buffer* buffer = fz_compressed_image_buffer(ctx, image)) {
    switch (buffer->params.type) {
      case FZ_IMAGE_TIFF:
      case FZ_IMAGE_PNG:
      case FZ_IMAGE_BMP:
      case FZ_IMAGE_PNM:
      case FZ_IMAGE_GIF:
        break;
      default:
        return false;
    }
  }
  fz_pixmap* pixmap = nullptr;
  bool bilevel = false;
  fz_var(pixmap);
  fz_try(ctx) {
    pixmap = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
    bilevel = pixmap->n == 1;
    for (int y = 0; bilevel && y < pixmap->h; ++y) {
      const unsigned char* row = pixmap->samples + static_cast<ptrdiff_t>(y) * pixmap->stride;
      for (int x = 0; x < pixmap->w; ++x) {
        if (row[x] != 0 && row[x] != 255) {
          bilevel = false;
          break;
        }
      }
    }
  }
  fz_always(ctx) { fz_drop_pixmap(ctx, pixmap); }
  fz_catch(ctx) { bilevel = false; }
  return bilevel;
}

}  // namespace

TPDFImage DescribeImage(fz_context* ctx, const fz_image* image, bool stencil) {
  TPDFImage record{};
  record.Width = static_cast<uint32_t>(image->w);
  record.Height = static_cast<uint32_t>(image->h);
  if (stencil || image->imagemask) {
    record.BitsPerComponent = 1;
    record.NumComponents = 1;
    record.BitsPerPixel = 1;
    record.ImageMask = 1;
    return record;
  }
  // An indexed colour space has one component (the index); a missing one (decoders that
  // carry their own) falls back to the image's component count.
  const int components =
      image->colorspace != nullptr ? fz_colorspace_n(ctx, image->colorspace) : image->n;
  record.BitsPerComponent = image->bpc;
  record.NumComponents = static_cast<uint32_t>(components);
  if (DecodedBilevel(ctx, const_cast<fz_image*>(image))) record.BitsPerComponent = 1;
  record.BitsPerPixel = record.BitsPerComponent * record.NumComponents;
  if (image->colorspace != nullptr && fz_colorspace_is_indexed(ctx, image->colorspace))
    record.BitsPerPixel = IndexedBitsPerPixel(ctx, image->colorspace, image->bpc);
  return record;
}

bool ReportPageImages(fz_context* ctx, fz_page* page, const void* userData,
                      TInsertImage insertImage, fz_cookie* cookie, std::string& error) {
  fz_device* dev = nullptr;
  const bool ran = MuTry(ctx, error, [&] {
    fz_var(dev);
    auto* self = fz_new_derived_device(ctx, TImageReportDevice);
    dev = &self->Super;
    self->UserData = userData;
    self->InsertImage = insertImage;
    dev->fill_image = FillImage;
    dev->fill_image_mask = FillImageMask;
    dev->clip_image_mask = ClipImageMask;
    fz_run_page(ctx, page, dev, fz_identity, cookie);
    fz_close_device(ctx, dev);
  });
  fz_drop_device(ctx, dev);
  return ran;
}

}  // namespace zelvan::pdf
