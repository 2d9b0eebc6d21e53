// The run's files: opening one for writing, reading one whole, counting a pattern in one.

#ifndef SERVERLIST_BENCH_SCALE_BENCH_FILES_H_
#define SERVERLIST_BENCH_SCALE_BENCH_FILES_H_

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace scale_bench {

// Enough for a client's whole output in 64 KiB reads; a guard against a file that keeps growing.
inline constexpr int kMaxReads = 1 << 16;

std::string errnoText(int error = errno);

UniqueFd openForWriting(const std::string& path);

// Reads a whole (small) file into `out`; false when it cannot be opened.
bool readFile(const std::string& path, std::string& out);

// Counts the occurrences of `pattern` in a file without holding the file in memory: a forked
// child starts with its parent's resident pages, so a large bench would inflate the clients'
// peak RSS. `prefix` is put before the file's first byte (a line feed counts a line start).
std::uint64_t countInFile(const std::string& path, std::string_view pattern,
                          std::string_view prefix);

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_FILES_H_
