#include "output/report.h"

#include <cstdint>
#include <cstring>

#include "common/byte_words.h"

namespace {

// A code point from 0 to 0xFF that a terminal would take as a control: C0 but tab and line feed,
// DEL, and C1.
bool isTerminalControl(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

// The length of the well-formed UTF-8 character that `bytes` (`size` of them, at least one)
// starts with, or 0 when there is none: a byte that cannot lead, a missing continuation, an
// overlong form, a surrogate or a code point past U+10FFFF. The last three are ruled out by the
// range that each lead allows for the second byte.
std::size_t utf8Length(const unsigned char* bytes, std::size_t size) {
  const unsigned char lead = bytes[0];
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : low;    // below U+0800: overlong
    high = lead == 0xED ? 0x9F : high;  // U+D800 to U+DFFF: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : low;    // below U+10000: overlong
    high = lead == 0xF4 ? 0x8F : high;  // past U+10FFFF
  } else {
    return 0;
  }
  if (size < length || bytes[1] < low || bytes[1] > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) {
      return 0;
    }
  }
  return length;
}

// Whether the well-formed character of `length` bytes (two or three) at `bytes` is one of the
// invisible format characters that a terminal takes as an instruction rather than a glyph: the
// bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069), the zero-width characters (U+200B-U+200D, U+2060-U+2064,
// U+FEFF) and the line and paragraph separators (U+2028, U+2029). With them one player's name
// can be made to look like another's, or to reorder the text around it.
bool isHiddenFormat(const unsigned char* bytes, std::size_t length) {
  if (length == 2) {
    return bytes[0] == 0xD8 && bytes[1] == 0x9C;  // U+061C
  }
  if (length != 3) {
    return false;
  }
  if (bytes[0] == 0xEF) {
    return bytes[1] == 0xBB && bytes[2] == 0xBF;  // U+FEFF
  }
  if (bytes[0] != 0xE2) {
    return false;
  }
  const unsigned char low = bytes[2];
  if (bytes[1] == 0x80) {
    return (low >= 0x8B && low <= 0x8F) || (low >= 0xA8 && low <= 0xAE);  // U+200B-F, U+2028-E
  }
  return bytes[1] == 0x81 &&
         ((low >= 0xA0 && low <= 0xA4) || (low >= 0xA6 && low <= 0xA9));  // U+2060-4, U+2066-9
}

// Writes the remainder block for a terminal: read as UTF-8, each well-formed character as it is
// unless it is a control or a hidden format character (isHiddenFormat; one placeholder for the
// character), and each byte that is part of no well-formed character as one placeholder, so that
// no byte can start a sequence on its own (a lone 0x9B is CSI to some terminals). The block is
// read on its own: a character cut by its end is bytes of no character. At most one byte is
// written per byte read.
char* writeTerminalRemainder(const unsigned char* block, std::size_t size, char* w) {
  // Player lines are mostly ASCII: then a byte is a character, and both loops vectorise.
  unsigned char high = 0;
  for (std::size_t i = 0; i < size; ++i) {
    high |= block[i];
  }
  if (high < 0x80) {
    for (std::size_t i = 0; i < size; ++i) {
      w[i] = isTerminalControl(block[i]) ? kControlPlaceholder : static_cast<char>(block[i]);
    }
    return w + size;
  }
  std::size_t i = 0;
  while (i < size) {
    if (block[i] < 0x80) {
      *w++ = isTerminalControl(block[i]) ? kControlPlaceholder : static_cast<char>(block[i]);
      ++i;
      continue;
    }
    const std::size_t length = utf8Length(block + i, size - i);
    if (length == 0) {
      *w++ = kControlPlaceholder;
      ++i;
      continue;
    }
    // The C1 controls, U+0080 to U+009F, are 0xC2 and 0x80 to 0x9F.
    if ((length == 2 && block[i] == 0xC2 && block[i + 1] <= 0x9F) ||
        isHiddenFormat(block + i, length)) {
      *w++ = kControlPlaceholder;
    } else {
      for (std::size_t k = 0; k < length; ++k) {
        *w++ = static_cast<char>(block[i + k]);
      }
    }
    i += length;
  }
  return w;
}

// The bytes that the information string's loop does not write unchanged: a backslash, a line
// feed, a byte from 0x80 up and, for a terminal, a control (tab too, which the loop writes as it
// is). Most of an information string is runs of other bytes between its backslashes, copied by
// the scan a word at a time.
template <bool kTerminal>
constexpr std::uint64_t specialBytes(std::uint64_t word) {
  std::uint64_t special = highBytes(word) | bytesEqual(word, '\\') | bytesEqual(word, '\n');
  if constexpr (kTerminal) {
    special |= controlBytes(word) | bytesEqual(word, 0x7F);
  }
  return special;
}

// Both targets share this body; the flag is a template argument so that the loop for a pipe or
// a file carries no test for it.
template <bool kTerminal>
void render(std::string_view sender, std::string_view datagram, std::size_t endIndex,
            std::string& out) {
  const std::size_t n = datagram.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(datagram.data());

  // Room for the worst case (every byte two in UTF-8, plus the closing line feeds) is made
  // once, written through a pointer, and cut back to what was written.
  const std::size_t start = out.size();
  out.resize(start + sender.size() + 1 + 2 * n + 2);
  char* const begin = out.data() + start;
  char* w = begin;
  std::memcpy(w, sender.data(), sender.size());
  w += sender.size();
  *w++ = '\n';

  // Start past the end byte and the backslash that opens the first key.
  std::size_t p = endIndex + 2;
  bool backslashEndsKey = true;
  bool stoppedAtLineFeed = false;
  for (; p < n; ++p) {
    // The worst case's room (two bytes written for each byte read) covers the run's overreach.
    p = copyUnmarked(
        datagram.data(), p, n, n, [](std::uint64_t word) { return specialBytes<kTerminal>(word); },
        w);
    if (p == n) {
      break;
    }
    const unsigned char c = bytes[p];
    if (c == '\\') {
      if (backslashEndsKey) {
        *w++ = ':';
        *w++ = ' ';
      } else {
        *w++ = '\n';
      }
      backslashEndsKey = !backslashEndsKey;
    } else if (kTerminal && isTerminalControl(c)) {
      *w++ = kControlPlaceholder;
    } else if (c < 0x80) {
      *w++ = static_cast<char>(c);
      if (c == '\n') {
        stoppedAtLineFeed = true;
        break;
      }
    } else {
      // A byte from 0x80 up is the code point of the same value: two bytes in UTF-8.
      *w++ = static_cast<char>(0xC0 | c >> 6);
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  if (stoppedAtLineFeed && p + 1 < n) {
    // The remainder is copied as it is, except the datagram's last byte.
    const std::size_t length = n - p - 2;
    if constexpr (kTerminal) {
      w = writeTerminalRemainder(bytes + p + 1, length, w);
    } else {
      std::memcpy(w, bytes + p + 1, length);
      w += length;
    }
    *w++ = '\n';
    *w++ = '\n';
  }
  out.resize(start + static_cast<std::size_t>(w - begin));
}

}  // namespace

void renderReport(std::string_view sender, std::string_view datagram, std::size_t endIndex,
                  ReportTarget target, std::string& out) {
  if (target == ReportTarget::kTerminal) {
    render<true>(sender, datagram, endIndex, out);
  } else {
    render<false>(sender, datagram, endIndex, out);
  }
}
