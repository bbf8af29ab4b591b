// Conversions between the UTF-16 texts of the layers' C interfaces and the UTF-8 used inside.
#pragma once

#include <string>
#include <string_view>

namespace zelvan::text {

// UTF-16 (zero-terminated, may be null) to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const char16_t* text);

// UTF-8 to code points; malformed sequences become U+FFFD.
std::u32string Utf8ToCodePoints(std::string_view text);

// Code points to UTF-8; surrogates and values above U+10FFFF become U+FFFD.
std::string CodePointsToUtf8(std::u32string_view text);

// File names are bytes, not text: a Linux name need not be valid UTF-8. These two carry
// such names through UTF-16 without loss: each byte that is not part of valid UTF-8 is held
// as the lone surrogate U+DC00 + byte (U+DC80..U+DCFF), and turned back into that byte.
// PathBytesToUtf16(Utf16ToPathBytes(x)) == x for every byte string x without a zero.
std::u16string PathBytesToUtf16(std::string_view bytes);
// UTF-16 (zero-terminated, may be null) to the file name's bytes; other lone surrogates
// become U+FFFD.
std::string Utf16ToPathBytes(const char16_t* text);
std::string Utf16ToPathBytes(std::u16string_view text);

}  // namespace zelvan::text
