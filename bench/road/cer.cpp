// Character error rate of a recognised text against the known text:
//   cer REFERENCE.txt HYPOTHESIS.txt [--drop TEXT]...
// Both texts are compared as words joined by single blanks (line breaks, form feeds and
// runs of blanks count as one blank), by code point. A --drop text (a line the product adds on
// purpose, such as the converter's stamp) is taken out of the hypothesis first, wherever it
// stands, also as read with a few errors: every stretch within a quarter of its length in edits
// goes. Prints "<edits> <reference length> <rate>".
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TextDistance.h"

namespace {

std::string ReadFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stretch [begin, end) of text closest to pattern (fewest edits, any start and end), as
// {begin, end, edits}: semi-global alignment, each cell carrying where its stretch began.
struct TStretch {
  size_t Begin = 0, End = 0, Edits = 0;
};

TStretch ClosestStretch(std::u32string_view pattern, std::u32string_view text) {
  // cost[i][j]: edits that turn pattern[0, i) into the best stretch of text ending at j.
  std::vector<size_t> cost(text.size() + 1, 0), begin(text.size() + 1);
  for (size_t j = 0; j <= text.size(); ++j) begin[j] = j;
  for (size_t i = 1; i <= pattern.size(); ++i) {
    size_t diagonalCost = cost[0], diagonalBegin = begin[0];
    cost[0] = i;
    for (size_t j = 1; j <= text.size(); ++j) {
      const size_t upCost = cost[j], upBegin = begin[j];
      size_t best = diagonalCost + (pattern[i - 1] == text[j - 1] ? 0 : 1), from = diagonalBegin;
      if (upCost + 1 < best) best = upCost + 1, from = upBegin;
      if (cost[j - 1] + 1 < best) best = cost[j - 1] + 1, from = begin[j - 1];
      diagonalCost = upCost;
      diagonalBegin = upBegin;
      cost[j] = best;
      begin[j] = from;
    }
  }
  const size_t end = static_cast<size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
  return {begin[end], end, cost[end]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cer REFERENCE.txt HYPOTHESIS.txt [--drop TEXT]...\n");
    return 2;
  }
  using zelvan::test::JoinedWords;
  const std::u32string reference = JoinedWords(ReadFile(argv[1]));
  std::u32string hypothesis = JoinedWords(ReadFile(argv[2]));
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) != "--drop") return 2;
    const std::u32string drop = JoinedWords(std::string_view(argv[i + 1]));
    for (TStretch s; !drop.empty() && !hypothesis.empty() &&
                     (s = ClosestStretch(drop, hypothesis)).Edits <= drop.size() / 4;)
      hypothesis = JoinedWords(hypothesis.erase(s.Begin, s.End - s.Begin));
  }
  const size_t edits = zelvan::test::EditDistance(reference, hypothesis);
  std::printf(
      "%zu %zu %.4f\n", edits, reference.size(),
      reference.empty() ? 0.0 : static_cast<double>(edits) / static_cast<double>(reference.size()));
  return 0;
}
