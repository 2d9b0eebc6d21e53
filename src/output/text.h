#ifndef SERVERLIST_OUTPUT_TEXT_H_
#define SERVERLIST_OUTPUT_TEXT_H_

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_words.h"
#include "common/utf8.h"

// Text helpers that the views share: decoding what servers send, display width, case folding,
// numbers and the ping's text. None of them looks at the locale.

// Writes the UTF-8 form of a Unicode scalar value (at most U+10FFFF, not a surrogate) at `w`
// and returns the end of it: one to four bytes. Inline, as the report and the JSON strings write
// every character that is not ASCII through it.
inline char* writeUtf8(char32_t c, char* w) {
  if (c < 0x80) {
    *w++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *w++ = static_cast<char>(0xC0 | c >> 6);
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *w++ = static_cast<char>(0xE0 | c >> 12);
    *w++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | c >> 18);
    *w++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *w++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return w;
}

// The same, appended to `out`.
void appendUtf8(char32_t codePoint, std::string& out);

// The character at `text[i]` read as UTF-8 where the bytes form a valid sequence, and otherwise
// that single byte as the Latin-1 character of its value. Always takes at least one byte, so a
// loop over it resynchronises on the next byte after an invalid one.
Decoded decodeUtf8OrLatin1(std::string_view text, std::size_t i);

// The same rule as a scan's mark (common/byte_words.h), for text whose bytes from 0x80 up the
// caller reads itself: the C0 controls and DEL, and every byte from 0x80 up, the C1 controls of
// Latin-1 among them.
inline constexpr std::uint64_t controlOrHighBytes(std::uint64_t word) {
  return controlBytes(word) | bytesEqual(word, 0x7F) | highBytes(word);
}

// Terminal columns that a printable character takes: 0 for combining marks and zero-width
// format characters, 2 for East Asian wide and fullwidth characters (and emoji shown wide), 1
// for all others. The tables cover the common blocks rather than every Unicode version's list.
int codePointWidth(char32_t codePoint);

// Lower case for ASCII and Latin-1 letters, on Latin-1 bytes: A-Z and U+00C0-U+00DE but U+00D7
// (the multiplication sign). U+00DF and U+00FF have no upper case in Latin-1 and stay as they are.
inline unsigned char foldLatin1(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
    return static_cast<unsigned char>(c + 0x20);
  }
  return c;
}

// Lower case for A-Z only, for bytes whose encoding is not known.
inline unsigned char foldAscii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 0x20) : c;
}

// A ping in milliseconds with one decimal, rounded half away from zero: 23449999 ns is "23.4",
// 23450000 ns "23.5".
void appendPingMilliseconds(std::chrono::nanoseconds ping, std::string& out);

// An integer in decimal, '-' before a negative one.
template <typename Integer>
void appendDecimal(Integer value, std::string& out) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

#endif  // SERVERLIST_OUTPUT_TEXT_H_
