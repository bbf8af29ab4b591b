// The UTF-16 texts of the C interface, as the UTF-8 that MuPDF takes.
#pragma once

#include <string>

namespace dynapdf {

// Converts a zero-terminated UTF-16 text (null: empty) to UTF-8; an unpaired surrogate
// becomes U+FFFD.
std::string Utf8FromUtf16(const char16_t* text);

}  // namespace dynapdf
