// Clean-up of what Tesseract read from a page, before it becomes the text layer.
#pragma once

#include "OcrDocument.h"

namespace zelvan::ocr {

// Takes out what Tesseract reads from specks of dust: "words" of one sign (a letter or digit
// too), smaller in both directions than a quarter of the page's median word height; a quote,
// tick or dot stuck to a word's start, a quote or tick stuck to its end, and a full stop, comma
// or colon ending it above the line's baseline, each smaller both ways than a quarter of its
// line's text size (TOcrLine::TextSize; the word's box loses the sign's part). Lines left
// without words go too.
void DropSpecks(TPageText& text);

}  // namespace zelvan::ocr
