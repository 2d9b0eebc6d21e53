#ifndef SERVERLIST_PROTOCOL_STATUS_VIEW_H_
#define SERVERLIST_PROTOCOL_STATUS_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// A status reply taken apart for the views that are not the byte-exact report. Every field
// points into the datagram, which must outlive the view.

// One key and its value from the information string, as the bytes were sent (Latin-1).
struct InfoPair {
  std::string_view key;
  std::string_view value;
};

// A line `score ping "name"`; the name is the bytes between the quotes.
struct PlayerLine {
  std::int64_t score = 0;
  std::int64_t ping = 0;
  std::string_view name;
};

struct StatusView {
  std::string_view datagram;                 // the reply that every field points into
  std::vector<InfoPair> info;                // in the order sent, duplicates kept
  std::vector<PlayerLine> players;           // in the order sent
  std::vector<std::string_view> otherLines;  // the lines that are not player lines, in order
};

// Fills `view` (cleared first; its storage is reused) from a status reply whose command ends at
// `endIndex`, read through protocol/status_reading.h as the report reads it: the pairs of the
// information string, and the lines of the remainder (the bytes after the line feed that ends
// that string, up to, not including, the datagram's last byte), each a player line or an other
// line. An empty line is an other line.
void parseStatusView(std::string_view datagram, std::size_t endIndex, StatusView& view);
StatusView parseStatusView(std::string_view datagram, std::size_t endIndex);

// A player line is exactly: an integer, one space, an integer, one space, a double quote, the
// name, and a double quote as the line's last byte. An integer is an optional '-' and one or
// more ASCII digits whose value fits in 64 bits. The name is any bytes, quotes included: it runs
// from the first quote to the last byte. Anything else (a '+', two spaces, a trailing carriage
// return or space, a missing quote) makes an other line, shown as it is.
std::optional<PlayerLine> parsePlayerLine(std::string_view line);

// The value of the first pair whose key is exactly `key` (bytes compared as they are).
std::optional<std::string_view> findInfo(const StatusView& view, std::string_view key);

// The number of player lines.
inline std::size_t playerCount(const StatusView& view) {
  return view.players.size();
}

// sv_maxclients when it is a decimal number (ASCII digits only, fitting in 64 bits).
std::optional<std::int64_t> maximumPlayers(const StatusView& view);

inline std::optional<std::string_view> hostname(const StatusView& view) {
  return findInfo(view, "sv_hostname");
}
inline std::optional<std::string_view> mapName(const StatusView& view) {
  return findInfo(view, "mapname");
}
inline std::optional<std::string_view> gameType(const StatusView& view) {
  return findInfo(view, "g_gametype");
}

#endif  // SERVERLIST_PROTOCOL_STATUS_VIEW_H_
