#include "PageScan.h"

#include <algorithm>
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
  fz_rect Bounds;    // the page's
  int Clips;         // clips that cut into the page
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
// A clip that leaves the whole page visible (a page-sized one, as many producers write) cuts
// nothing; any other may hide part of the scan.
void ClipPath(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_rect) {
  TScanCensus* self = Census(dev);
  const fz_rect area = fz_bound_path(ctx, path, nullptr, ctm);
  const fz_rect& page = self->Bounds;
  constexpr float kSlack = 0.5f;  // points
  if (area.x0 > page.x0 + kSlack || area.y0 > page.y0 + kSlack || area.x1 < page.x1 - kSlack ||
      area.y1 < page.y1 - kSlack)
    ++self->Clips;
}
void ClipStrokePath(fz_context*, fz_device* dev, const fz_path*, const fz_stroke_state*, fz_matrix,
                    fz_rect) {
  ++Census(dev)->Clips;
}
void ClipText(fz_context*, fz_device* dev, const fz_text*, fz_matrix, fz_rect) {
  ++Census(dev)->Clips;
}
void ClipStrokeText(fz_context*, fz_device* dev, const fz_text*, const fz_stroke_state*, fz_matrix,
                    fz_rect) {
  ++Census(dev)->Clips;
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

// The share of the image drawn by `m` (its unit square to page space) that lies on the page,
// sampled at the centres of a 32 x 32 grid.
double ShownShare(fz_matrix m, fz_rect bounds) {
  constexpr int kSteps = 32;
  int inside = 0;
  for (int i = 0; i < kSteps; ++i)
    for (int j = 0; j < kSteps; ++j) {
      const auto at = [](int k) { return (static_cast<float>(k) + 0.5f) / kSteps; };
      const fz_point p = fz_transform_point_xy(at(i), at(j), m);
      if (p.x >= bounds.x0 && p.x <= bounds.x1 && p.y >= bounds.y0 && p.y <= bounds.y1) ++inside;
    }
  return inside / double(kSteps * kSteps);
}

}  // namespace

TPageScan FindPageScan(fz_context* ctx, fz_display_list* list, fz_rect bounds, int allowedTexts,
                       std::string& error) {
  TScanCensus census{};
  fz_device* dev = nullptr;
  const bool ran = MuTry(ctx, error, [&] {
    auto* self = fz_new_derived_device(ctx, TScanCensus);
    dev = &self->Super;
    self->TextArea = fz_empty_rect;
    self->Bounds = bounds;
    dev->fill_image = FillImage;
    dev->clip_path = ClipPath;
    dev->clip_stroke_path = ClipStrokePath;
    dev->clip_text = ClipText;
    dev->clip_stroke_text = ClipStrokeText;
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
  // The range holds for the whole resolution the scan is drawn at: page sizes are written to a
  // hundredth of a point and held as floats, so a 600-dpi scan can come out at 600.000002.
  const auto inRange = [](double dpi) {
    const double whole = std::round(dpi);
    return whole >= kMinScanDpi && whole <= kMaxScanDpi;
  };
  if (!inRange(dpiX) || !inRange(dpiY)) return scan;
  // One resolution for both directions, as a scanner gives (a hundredth apart at most); a
  // fax's two only where its pixels are the page's (below).
  const bool square = std::fabs(dpiX - dpiY) <= 0.01 * std::min(dpiX, dpiY);
  // A scan covers most of its page: a small picture alone on a page is drawn as any page.
  const fz_rect drawn = fz_transform_rect(fz_unit_rect, m);
  const fz_rect shown = fz_intersect_rect(drawn, bounds);
  if (fz_is_empty_rect(shown)) return scan;
  const double shownArea = (static_cast<double>(shown.x1) - shown.x0) * (shown.y1 - shown.y0);
  if (shownArea < kMinScanCover * pageW * pageH) return scan;
  scan.Found = true;
  scan.Dpi = static_cast<unsigned>(std::lround((dpiX + dpiY) / 2.0));
  scan.DpiX = scan.DpiY = scan.Dpi;
  scan.ZoomX = scan.ZoomY = static_cast<float>(scan.Dpi / 72.0);
  scan.Image = census.Image;
  scan.TextArea = census.TextArea;
  scan.Matrix = m;
  // Its own way up to within 45 degrees, not mirrored, uncut by clips and mostly on the page:
  // it can keep its pixels and its placement.
  const bool ownWayUp = m.a > 0.0f && m.d > 0.0f && std::fabs(m.b) < m.a && std::fabs(m.c) < m.d;
  const bool placeable =
      ownWayUp && census.Clips == 0 && ShownShare(m, bounds) >= kMinScanShownShare;

  // Upright or by quarter turns, over the whole page: its pixels become the page's.
  const bool straight = m.b == 0.0f && m.c == 0.0f && m.a != 0.0f && m.d != 0.0f;
  const bool quarter = m.a == 0.0f && m.d == 0.0f && m.b != 0.0f && m.c != 0.0f;
  scan.Placed = placeable && square;  // until it is found on the page's grid
  if (!straight && !quarter) return square ? scan : TPageScan{};
  const double pixelsX = straight ? census.Width : census.Height;
  const double pixelsY = straight ? census.Height : census.Width;
  const auto zoomX = static_cast<float>(pixelsX / pageW);
  const auto zoomY = static_cast<float>(pixelsY / pageH);
  if (!Near(drawn.x0, bounds.x0, zoomX) || !Near(drawn.x1, bounds.x1, zoomX) ||
      !Near(drawn.y0, bounds.y0, zoomY) || !Near(drawn.y1, bounds.y1, zoomY))
    return square ? scan : TPageScan{};
  scan.OnGrid = true;
  scan.Placed = false;
  scan.ZoomX = zoomX;
  scan.ZoomY = zoomY;
  if (!square) {
    scan.DpiX = static_cast<unsigned>(std::lround(zoomX * 72.0));
    scan.DpiY = static_cast<unsigned>(std::lround(zoomY * 72.0));
    scan.Dpi = std::max(scan.DpiX, scan.DpiY);
  }
  scan.Upright = straight && m.a > 0.0f && m.d > 0.0f;
  return scan;
}

TKeptJpeg KeepableJpeg(fz_context* ctx, const TPageScan& scan) {
  TKeptJpeg kept;
  fz_image* image = scan.Image;
  if (!(scan.OnGrid && scan.Upright) && !scan.Placed) return kept;
  if (image == nullptr) return kept;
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

TScanGrid PlacedScanGrid(const TPageScan& scan, fz_rect bounds, fz_rect alsoShow) {
  TScanGrid grid;
  if (!scan.Placed || scan.Image == nullptr) return grid;
  const fz_matrix& m = scan.Matrix;
  const double w = scan.Image->w, h = scan.Image->h;
  // The scan's pixels to page space (y down), and back, in double: the grid must land on the
  // image's pixels to a small fraction of one.
  const double pa = m.a / w, pb = m.b / w, pc = m.c / h, pd = m.d / h;
  const double det = pa * pd - pb * pc;
  if (!(std::fabs(det) > 0.0)) return grid;
  const double ia = pd / det, ib = -pb / det, ic = -pc / det, id = pa / det;
  const double ie = -(m.e * ia + m.f * ic), iff = -(m.e * ib + m.f * id);
  grid.Ctm = fz_make_matrix(float(ia), float(ib), float(ic), float(id), float(ie), float(iff));
  // Widened by whole steps of kGridStep pixels: the scan's JPEG blocks (MCUs of up to 16
  // pixels) keep their places, and a reader that draws the image reduced by halves takes the
  // same pixels together as in the scan.
  grid.Box = fz_irect{0, 0, int(w), int(h)};
  if (!fz_is_empty_rect(alsoShow)) {
    const fz_irect more = fz_round_rect(fz_transform_rect(alsoShow, grid.Ctm));
    const auto steps = [](int pixels) { return (pixels + kGridStep - 1) / kGridStep * kGridStep; };
    grid.Box.x0 -= steps(std::max(0, -more.x0));
    grid.Box.y0 -= steps(std::max(0, -more.y0));
    grid.Box.x1 += steps(std::max(0, more.x1 - int(w)));
    grid.Box.y1 += steps(std::max(0, more.y1 - int(h)));
  }
  const double x0 = grid.Box.x0, y0 = grid.Box.y0;
  const double gw = double(grid.Box.x1) - x0, gh = double(grid.Box.y1) - y0;
  // The grid's unit square (PDF image space: its first row at the top) to the PDF page (origin
  // at the bottom left of the page box, y up).
  TPagePlacement& p = grid.Placement;
  p.PageWidth = double(bounds.x1) - bounds.x0;
  p.PageHeight = double(bounds.y1) - bounds.y0;
  p.A = pa * gw;
  p.B = -pb * gw;
  p.C = -pc * gh;
  p.D = pd * gh;
  p.E = pa * x0 + pc * (y0 + gh) + m.e - bounds.x0;
  p.F = double(bounds.y1) - (pb * x0 + pd * (y0 + gh) + m.f);
  grid.Valid = true;
  return grid;
}

}  // namespace zelvan::pdf
