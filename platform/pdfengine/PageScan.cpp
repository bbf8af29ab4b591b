#include "PageScan.h"

#include <cmath>
#include <cstring>

namespace zelvan::pdf {

namespace {

struct TScanCensus {
  fz_device Super;  // first: MuPDF treats a pointer to this as an fz_device*
  int Images;
  int Texts;
  int OtherMarks;
  fz_matrix Ctm;
  int Width, Height;
  fz_image* Image;
  fz_rect TextArea;  // what the text marks cover, in page space
};

TScanCensus* Census(fz_device* dev) { return reinterpret_cast<TScanCensus*>(dev); }

void FillImage(fz_context*, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha,
               fz_color_params) {
  TScanCensus* self = Census(dev);
  ++self->Images;
  self->Ctm = ctm;
  self->Width = image->w;
  self->Height = image->h;
  self->Image = image;
  if (alpha < 1.0f) ++self->OtherMarks;  // blended with what lies below
}
void FillPath(fz_context*, fz_device* dev, const fz_path*, int, fz_matrix, fz_colorspace*,
              const float*, float, fz_color_params) {
  ++Census(dev)->OtherMarks;
}
void StrokePath(fz_context*, fz_device* dev, const fz_path*, const fz_stroke_state*, fz_matrix,
                fz_colorspace*, const float*, float, fz_color_params) {
  ++Census(dev)->OtherMarks;
}
void FillText(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace*,
              const float*, float, fz_color_params) {
  TScanCensus* self = Census(dev);
  ++self->Texts;
  self->TextArea = fz_union_rect(self->TextArea, fz_bound_text(ctx, text, nullptr, ctm));
}
void StrokeText(fz_context*, fz_device* dev, const fz_text*, const fz_stroke_state*, fz_matrix,
                fz_colorspace*, const float*, float, fz_color_params) {
  ++Census(dev)->OtherMarks;
}
void FillShade(fz_context*, fz_device* dev, fz_shade*, fz_matrix, float, fz_color_params) {
  ++Census(dev)->OtherMarks;
}
void FillImageMask(fz_context*, fz_device* dev, fz_image*, fz_matrix, fz_colorspace*, const float*,
                   float, fz_color_params) {
  ++Census(dev)->OtherMarks;
}
void ClipImageMask(fz_context*, fz_device* dev, fz_image*, fz_matrix, fz_rect) {
  ++Census(dev)->OtherMarks;
}
void BeginMask(fz_context*, fz_device* dev, fz_rect, int, fz_colorspace*, const float*,
               fz_color_params) {
  ++Census(dev)->OtherMarks;
}
void BeginGroup(fz_context*, fz_device* dev, fz_rect, fz_colorspace*, int, int, int blendmode,
                float alpha) {
  if (blendmode != FZ_BLEND_NORMAL || alpha < 1.0f) ++Census(dev)->OtherMarks;
}
int BeginTile(fz_context*, fz_device* dev, fz_rect, fz_rect, float, float, fz_matrix, int) {
  ++Census(dev)->OtherMarks;
  return 0;
}

// What a JPEG stream's markers before its first scan say.
struct TJpegLayout {
  bool Baseline = false;  // one baseline frame (SOF0), 8 bits
  int Width = 0, Height = 0, Components = 0;
  int LumaSampling = 0x11;          // the first component's factors, horizontal in the high nibble
  bool LumaSamplingUsable = false;  // 1, 2 or 4 each way, vertical at most horizontal
  int ChromaSampling = 0x11;        // the other components' factors, when all alike (else 0)
  int AdobeTransform = -1;          // the Adobe marker's transform, -1 without one
};

TJpegLayout ReadJpegLayout(const unsigned char* data, size_t size) {
  TJpegLayout layout;
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return layout;
  size_t pos = 2;
  bool frame = false;
  while (pos + 4 <= size) {
    if (data[pos] != 0xFF) return TJpegLayout{};
    const unsigned marker = data[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    const size_t length = (size_t{data[pos + 2]} << 8) | data[pos + 3];
    if (length < 2 || pos + 2 + length > size) return TJpegLayout{};
    const unsigned char* body = data + pos + 4;
    if (marker == 0xDA) break;  // the first scan: every header is read
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (frame || marker != 0xC0 || length < 8) return TJpegLayout{};  // not one baseline frame
      frame = true;
      layout.Height = (body[1] << 8) | body[2];
      layout.Width = (body[3] << 8) | body[4];
      layout.Components = body[5];
      if (body[0] != 8 || length < 8 + 3 * size_t(layout.Components)) return TJpegLayout{};
      for (int i = 0; i < layout.Components; ++i) {
        const int sampling = body[6 + 3 * i + 1];
        if (i == 0)
          layout.LumaSampling = sampling;
        else if (i == 1)
          layout.ChromaSampling = sampling;
        else if (sampling != layout.ChromaSampling)
          layout.ChromaSampling = 0;
      }
    } else if (marker == 0xEE && length >= 14 && std::memcmp(body, "Adobe", 5) == 0) {
      layout.AdobeTransform = body[11];
    }
    pos += 2 + length;
  }
  const int h = layout.LumaSampling >> 4, v = layout.LumaSampling & 0x0F;
  const auto usable = [](int f) { return f == 1 || f == 2 || f == 4; };
  layout.LumaSamplingUsable = usable(h) && usable(v) && v <= h;
  layout.Baseline = frame && pos + 4 <= size;
  return layout;
}

// Within half a pixel of the scan, at `zoom` pixels per point.
bool Near(float a, float b, float zoom) { return std::fabs(a - b) * zoom <= 0.5f; }

}  // namespace

TPageScan FindPageScan(fz_context* ctx, fz_display_list* list, fz_rect bounds, int allowedTexts,
                       std::string& error) {
  TScanCensus census{};
  fz_device* dev = nullptr;
  const bool ran = MuTry(ctx, error, [&] {
    auto* self = fz_new_derived_device(ctx, TScanCensus);
    dev = &self->Super;
    self->TextArea = fz_empty_rect;
    dev->fill_image = FillImage;
    dev->fill_path = FillPath;
    dev->stroke_path = StrokePath;
    dev->fill_text = FillText;
    dev->stroke_text = StrokeText;
    dev->fill_shade = FillShade;
    dev->fill_image_mask = FillImageMask;
    dev->clip_image_mask = ClipImageMask;
    dev->begin_mask = BeginMask;
    dev->begin_group = BeginGroup;
    dev->begin_tile = BeginTile;
    fz_run_display_list(ctx, list, dev, fz_identity, fz_infinite_rect, nullptr);
    fz_close_device(ctx, dev);
    census = *self;
  });
  fz_drop_device(ctx, dev);
  TPageScan scan;
  if (!ran || census.Images != 1 || census.OtherMarks != 0 || census.Texts > allowedTexts)
    return scan;
  const fz_matrix m = census.Ctm;
  const double pageW = static_cast<double>(bounds.x1) - bounds.x0;
  const double pageH = static_cast<double>(bounds.y1) - bounds.y0;
  if (!(pageW > 0.0 && pageH > 0.0) || census.Width <= 0 || census.Height <= 0) return scan;
  // The scan's resolution along its own sides, however it is turned, sheared or placed.
  const double sideX = std::hypot(double{m.a}, double{m.b});
  const double sideY = std::hypot(double{m.c}, double{m.d});
  if (!(sideX > 0.0 && sideY > 0.0)) return scan;
  const double dpiX = census.Width * 72.0 / sideX;
  const double dpiY = census.Height * 72.0 / sideY;
  if (!(dpiX >= kMinScanDpi && dpiX <= kMaxScanDpi && dpiY >= kMinScanDpi && dpiY <= kMaxScanDpi))
    return scan;
  // One resolution for both directions, as a scanner gives (a hundredth apart at most).
  if (std::fabs(dpiX - dpiY) > 0.01 * std::min(dpiX, dpiY)) return scan;
  // A scan covers most of its page: a small picture alone on a page is drawn as any page.
  const fz_rect drawn = fz_transform_rect(fz_unit_rect, m);
  const fz_rect shown = fz_intersect_rect(drawn, bounds);
  if (fz_is_empty_rect(shown)) return scan;
  const double shownArea = (static_cast<double>(shown.x1) - shown.x0) * (shown.y1 - shown.y0);
  if (shownArea < kMinScanCover * pageW * pageH) return scan;
  scan.Found = true;
  scan.Dpi = static_cast<unsigned>(std::lround((dpiX + dpiY) / 2.0));
  scan.ZoomX = scan.ZoomY = static_cast<float>(scan.Dpi / 72.0);
  scan.Image = census.Image;
  scan.TextArea = census.TextArea;

  // Upright or by quarter turns, over the whole page: its pixels become the page's.
  const bool straight = m.b == 0.0f && m.c == 0.0f && m.a != 0.0f && m.d != 0.0f;
  const bool quarter = m.a == 0.0f && m.d == 0.0f && m.b != 0.0f && m.c != 0.0f;
  if (!straight && !quarter) return scan;
  const double pixelsX = straight ? census.Width : census.Height;
  const double pixelsY = straight ? census.Height : census.Width;
  const auto zoomX = static_cast<float>(pixelsX / pageW);
  const auto zoomY = static_cast<float>(pixelsY / pageH);
  if (!Near(drawn.x0, bounds.x0, zoomX) || !Near(drawn.x1, bounds.x1, zoomX) ||
      !Near(drawn.y0, bounds.y0, zoomY) || !Near(drawn.y1, bounds.y1, zoomY))
    return scan;
  scan.OnGrid = true;
  scan.ZoomX = zoomX;
  scan.ZoomY = zoomY;
  scan.Upright = straight && m.a > 0.0f && m.d > 0.0f;
  return scan;
}

TKeptJpeg KeepableJpeg(fz_context* ctx, const TPageScan& scan) {
  TKeptJpeg kept;
  fz_image* image = scan.Image;
  if (!scan.OnGrid || !scan.Upright || image == nullptr) return kept;
  if (image->imagemask || image->use_decode || image->use_colorkey || image->mask != nullptr ||
      image->bpc != 8 || image->orientation > 1 || image->colorspace == nullptr)
    return kept;
  const enum fz_colorspace_type type = fz_colorspace_type(ctx, image->colorspace);
  const int components = type == FZ_COLORSPACE_GRAY ? 1 : type == FZ_COLORSPACE_RGB ? 3 : 0;
  if (components == 0 || image->n != components) return kept;
  fz_compressed_buffer* compressed = fz_compressed_image_buffer(ctx, image);
  if (compressed == nullptr || compressed->params.type != FZ_IMAGE_JPEG ||
      compressed->buffer == nullptr)
    return kept;
  const int transform = compressed->params.u.jpeg.color_transform;
  unsigned char* data = nullptr;
  const size_t size = fz_buffer_storage(ctx, compressed->buffer, &data);
  const TJpegLayout layout = ReadJpegLayout(data, size);
  if (!layout.Baseline || layout.Width != image->w || layout.Height != image->h ||
      layout.Components != components)
    return kept;
  // The colour transform as the decoder would apply it: the file's /ColorTransform, else the
  // stream's own Adobe marker, else YCbCr for three components.
  bool ycbcr = components == 3;
  if (components == 3 && transform >= 0)
    ycbcr = transform != 0;
  else if (components == 3 && layout.AdobeTransform >= 0)
    ycbcr = layout.AdobeTransform != 0;
  if (ycbcr && (layout.ChromaSampling != 0x11 || !layout.LumaSamplingUsable)) return kept;
  kept.Data = data;
  kept.Size = size;
  kept.Width = image->w;
  kept.Height = image->h;
  kept.Components = components;
  kept.YCbCr = ycbcr;
  kept.SubsamplingH = layout.LumaSampling >> 4;
  kept.SubsamplingV = layout.LumaSampling & 0x0F;
  return kept;
}

}  // namespace zelvan::pdf
