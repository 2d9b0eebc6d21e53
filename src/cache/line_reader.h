#ifndef SERVERLIST_CACHE_LINE_READER_H_
#define SERVERLIST_CACHE_LINE_READER_H_

#include <cstddef>
#include <string_view>
#include <vector>

inline constexpr std::size_t kMaxCacheLine = 65536;  // bytes, line feed included

// Reads lines of up to kMaxCacheLine - 1 bytes from a descriptor, through one buffer that a
// longest line and its line feed just fill.
struct LineReader {
  int fd = -1;
  std::vector<char> buffer = std::vector<char>(kMaxCacheLine);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool atEnd = false;
  bool lineFeed = false;  // whether the line last returned ended at a line feed
};

enum class NextLine { kLine, kEnd };

// The next line without its line feed, valid until the next call; kEnd at the end of the file,
// at a read failure and at a line that is too long, which ends the reading.
NextLine nextLine(LineReader& reader, std::string_view& line);

#endif  // SERVERLIST_CACHE_LINE_READER_H_
