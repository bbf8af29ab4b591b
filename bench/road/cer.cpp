// Character error rate of a recognised text against the known text:
//   cer REFERENCE.txt HYPOTHESIS.txt [--drop TEXT]...
// Both texts are compared as words joined by single blanks (line breaks, form feeds and
// runs of blanks count as one blank), by code point. Every occurrence of a --drop text is
// taken out of the hypothesis first (a line the product adds on purpose). Prints
// "<edits> <reference length> <rate>".
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::u32string Decode(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(code);
    i += length;
  }
  return out;
}

std::u32string Words(const std::u32string& text) {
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

std::string ReadFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t EditDistance(const std::u32string& a, const std::u32string& b) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cer REFERENCE.txt HYPOTHESIS.txt [--drop TEXT]...\n");
    return 2;
  }
  const std::u32string reference = Words(Decode(ReadFile(argv[1])));
  std::u32string hypothesis = Words(Decode(ReadFile(argv[2])));
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) != "--drop") return 2;
    const std::u32string drop = Words(Decode(argv[i + 1]));
    for (size_t at; !drop.empty() && (at = hypothesis.find(drop)) != std::u32string::npos;)
      hypothesis.erase(at, drop.size());
    hypothesis = Words(hypothesis);
  }
  const size_t edits = EditDistance(reference, hypothesis);
  std::printf(
      "%zu %zu %.4f\n", edits, reference.size(),
      reference.empty() ? 0.0 : static_cast<double>(edits) / static_cast<double>(reference.size()));
  return 0;
}
