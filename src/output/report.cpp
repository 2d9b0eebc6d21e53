#include "output/report.h"

#include <cstdint>
#include <cstring>

#include "common/byte_words.h"
#include "output/text.h"
#include "protocol/status_reading.h"

namespace {

// A control that a terminal would act on: tab and line feed are only layout.
constexpr bool actsOnTerminal(char32_t c) {
  return isControlCharacter(c) && c != '\t' && c != '\n';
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
    } else if (actsOnTerminal(decoded->codePoint) || isInvisibleFormat(decoded->codePoint)) {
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

// Writes the information string as it is read, each piece copied as the scan passes it: ": "
// for the backslash after a key, a line feed for the one after a value and for the line feed
// that ends the string. Each byte of a key or a value is the code point of its value, in UTF-8;
// for a terminal each control but tab, and the soft hyphen, is the placeholder. The worst case's
// room covers the scan's overreach (kScanOverreach).
template <bool kTerminal>
char* writeInformation(const StatusReading& reading, char* w) {
  const InfoCursor& info = reading.info;
  const auto special = [](std::uint64_t word) { return specialBytes<kTerminal>(word); };
  const auto escape = [](unsigned char c, char* out) {
    // A byte is its Latin-1 character: 0xAD, the soft hyphen, is an invisible format character.
    if (kTerminal && (actsOnTerminal(c) || isInvisibleFormat(c))) {
      *out++ = kControlPlaceholder;
      return out;
    }
    return writeUtf8(c, out);
  };
  // The pieces as nextInfoPair reads them, a key and a value in turn.
  bool key = true;
  for (const char* piece = info.next; piece != info.end; key = !key) {
    const char* const pieceEnd = scanPiece<true>(info, piece, special, escape, w);
    if (pieceEnd == info.end) {
      break;
    }
    if (key) {
      *w++ = ':';
      *w++ = ' ';
    } else {
      *w++ = '\n';
    }
    piece = pieceEnd + 1;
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
