// Pieces of the text that /proc and the children write: unsigned numbers, words and lines.

#include "scale_bench/text.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace scale_bench {

// Fails unless every character is a digit of the base: "12a", "" and " 12" give nullopt. A value
// past 2^64-1 makes from_chars report result_out_of_range, which also gives nullopt.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Runs of spaces and tabs count as one gap, and gaps at either end give no empty word: "  a\t b "
// gives {"a", "b"}. The views point into line, which must outlive them.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) {
      break;
    }
    // For the last word find_first_of returns npos, which min cuts to the line's end.
    std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

}  // namespace scale_bench
