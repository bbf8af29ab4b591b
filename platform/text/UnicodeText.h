// Conversions between the UTF-16 texts of the layers' C interfaces and the UTF-8 used inside.
#pragma once

#include <string>
#include <string_view>

namespace zelvan::text {

// UTF-16 (zero-terminated, may be null) to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const char16_t* text);

// UTF-8 to code points; malformed sequences become U+FFFD.
std::u32string Utf8ToCodePoints(std::string_view text);

}  // namespace zelvan::text
