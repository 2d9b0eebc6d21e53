/*
 * Decodes one UTF-8 character at byte i, giving its code point and byte length, or nothing for an
 * invalid, truncated, overlong, surrogate or out-of-range sequence.
 */
#include "common/utf8.h"

std::optional<Decoded> decodeUtf8(std::string_view text, std::size_t i) {
  // i must be below text.size(); text[i] is read unchecked.
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    return Decoded{lead, 1};
  }
  std::size_t length = 0;
  char32_t codePoint = 0;
  char32_t smallest = 0;  // below it the form is overlong
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    smallest = 0x10000;
  } else {
    return std::nullopt;  // a continuation byte, C0/C1 (always overlong) or F5-FF
  }
  if (text.size() - i < length) {
    return std::nullopt;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    codePoint = codePoint << 6 | (next & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is rejected as overlong; F4 90 80 80 decodes to
  // 0x110000, past 0x10FFFF.
  if (codePoint < smallest || codePoint > 0x10FFFF ||
      (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{codePoint, length};
}
