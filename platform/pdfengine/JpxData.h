// A scan's JPEG 2000 data kept as it is, and JPEG 2000 for a scan page drawn anew.
//
// MuPDF decodes a JPEG 2000 image when it loads it, so its data is looked up in the page's
// resources. A scan whose data can stand for its page goes on as it is; its stamped first page
// is encoded again as JPEG 2000 at the scan's own rate, so that it stays about the scan's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MuPdfHandles.h"

namespace zelvan::pdf {

struct TKeptJpx {
  std::vector<uint8_t> Data;  // a JP2 file or a J2K codestream, as the PDF stream holds it
  int Width = 0, Height = 0;  // pixels
  int Components = 0;         // 1 (gray) or 3 (RGB)
};

// The data of the page's one image XObject of width x height pixels when it can stand for the
// image as MuPDF draws it: its only filter /JPXDecode, /DeviceGray or /DeviceRGB (or none, and
// data of gray or sRGB colour), 8 bits, no mask, decode array or colour key, and a codestream
// of that size and as many components, each 8-bit unsigned and not subsampled. Data is empty
// otherwise (two such images, a damaged one).
TKeptJpx KeepableJpx(fz_context* ctx, fz_page* page, int width, int height);

// Whether `data` is JPEG 2000 (a JP2 file or a J2K codestream) of width x height pixels and
// `components` 8-bit unsigned components, none subsampled, by its SIZ marker.
bool JpxDataMatches(const uint8_t* data, size_t size, int width, int height, int components);

// openjpeg holds every sample of the image it encodes in 32 bits: the most samples a page to be
// encoded may have, 64 million (256 MB as openjpeg holds them). An A4 page in colour has 26
// million at 300 dpi and 105 million at 600 dpi, which is stored in the caller's other form.
constexpr size_t kMaxJpxSamples = size_t{64} << 20;

// The rows (gray or RGB samples, rowBytes apart) as a JP2 file (greyscale or sRGB) of about
// `bytes` bytes: irreversible wavelet, one quality layer. Empty, with `error`, when openjpeg
// fails or the page has more than kMaxJpxSamples samples.
std::vector<uint8_t> EncodeJpx(const uint8_t* rows, size_t rowBytes, int width, int height,
                               int components, size_t bytes, std::string& error);

// The same, encoded to a peak signal-to-noise ratio of about `psnr` dB against the rows
// (openjpeg's quality layer of that distortion) instead of to a size.
std::vector<uint8_t> EncodeJpxToPsnr(const uint8_t* rows, size_t rowBytes, int width, int height,
                                     int components, double psnr, std::string& error);

}  // namespace zelvan::pdf
