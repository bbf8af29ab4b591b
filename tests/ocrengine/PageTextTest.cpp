// The clean-up of what Tesseract read: lone signs made of dust go, everything else stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PageText.h"

namespace zelvan::test {
namespace {

using zelvan::ocr::DropSpecks;
using zelvan::ocr::TOcrBox;
using zelvan::ocr::TOcrLine;
using zelvan::ocr::TOcrWord;
using zelvan::ocr::TPageText;

TOcrWord Word(const std::string& text, int left, int top, int width, int height) {
  TOcrWord word;
  word.Text = text;
  word.Box = {left, top, left + width, top + height};
  word.Confidence = 90;
  return word;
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
        Word("..", 270, 30, 8, 4), Word("Wort", 290, 0, 90, 40), Word("a", 390, 20, 12, 11),
        Word("I", 410, 10, 4, 30)}});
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
  // A letter or digit that small is a speck read as one ('ß', '7'); small print is larger ('a'
  // at half the words' height, a narrow 'I').
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"Größe", "%", "-", ":", "..", "Wort", "a", "I",
                                                   "Zeile", "zwei"}));
  EXPECT_EQ(page.Lines.size(), 2u) << "a line of specks only goes with them";
}

TEST(PageText, DropSpecksLeavesAPageWithoutWordsAlone) {
  TPageText page;
  page.Lines.push_back({{0, 0, 10, 10}, false, 0, 0, 0, 0, true, {Word(".", 0, 0, 3, 3)}});
  DropSpecks(page);
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"."})) << "no words to measure specks by";
}

// A word whose first and last signs have the given boxes (left, top, width, height).
TOcrWord WordWithSigns(const std::string& text, TOcrBox box, TOcrBox first, TOcrBox last) {
  TOcrWord word = Word(text, box.Left, box.Top, box.Right - box.Left, box.Bottom - box.Top);
  word.FirstSign = first;
  word.LastSign = last;
  return word;
}

TOcrBox Box(int left, int top, int width, int height) {
  return {left, top, left + width, top + height};
}

TEST(PageText, DropSpecksTakesSpeckSizedQuotesAndDotsOffTheWordsEnds) {
  // A line of text 60 pixels high (ascenders to descenders): a sign passes for a speck below
  // 15 pixels in both directions. Every word runs from x = 100 to 300, its letters from 110 to
  // 290; the signs in front of or behind them are 8 x 8 (specks) or 16 x 18 (printed quotes).
  const TOcrBox word = Box(100, 0, 200, 60);
  const TOcrBox letterStart = Box(110, 10, 30, 40), letterEnd = Box(260, 10, 30, 40);
  const TOcrBox speckStart = Box(100, 5, 8, 8), speckEnd = Box(292, 45, 8, 8);
  const TOcrBox quoteStart = Box(100, 5, 16, 18), quoteEnd = Box(284, 5, 16, 18);
  const struct {
    const char* Name;
    TOcrWord Read;
    int TextSize;
    std::string Text;  // what is left
    int Left, Right;   // of the box left
  } cases[] = {
      {"low quote in front", WordWithSigns("‚call", word, speckStart, letterEnd), 60, "call", 108,
       300},
      {"dot in front", WordWithSigns(".bei", word, speckStart, letterEnd), 60, "bei", 108, 300},
      {"quote behind", WordWithSigns("Termine’", word, letterStart, speckEnd), 60, "Termine", 100,
       292},
      {"both ends", WordWithSigns("„Uhr'", word, speckStart, speckEnd), 60, "Uhr", 108, 292},
      {"full stop behind stays", WordWithSigns("Ende.", word, letterStart, speckEnd), 60, "Ende.",
       100, 300},
      {"comma behind stays", WordWithSigns("Konto,", word, letterStart, speckEnd), 60, "Konto,",
       100, 300},
      {"printed quotes stay", WordWithSigns("„Nordfracht“", word, quoteStart, quoteEnd), 60,
       "„Nordfracht“", 100, 300},
      {"letters stay however small", WordWithSigns("ab", word, speckStart, speckEnd), 60, "ab", 100,
       300},
      {"text size not known", WordWithSigns("‚call", word, speckStart, letterEnd), 0, "‚call", 100,
       300},
      {"sign boxes not known", WordWithSigns("‚call", word, {}, {}), 60, "‚call", 100, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPageText page;
    TOcrLine line{Box(0, 0, 900, 60), false, 0, 0, 0, 0, true, {c.Read}};
    line.TextSize = c.TextSize;
    page.Lines.push_back(line);
    DropSpecks(page);
    ASSERT_EQ(Texts(page), std::vector<std::string>{c.Text});
    EXPECT_EQ(page.Lines[0].Words[0].Box.Left, c.Left);
    EXPECT_EQ(page.Lines[0].Words[0].Box.Right, c.Right);
  }
}

TEST(PageText, DropSpecksTakesAFullStopFloatingAboveTheBaselineOffAWordsEnd) {
  // Text 60 pixels high, its baseline at y = 50: a dot whose bottom is more than 9 pixels above
  // it is a speck; printed ones sit on it, a comma reaches below.
  TPageText page;
  TOcrLine line{Box(0, 0, 900, 60), true, 0, 50, 900, 50, true, {}};
  line.TextSize = 60;
  const TOcrBox letter = Box(0, 10, 30, 40);
  line.Words = {WordWithSigns("your.", Box(100, 10, 120, 40), letter, Box(212, 30, 8, 8)),
                WordWithSigns("on:", Box(250, 10, 60, 40), letter, Box(300, 20, 6, 14)),
                WordWithSigns("Ende.", Box(350, 10, 120, 40), letter, Box(462, 43, 8, 8)),
                WordWithSigns("Konto,", Box(500, 10, 120, 46), letter, Box(612, 44, 6, 12))};
  page.Lines.push_back(line);
  DropSpecks(page);
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"your", "on", "Ende.", "Konto,"}));
}

TEST(PageText, DropSpecksDropsAWordMadeOfSpecksOnly) {
  TPageText page;
  TOcrLine line{Box(0, 0, 900, 60), false, 0, 0, 0, 0, true, {}};
  line.TextSize = 60;
  line.Words = {Word("Wort", 0, 0, 200, 60),
                WordWithSigns("‚'", Box(300, 5, 20, 8), Box(300, 5, 8, 8), Box(312, 5, 8, 8))};
  page.Lines.push_back(line);
  DropSpecks(page);
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"Wort"}));
}

}  // namespace
}  // namespace zelvan::test
