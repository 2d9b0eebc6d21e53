#ifndef SERVERLIST_CACHE_LINE_READER_H_
#define SERVERLIST_CACHE_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

inline constexpr std::size_t kMaxCacheLine = 65536;  // bytes, line feed included

// Reads lines of up to kMaxCacheLine - 1 bytes from a descriptor, through one buffer that a
// longest line and its line feed just fill. A longer line is read past, not kept.
struct LineReader {
  int fd = -1;
  std::vector<char> buffer = std::vector<char>(kMaxCacheLine);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool atEnd = false;
  bool lineFeed = false;  // whether the line last returned ended at a line feed
  bool skipping = false;  // inside a line too long to keep
  // Bytes of the lines returned so far, line feeds and lines too long included.
  std::uint64_t consumed = 0;
  // A line too long is read past only up to this many bytes in all: there the reading ends,
  // and `cut` tells so.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  bool cut = false;
};

enum class NextLine { kLine, kTooLong, kEnd };

// The next line without its line feed, valid until the next call; kTooLong for a line that
// does not fit, read past up to its line feed (or `limit`); kEnd at the end of the file and at
// a read failure.
NextLine nextLine(LineReader& reader, std::string_view& line);

#endif  // SERVERLIST_CACHE_LINE_READER_H_
