#ifndef SERVERLIST_COMMON_UTF8_H_
#define SERVERLIST_COMMON_UTF8_H_

#include <cstddef>
#include <optional>
#include <string_view>

// Reading UTF-8, and the characters that a terminal must not be given as they are: for the
// reports of output/ and for the error messages that quote outside text.

// One decoded character and the number of bytes it took.
struct Decoded {
  char32_t codePoint = 0;
  std::size_t length = 0;
};

// The UTF-8 sequence that starts at `text[i]` (i < text.size()), or nothing when the bytes there
// are not one: a stray continuation byte, a cut sequence, an overlong form, an encoded surrogate
// (U+D800-U+DFFF) or a value past U+10FFFF.
std::optional<Decoded> decodeUtf8(std::string_view text, std::size_t i);

// A character that a terminal acts on instead of showing: C0 controls, DEL and C1 controls
// (U+0080-U+009F).
inline constexpr bool isControlCharacter(char32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

// Whether `c` is one of the invisible characters that a terminal takes as an instruction rather
// than a glyph, or shows as nothing: the bidirectional marks, embeddings, overrides and isolates
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), the zero-width characters
// (U+200B-U+200D, U+2060-U+2064, U+FEFF), the line and paragraph separators (U+2028, U+2029),
// the soft hyphen (U+00AD), the combining grapheme joiner (U+034F), the Mongolian vowel
// separator (U+180E), the Hangul filler (U+3164), the interlinear annotation marks
// (U+FFF9-U+FFFB) and the tag characters (U+E0000-U+E007F). With them one player's name can be
// made to look like another's, or to reorder the text around it.
constexpr bool isInvisibleFormat(char32_t c) {
  if (c < 0x2000) {
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x180E;
  }
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0x3164 ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

#endif  // SERVERLIST_COMMON_UTF8_H_
