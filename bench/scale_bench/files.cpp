// The run's files: opening one for writing, reading one whole, counting a pattern in one.

#include "scale_bench/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace scale_bench {

std::string errnoText(int error) {
  return std::strerror(error);
}

UniqueFd openForWriting(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

bool readFile(const std::string& path, std::string& out) {
  out.clear();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return false;
  }
  // Returns true whenever the file opened: a read error other than EINTR only ends the loop and
  // leaves what was read so far. The size check comes before each read, so `out` can pass 16 MiB
  // by up to one 64 KiB chunk.
  constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
  char chunk[65536];
  for (int reads = 0; out.size() < kMaxBytes && reads < kMaxReads; ++reads) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return true;
}

std::uint64_t countInFile(const std::string& path, std::string_view pattern,
                          std::string_view prefix) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that cannot be opened counts 0, the same as a file with no match.
  if (!file.valid()) {
    return 0;
  }
  std::uint64_t count = 0;
  // The prefix takes part in matching as if it were the file's first bytes.
  std::string text(prefix);
  char chunk[65536];
  for (int reads = 0; reads < kMaxReads; ++reads) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    // Matches are counted without overlap: the search resumes after the end of each match.
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + pattern.size())) {
      ++count;
    }
    // Keep a tail too short to hold a match, for one that straddles two chunks.
    std::size_t keep = std::min(text.size(), pattern.size() - 1);
    // For a 4-byte pattern, the last 3 bytes are kept. They cannot hold a whole match, so nothing
    // is counted twice, yet a match that begins in them and ends in the next chunk is still found.
    text.erase(0, text.size() - keep);
  }
  return count;
}

}  // namespace scale_bench
