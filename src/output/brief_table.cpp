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
  return std::string(digits, end);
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
  std::vector<std::string> pings;
  std::vector<std::string> players;
  pings.reserve(rows.size());
  players.reserve(rows.size());
  std::size_t pingWidth = 4;  // the headers' widths
  std::size_t playersWidth = 7;
  std::size_t mapWidth = 3;
  std::size_t typeWidth = 4;
  std::size_t nameWidth = 4;
  std::size_t playerWidth = layout.player ? 6 : 0;
  for (const BriefRow& row : rows) {
    pings.push_back(pingText(row));
    players.push_back(playersText(row));
    pingWidth = std::max(pingWidth, pings.back().size());
    playersWidth = std::max(playersWidth, players.back().size());
    mapWidth = std::max(mapWidth, cellWidth(row.map, Cell::kPlain));
    typeWidth = std::max(typeWidth, cellWidth(row.gameType, Cell::kPlain));
    nameWidth = std::max(nameWidth, cellWidth(row.name, Cell::kName));
    if (layout.player) {
      playerWidth = std::max(playerWidth, cellWidth(row.player, Cell::kName));
    }
  }
  mapWidth = std::min(mapWidth, kMapCap);
  typeWidth = std::min(typeWidth, kTypeCap);
  playerWidth = std::min(playerWidth, kPlayerCap);
  const std::size_t playerColumn = layout.player ? playerWidth + kSeparator.size() : 0;

  std::size_t mapLimit = kUnlimited;
  std::size_t typeLimit = kUnlimited;
  std::size_t nameLimit = kUnlimited;
  std::size_t playerLimit = kUnlimited;
  if (layout.width) {
    std::size_t addressWidth = 7;
    for (const BriefRow& row : rows) {
      addressWidth = std::max(addressWidth, row.address.size());
    }
    const std::size_t others = pingWidth + playersWidth + mapWidth + typeWidth + playerColumn +
                               addressWidth + 5 * kSeparator.size();
    const std::size_t left = *layout.width > others ? *layout.width - others : 0;
    nameWidth = std::min(nameWidth, std::max(left, kNameMinimum));
    mapLimit = mapWidth;
    typeLimit = typeWidth;
    nameLimit = nameWidth;
    playerLimit = playerWidth;
  } else {
    nameWidth = std::min(nameWidth, kNameCapWithoutWidth);
  }

  // Pads a left-aligned cell to its column; a longer cell gets no padding.
  const auto pad = [&out](std::size_t written, std::size_t column) {
    if (written < column) {
      appendSpaces(column - written, out);
    }
  };

  appendSpaces(pingWidth - 4, out);
  out += "PING";
  out += kSeparator;
  appendSpaces(playersWidth - 7, out);
  out += "PLAYERS";
  out += kSeparator;
  out += "MAP";
  pad(3, mapWidth);
  out += kSeparator;
  out += "TYPE";
  pad(4, typeWidth);
  out += kSeparator;
  if (layout.player) {
    out += "PLAYER";
    pad(6, playerWidth);
    out += kSeparator;
  }
  out += "NAME";
  pad(4, nameWidth);
  out += kSeparator;
  out += "ADDRESS\n";

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BriefRow& row = rows[i];
    appendSpaces(pingWidth - pings[i].size(), out);
    out += pings[i];
    out += kSeparator;
    appendSpaces(playersWidth - players[i].size(), out);
    out += players[i];
    out += kSeparator;
    pad(appendCell(row.map, Cell::kPlain, false, mapLimit, &out), mapWidth);
    out += kSeparator;
    pad(appendCell(row.gameType, Cell::kPlain, false, typeLimit, &out), typeWidth);
    out += kSeparator;
    if (layout.player) {
      pad(appendCell(row.player, Cell::kName, layout.color, playerLimit, &out), playerWidth);
      out += kSeparator;
    }
    pad(appendCell(row.name, Cell::kName, layout.color, nameLimit, &out), nameWidth);
    out += kSeparator;
    out += row.address;
    out += '\n';
  }
}
