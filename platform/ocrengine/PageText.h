// Clean-up of what Tesseract read from a page, before it becomes the text layer.
#pragma once

#include "OcrDocument.h"

namespace zelvan::ocr {

// Takes out the "words" Tesseract makes of specks of dust: one sign that is no letter or digit,
// smaller in both directions than a quarter of the page's median word height. Lines left
// without words go too.
void DropSpecks(TPageText& text);

}  // namespace zelvan::ocr
