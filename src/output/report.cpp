#include "output/report.h"

#include <cstdint>
#include <cstring>

#include "common/byte_words.h"
#include "output/status_reading.h"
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

// The bytes of a key or a value that are not written as they are: those from 0x80 up, which
// become two bytes of UTF-8, and for a terminal the controls, of which only tab stays.
template <bool kTerminal>
constexpr std::uint64_t specialBytes(std::uint64_t word) {
  if constexpr (kTerminal) {
    return controlOrHighBytes(word);
  }
  return highBytes(word);
}

// Writes a key or a value: each byte as the code point of its value, in UTF-8, and for a
// terminal each control but tab as the placeholder. The scan copies the runs of other bytes a
// word at a time, reading up to `readable` (the datagram's end) and overreaching by up to eight
// bytes, which the worst case's room covers.
template <bool kTerminal>
inline char* writeInfoText(std::string_view text, const char* readable, char* w) {
  const char* const bytes = text.data();
  const std::size_t n = text.size();
  const auto r = static_cast<std::size_t>(readable - bytes);
  const auto special = [](std::uint64_t word) { return specialBytes<kTerminal>(word); };
  for (std::size_t i = copyUnmarked(bytes, 0, n, r, special, w); i < n;
       i = copyUnmarked(bytes, i, n, r, special, w)) {
    const auto c = static_cast<unsigned char>(bytes[i++]);
    if (kTerminal && actsOnTerminal(c)) {
      *w++ = kControlPlaceholder;
    } else {
      w = writeUtf8(c, w);
    }
  }
  return w;
}

// Writes the information string from its pairs: ": " for the backslash after a key, a line
// feed for the one after a value and for the line feed that ends the string.
template <bool kTerminal>
char* writeInformation(StatusReading& reading, char* w) {
  InfoToken token;
  while (nextInfoPair(reading.info, token)) {
    w = writeInfoText<kTerminal>(token.key, reading.info.readable, w);
    if (token.keyEnded) {
      *w++ = ':';
      *w++ = ' ';
      w = writeInfoText<kTerminal>(token.value, reading.info.readable, w);
    }
    if (token.valueEnded) {
      *w++ = '\n';
    }
  }
  if (reading.lineFeedEndsInfo) {
    *w++ = '\n';
  }
  return w;
}

// Both targets share this body; the flag is a template argument so that the loops for a pipe or
// a file carry no test for it.
template <bool kTerminal>
void render(std::string_view sender, std::string_view datagram, std::size_t endIndex,
            std::string& out) {
  // Room for the worst case (every byte two in UTF-8, plus the closing line feeds) is made
  // once, written through a pointer, and cut back to what was written.
  const std::size_t start = out.size();
  out.resize(start + sender.size() + 1 + 2 * datagram.size() + 2);
  char* const begin = out.data() + start;
  char* w = begin;
  std::memcpy(w, sender.data(), sender.size());
  w += sender.size();
  *w++ = '\n';

  StatusReading reading = readStatus(datagram, endIndex);
  w = writeInformation<kTerminal>(reading, w);
  if (reading.hasRemainder) {
    if constexpr (kTerminal) {
      w = writeTerminalRemainder(reading.remainder, w);
    } else {
      std::memcpy(w, reading.remainder.data(), reading.remainder.size());
      w += reading.remainder.size();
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
