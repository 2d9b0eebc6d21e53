#include "output/brief_table.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "output/color_codes.h"
#include "output/text.h"

namespace {

constexpr std::size_t kMapCap = 20;
constexpr std::size_t kTypeCap = 10;
constexpr std::size_t kPlayerCap = 20;
constexpr std::size_t kNameCapWithoutWidth = 32;
constexpr std::size_t kNameMinimum = 10;
constexpr std::string_view kSeparator = "  ";
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// Latin-1 bytes as UTF-8, each control as the placeholder, up to kBriefFieldBytes: a character
// that would pass them ends the text.
std::string displayText(std::string_view latin1) {
  std::string out;
  out.reserve(std::min(latin1.size(), kBriefFieldBytes));
  for (const char byte : latin1) {
    const auto c = static_cast<unsigned char>(byte);
    if (out.size() + (c < 0x80 || isControlCharacter(c) ? 1 : 2) > kBriefFieldBytes) {
      break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += byte;
    } else if (isControlCharacter(c)) {
      out += '?';
    } else {
      appendUtf8(c, out);
    }
  }
  return out;
}

// A cell's text: plain, or a name whose colour codes take no width and become SGR sequences
// (`color`) or nothing.
enum class Cell { kPlain, kName };

// Appends `text` (UTF-8) cut to `maxWidth` columns and returns the columns written; with `out`
// null it only measures. A character that would pass the limit ends the text, so a wide
// character is never split.
std::size_t appendCell(std::string_view text, Cell cell, bool color, std::size_t maxWidth,
                       std::string* out) {
  std::size_t width = 0;
  bool coloured = false;
  for (std::size_t i = 0; i < text.size();) {
    // A run of ASCII, the common case, is measured and copied at once. The cells hold no
    // controls, so each of its bytes is one column.
    std::size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80 &&
           !(cell == Cell::kName && text[run] == '^')) {
      ++run;
    }
    if (run > i) {
      const std::size_t columns = std::min(run - i, maxWidth - width);
      if (out != nullptr) {
        out->append(text.data() + i, columns);
      }
      width += columns;
      if (columns < run - i) {
        break;
      }
      i = run;
      continue;
    }
    if (cell == Cell::kName && isColorCode(text, i)) {
      if (color && out != nullptr) {
        *out += sgrForColorDigit(text[i + 1]);
        coloured = true;
      }
      i += 2;
      continue;
    }
    const Decoded decoded = decodeUtf8OrLatin1(text, i);
    const auto columns = static_cast<std::size_t>(codePointWidth(decoded.codePoint));
    if (columns > maxWidth - width) {
      break;
    }
    width += columns;
    if (out != nullptr) {
      appendUtf8(decoded.codePoint, *out);
    }
    i += decoded.length;
  }
  if (coloured) {
    *out += kSgrReset;
  }
  return width;
}

std::size_t cellWidth(std::string_view text, Cell cell) {
  return appendCell(text, cell, false, kUnlimited, nullptr);
}

void appendSpaces(std::size_t count, std::string& out) {
  out.append(count, ' ');
}

std::string pingText(const BriefRow& row) {
  std::string text;
  if (row.ping) {
    appendPingMilliseconds(*row.ping, text);
  } else {
    text = "-";
  }
  return text;
}

std::string playersText(const BriefRow& row) {
  if (!row.answered) {
    return "-";
  }
  char digits[48];
  char* end = std::to_chars(digits, digits + 24, row.players).ptr;
  *end++ = '/';
  if (row.maximum) {
    end = std::to_chars(end, digits + sizeof digits, *row.maximum).ptr;
  } else {
    *end++ = '-';
  }
  return {digits, end};
}

// Every column's width: the widest cell's (at least the header's), then capped. Cells are cut to
// their limits, kUnlimited for none.
struct Columns {
  std::size_t ping = 4;
  std::size_t players = 7;
  std::size_t map = 3;
  std::size_t type = 4;
  std::size_t player = 0;  // 0 without the PLAYER column
  std::size_t name = 4;
  std::size_t address = 7;
  std::size_t mapLimit = kUnlimited;
  std::size_t typeLimit = kUnlimited;
  std::size_t playerLimit = kUnlimited;
  std::size_t nameLimit = kUnlimited;
};

// The widest cell of each column.
Columns measureColumns(const std::vector<BriefRow>& rows, bool player) {
  Columns columns;
  columns.player = player ? 6 : 0;
  for (const BriefRow& row : rows) {
    columns.ping = std::max(columns.ping, pingText(row).size());
    columns.players = std::max(columns.players, playersText(row).size());
    columns.map = std::max(columns.map, cellWidth(row.map, Cell::kPlain));
    columns.type = std::max(columns.type, cellWidth(row.gameType, Cell::kPlain));
    columns.name = std::max(columns.name, cellWidth(row.name, Cell::kName));
    if (player) {
      columns.player = std::max(columns.player, cellWidth(row.player, Cell::kName));
    }
    columns.address = std::max(columns.address, row.address.size());
  }
  return columns;
}

// The caps. With a width, the map, the type and the player are cut at theirs and the name so that
// the line fits, but to no fewer than kNameMinimum columns.
void fitColumns(const BriefLayout& layout, Columns& columns) {
  columns.map = std::min(columns.map, kMapCap);
  columns.type = std::min(columns.type, kTypeCap);
  columns.player = std::min(columns.player, kPlayerCap);
  if (!layout.width) {
    columns.name = std::min(columns.name, kNameCapWithoutWidth);
    return;
  }
  const std::size_t playerColumn = layout.player ? columns.player + kSeparator.size() : 0;
  const std::size_t others = columns.ping + columns.players + columns.map + columns.type +
                             playerColumn + columns.address + 5 * kSeparator.size();
  const std::size_t left = *layout.width > others ? *layout.width - others : 0;
  columns.name = std::min(columns.name, std::max(left, kNameMinimum));
  columns.mapLimit = columns.map;
  columns.typeLimit = columns.type;
  columns.nameLimit = columns.name;
  columns.playerLimit = columns.player;
}

// Pads a left-aligned cell to its column; a longer cell gets no padding.
void pad(std::size_t written, std::size_t column, std::string& out) {
  if (written < column) {
    appendSpaces(column - written, out);
  }
}

void appendHeader(const Columns& columns, const BriefLayout& layout, std::string& out) {
  appendSpaces(columns.ping - 4, out);
  out += "PING";
  out += kSeparator;
  appendSpaces(columns.players - 7, out);
  out += "PLAYERS";
  out += kSeparator;
  out += "MAP";
  pad(3, columns.map, out);
  out += kSeparator;
  out += "TYPE";
  pad(4, columns.type, out);
  out += kSeparator;
  if (layout.player) {
    out += "PLAYER";
    pad(6, columns.player, out);
    out += kSeparator;
  }
  out += "NAME";
  pad(4, columns.name, out);
  out += kSeparator;
  out += "ADDRESS\n";
}

void appendRow(const BriefRow& row, const Columns& columns, const BriefLayout& layout,
               std::string& out) {
  const std::string ping = pingText(row);
  const std::string players = playersText(row);
  appendSpaces(columns.ping - ping.size(), out);
  out += ping;
  out += kSeparator;
  appendSpaces(columns.players - players.size(), out);
  out += players;
  out += kSeparator;
  pad(appendCell(row.map, Cell::kPlain, false, columns.mapLimit, &out), columns.map, out);
  out += kSeparator;
  pad(appendCell(row.gameType, Cell::kPlain, false, columns.typeLimit, &out), columns.type, out);
  out += kSeparator;
  if (layout.player) {
    pad(appendCell(row.player, Cell::kName, layout.color, columns.playerLimit, &out),
        columns.player, out);
    out += kSeparator;
  }
  pad(appendCell(row.name, Cell::kName, layout.color, columns.nameLimit, &out), columns.name, out);
  out += kSeparator;
  out += row.address;
  out += '\n';
}

// Pings first, lowest first.
bool pingBefore(const BriefRow& a, const BriefRow& b) {
  if (a.ping.has_value() != b.ping.has_value()) {
    return a.ping.has_value();
  }
  return a.ping && *a.ping < *b.ping;
}

}  // namespace

BriefRow makeUnansweredRow(std::string_view address) {
  BriefRow row;
  row.name = "no answer";
  row.address = address;
  row.answered = false;
  return row;
}

BriefRow makeBriefRow(std::string_view address, std::optional<std::chrono::nanoseconds> ping,
                      const StatusView& view, const PlayerLine* player) {
  BriefRow row;
  if (player != nullptr) {
    row.player = displayText(player->name);
  }
  row.ping = ping;
  row.players = playerCount(view);
  row.maximum = maximumPlayers(view);
  row.map = displayText(mapName(view).value_or(""));
  row.gameType = displayText(gameType(view).value_or(""));
  const std::string_view name = hostname(view).value_or("");
  row.name = displayText(name);
  row.sortName = withoutColorCodes(name);
  if (row.sortName.size() > kBriefFieldBytes) {
    row.sortName.resize(kBriefFieldBytes);  // Latin-1: every byte is a character
    row.sortName.shrink_to_fit();
  }
  for (char& c : row.sortName) {
    c = static_cast<char>(foldLatin1(static_cast<unsigned char>(c)));
  }
  row.address = address;
  return row;
}

void sortBriefRows(std::vector<BriefRow>& rows, SortKey key) {
  // Pointers are sorted and each row is moved once, rather than at every step of the merge.
  std::vector<BriefRow*> order;
  order.reserve(rows.size());
  for (BriefRow& row : rows) {
    order.push_back(&row);
  }
  switch (key) {
    case SortKey::kPing:
      std::stable_sort(order.begin(), order.end(),
                       [](const BriefRow* a, const BriefRow* b) { return pingBefore(*a, *b); });
      break;
    case SortKey::kPlayers:
      std::stable_sort(order.begin(), order.end(), [](const BriefRow* a, const BriefRow* b) {
        if (a->players != b->players) {
          return a->players > b->players;
        }
        return pingBefore(*a, *b);
      });
      break;
    case SortKey::kName:
      std::stable_sort(order.begin(), order.end(), [](const BriefRow* a, const BriefRow* b) {
        return a->sortName < b->sortName;
      });
      break;
  }
  std::vector<BriefRow> sorted;
  sorted.reserve(rows.size());
  for (BriefRow* row : order) {
    sorted.push_back(std::move(*row));
  }
  rows = std::move(sorted);
}

void appendBriefTable(const std::vector<BriefRow>& rows, const BriefLayout& layout,
                      std::string& out) {
  if (rows.empty()) {
    return;
  }
  Columns columns = measureColumns(rows, layout.player);
  fitColumns(layout, columns);
  appendHeader(columns, layout, out);
  for (const BriefRow& row : rows) {
    appendRow(row, columns, layout, out);
  }
}
