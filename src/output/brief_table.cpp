#include "output/brief_table.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/byte_words.h"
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

// Writes Latin-1 bytes as UTF-8 at `w`, each control as the placeholder, up to
// kBriefFieldBytes (a character that would pass them ends the text), and returns the end (and
// up to kScanOverreach bytes past it).
char* writeDisplayText(std::string_view latin1, char* w) {
  char* const end = w + kBriefFieldBytes;
  const std::size_t n = latin1.size();
  const auto special = [](std::uint64_t word) { return controlOrHighBytes(word); };
  for (std::size_t i = 0; i < n && w < end; ++i) {
    // A run of printable ASCII, the common case, is copied by the scan, no further than the room.
    i = copyUnmarked(latin1.data(), i, std::min(n, i + static_cast<std::size_t>(end - w)), n,
                     special, w);
    if (i == n || w == end) {
      break;
    }
    const auto c = static_cast<unsigned char>(latin1[i]);
    if (isControlCharacter(c)) {
      *w++ = '?';
    } else if (end - w >= 2) {
      w = writeUtf8(c, w);
    } else {
      break;
    }
  }
  return w;
}

// Writes the name at `w` as the sort by name compares it, and returns the end: without colour
// codes, cut to kBriefFieldBytes (Latin-1: every byte is a character), its letters folded to
// lower case.
char* writeSortText(std::string_view name, char* w) {
  char* const end = w + kBriefFieldBytes;
  for (std::size_t i = 0; i < name.size() && w < end; ++i) {
    if (isColorCode(name, i)) {
      ++i;
    } else {
      *w++ = static_cast<char>(foldLatin1(static_cast<unsigned char>(name[i])));
    }
  }
  return w;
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
  SgrColoring coloring;
  const bool name = cell == Cell::kName;
  const auto special = [name](std::uint64_t word) {
    return highBytes(word) | (name ? bytesEqual(word, '^') : 0);
  };
  for (std::size_t i = 0; i < text.size();) {
    // A run of ASCII, the common case, is measured and copied at once. The cells hold no
    // controls, so each of its bytes is one column.
    const std::size_t run = findMarked(text.data(), i, text.size(), text.size(), special);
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
        appendColorStep(coloring, text, i, *out);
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
  if (out != nullptr) {
    endColoring(coloring, *out);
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
  std::string text;
  appendPlayerCount(row, text);
  return text;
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
    columns.map = std::max(columns.map, cellWidth(row.map(), Cell::kPlain));
    columns.type = std::max(columns.type, cellWidth(row.gameType(), Cell::kPlain));
    columns.name = std::max(columns.name, cellWidth(row.name(), Cell::kName));
    if (player) {
      columns.player = std::max(columns.player, cellWidth(row.player(), Cell::kName));
    }
    columns.address = std::max(columns.address, row.address().size());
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
  pad(appendCell(row.map(), Cell::kPlain, false, columns.mapLimit, &out), columns.map, out);
  out += kSeparator;
  pad(appendCell(row.gameType(), Cell::kPlain, false, columns.typeLimit, &out), columns.type, out);
  out += kSeparator;
  if (layout.player) {
    pad(appendCell(row.player(), Cell::kName, layout.color, columns.playerLimit, &out),
        columns.player, out);
    out += kSeparator;
  }
  pad(appendCell(row.name(), Cell::kName, layout.color, columns.nameLimit, &out), columns.name,
      out);
  out += kSeparator;
  out += row.address();
  out += '\n';
}

// The bytes of a line whose cells are ASCII: room made once for the whole table, where each
// character wider in bytes or each colour only adds to what the string grows by itself.
std::size_t lineBytes(const Columns& columns, const BriefLayout& layout) {
  const std::size_t playerColumn = layout.player ? columns.player + kSeparator.size() : 0;
  return columns.ping + columns.players + columns.map + columns.type + playerColumn + columns.name +
         columns.address + 5 * kSeparator.size() + 1;
}

// A place of the sorted order: the sort's keys of one row, compared in turn, and the row's
// index, which makes the order of equal keys the order of arrival. Compact, so that the sort
// reads no row.
struct SortEntry {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  std::size_t index = 0;
};

bool operator<(const SortEntry& a, const SortEntry& b) {
  if (a.first != b.first) {
    return a.first < b.first;
  }
  if (a.second != b.second) {
    return a.second < b.second;
  }
  if (a.third != b.third) {
    return a.third < b.third;
  }
  return a.index < b.index;
}

// The ping as two keys: rows with a ping first, then lowest first (the sign bit flipped, so that
// the order of the signed value is that of the unsigned key).
void setPingKeys(const BriefRow& row, std::uint64_t& missing, std::uint64_t& ping) {
  missing = row.ping ? 0 : 1;
  ping = row.ping ? static_cast<std::uint64_t>(row.ping->count()) ^ std::uint64_t{1} << 63 : 0;
}

// The order for kPing or kPlayers: order[k] is the index of the row that goes to place k.
std::vector<std::size_t> orderByNumbers(const std::vector<BriefRow>& rows, SortKey key) {
  std::vector<SortEntry> entries(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SortEntry& entry = entries[i];
    entry.index = i;
    if (key == SortKey::kPlayers) {
      entry.first = ~std::uint64_t{rows[i].players};  // most first
      setPingKeys(rows[i], entry.second, entry.third);
    } else {
      setPingKeys(rows[i], entry.first, entry.second);
    }
  }
  std::sort(entries.begin(), entries.end());
  std::vector<std::size_t> order(rows.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    order[k] = entries[k].index;
  }
  return order;
}

std::vector<std::size_t> orderByName(const std::vector<BriefRow>& rows) {
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&rows](std::size_t a, std::size_t b) {
    return rows[a].sortName() < rows[b].sortName();
  });
  return order;
}

// Puts the rows in `order` in place, each cycle of the permutation followed once with one row
// held aside: every row is moved about once, and no second table is made.
void applyOrder(std::vector<std::size_t>& order, std::vector<BriefRow>& rows) {
  for (std::size_t start = 0; start < rows.size(); ++start) {
    if (order[start] == start) {
      continue;  // in its place already, or placed by an earlier cycle
    }
    BriefRow held = std::move(rows[start]);
    std::size_t k = start;
    while (order[k] != start) {
      const std::size_t from = order[k];
      rows[k] = std::move(rows[from]);
      order[k] = k;
      k = from;
    }
    rows[k] = std::move(held);
    order[k] = k;
  }
}

}  // namespace

void BriefRow::setText(BriefText which, std::string_view text) {
  const auto i = static_cast<std::size_t>(which);
  const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
  texts.replace(begin, ends[i] - begin, text);
  const auto added = static_cast<std::uint32_t>(text.size()) - (ends[i] - begin);
  for (std::size_t k = i; k < kBriefTexts; ++k) {
    ends[k] += added;  // unsigned: wraps back where the text got shorter
  }
}

BriefRow makeUnansweredRow(std::string_view address) {
  BriefRow row;
  row.setText(BriefText::kName, "no answer");
  row.setText(BriefText::kAddress, address);
  row.answered = false;
  return row;
}

BriefRow makeBriefRow(std::string_view address, std::optional<std::chrono::nanoseconds> ping,
                      const StatusView& view, const PlayerLine* player) {
  BriefRow row;
  row.ping = ping;
  row.players = playerCount(view);
  row.maximum = maximumPlayers(view);
  // The texts but the address are written on the stack, each where the one before ended, and
  // copied to the row at once.
  char texts[(kBriefTexts - 1) * kBriefFieldBytes + kScanOverreach];
  char* w = texts;
  const auto ended = [&row, &w, &texts](BriefText which) {
    row.ends[static_cast<std::size_t>(which)] = static_cast<std::uint32_t>(w - texts);
  };
  w = writeDisplayText(mapName(view).value_or(""), w);
  ended(BriefText::kMap);
  w = writeDisplayText(gameType(view).value_or(""), w);
  ended(BriefText::kGameType);
  const std::string_view name = hostname(view).value_or("");
  w = writeDisplayText(name, w);
  ended(BriefText::kName);
  if (player != nullptr) {
    w = writeDisplayText(player->name, w);
  }
  ended(BriefText::kPlayer);
  w = writeSortText(name, w);
  ended(BriefText::kSortName);
  const auto stacked = static_cast<std::size_t>(w - texts);
  row.texts.reserve(stacked + address.size());
  row.texts.assign(texts, stacked);
  row.texts += address;
  // The address and the texts after it, empty, end where the texts do.
  for (auto k = static_cast<std::size_t>(BriefText::kAddress); k < kBriefTexts; ++k) {
    row.ends[k] = static_cast<std::uint32_t>(row.texts.size());
  }
  row.password = findInfo(view, "g_needpass") == "1";
  return row;
}

void appendPlayerCount(const BriefRow& row, std::string& out) {
  appendDecimal(row.players, out);
  out += '/';
  if (row.maximum) {
    appendDecimal(*row.maximum, out);
  } else {
    out += '-';
  }
}

void setPlayersText(BriefRow& row, const StatusView& view) {
  // Each line is written on the stack, and taken back when it passes the bound.
  char lines[kBriefPlayersBytes + kBriefFieldBytes + 64];
  char* w = lines;
  for (const PlayerLine& player : view.players) {
    char* const start = w;
    w = std::to_chars(w, w + 20, player.score).ptr;
    *w++ = ' ';
    w = std::to_chars(w, w + 20, player.ping).ptr;
    *w++ = ' ';
    w = writeDisplayText(player.name, w);
    *w++ = '\n';
    if (w - lines > static_cast<std::ptrdiff_t>(kBriefPlayersBytes)) {
      w = start;
      break;
    }
  }
  row.setText(BriefText::kPlayers, std::string_view(lines, static_cast<std::size_t>(w - lines)));
}

void sortBriefRows(std::vector<BriefRow>& rows, SortKey key) {
  std::vector<std::size_t> order =
      key == SortKey::kName ? orderByName(rows) : orderByNumbers(rows, key);
  applyOrder(order, rows);
}

void appendBriefTable(const std::vector<BriefRow>& rows, const BriefLayout& layout,
                      std::string& out) {
  Columns columns = measureColumns(rows, layout.player);
  fitColumns(layout, columns);
  out.reserve(out.size() + (rows.size() + 1) * lineBytes(columns, layout));
  appendHeader(columns, layout, out);
  for (const BriefRow& row : rows) {
    appendRow(row, columns, layout, out);
  }
}
