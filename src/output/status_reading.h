#ifndef SERVERLIST_OUTPUT_STATUS_READING_H_
#define SERVERLIST_OUTPUT_STATUS_READING_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/byte_words.h"

// How a status reply is read, for the report and the parsed view alike, so that the two cannot
// read it differently. Every piece points into the datagram.
// - The information string starts two bytes after the end byte (past it and the backslash that
//   opens the first key) and ends at the first line feed or at the datagram's end. Each
//   backslash ends a key or a value in turn. A key cut short by the string's end has the empty
//   value; nothing is made of an empty piece after the last value's backslash ("\a\1\" is one
//   pair).
// - When a line feed ended it and more bytes follow, the remainder is those bytes up to, not
//   including, the datagram's last byte. Its lines are split at line feeds: each line feed ends
//   a line, and what follows the last one is a line when it is not empty.
// The functions are inline: the report and the view read every reply through them.

// One pair of the information string, and which backslashes ended its pieces: the report shows
// them (": " after a key, a line feed after a value), the view keeps only the pair.
struct InfoToken {
  std::string_view key;
  std::string_view value;   // empty, at the string's end, when no backslash ended the key
  bool keyEnded = false;    // a backslash ended the key
  bool valueEnded = false;  // a backslash ended the value
};

// The pairs not yet read; see nextInfoPair.
struct InfoCursor {
  const char* next = nullptr;      // where the next key starts
  const char* end = nullptr;       // where the information string ends
  const char* readable = nullptr;  // the datagram's end, up to which a scan may read words
};

struct StatusReading {
  InfoCursor info;
  bool lineFeedEndsInfo = false;  // a line feed, not the datagram's end, ended the string
  bool hasRemainder = false;      // and at least one byte follows that line feed
  std::string_view remainder;     // empty unless hasRemainder
};

// Where the parts of the reply whose command ends at `endIndex` lie.
inline StatusReading readStatus(std::string_view datagram, std::size_t endIndex) {
  const char* const data = datagram.data();
  const std::size_t n = datagram.size();
  const std::size_t first = endIndex + 2 < n ? endIndex + 2 : n;
  const auto* lineFeed =
      first < n ? static_cast<const char*>(std::memchr(data + first, '\n', n - first)) : nullptr;
  StatusReading reading;
  reading.info = {data + first, lineFeed != nullptr ? lineFeed : data + n, data + n};
  if (lineFeed != nullptr) {
    reading.lineFeedEndsInfo = true;
    const auto after = static_cast<std::size_t>(lineFeed - data) + 1;
    if (after < n) {
      reading.hasRemainder = true;
      reading.remainder = datagram.substr(after, n - after - 1);
    }
  }
  return reading;
}

// The index of the first backslash from bytes[p] on, before `end`, or `end`.
inline std::size_t findBackslash(const char* bytes, std::size_t p, std::size_t end,
                                 std::size_t readable) {
  return findMarked(bytes, p, end, readable,
                    [](std::uint64_t word) { return bytesEqual(word, '\\'); });
}

// Reads the next pair into `token` and moves the cursor past it; false, with `token` as it was,
// once the string holds no more.
inline bool nextInfoPair(InfoCursor& cursor, InfoToken& token) {
  const char* const key = cursor.next;
  const auto end = static_cast<std::size_t>(cursor.end - key);
  const auto readable = static_cast<std::size_t>(cursor.readable - key);
  const std::size_t keyLength = findBackslash(key, 0, end, readable);
  if (keyLength == end) {
    cursor.next = cursor.end;
    if (keyLength == 0) {
      return false;
    }
    token.key = std::string_view(key, keyLength);
    token.value = token.key.substr(keyLength);  // empty, at the string's end
    token.keyEnded = false;
    token.valueEnded = false;
    return true;
  }
  const std::size_t valueEnd = findBackslash(key, keyLength + 1, end, readable);
  token.key = std::string_view(key, keyLength);
  token.value = std::string_view(key + keyLength + 1, valueEnd - keyLength - 1);
  token.keyEnded = true;
  token.valueEnded = valueEnd < end;
  cursor.next = valueEnd < end ? key + valueEnd + 1 : cursor.end;
  return true;
}

// Reads the next line of `remainder` (a line feed ends it, and is not part of it) into `line`
// and moves `remainder` past it; false once it is empty.
inline bool nextLine(std::string_view& remainder, std::string_view& line) {
  if (remainder.empty()) {
    return false;
  }
  const auto* lineFeed =
      static_cast<const char*>(std::memchr(remainder.data(), '\n', remainder.size()));
  if (lineFeed == nullptr) {
    line = remainder;
    remainder = remainder.substr(remainder.size());
    return true;
  }
  const auto length = static_cast<std::size_t>(lineFeed - remainder.data());
  line = remainder.substr(0, length);
  remainder = remainder.substr(length + 1);
  return true;
}

#endif  // SERVERLIST_OUTPUT_STATUS_READING_H_
