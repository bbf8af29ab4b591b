// Whether a page is one scanned image that can be kept at its own resolution.
//
// A page whose only mark is one image, drawn at any angle, shear or place over most of the
// page, whose pixels are as many per inch along both of its sides (72 to 600 dpi) is
// rendered at that resolution: the page image has about the scan's own pixels, no more.
// Drawn upright (or by quarter turns) so that it covers the page to within half of one of
// its pixels, the image's pixels are the page image's pixels: nothing is resampled; such a
// scan may also have a resolution of its own along each side (a fax's 204 x 98 dpi). Drawn
// otherwise but its own way up (turned by a little, sheared, shifted, cropped), its pixels
// are kept too, in its own grid, with where it lies on the page. Every page with other marks,
// and every image of another resolution, is rendered at the resolution asked for.
#pragma once

#include "MuPdfHandles.h"
#include "PagePlacement.h"

namespace zelvan::pdf {

// The resolutions a scan is kept at; outside them the page is rendered as asked.
constexpr double kMinScanDpi = 72.0;
constexpr double kMaxScanDpi = 600.0;
// The share of the page a scan's image covers at least (what its outline shows of the page).
constexpr double kMinScanCover = 0.5;
// The share of a scan that lies on its page at least, for it to keep its pixels and placement
// when it is turned, sheared or shifted (what the page hides of it is stored all the same).
constexpr double kMinScanShownShare = 0.75;

struct TPageScan {
  bool Found = false;           // one scan of its own resolution, drawn somehow
  bool OnGrid = false;          // and drawn over the whole page with its pixels on the page's
  float ZoomX = 0, ZoomY = 0;   // device pixels per point (on the grid: the scan's exactly)
  unsigned Dpi = 0;             // the scan's resolution, to the nearest whole dpi (the larger)
  unsigned DpiX = 0, DpiY = 0;  // across and down the page (on the grid: each its own)
  bool Upright = false;         // on the grid, neither turned nor mirrored
  // Off the grid, but its own way up within 45 degrees, unmirrored, uncut by clips and mostly
  // on the page: it keeps its pixels and where it lies (PlacedScanGrid).
  bool Placed = false;
  fz_matrix Matrix = fz_identity;    // its unit square to page space
  fz_image* Image = nullptr;         // the scan, owned by the display list
  fz_rect TextArea = fz_empty_rect;  // what the stamps written on it cover, in page space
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

// The scan's own pixel grid, for a placed scan: Ctm draws the page (page space) into it, Box is
// the part to draw (the scan's pixels, widened where `alsoShow`, page space, lies beyond them),
// Placement where that part lies on the page. Valid is false for a scan that is not placed.
constexpr int kGridStep = 16;  // pixels a placed scan's grid is widened by at a time
struct TScanGrid {
  bool Valid = false;
  fz_matrix Ctm = fz_identity;
  fz_irect Box{0, 0, 0, 0};
  TPagePlacement Placement;
};
TScanGrid PlacedScanGrid(const TPageScan& scan, fz_rect bounds, fz_rect alsoShow);

// The scan's JPEG data when the page's image can be kept as it is; Size 0 otherwise.
TKeptJpeg KeepableJpeg(fz_context* ctx, const TPageScan& scan);

// Looks at the recorded page `list` of `bounds` (points); `allowedTexts` text marks (the
// stamps written on the page) do not count as marks of the page.
TPageScan FindPageScan(fz_context* ctx, fz_display_list* list, fz_rect bounds, int allowedTexts,
                       std::string& error);

}  // namespace zelvan::pdf
