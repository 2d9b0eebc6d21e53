#include "protocol/report.h"

#include <cstring>

void renderReport(std::string_view sender, std::string_view datagram, std::size_t endIndex,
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
    std::memcpy(w, bytes + p + 1, length);
    w += length;
    *w++ = '\n';
    *w++ = '\n';
  }
  out.resize(start + static_cast<std::size_t>(w - begin));
}
