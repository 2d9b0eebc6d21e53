// Reads a cache file of any bytes the way the loader does, line by line through the same reader,
// parses every line, and writes the accepted entries back: what is written must read back as the
// same entries, and expiry must follow exact arithmetic.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_file.h"
#include "cache/line_reader.h"
#include "common/known_servers.h"
#include "common/unique_fd.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The lines the loader would see: up to the first line too long for its buffer.
std::vector<std::string> readLines(std::string_view file) {
  UniqueFd fd(memfd_create("cache", MFD_CLOEXEC));
  check(fd.valid());
  check(::write(fd.get(), file.data(), file.size()) == static_cast<ssize_t>(file.size()));
  check(::lseek(fd.get(), 0, SEEK_SET) == 0);
  LineReader reader;
  reader.fd = fd.get();
  std::vector<std::string> lines;
  std::string_view line;
  while (nextLine(reader, line) == NextLine::kLine) {
    lines.emplace_back(line);
  }
  return lines;
}

// The same split done plainly: lines as cut at line feeds, stopping at an over-long one.
std::vector<std::string> plainLines(std::string_view file) {
  std::vector<std::string> lines;
  while (!file.empty()) {
    std::size_t feed = file.find('\n');
    std::string_view line = file.substr(0, feed);
    if (line.size() >= kMaxCacheLine) {
      break;
    }
    lines.emplace_back(line);
    file.remove_prefix(feed == std::string_view::npos ? file.size() : feed + 1);
  }
  return lines;
}

bool plainIsRecent(std::int64_t seen, std::int64_t now) {
  const __int128 expires = static_cast<__int128>(seen) + kCacheLifetime;
  return expires <= std::numeric_limits<std::int64_t>::max() && expires > now;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = readLines(file);
  check(lines == plainLines(file));

  ServerTable table;
  std::set<std::string> keys;
  for (std::string line : lines) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::optional<CacheLine> entry = parseCacheLine(line);
    if (!entry) {
      continue;
    }
    check(!entry->address.empty() && entry->address.find(' ') == std::string_view::npos);
    // The time is written back in its plain form, which reads as the same number.
    std::optional<CacheLine> again = parseCacheLine("x " + std::to_string(entry->seen));
    check(again && again->seen == entry->seen);
    const bool added = table.insert(entry->address, entry->seen);
    check(added == keys.insert(std::string(entry->address)).second);
  }
  check(table.size() == keys.size());

  // A "now" taken from the input, so that the fuzzer reaches both sides of every boundary.
  std::int64_t now = 0;
  if (table.size() > 0) {
    const __int128 near = static_cast<__int128>(table.seen(0)) + kCacheLifetime +
                          static_cast<std::int64_t>(size % 3) - 1;
    now = static_cast<std::int64_t>(std::clamp<__int128>(
        near, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
  }
  std::string written;
  formatCache(
      table, [&] { return now; }, [&](std::string_view piece) { written += piece; });

  std::size_t next = 0;
  for (std::string_view rest = written; !rest.empty();) {
    const std::size_t feed = rest.find('\n');
    check(feed != std::string_view::npos);
    std::optional<CacheLine> entry = parseCacheLine(rest.substr(0, feed));
    check(entry.has_value());
    while (next < table.size() && !plainIsRecent(table.seen(next), now)) {
      ++next;
    }
    check(next < table.size());
    check(entry->address == table.address(next) && entry->seen == table.seen(next));
    ++next;
    rest.remove_prefix(feed + 1);
  }
  while (next < table.size()) {
    check(!plainIsRecent(table.seen(next), now));
    ++next;
  }
  return 0;
}
