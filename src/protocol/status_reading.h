#ifndef SERVERLIST_PROTOCOL_STATUS_READING_H_
#define SERVERLIST_PROTOCOL_STATUS_READING_H_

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

// Where the piece (a key or a value) that starts at `piece` ends: at the first backslash from
// there on, or at the string's end. In the copying form (kCopy) the piece is also written
// through `w` as the report shows it: each byte that `special` marks (a mark in the sense of
// common/byte_words.h, and never a backslash) by `escape`, which writes what stands for it and
// returns the new end, the others as they are (and up to kScanOverreach bytes past them).
template <bool kCopy, typename Special, typename Escape>
inline const char* scanPiece(const InfoCursor& cursor, const char* piece, Special special,
                             Escape escape, char*& w) {
  const auto end = static_cast<std::size_t>(cursor.end - piece);
  const auto readable = static_cast<std::size_t>(cursor.readable - piece);
  const auto marks = [special](std::uint64_t word) {
    return bytesEqual(word, '\\') | special(word);
  };
  // One call of the scan, so that it is inlined in each form.
  for (std::size_t i = 0;; ++i) {
    i = scanUnmarked<kCopy>(piece, i, end, readable, marks, w);
    if (i == end || piece[i] == '\\') {
      return piece + i;
    }
    w = escape(static_cast<unsigned char>(piece[i]), w);
  }
}

// Where the piece at `piece` ends, without a copy.
inline const char* findPieceEnd(const InfoCursor& cursor, const char* piece) {
  char* none = nullptr;
  return scanPiece<false>(
      cursor, piece, [](std::uint64_t) { return std::uint64_t{0}; },
      [](unsigned char, char* w) { return w; }, none);
}

// Reads the next pair into `token` and moves the cursor past it; false, with `token` as it was,
// once the string holds no more.
inline bool nextInfoPair(InfoCursor& cursor, InfoToken& token) {
  const char* const key = cursor.next;
  if (key == cursor.end) {
    return false;  // no pair is made of an empty piece at the end
  }
  const char* const keyEnd = findPieceEnd(cursor, key);
  token.key = std::string_view(key, static_cast<std::size_t>(keyEnd - key));
  if (keyEnd == cursor.end) {
    token.value = token.key.substr(token.key.size());  // empty, at the string's end
    token.keyEnded = false;
    token.valueEnded = false;
    cursor.next = cursor.end;
    return true;
  }
  const char* const value = keyEnd + 1;
  const char* const valueEnd = findPieceEnd(cursor, value);
  token.value = std::string_view(value, static_cast<std::size_t>(valueEnd - value));
  token.keyEnded = true;
  token.valueEnded = valueEnd != cursor.end;
  cursor.next = token.valueEnded ? valueEnd + 1 : cursor.end;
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

#endif  // SERVERLIST_PROTOCOL_STATUS_READING_H_
