#include "protocol/report.h"

#include <cstring>

namespace {

// A byte that a terminal would take as a control: C0 but tab and line feed, DEL, and C1, which
// is the same range whether the byte stands for a code point or is a raw byte.
bool isTerminalControl(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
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
      for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = bytes[p + 1 + i];
        w[i] = isTerminalControl(c) ? kControlPlaceholder : static_cast<char>(c);
      }
    } else {
      std::memcpy(w, bytes + p + 1, length);
    }
    w += length;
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
