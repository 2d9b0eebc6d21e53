/*
 * Builds the quoted form of outside text by decoding UTF-8 one character at a time and escaping,
 * copying or cutting each.
 */
#include "common/shown_text.h"

#include <optional>

#include "common/utf8.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void appendByteEscape(unsigned char byte, std::string& out) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

// \u{HHHH}, with at least four digits.
void appendCodePointEscape(char32_t c, std::string& out) {
  out += "\\u{";
  int shift = c > 0xFFFF ? (c > 0xFFFFF ? 20 : 16) : 12;
  for (; shift >= 0; shift -= 4) {
    out += kHexDigits[(c >> shift) & 0xF];
  }
  out += '}';
}

}  // namespace

std::string shownText(std::string_view text, std::size_t most) {
  std::string out;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < text.size(); ++shown) {
    // The cut is checked before the next character, so text of exactly `most` characters ends
    // without the ellipsis.
    if (shown == most) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    const std::optional<Decoded> decoded = decodeUtf8(text, i);
    // Undecodable bytes and one-byte controls consume one byte each, so decoding resumes at the
    // very next byte.
    if (!decoded || (decoded->length == 1 && isControlCharacter(decoded->codePoint))) {
      appendByteEscape(static_cast<unsigned char>(text[i]), out);
      ++i;
      continue;
    }
    if (isControlCharacter(decoded->codePoint) || isInvisibleFormat(decoded->codePoint)) {
      appendCodePointEscape(decoded->codePoint, out);
    } else {
      out.append(text.substr(i, decoded->length));
    }
    i += decoded->length;
  }
  return out;
}
