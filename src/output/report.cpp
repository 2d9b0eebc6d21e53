#include "output/report.h"

#include <cstdint>
#include <cstring>

#include "common/byte_words.h"
#include "output/text.h"

namespace {

// A control that a terminal would act on: tab and line feed are only layout.
constexpr bool actsOnTerminal(char32_t c) {
  return isControlCharacter(c) && c != '\t' && c != '\n';
}

// Whether `c` is one of the invisible format characters that a terminal takes as an instruction
// rather than a glyph: the bidirectional marks, embeddings, overrides and isolates (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), the zero-width characters (U+200B-U+200D,
// U+2060-U+2064, U+FEFF) and the line and paragraph separators (U+2028, U+2029). With them one
// player's name can be made to look like another's, or to reorder the text around it.
constexpr bool isHiddenFormat(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Writes the remainder block for a terminal: read as UTF-8, each well-formed character as it is
// unless it is a control or a hidden format character (one placeholder for the character), and
// each byte that is part of no well-formed character as one placeholder, so that no byte can
// start a sequence on its own (a lone 0x9B is CSI to some terminals). The block is read on its
// own: a character cut by its end is bytes of no character. At most one byte is written per
// byte read.
char* writeTerminalRemainder(std::string_view block, char* w) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
  const std::size_t size = block.size();
  // Player lines are mostly ASCII: then a byte is a character, and both loops vectorise.
  unsigned char high = 0;
  for (std::size_t i = 0; i < size; ++i) {
    high |= bytes[i];
  }
  if (high < 0x80) {
    for (std::size_t i = 0; i < size; ++i) {
      w[i] = actsOnTerminal(bytes[i]) ? kControlPlaceholder : static_cast<char>(bytes[i]);
    }
    return w + size;
  }
  for (std::size_t i = 0; i < size;) {
    const std::optional<Decoded> decoded = decodeUtf8(block, i);
    if (!decoded) {
      *w++ = kControlPlaceholder;
      ++i;
    } else if (actsOnTerminal(decoded->codePoint) || isHiddenFormat(decoded->codePoint)) {
      *w++ = kControlPlaceholder;
      i += decoded->length;
    } else {
      std::memcpy(w, block.data() + i, decoded->length);
      w += decoded->length;
      i += decoded->length;
    }
  }
  return w;
}

// The bytes that the information string's loop does not write unchanged: a backslash, a line
// feed, a byte from 0x80 up and, for a terminal, a control (tab too, which the loop writes as it
// is). Most of an information string is runs of other bytes between its backslashes, copied by
// the scan a word at a time.
template <bool kTerminal>
constexpr std::uint64_t specialBytes(std::uint64_t word) {
  const std::uint64_t delimiters = bytesEqual(word, '\\') | bytesEqual(word, '\n');
  if constexpr (kTerminal) {
    return delimiters | controlOrHighBytes(word);
  }
  return delimiters | highBytes(word);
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
    } else if (kTerminal && actsOnTerminal(c)) {
      *w++ = kControlPlaceholder;
    } else if (c < 0x80) {
      *w++ = static_cast<char>(c);
      if (c == '\n') {
        stoppedAtLineFeed = true;
        break;
      }
    } else {
      w = writeUtf8(c, w);  // the code point of the same value: two bytes
    }
  }

  if (stoppedAtLineFeed && p + 1 < n) {
    // The remainder is copied as it is, except the datagram's last byte.
    const std::size_t length = n - p - 2;
    if constexpr (kTerminal) {
      w = writeTerminalRemainder(datagram.substr(p + 1, length), w);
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
