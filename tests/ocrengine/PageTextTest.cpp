// The clean-up of what Tesseract read: lone signs made of dust go, everything else stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PageText.h"

namespace zelvan::test {
namespace {

using zelvan::ocr::DropSpecks;
using zelvan::ocr::TOcrLine;
using zelvan::ocr::TOcrWord;
using zelvan::ocr::TPageText;

TOcrWord Word(const std::string& text, int left, int top, int width, int height) {
  return {text, {left, top, left + width, top + height}, 90};
}

std::vector<std::string> Texts(const TPageText& page) {
  std::vector<std::string> texts;
  for (const TOcrLine& line : page.Lines) {
    for (const TOcrWord& word : line.Words) texts.push_back(word.Text);
  }
  return texts;
}

TEST(PageText, DropSpecksTakesOutOnlyLoneSignsMuchSmallerThanTheWords) {
  // Words 40 pixels high; a sign passes for a speck below 10 pixels in both directions.
  TPageText page;
  page.Lines.push_back(
      {{0, 0, 900, 40},
       false,
       0,
       0,
       0,
       0,
       true,
       {Word("Größe", 0, 0, 120, 40), Word(".", 130, 30, 6, 6), Word("‘", 140, 5, 5, 8),
        Word("_", 150, 35, 9, 3), Word("%", 160, 0, 30, 40), Word("-", 200, 20, 14, 4),
        Word("ß", 220, 0, 8, 9), Word("7", 240, 30, 6, 9), Word(":", 260, 0, 4, 39),
        Word("..", 270, 30, 8, 4), Word("Wort", 290, 0, 90, 40)}});
  // A speck far from the text makes a line of its own, as high as itself.
  page.Lines.push_back(
      {{500, 500, 506, 506}, false, 0, 0, 0, 0, true, {Word("»", 500, 500, 6, 6)}});
  page.Lines.push_back({{0, 60, 900, 100},
                        false,
                        0,
                        0,
                        0,
                        0,
                        true,
                        {Word("Zeile", 0, 60, 100, 40), Word("zwei", 110, 60, 80, 40)}});
  DropSpecks(page);
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"Größe", "%", "-", "ß", "7", ":", "..", "Wort",
                                                   "Zeile", "zwei"}));
  EXPECT_EQ(page.Lines.size(), 2u) << "a line of specks only goes with them";
}

TEST(PageText, DropSpecksLeavesAPageWithoutWordsAlone) {
  TPageText page;
  page.Lines.push_back({{0, 0, 10, 10}, false, 0, 0, 0, 0, true, {Word(".", 0, 0, 3, 3)}});
  DropSpecks(page);
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"."})) << "no words to measure specks by";
}

}  // namespace
}  // namespace zelvan::test
