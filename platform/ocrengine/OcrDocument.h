// What recognition yields per page, and the document the PDF writer saves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RecognitionImage.h"
#include "TiffPageSource.h"

namespace zelvan::ocr {

// Boxes are in the pixels of the page's recognition image (TPageText::Frame carries them to the
// page), origin top left, right and bottom exclusive.
struct TOcrBox {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
};

struct TOcrWord {
  std::string Text;  // UTF-8
  TOcrBox Box;
  float Confidence = 0;  // 0..100
  // The boxes of the word's first and last sign as Tesseract cut them; empty when not known.
  TOcrBox FirstSign, LastSign;
};

struct TOcrLine {
  TOcrBox Box;
  bool HasBaseline = false;
  int BaseX1 = 0, BaseY1 = 0, BaseX2 = 0, BaseY2 = 0;  // the baseline through the line
  bool ParagraphStart = false;
  std::vector<TOcrWord> Words;
  int TextSize = 0;  // Tesseract's row height, ascenders to descenders, pixels; 0 when not known
};

struct TPageText {
  bool Recognised = false;  // false: the page could not be read; it keeps its image only
  std::vector<TOcrLine> Lines;
  TRecognitionFrame Frame;  // the recognition image the lines were read from
  int Rotate = 0;           // the page's /Rotate for display: 0, 90, 180 or 270
};

struct TDocumentPage {
  std::shared_ptr<const TTiffDocument> Source;
  size_t Index = 0;  // page of Source
  TPageText Text;
};

// The writer's document: pages in page order and the document information texts (UTF-8).
struct TOcrDocument {
  std::mutex Lock;
  std::vector<TDocumentPage> Pages;
  std::map<int32_t, std::string> Info;
};

}  // namespace zelvan::ocr
