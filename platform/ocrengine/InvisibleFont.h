// A tiny TrueType font whose glyphs are all empty and 500/1000 em wide: the text layer of the
// searchable PDF is drawn with it, so the text is there for search and copy but never visible.
// Its ascent and descent are those of common print (an ascender about 0.7 em high), so that a
// word's box at the size that puts the ascent on the print's ascenders is the print's em.
#pragma once

#include <string>

namespace zelvan::ocr {

inline constexpr int kInvisibleGlyphAdvance = 500;  // of 1000 units per em, every glyph
inline constexpr int kInvisibleAscent = 700;        // of 1000 units per em
inline constexpr int kInvisibleDescent = -250;
inline constexpr const char* kInvisibleFontName = "ZelvanInvisible";

// The font file's bytes (glyph 0 .notdef and glyph 1, both empty).
const std::string& InvisibleTrueTypeFont();

}  // namespace zelvan::ocr
