#include "ImageSmoothing.h"

#include <cmath>

namespace zelvan::pdf {

namespace {

// The draw device's own image calls, the same functions for every draw device. They read
// the device's hints when they paint, so setting the hint just before each call decides
// for that image alone.
struct TDrawImageCalls {
  decltype(fz_device::fill_image) FillImage;
  decltype(fz_device::fill_image_mask) FillImageMask;
  decltype(fz_device::clip_image_mask) ClipImageMask;
};

const TDrawImageCalls& DrawImageCalls(const fz_device* drawDevice) noexcept {
  static const TDrawImageCalls calls{drawDevice->fill_image, drawDevice->fill_image_mask,
                                     drawDevice->clip_image_mask};
  return calls;
}

void Decide(fz_device* dev, fz_matrix& ctm, const fz_image* image) noexcept {
  ctm = SnapToGrid(ctm, image->w, image->h);
  if (SmoothsImage(ctm, image->w, image->h))
    dev->hints &= ~FZ_DONT_INTERPOLATE_IMAGES;
  else
    dev->hints |= FZ_DONT_INTERPOLATE_IMAGES;
}

void FillImage(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha,
               fz_color_params params) {
  Decide(dev, ctm, image);
  DrawImageCalls(dev).FillImage(ctx, dev, image, ctm, alpha, params);
}

void FillImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                   fz_colorspace* colorspace, const float* color, float alpha,
                   fz_color_params params) {
  Decide(dev, ctm, image);
  DrawImageCalls(dev).FillImageMask(ctx, dev, image, ctm, colorspace, color, alpha, params);
}

void ClipImageMask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                   fz_rect scissor) {
  Decide(dev, ctm, image);
  DrawImageCalls(dev).ClipImageMask(ctx, dev, image, ctm, scissor);
}

}  // namespace

fz_matrix SnapToGrid(fz_matrix ctm, int width, int height) noexcept {
  const auto near = [](float a, float b) { return std::fabs(a - b) <= kGridSlack; };
  if (width <= 0 || height <= 0 || !near(ctm.a, float(width)) || !near(ctm.d, float(height)) ||
      !near(ctm.b, 0) || !near(ctm.c, 0) || !near(ctm.e, std::round(ctm.e)) ||
      !near(ctm.f, std::round(ctm.f)))
    return ctm;
  return fz_make_matrix(float(width), 0, 0, float(height), std::round(ctm.e), std::round(ctm.f));
}

bool SmoothsImage(fz_matrix ctm, int width, int height) noexcept {
  if (width <= 0 || height <= 0) return false;
  if (!fz_is_rectilinear(ctm)) return true;
  // The drawn size of the image's sides, in device pixels per image pixel.
  const double scaleX = std::hypot(ctm.a, ctm.b) / static_cast<double>(width);
  const double scaleY = std::hypot(ctm.c, ctm.d) / static_cast<double>(height);
  return scaleX >= kSmoothFrom || scaleY >= kSmoothFrom;
}

void SmoothOnlyEnlargedImages(fz_device* drawDevice) noexcept {
  DrawImageCalls(drawDevice);  // recorded before they are replaced
  drawDevice->fill_image = FillImage;
  drawDevice->fill_image_mask = FillImageMask;
  drawDevice->clip_image_mask = ClipImageMask;
}

}  // namespace zelvan::pdf
