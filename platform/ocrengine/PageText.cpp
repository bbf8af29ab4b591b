#include "PageText.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "UnicodeText.h"

namespace zelvan::ocr {

namespace {

// Whether a code point is a letter or a digit, for the scripts of Latin languages: ASCII, and
// the accented letters of Latin-1 and Latin Extended (not the signs among them).
bool IsLetterOrDigit(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  return c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7;
}

// Signs a speck of dust passes for when it sticks to a word: quotes, ticks and dots. Full stops,
// commas and colons end words however small they are printed, so only a word's start may lose
// them.
bool PassesForSpeck(char32_t c, bool atWordEnd) {
  switch (c) {
    case U'.':
    case U',':
    case U':':
    case U';':
      return !atWordEnd;
    case U'\'':
    case U'"':
    case U'`':
    case U'^':
    case U'_':
    case U'~':
    case U'*':
    case U'\u00A8':  // diaeresis
    case U'\u00B0':  // degree
    case U'\u00B4':  // acute accent
    case U'\u00B7':  // middle dot
    case U'\u00B8':  // cedilla
    case U'\u2018':  // quotes: single and double, high and low
    case U'\u2019':
    case U'\u201A':
    case U'\u201C':
    case U'\u201D':
    case U'\u201E':
      return true;
    default:
      return false;
  }
}

bool Empty(const TOcrBox& box) { return box.Right <= box.Left || box.Bottom <= box.Top; }

// A sign whose box is smaller in both directions than a quarter of its line's text size: a
// quote or tick printed in the line's font is larger than that.
bool SpeckSized(const TOcrBox& sign, int textSize) {
  return !Empty(sign) && 4 * (sign.Right - sign.Left) < textSize &&
         4 * (sign.Bottom - sign.Top) < textSize;
}

// Whether a speck-sized full stop, comma, colon or semicolon ends the word above its line's
// baseline: printed ones sit on it (a comma reaches below).
bool FloatsAboveBaseline(char32_t c, const TOcrBox& sign, const TOcrLine& line) {
  if (c != U'.' && c != U',' && c != U':' && c != U';') return false;
  if (!line.HasBaseline || line.BaseX2 == line.BaseX1) return false;
  const double x = (sign.Left + sign.Right) / 2.0;
  const double baseline = line.BaseY1 + static_cast<double>(line.BaseY2 - line.BaseY1) *
                                            (x - line.BaseX1) / (line.BaseX2 - line.BaseX1);
  return baseline - sign.Bottom > 0.15 * line.TextSize;
}

// Takes a speck-sized quote or dot off the word's start and a quote (or a dot floating above
// the baseline) off its end. Returns false when nothing of the word is left.
bool TrimSpecks(TOcrWord& word, const TOcrLine& line) {
  const int textSize = line.TextSize;
  if (textSize <= 0) return true;
  std::u32string codes = text::Utf8ToCodePoints(word.Text);
  if (codes.size() < 2) return true;
  const size_t signs = codes.size();
  if ((PassesForSpeck(codes.back(), true) ||
       FloatsAboveBaseline(codes.back(), word.LastSign, line)) &&
      SpeckSized(word.LastSign, textSize)) {
    codes.pop_back();
    word.Box.Right = std::max(word.Box.Left + 1, std::min(word.Box.Right, word.LastSign.Left));
  }
  if (PassesForSpeck(codes.front(), false) && SpeckSized(word.FirstSign, textSize)) {
    codes.erase(0, 1);
    word.Box.Left = std::min(word.Box.Right - 1, std::max(word.Box.Left, word.FirstSign.Right));
  }
  if (codes.size() != signs) word.Text = text::CodePointsToUtf8(codes);
  return !codes.empty();
}

}  // namespace

// Measured against the page's words, not the sign's own line: a speck beside the text makes a
// line of its own. A real sign of that size standing alone, a stray full stop or a dot, carries
// no text one would search for; letters and digits are printed larger than that (even a
// footnote's are half as high as the page's usual words), so one so small is a speck read as
// '5' or 'i'.
void DropSpecks(TPageText& text) {
  std::vector<int> heights;
  for (const TOcrLine& line : text.Lines) {
    for (const TOcrWord& word : line.Words) {
      const std::u32string codes = text::Utf8ToCodePoints(word.Text);
      if (std::any_of(codes.begin(), codes.end(), IsLetterOrDigit)) {
        heights.push_back(word.Box.Bottom - word.Box.Top);
      }
    }
  }
  if (heights.empty()) return;
  const auto middle = heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2);
  std::nth_element(heights.begin(), middle, heights.end());
  const int wordHeight = *middle;
  for (TOcrLine& line : text.Lines) {
    std::erase_if(line.Words, [&line](TOcrWord& word) { return !TrimSpecks(word, line); });
    std::erase_if(line.Words, [wordHeight](const TOcrWord& word) {
      const std::u32string codes = text::Utf8ToCodePoints(word.Text);
      if (codes.size() != 1) return false;
      const int width = word.Box.Right - word.Box.Left;
      const int height = word.Box.Bottom - word.Box.Top;
      return 4 * width < wordHeight && 4 * height < wordHeight;
    });
  }
  std::erase_if(text.Lines, [](const TOcrLine& line) { return line.Words.empty(); });
}

}  // namespace zelvan::ocr
