// Conversions between the UTF-16 texts of the engine's C interface and the UTF-8 used inside.
#pragma once

#include <string>
#include <string_view>

namespace zelvan::ocr {

// UTF-16 (zero-terminated, may be null) to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const char16_t* text);

// UTF-8 to code points; malformed sequences become U+FFFD.
std::u32string Utf8ToCodePoints(std::string_view text);

// Code point to UTF-8, appended to out.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace zelvan::ocr
