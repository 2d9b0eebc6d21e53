#ifndef SERVERLIST_OUTPUT_BRIEF_TABLE_H_
#define SERVERLIST_OUTPUT_BRIEF_TABLE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/status_view.h"

// The one-line-per-server view, printed when the window closes:
//
//   PING  PLAYERS  MAP         TYPE  NAME           ADDRESS
//   12.5     3/16  sim_arena1  4     Sim Server 17  127.1.0.18:27960
//      -      0/-  q3dm17      0     Silent Server  127.1.0.19:27960
//
// The name is sv_hostname, the map mapname, the type g_gametype, all of them Latin-1 like the
// report. Control characters (C0, DEL, C1) are shown as '?', whether or not the output is a
// terminal: they would break the one line per server, and on a terminal they would act.

// Bytes kept of each text of a row (map, gameType, name, sortName), cut where a character ends:
// a server may send a 32 KB name, and a row costs no more for it. A cell is cut to the width of
// its column anyway (20 columns for the map, 10 for the type, the terminal's for the name), and a
// name of 256 bytes is wider than any list shows.
inline constexpr std::size_t kBriefFieldBytes = 256;

// The texts of a row, in the order they are kept.
enum class BriefText : std::uint8_t {
  kMap,       // UTF-8, controls as '?'
  kGameType,  // the same
  kName,      // the same, colour codes kept
  kPlayer,    // --player: the name of the player found, the same
  kSortName,  // Latin-1 without colour codes, case folded
  kAddress,
  kPlayers,  // for the HTML page alone (setPlayersText); empty otherwise
};
inline constexpr std::size_t kBriefTexts = 7;

// Bytes kept of a row's players (kPlayers), whatever their number: a server may send thousands
// of player lines, and the page shows what a row holds.
inline constexpr std::size_t kBriefPlayersBytes = 2048;

// What a row shows, copied out of the reply so that it outlives the datagram, each text cut to
// kBriefFieldBytes. The texts lie one after another in one string: a row costs one allocation
// however many of its texts are long, and a table of many thousand rows stays small and quick to
// grow.
struct BriefRow {
  std::optional<std::chrono::nanoseconds> ping;
  std::size_t players = 0;
  std::optional<std::int64_t> maximum;  // sv_maxclients; "-" when absent
  bool answered = true;   // false: a server that was asked and never answered (--unanswered)
  bool password = false;  // g_needpass is 1
  std::string texts;      // every BriefText, in order
  std::array<std::uint32_t, kBriefTexts> ends{};  // where each text ends in `texts`

  std::string_view text(BriefText which) const {
    const auto i = static_cast<std::size_t>(which);
    const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(texts).substr(begin, ends[i] - begin);
  }
  std::string_view map() const { return text(BriefText::kMap); }
  std::string_view gameType() const { return text(BriefText::kGameType); }
  std::string_view name() const { return text(BriefText::kName); }
  std::string_view player() const { return text(BriefText::kPlayer); }
  std::string_view sortName() const { return text(BriefText::kSortName); }
  std::string_view address() const { return text(BriefText::kAddress); }
  std::string_view playerLines() const { return text(BriefText::kPlayers); }

  // Replaces one text, as it is given (not cut).
  void setText(BriefText which, std::string_view text);
};

BriefRow makeBriefRow(std::string_view address, std::optional<std::chrono::nanoseconds> ping,
                      const StatusView& view, const PlayerLine* player = nullptr);

// Keeps the view's players in the row (kPlayers), one line each, "score ping name\n", the name
// as the row's other texts (UTF-8, controls as '?', cut to kBriefFieldBytes), in the order sent,
// as many as fit in kBriefPlayersBytes; the players that do not fit are left out.
void setPlayersText(BriefRow& row, const StatusView& view);

// "players/maximum" of a row that answered, as the PLAYERS column shows it: "8/16", or "8/-"
// when the server sent no maximum.
void appendPlayerCount(const BriefRow& row, std::string& out);

// The row of a server that was asked and never answered: no ping, "-" for the players and
// "no answer" for the name.
BriefRow makeUnansweredRow(std::string_view address);

enum class SortKey {
  kPing,     // lowest first, servers without a ping last
  kPlayers,  // most first; equal counts by ping
  kName,     // by the name without colour codes, ignoring ASCII and Latin-1 case
};

// Sorts stably: rows that compare equal keep their order of arrival.
void sortBriefRows(std::vector<BriefRow>& rows, SortKey key);

struct BriefLayout {
  // The terminal's width in columns; without it (a pipe or a file) nothing is cut.
  std::optional<std::size_t> width;
  // The name's colour codes as SGR sequences; otherwise they are removed and no escape byte is
  // written at all.
  bool color = false;
  // A PLAYER column before the name, for --player: the rows' `player`, capped at 20 columns as
  // the map is, with its colour codes as the name's.
  bool player = false;
};

// Column widths follow the widest cell, up to a cap for the map (20 columns), the game type
// (10), the player (20) and, without a terminal width, the name (32); a longer cell is written in
// full and pushes the rest of its line to the right. With a width, the map and the type are cut at
// their caps and the name is cut so that the line fits, but to no fewer than 10 columns. Widths
// count terminal columns (see codePointWidth), not bytes.
//
// Appends a header line and one line per row, in the rows' order; for no rows, the header alone,
// so that a script still sees the columns.
void appendBriefTable(const std::vector<BriefRow>& rows, const BriefLayout& layout,
                      std::string& out);

#endif  // SERVERLIST_OUTPUT_BRIEF_TABLE_H_
