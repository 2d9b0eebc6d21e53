// Pieces of the text that /proc and the children write: unsigned numbers, words and lines.

#ifndef SERVERLIST_BENCH_SCALE_BENCH_TEXT_H_
#define SERVERLIST_BENCH_SCALE_BENCH_TEXT_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace scale_bench {

// The whole of `text` as a number, or nothing.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base = 10);

// The words of `line`, between spaces and tabs.
std::vector<std::string_view> splitWords(std::string_view line);

// Calls `visit` with each line of `text`, without its line feed.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
}

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_TEXT_H_
