#include "output/status_view.h"

#include <limits>

#include "common/byte_words.h"
#include "output/text.h"

namespace {

// The index of the first backslash or line feed from `p` on, or `n`. Most bytes of an
// information string are neither, so the scan tests them a word at a time.
std::size_t findDelimiter(const char* bytes, std::size_t p, std::size_t n) {
  return findMarked(bytes, p, n, n, [](std::uint64_t word) {
    return bytesEqual(word, '\\') | bytesEqual(word, '\n');
  });
}

// Reads a decimal integer at text[i] (an optional '-' when allowed, then one or more digits,
// fitting in 64 bits) and moves i past it; false, with i anywhere, when there is none.
bool readInteger(std::string_view text, std::size_t& i, bool allowMinus, std::int64_t& value) {
  bool negative = false;
  if (allowMinus && i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  // Collected as a magnitude, so that the most negative value fits too.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t magnitude = 0;
  const std::size_t first = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) {
      return false;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (i == first) {
    return false;
  }
  if (!negative) {
    value = static_cast<std::int64_t>(magnitude);
  } else {
    value = magnitude == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(magnitude);
  }
  return true;
}

// parsePlayerLine's work, filling `player` in place: a result returned through memory and
// copied again costs more than the parsing on short lines.
bool readPlayerLine(std::string_view line, PlayerLine& player) {
  std::size_t i = 0;
  if (!readInteger(line, i, /*allowMinus=*/true, player.score) || i >= line.size() ||
      line[i] != ' ') {
    return false;
  }
  ++i;
  if (!readInteger(line, i, /*allowMinus=*/true, player.ping) || i >= line.size() ||
      line[i] != ' ') {
    return false;
  }
  ++i;
  // The quote right after the second space, and another as the last byte.
  if (i + 1 >= line.size() || line[i] != '"' || line.back() != '"') {
    return false;
  }
  player.name = line.substr(i + 1, line.size() - 2 - i);
  return true;
}

}  // namespace

void parseStatusView(std::string_view datagram, std::size_t endIndex, StatusView& view) {
  view.datagram = datagram;
  view.info.clear();
  view.players.clear();
  view.otherLines.clear();
  const std::size_t n = datagram.size();
  const char* const bytes = datagram.data();
  const auto piece = [bytes](std::size_t begin, std::size_t end) {
    return std::string_view(bytes + begin, end - begin);
  };
  // Each field is stored in place: a pair built first and copied in would be written in
  // halves and read back whole, which the processor cannot forward.
  const auto addPair = [&view](std::string_view key, std::string_view value) {
    InfoPair& pair = view.info.emplace_back();
    pair.key = key;
    pair.value = value;
  };

  std::size_t p = endIndex + 2;
  std::size_t keyStart = p;
  std::size_t keyEnd = 0;
  bool inKey = true;  // the next backslash ends a key
  bool stoppedAtLineFeed = false;
  while (p < n) {
    p = findDelimiter(bytes, p, n);
    if (p == n) {
      break;
    }
    if (bytes[p] == '\n') {
      stoppedAtLineFeed = true;
      break;
    }
    if (inKey) {
      keyEnd = p;
    } else {
      addPair(piece(keyStart, keyEnd), piece(keyEnd + 1, p));
      keyStart = p + 1;
    }
    inKey = !inKey;
    ++p;
  }
  // p is at the line feed or the end: it closes the pair in progress.
  if (p > keyStart || !inKey) {
    if (inKey) {
      addPair(piece(keyStart, p), piece(p, p));
    } else {
      addPair(piece(keyStart, keyEnd), piece(keyEnd + 1, p));
    }
  }

  if (!stoppedAtLineFeed || p + 1 >= n) {
    return;
  }
  const std::string_view remainder = datagram.substr(p + 1, n - p - 2);
  std::size_t lineStart = 0;
  while (lineStart < remainder.size()) {
    std::size_t lineEnd = remainder.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) {
      lineEnd = remainder.size();
    }
    const std::string_view line = remainder.substr(lineStart, lineEnd - lineStart);
    // Read straight into the vector's next element, which a line that is not a player's
    // gives back.
    if (!readPlayerLine(line, view.players.emplace_back())) {
      view.players.pop_back();
      view.otherLines.push_back(line);
    }
    lineStart = lineEnd + 1;
  }
}

StatusView parseStatusView(std::string_view datagram, std::size_t endIndex) {
  StatusView view;
  parseStatusView(datagram, endIndex, view);
  return view;
}

std::optional<PlayerLine> parsePlayerLine(std::string_view line) {
  PlayerLine player;
  if (!readPlayerLine(line, player)) {
    return std::nullopt;
  }
  return player;
}

std::optional<std::string_view> findInfo(const StatusView& view, std::string_view key) {
  for (const InfoPair& pair : view.info) {
    if (pair.key == key) {
      return pair.value;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> maximumPlayers(const StatusView& view) {
  const std::optional<std::string_view> value = findInfo(view, "sv_maxclients");
  std::size_t i = 0;
  std::int64_t maximum = 0;
  if (!value || !readInteger(*value, i, /*allowMinus=*/false, maximum) || i != value->size()) {
    return std::nullopt;
  }
  return maximum;
}
