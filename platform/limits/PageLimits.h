// The largest page image the product handles, one limit for both halves of the road: the PDF
// layer never renders a page larger than this (a larger page is rendered at a lower
// resolution), the page container takes no larger page, and the OCR engine reads every page
// up to this size. A page the converter writes is therefore always one the recogniser reads.
#pragma once

#include <cstdint>

namespace zelvan {

// 32000 pixels a side and 150 megapixels in all: an A0 page at 300 dpi is 139 megapixels; its
// RGB image takes 420 MB. The OCR engine reads pages beyond its own recognition size reduced,
// so the limit is set by what the converter holds while it renders a page.
constexpr int64_t kMaxPageSide = 32000;
constexpr int64_t kMaxPagePixels = 150'000'000;

}  // namespace zelvan
