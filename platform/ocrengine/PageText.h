// Clean-up of what Tesseract read from a page, before it becomes the text layer.
#pragma once

#include "OcrDocument.h"

namespace zelvan::ocr {

// Takes out what Tesseract reads from specks of dust: "words" of one sign that is no letter or
// digit, smaller in both directions than a quarter of the page's median word height; and a
// quote, tick or dot stuck to a word's start (a quote or tick to its end) whose box is smaller
// both ways than a quarter of its line's text size (TOcrLine::TextSize; the word's box loses
// the sign's part). Lines left without words go too.
void DropSpecks(TPageText& text);

}  // namespace zelvan::ocr
