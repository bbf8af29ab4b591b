// Whether a page is one scanned image that can be kept at its own resolution.
//
// A page whose only mark is one image drawn upright (or by quarter turns) so that it covers
// the page to within half of one of its pixels is rendered with the image's pixels on the
// page image's pixels: nothing is resampled, and the page image is no larger than the scan.
// An image turned by any other angle, sheared, shifted or cropped by the page, and every page
// with other marks, is rendered at the resolution asked for.
#pragma once

#include "MuPdfHandles.h"

namespace zelvan::pdf {

// The resolutions a scan is kept at; outside them the page is rendered as asked.
constexpr double kMinScanDpi = 72.0;
constexpr double kMaxScanDpi = 600.0;

struct TPageScan {
  bool Found = false;
  float ZoomX = 0, ZoomY = 0;  // device pixels per point: the scan's pixels on the page's
  unsigned Dpi = 0;            // the scan's resolution, to the nearest whole dpi
  bool Upright = false;        // neither turned nor mirrored: its rows are the page's rows
  fz_image* Image = nullptr;   // the scan, owned by the display list
};

// A scan's JPEG data that can stand for the page as it is: a baseline JPEG, gray or colour,
// of the scan's own size, whose samples MuPDF would draw unchanged (no decode array, mask or
// colour key), with its layout for the TIFF that carries it.
struct TKeptJpeg {
  const uint8_t* Data = nullptr;  // owned by the image
  size_t Size = 0;
  int Width = 0, Height = 0;  // pixels
  int Components = 0;         // 1 or 3
  bool YCbCr = false;         // colour transformed to YCbCr (else RGB as it is)
  int SubsamplingH = 1;       // the luma's sampling factors against the chroma's (YCbCr only)
  int SubsamplingV = 1;
};

// The scan's JPEG data when the page's image can be kept as it is; Size 0 otherwise.
TKeptJpeg KeepableJpeg(fz_context* ctx, const TPageScan& scan);

// Looks at the recorded page `list` of `bounds` (points); `allowedTexts` text marks (the
// stamps written on the page) do not count as marks of the page.
TPageScan FindPageScan(fz_context* ctx, fz_display_list* list, fz_rect bounds, int allowedTexts,
                       std::string& error);

}  // namespace zelvan::pdf
