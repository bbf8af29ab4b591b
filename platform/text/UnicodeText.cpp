#include "UnicodeText.h"

namespace zelvan::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Code point to UTF-8, appended to out.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the valid UTF-8 sequence at the start of `text` and its code point; 0 when
// the first byte does not begin one (overlong forms and surrogates included).
size_t DecodeUtf8Sequence(std::string_view text, char32_t& cp) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t extra = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07u;
  } else {
    return 0;
  }
  if (extra >= text.size()) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3Fu);
  }
  constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

// Walks `text`: each valid UTF-8 sequence goes to onCodePoint, each byte that does not
// begin one to onInvalid, which then resumes at the next byte.
template <class TOnCodePoint, class TOnInvalid>
void DecodeUtf8(std::string_view text, TOnCodePoint onCodePoint, TOnInvalid onInvalid) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t length = DecodeUtf8Sequence(text.substr(i), cp);
    if (length == 0) {
      onInvalid(static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      onCodePoint(cp);
      i += length;
    }
  }
}

constexpr char16_t kEscapeFirst = 0xDC80;  // U+DC00 + 0x80: the first escaped byte
constexpr char16_t kEscapeLast = 0xDCFF;

}  // namespace

std::string Utf16ToUtf8(const char16_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char16_t* p = text; *p != 0; ++p) {
    char32_t unit = *p;
    if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(p[1]) - 0xDC00);
      ++p;
    }
    AppendUtf8(out, unit);  // a lone surrogate is replaced there
  }
  return out;
}

std::u32string Utf8ToCodePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  DecodeUtf8(
      text, [&](char32_t cp) { out.push_back(cp); },
      [&](unsigned char) { out.push_back(kReplacement); });
  return out;
}

std::string CodePointsToUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t cp : text) AppendUtf8(out, cp);
  return out;
}

std::u16string PathBytesToUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  DecodeUtf8(
      bytes,
      [&](char32_t cp) {
        if (cp >= 0x10000) {
          out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
          out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
          out.push_back(static_cast<char16_t>(cp));
        }
      },
      // Only bytes of 0x80 and above can fail to decode: ASCII always does.
      [&](unsigned char byte) { out.push_back(static_cast<char16_t>(0xDC00 + byte)); });
  return out;
}

std::string Utf16ToPathBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (unit >= kEscapeFirst && unit <= kEscapeLast) {
      out.push_back(static_cast<char>(unit - 0xDC00));
      continue;
    }
    AppendUtf8(out, unit);  // any other lone surrogate is replaced there
  }
  return out;
}

std::string Utf16ToPathBytes(const char16_t* text) {
  if (text == nullptr) return {};
  return Utf16ToPathBytes(std::u16string_view(text));
}

}  // namespace zelvan::text
