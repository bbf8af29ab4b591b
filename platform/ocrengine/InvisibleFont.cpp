/*
 * Builds, once per process, an in-memory TrueType file whose two glyphs have no outline. TBytes
 * appends big-endian fields to a string. BuildFont fills each table in tag order, then writes the
 * offset table and a directory of checksums, offsets and lengths. It appends the tables padded to
 * four bytes and patches the head table's checksum adjustment over the whole file.
 * InvisibleTrueTypeFont caches the result.
 */
#include "InvisibleFont.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvan::ocr {

namespace {

class TBytes {
 public:
  TBytes& U8(unsigned v) {
    FData.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  // High byte first: U16(0x1234) appends 0x12 then 0x34, and U32 is two such halves.
  TBytes& U16(unsigned v) { return U8(v >> 8).U8(v); }
  // Negative values go out in two's complement, e.g. I16(-250) as 0xFF06.
  TBytes& I16(int v) { return U16(static_cast<unsigned>(v) & 0xFFFF); }
  TBytes& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
  TBytes& Zeros(size_t n) {
    FData.append(n, '\0');
    return *this;
  }
  TBytes& Tag(std::string_view tag) {
    FData.append(tag);
    return *this;
  }
  std::string& Data() { return FData; }

 private:
  std::string FData;
};

// Sums the table as big-endian 32-bit words, padding a short last word with zeros; the unsigned
// sum wraps modulo 2^32.
uint32_t CheckSum(const std::string& table) {
  uint32_t sum = 0;
  for (size_t i = 0; i < table.size(); i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) {
      word = (word << 8) | (i + k < table.size() ? static_cast<unsigned char>(table[i + k]) : 0u);
    }
    sum += word;
  }
  return sum;
}

std::string NameTable() {
  const std::array<std::pair<unsigned, std::string_view>, 4> names{{
      {1, kInvisibleFontName},
      {2, "Regular"},
      {4, kInvisibleFontName},
      {6, kInvisibleFontName},
  }};
  TBytes strings;
  TBytes table;
  // Header: format 0, four records, and the strings begin after the 6-byte header and four 12-byte
  // records, at 6 + 12 * 4 = 54.
  table.U16(0)
      .U16(static_cast<unsigned>(names.size()))
      .U16(static_cast<unsigned>(6 + 12 * names.size()));
  for (const auto& [id, text] : names) {
    // Offsets count from the start of the string area: the 15-character font name takes 30 bytes,
    // so "Regular" starts at 30.
    const size_t offset = strings.Data().size();
    for (char c : text) strings.U16(static_cast<unsigned char>(c));  // UTF-16BE of ASCII
    table.U16(3)
        .U16(1)
        .U16(0x409)
        .U16(id)
        .U16(static_cast<unsigned>(text.size() * 2))
        .U16(static_cast<unsigned>(offset));
  }
  table.Data() += strings.Data();
  return table.Data();
}

std::string BuildFont() {
  constexpr unsigned kGlyphs = 2;
  constexpr unsigned kEm = 1000;
  const unsigned advance = kInvisibleGlyphAdvance;

  std::vector<std::pair<std::string_view, std::string>> tables;
  {
    TBytes os2;  // version 1
    os2.U16(1).I16(static_cast<int>(advance)).U16(400).U16(5).U16(0);
    os2.Zeros(10 * 2);  // sub/superscript and strikeout metrics
    os2.I16(0);         // family class
    os2.Zeros(10);      // PANOSE
    os2.Zeros(16);      // Unicode ranges
    os2.Tag("ZLVN").U16(0x40).U16(0x20).U16(0x20);
    os2.I16(kInvisibleAscent).I16(kInvisibleDescent).I16(0);  // typographic ascent, descent
    os2.U16(static_cast<unsigned>(kInvisibleAscent))          // Windows ascent, descent
        .U16(static_cast<unsigned>(-kInvisibleDescent));
    os2.U32(1).U32(0);  // code page: Latin 1
    tables.emplace_back("OS/2", std::move(os2.Data()));
  }
  {
    TBytes cmap;  // format 4, Windows Unicode: space -> glyph 1
    cmap.U16(0).U16(1).U16(3).U16(1).U32(12);
    // A 32-byte format 4 subtable with two segments, the space alone and the closing 0xFFFF one.
    cmap.U16(4).U16(32).U16(0).U16(4).U16(4).U16(1).U16(0);
    cmap.U16(0x20).U16(0xFFFF).U16(0);  // end codes, pad
    cmap.U16(0x20).U16(0xFFFF);         // start codes
    // Glyph = code + delta modulo 65536: 0x20 + (1 - 0x20) = 1, and 0xFFFF + 1 wraps to glyph 0.
    cmap.I16(1 - 0x20).I16(1);          // deltas
    cmap.U16(0).U16(0);                 // range offsets
    tables.emplace_back("cmap", std::move(cmap.Data()));
  }
  tables.emplace_back("glyf", std::string());  // both glyphs have no outline
  {
    TBytes head;
    head.U32(0x00010000).U32(0x00010000).U32(0).U32(0x5F0F3CF5).U16(0x000B).U16(kEm);
    head.Zeros(16);  // created, modified
    head.I16(0).I16(kInvisibleDescent).I16(static_cast<int>(advance)).I16(kInvisibleAscent);
    // The index-to-loca format 0 here (fourth field) matches the 16-bit offsets written to loca
    // below.
    head.U16(0).U16(3).I16(2).I16(0).I16(0);
    tables.emplace_back("head", std::move(head.Data()));
  }
  {
    TBytes hhea;
    hhea.U32(0x00010000).I16(kInvisibleAscent).I16(kInvisibleDescent).I16(0).U16(advance);
    hhea.I16(0).I16(0).I16(0);
    hhea.I16(1).I16(0).I16(0).Zeros(8).I16(0).U16(kGlyphs);
    tables.emplace_back("hhea", std::move(hhea.Data()));
  }
  {
    TBytes hmtx;
    for (unsigned g = 0; g < kGlyphs; ++g) hmtx.U16(advance).I16(0);
    tables.emplace_back("hmtx", std::move(hmtx.Data()));
  }
  {
    TBytes loca;  // short offsets, all glyphs empty
    // kGlyphs + 1 equal offsets give every glyph zero length in the empty glyf table.
    for (unsigned g = 0; g <= kGlyphs; ++g) loca.U16(0);
    tables.emplace_back("loca", std::move(loca.Data()));
  }
  {
    TBytes maxp;
    maxp.U32(0x00010000).U16(kGlyphs).Zeros(8).U16(2).Zeros(16);
    tables.emplace_back("maxp", std::move(maxp.Data()));
  }
  tables.emplace_back("name", NameTable());
  {
    TBytes post;  // version 3: no glyph names
    post.U32(0x00030000).U32(0).I16(-100).I16(50).U32(1).Zeros(16);
    tables.emplace_back("post", std::move(post.Data()));
  }

  // Offset table and directory (tables are already in tag order), then the padded tables.
  const auto count = static_cast<unsigned>(tables.size());
  // Largest power of two not above the table count: with ten tables, power 8 and log2 3, giving
  // search fields 128, 3 and 32.
  unsigned power = 1;
  unsigned log2 = 0;
  while (power * 2 <= count) {
    power *= 2;
    ++log2;
  }
  TBytes font;
  font.U32(0x00010000).U16(count).U16(power * 16).U16(log2).U16(count * 16 - power * 16);
  // Table data starts after the 12-byte offset table and ten 16-byte directory entries, at 172.
  size_t offset = 12 + 16 * tables.size();
  size_t headOffset = 0;
  for (const auto& [tag, data] : tables) {
    if (tag == "head") headOffset = offset;
    font.Tag(tag)
        .U32(CheckSum(data))
        .U32(static_cast<uint32_t>(offset))
        .U32(static_cast<uint32_t>(data.size()));
    // Offsets advance by the size rounded up to four bytes, e.g. 54 becomes 56, matching the zero
    // padding appended below.
    offset += (data.size() + 3) & ~size_t{3};
  }
  for (const auto& [tag, data] : tables) {
    font.Data() += data;
    font.Zeros(((data.size() + 3) & ~size_t{3}) - data.size());
  }
  std::string& bytes = font.Data();
  // The head's adjustment field was written as zero, so storing this value makes the whole file's
  // word sum equal the constant; headOffset is a multiple of four, so the field is one aligned
  // word.
  const uint32_t adjustment = 0xB1B0AFBAu - CheckSum(bytes);
  for (size_t k = 0; k < 4; ++k) {
    bytes[headOffset + 8 + k] = static_cast<char>((adjustment >> (24 - 8 * k)) & 0xFF);
  }
  return bytes;
}

}  // namespace

// Built on the first call; the static's initialization runs once even with concurrent callers, and
// the reference stays valid for the process.
const std::string& InvisibleTrueTypeFont() {
  static const std::string font = BuildFont();
  return font;
}

}  // namespace zelvan::ocr
