// Character error rate of a recognised text against the known text:
//   cer REFERENCE.txt HYPOTHESIS.txt [--drop TEXT]...
// Both texts are compared as words joined by single blanks (line breaks, form feeds and
// runs of blanks count as one blank), by code point. Every occurrence of a --drop text is
// taken out of the hypothesis first (a line the product adds on purpose). Prints
// "<edits> <reference length> <rate>".
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "TextDistance.h"

namespace {

std::string ReadFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
    for (size_t at; !drop.empty() && (at = hypothesis.find(drop)) != std::u32string::npos;)
      hypothesis.erase(at, drop.size());
    hypothesis = JoinedWords(std::u32string_view(hypothesis));
  }
  const size_t edits = zelvan::test::EditDistance(reference, hypothesis);
  std::printf(
      "%zu %zu %.4f\n", edits, reference.size(),
      reference.empty() ? 0.0 : static_cast<double>(edits) / static_cast<double>(reference.size()));
  return 0;
}
