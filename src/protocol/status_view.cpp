#include "protocol/status_view.h"

#include <limits>

#include "protocol/status_reading.h"

namespace {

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
  StatusReading reading = readStatus(datagram, endIndex);
  InfoToken token;
  while (nextInfoPair(reading.info, token)) {
    // Each field is stored in place: a pair built first and copied in would be written in
    // halves and read back whole, which the processor cannot forward.
    InfoPair& pair = view.info.emplace_back();
    pair.key = token.key;
    pair.value = token.value;
  }
  std::string_view line;
  while (nextLine(reading.remainder, line)) {
    // Read straight into the vector's next element, which a line that is not a player's
    // gives back.
    if (!readPlayerLine(line, view.players.emplace_back())) {
      view.players.pop_back();
      view.otherLines.push_back(line);
    }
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
