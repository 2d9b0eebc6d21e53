#include "cache/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

NextLine nextLine(LineReader& reader, std::string_view& line) {
  for (;;) {
    const char* data = reader.buffer.data();
    const void* feed = std::memchr(data + reader.begin, '\n', reader.end - reader.begin);
    if (feed != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(feed) - data);
      line = std::string_view(data + reader.begin, at - reader.begin);
      reader.begin = at + 1;
      reader.lineFeed = true;
      return NextLine::kLine;
    }
    if (reader.atEnd) {
      if (reader.begin == reader.end) {
        return NextLine::kEnd;
      }
      // A last line without a line feed still counts.
      line = std::string_view(data + reader.begin, reader.end - reader.begin);
      reader.begin = reader.end;
      reader.lineFeed = false;
      return NextLine::kLine;
    }
    std::memmove(reader.buffer.data(), data + reader.begin, reader.end - reader.begin);
    reader.end -= reader.begin;
    reader.begin = 0;
    if (reader.end == reader.buffer.size()) {
      return NextLine::kEnd;  // no line feed in kMaxCacheLine bytes
    }
    ssize_t n =
        ::read(reader.fd, reader.buffer.data() + reader.end, reader.buffer.size() - reader.end);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return NextLine::kEnd;
    }
    if (n == 0) {
      reader.atEnd = true;
    }
    reader.end += static_cast<std::size_t>(n);
  }
}
