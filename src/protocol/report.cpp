#include "protocol/report.h"

namespace {

bool isPlain(unsigned char c) {
  return c < 0x80 && c != '\\' && c != '\n';
}

}  // namespace

void renderReport(std::string_view sender, std::string_view datagram, std::size_t endIndex,
                  std::string& out) {
  const std::size_t n = datagram.size();
  out.reserve(out.size() + sender.size() + 2 * n + 4);
  out.append(sender).push_back('\n');

  // Start past the end byte and the backslash that opens the first key.
  std::size_t p = endIndex + 2;
  bool backslashEndsKey = true;
  bool stoppedAtLineFeed = false;
  while (p < n) {
    std::size_t run = p;
    while (run < n && isPlain(static_cast<unsigned char>(datagram[run]))) {
      ++run;
    }
    out.append(datagram.substr(p, run - p));
    if (run == n) {
      break;
    }
    p = run;
    const auto c = static_cast<unsigned char>(datagram[p]);
    if (c == '\\') {
      out.append(backslashEndsKey ? ": " : "\n");
      backslashEndsKey = !backslashEndsKey;
    } else if (c == '\n') {
      out.push_back('\n');
      stoppedAtLineFeed = true;
      break;
    } else {
      // A byte from 0x80 up is the code point of the same value: two bytes in UTF-8.
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    ++p;
  }

  if (stoppedAtLineFeed && p + 1 < n) {
    // The remainder is copied as it is, except the datagram's last byte.
    out.append(datagram.substr(p + 1, n - p - 2)).append("\n\n");
  }
}
