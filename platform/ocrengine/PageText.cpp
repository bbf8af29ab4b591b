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

}  // namespace

// Measured against the page's words, not the sign's own line: a speck beside the text makes a
// line of its own. A real sign of that size standing alone, a stray full stop or a dot, carries
// no text one would search for.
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
    std::erase_if(line.Words, [wordHeight](const TOcrWord& word) {
      const std::u32string codes = text::Utf8ToCodePoints(word.Text);
      if (codes.size() != 1 || IsLetterOrDigit(codes[0])) return false;
      const int width = word.Box.Right - word.Box.Left;
      const int height = word.Box.Bottom - word.Box.Top;
      return 4 * width < wordHeight && 4 * height < wordHeight;
    });
  }
  std::erase_if(text.Lines, [](const TOcrLine& line) { return line.Words.empty(); });
}

}  // namespace zelvan::ocr
