#include "PageScan.h"

#include <cmath>

namespace zelvan::pdf {

namespace {

struct TScanCensus {
  fz_device Super;  // first: MuPDF treats a pointer to this as an fz_device*
  int Images;
  int Texts;
  int OtherMarks;
  fz_matrix Ctm;
  int Width, Height;
};

TScanCensus* Census(fz_device* dev) { return reinterpret_cast<TScanCensus*>(dev); }

void FillImage(fz_context*, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha,
               fz_color_params) {
  TScanCensus* self = Census(dev);
  ++self->Images;
  self->Ctm = ctm;
  self->Width = image->w;
  self->Height = image->h;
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
void FillText(fz_context*, fz_device* dev, const fz_text*, fz_matrix, fz_colorspace*, const float*,
              float, fz_color_params) {
  ++Census(dev)->Texts;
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
  // Upright or by quarter turns: the image's sides along the page's.
  const bool straight = m.b == 0.0f && m.c == 0.0f && m.a != 0.0f && m.d != 0.0f;
  const bool quarter = m.a == 0.0f && m.d == 0.0f && m.b != 0.0f && m.c != 0.0f;
  if (!straight && !quarter) return scan;
  const double pixelsX = straight ? census.Width : census.Height;
  const double pixelsY = straight ? census.Height : census.Width;
  const double pageW = static_cast<double>(bounds.x1) - bounds.x0;
  const double pageH = static_cast<double>(bounds.y1) - bounds.y0;
  if (!(pageW > 0.0 && pageH > 0.0)) return scan;
  const double dpiX = pixelsX * 72.0 / pageW;
  const double dpiY = pixelsY * 72.0 / pageH;
  if (!(dpiX >= kMinScanDpi && dpiX <= kMaxScanDpi && dpiY >= kMinScanDpi && dpiY <= kMaxScanDpi))
    return scan;
  // One resolution for both directions, as a scanner gives (a hundredth apart at most).
  if (std::fabs(dpiX - dpiY) > 0.01 * std::min(dpiX, dpiY)) return scan;
  const auto zoomX = static_cast<float>(pixelsX / pageW);
  const auto zoomY = static_cast<float>(pixelsY / pageH);
  const fz_rect drawn = fz_transform_rect(fz_unit_rect, m);
  if (!Near(drawn.x0, bounds.x0, zoomX) || !Near(drawn.x1, bounds.x1, zoomX) ||
      !Near(drawn.y0, bounds.y0, zoomY) || !Near(drawn.y1, bounds.y1, zoomY))
    return scan;
  scan.Found = true;
  scan.ZoomX = zoomX;
  scan.ZoomY = zoomY;
  scan.Dpi = static_cast<unsigned>(std::lround((dpiX + dpiY) / 2.0));
  return scan;
}

}  // namespace zelvan::pdf
