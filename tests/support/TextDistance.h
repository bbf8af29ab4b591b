// How far a recognised text is from the known one: both are decoded into code points, their
// words joined by single blanks (line breaks, form feeds and runs of blanks count as one
// blank), and compared by edit distance. Header-only and free of the product's code, so the
// tests and the standalone bench tool (bench/road/cer.cpp) measure the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvan::test {

// UTF-8 into code points; assumes well-formed input (texts from files the tools wrote).
inline std::u32string CodePoints(std::string_view utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    out.push_back(code);
    i += length;
  }
  return out;
}

// The words of text joined by single blanks, without blanks at either end.
inline std::u32string JoinedWords(std::u32string_view text) {
  std::u32string out;
  for (const char32_t c : text) {
    const bool blank =
        c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v';
    if (blank) {
      if (!out.empty() && out.back() != U' ') out.push_back(U' ');
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

inline std::u32string JoinedWords(std::string_view utf8) { return JoinedWords(CodePoints(utf8)); }

// Insertions, deletions and substitutions that turn a into b.
inline size_t EditDistance(std::u32string_view a, std::u32string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      diagonal = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, substitution});
    }
  }
  return row.back();
}

}  // namespace zelvan::test
