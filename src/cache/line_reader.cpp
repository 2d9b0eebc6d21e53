/*
 * Splits what a descriptor yields into lines through the reader's one buffer, whose unread bytes
 * are [begin, end). nextLine searches that span for a line feed. When there is none, it moves the
 * span to the buffer's front and reads more behind it. A found line goes to take, which advances
 * begin and `consumed`. A buffer that fills with no line feed switches the reader to skipping,
 * which throws read bytes away until a line feed, the end or `limit`.
 */
#include "cache/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Takes the bytes up to `at` (the line feed, or the end of what was read when `at` is `end`).
NextLine take(LineReader& reader, std::size_t at, std::string_view& line) {
  // At `end` there is no line feed to step over; a line feed counts in `consumed` but is left out
  // of the line.
  const bool feed = at < reader.end;
  const std::size_t next = feed ? at + 1 : at;
  reader.consumed += next - reader.begin;
  line = std::string_view(reader.buffer.data() + reader.begin, at - reader.begin);
  reader.begin = next;
  reader.lineFeed = feed;
  // These bytes are only the tail of a long line whose head was thrown away, so the whole line is
  // reported once as kTooLong.
  if (reader.skipping) {
    reader.skipping = false;
    line = {};
    return NextLine::kTooLong;
  }
  return NextLine::kLine;
}

}  // namespace

NextLine nextLine(LineReader& reader, std::string_view& line) {
  for (;;) {
    const char* data = reader.buffer.data();
    const void* feed = std::memchr(data + reader.begin, '\n', reader.end - reader.begin);
    if (feed != nullptr) {
      return take(reader, static_cast<std::size_t>(static_cast<const char*>(feed) - data), line);
    }
    if (reader.atEnd) {
      // A last line without a line feed still counts.
      if (reader.begin == reader.end && !reader.skipping) {
        // With skipping set, the file ended inside a long line, which still yields kTooLong before
        // kEnd.
        return NextLine::kEnd;
      }
      return take(reader, reader.end, line);
    }
    if (reader.skipping) {
      reader.consumed += reader.end - reader.begin;  // read past
      reader.begin = reader.end = 0;
      if (reader.consumed >= reader.limit) {
        reader.atEnd = reader.cut = true;
        reader.skipping = false;
        line = {};
        return NextLine::kTooLong;
      }
    }
    std::memmove(reader.buffer.data(), data + reader.begin, reader.end - reader.begin);
    reader.end -= reader.begin;
    reader.begin = 0;
    // Full after the move means kMaxCacheLine bytes with no line feed, for example 65536 bytes of
    // one line; the next pass throws them away.
    if (reader.end == reader.buffer.size()) {
      reader.skipping = true;  // no line feed in kMaxCacheLine bytes
      continue;
    }
    ssize_t n =
        ::read(reader.fd, reader.buffer.data() + reader.end, reader.buffer.size() - reader.end);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // A read failure ends like the end of the file, but atEnd stays unset.
      return NextLine::kEnd;
    }
    if (n == 0) {
      reader.atEnd = true;
    }
    reader.end += static_cast<std::size_t>(n);
  }
}
