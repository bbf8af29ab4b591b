// A MuPDF device that draws nothing and tells the parse interface of every image drawn
// through it: images, stencil masks and masks used as clips.
#pragma once

#include "MuPdfHandles.h"
#include "dynapdf.h"

namespace zelvan::pdf {

// What InsertImage receives for an image: its size, depth and kind. Stencil masks count one
// bit per pixel; an indexed image counts the bits of its palette's pixels (its index bits when
// every entry is a gray); otherwise bits per component times the colour space's components.
TPDFImage DescribeImage(fz_context* ctx, const fz_image* image, bool stencil);

// Runs the page (content, annotations and form fields) through the device, calling
// InsertImage with UserData for each image. The cookie (may be null) can abort the run.
// Returns false with MuPDF's message, or with the callback's failure, when the run stopped.
bool ReportPageImages(fz_context* ctx, fz_page* page, const void* userData,
                      TInsertImage insertImage, fz_cookie* cookie, std::string& error);

}  // namespace zelvan::pdf
