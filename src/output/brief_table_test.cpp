#include "output/brief_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "output/brief_rows_for_tests.h"
#include "output/display_width_for_tests.h"
#include "output/text.h"
#include "protocol/datagram.h"

namespace {

using namespace std::chrono_literals;

std::vector<BriefRow> sampleRows() {
  return {
      rowOf("192.0.2.7:27960", 12'500'000ns,
            "\\sv_hostname\\^1Red^7Fox\\mapname\\q3dm17\\g_gametype\\4\\sv_maxclients\\16", 3),
      rowOf("192.0.2.8:27960", std::nullopt,
            "\\sv_hostname\\Caf\xE9\x1b[2J\\mapname\\dock\\g_gametype\\0", 0),
      rowOf("198.51.100.1:27961", 5'000'000ns,
            "\\sv_hostname\\Long name here\\mapname\\lava\\g_gametype\\10\\sv_maxclients\\8", 8),
  };
}

std::string table(const std::vector<BriefRow>& rows, BriefLayout layout) {
  std::string out;
  appendBriefTable(rows, layout, out);
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends in a line feed";
  return lines;
}

// A row keeps at most kBriefFieldBytes of each text, cut where a character ends: a server's
// 32 KB name costs a row no more than a short one.
TEST(BriefTable, StoresEachTextCutToItsLimit) {
  std::string longName;
  for (int i = 0; i < 32 * 1024; ++i) {
    longName += i % 7 == 6 ? '\xE9' : static_cast<char>('a' + i % 7);  // é: two bytes in UTF-8
  }
  const std::string accents(1000, '\xE9');
  const BriefRow row = rowOf(
      "192.0.2.7:27960", 1ms,
      "\\sv_hostname\\" + longName + "\\mapname\\x" + accents + "\\g_gametype\\" + accents, 0);
  std::string utf8Accents;
  for (std::size_t i = 0; i < 128; ++i) {
    utf8Accents += "\xC3\xA9";
  }
  // Seven characters in eight bytes fill the limit exactly.
  ASSERT_EQ(row.name().size(), kBriefFieldBytes);
  EXPECT_EQ(row.name().substr(0, 16),
            "abcdef\xC3\xA9"
            "abcdef\xC3\xA9");
  EXPECT_EQ(row.gameType(), utf8Accents);
  // An accent that would pass the limit by a byte is left out whole.
  EXPECT_EQ(row.map(), "x" + utf8Accents.substr(0, 254));
  // Latin-1, one byte a character.
  ASSERT_EQ(row.sortName().size(), kBriefFieldBytes);
  EXPECT_EQ(row.sortName().substr(0, 7), "abcdef\xE9");
}

TEST(BriefTable, CopiesTheReplyIntoARowWithControlsShown) {
  const BriefRow row =
      rowOf("192.0.2.7:27960", 1ms,
            "\\sv_hostname\\^1A\x1b]0;x\x07\x9B\x7F\t\xE9\\mapname\\m\x01\\g_gametype\\\x85"
            "ctf\\sv_maxclients\\12",
            2);
  // C0, C1 and DEL as '?', Latin-1 as UTF-8.
  EXPECT_EQ(row.name(), "^1A?]0;x" + std::string(4, '?') + "\xC3\xA9");
  EXPECT_EQ(row.map(), "m?");
  EXPECT_EQ(row.gameType(), "?ctf");
  EXPECT_EQ(row.sortName(), "a\x1b]0;x\x07\x9B\x7F\t\xE9");  // folded bytes, without codes
  EXPECT_EQ(row.players, 2u);
  EXPECT_EQ(row.maximum, 12);
  EXPECT_EQ(row.ping, 1ms);
  EXPECT_EQ(row.address(), "192.0.2.7:27960");

  const BriefRow bare = rowOf("192.0.2.9:1", std::nullopt, "\\a\\1", 0);
  EXPECT_EQ(bare.name(), "");
  EXPECT_EQ(bare.map(), "");
  EXPECT_EQ(bare.maximum, std::nullopt);
}

TEST(BriefTable, AlignsTheColumnsIntoAPipe) {
  const std::string expected =
      "PING  PLAYERS  MAP     TYPE  NAME            ADDRESS\n"
      "12.5     3/16  q3dm17  4     RedFox          192.0.2.7:27960\n"
      "   -      0/-  dock    0     Caf\xC3\xA9?[2J        192.0.2.8:27960\n"
      " 5.0      8/8  lava    10    Long name here  198.51.100.1:27961\n";
  EXPECT_EQ(table(sampleRows(), {}), expected);
  // No row, as when the filters match no server: the header still names the columns.
  EXPECT_EQ(table({}, {}), "PING  PLAYERS  MAP  TYPE  NAME  ADDRESS\n");
  EXPECT_EQ(table({}, {.width = std::nullopt, .color = false, .player = true}),
            "PING  PLAYERS  MAP  TYPE  PLAYER  NAME  ADDRESS\n");
}

TEST(BriefTable, CutsOnlyTheNameToFitAWidth) {
  const std::vector<BriefRow> rows = sampleRows();
  // Everything but the name takes 49 columns here.
  struct Case {
    std::size_t width;
    std::string lastName;  // the third row's name cell, padding included
  };
  const Case cases[] = {
      {200, "Long name here"}, {63, "Long name here"}, {62, "Long name her"},
      {60, "Long name h"},     {59, "Long name "},     {40, "Long name "},  // never below ten
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = splitLines(table(rows, {c.width, false}));
    ASSERT_EQ(lines.size(), 4u);
    const std::size_t nameAt = lines[0].find("NAME");
    const std::size_t addressAt = lines[0].find("ADDRESS");
    EXPECT_EQ(lines[3].substr(nameAt, addressAt - 2 - nameAt), c.lastName) << c.width;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The columns stay aligned, and a line passes the width only where ten name columns do.
      const std::size_t lastColumn = lines[i].rfind("  ") + 2;
      EXPECT_EQ(displayWidth(lines[i].substr(0, lastColumn)), addressAt) << lines[i];
      if (c.width >= 59) {
        EXPECT_LE(displayWidth(lines[i]), c.width) << lines[i];
      }
    }
  }
  // The name is the only cell cut: a long map is cut at its cap, not to fit.
  std::vector<BriefRow> longMap = rows;
  longMap[0].setText(BriefText::kMap, std::string(30, 'm'));
  const std::vector<std::string> lines = splitLines(table(longMap, {60, false}));
  EXPECT_NE(lines[1].find(std::string(20, 'm') + "  4 "), std::string::npos);
  EXPECT_EQ(lines[1].find(std::string(21, 'm')), std::string::npos);
}

// The texts share one string: replacing one, longer or shorter, leaves the others as they were.
TEST(BriefTable, ReplacesOneTextOfARow) {
  BriefRow row = rowOf("192.0.2.7:27960", std::nullopt,
                       "\\sv_hostname\\Alpha\\mapname\\q3dm17\\g_gametype\\4", 0);
  row.setText(BriefText::kName, "a much longer name");
  EXPECT_EQ(row.name(), "a much longer name");
  row.setText(BriefText::kMap, "m");
  row.setText(BriefText::kPlayer, "p");
  EXPECT_EQ(row.map(), "m");
  EXPECT_EQ(row.gameType(), "4");
  EXPECT_EQ(row.name(), "a much longer name");
  EXPECT_EQ(row.player(), "p");
  EXPECT_EQ(row.sortName(), "alpha");
  EXPECT_EQ(row.address(), "192.0.2.7:27960");
}

// The page's players: one line each, the names shown as the row's texts, and no more of them
// than fit in kBriefPlayersBytes, however many the server sends; the row's other texts stay.
TEST(BriefTable, KeepsThePlayersForThePageUpToABound) {
  std::string datagram =
      "\xFF\xFF\xFF\xFFstatusResponse\n\\sv_hostname\\x\\g_needpass\\1\n"
      "5 20 \"^1Red\x1b[2J\xE9\"\n-3 999 \"\"\nnot a player\n";
  for (int i = 0; i < 5000; ++i) {
    datagram += "1 2 \"" + std::string(40, 'n') + "\"\n";
  }
  const StatusView view = parseStatusView(datagram, splitDatagram(datagram)->endIndex);
  BriefRow row = makeBriefRow("192.0.2.7:27960", std::nullopt, view);
  EXPECT_TRUE(row.password);
  EXPECT_EQ(row.playerLines(), "");
  setPlayersText(row, view);
  const std::string_view lines = row.playerLines();
  EXPECT_EQ(lines.substr(0, 33), "5 20 ^1Red?[2J\xC3\xA9\n-3 999 \n1 2 nnnn");
  EXPECT_LE(lines.size(), kBriefPlayersBytes);
  EXPECT_GT(lines.size(), kBriefPlayersBytes - 48);
  EXPECT_EQ(lines.back(), '\n');  // whole lines only
  EXPECT_EQ(row.name(), "x");
  EXPECT_EQ(row.address(), "192.0.2.7:27960");
  EXPECT_FALSE(rowOf("192.0.2.7:27960", std::nullopt, "\\g_needpass\\0", 0).password);
}

TEST(BriefTable, WithoutAWidthCutsNothing) {
  std::vector<BriefRow> rows = sampleRows();
  rows[1].setText(BriefText::kName, std::string(50, 'n'));
  rows[1].setText(BriefText::kMap, std::string(30, 'm'));
  rows[1].setText(BriefText::kGameType, std::string(12, 't'));
  const std::vector<std::string> lines = splitLines(table(rows, {}));
  ASSERT_EQ(lines.size(), 4u);
  // The long cells are whole and push the rest of their line; the columns keep their caps.
  EXPECT_NE(lines[2].find(std::string(30, 'm') + "  " + std::string(12, 't') + "  " +
                          std::string(50, 'n') + "  192.0.2.8:27960"),
            std::string::npos);
  EXPECT_EQ(lines[0].find("ADDRESS"), 4 + 2 + 7 + 2 + 20 + 2 + 10 + 2 + 32 + 2u);
  EXPECT_EQ(lines[3].find("198.51.100.1"), lines[0].find("ADDRESS"));
}

TEST(BriefTable, CountsColumnsNotBytes) {
  BriefRow row;
  row.setText(BriefText::kAddress, "192.0.2.1:1");
  struct Case {
    std::string name;
    std::size_t width;  // the table's width: the name gets width - 39 columns
    std::string cell;   // the name cell, padding included
  };
  const Case cases[] = {
      // 東京サーバー: six characters two columns wide.
      {"\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90\xE3\x83\xBC", 50,
       "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90 "},  // a wide one is not split
      {"\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90\xE3\x83\xBC", 51,
       "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90\xE3\x83\xBC"},
      // Combining accents take no column and stay with their letter.
      {"e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81",
       49,
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81"},
      // Latin-1 letters are two bytes and one column.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9",
       50,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
  };
  for (const Case& c : cases) {
    row.setText(BriefText::kName, c.name);
    const std::vector<std::string> lines = splitLines(table({row}, {c.width, false}));
    ASSERT_EQ(lines.size(), 2u);
    const std::string& line = lines[1];
    const std::size_t nameAt = lines[0].find("NAME");
    EXPECT_EQ(line.substr(nameAt, line.size() - nameAt - 2 - row.address().size()), c.cell)
        << c.width;
    EXPECT_LE(displayWidth(line), c.width);
  }
}

TEST(BriefTable, ColoursTheNameOnlyWhenAsked) {
  const std::vector<BriefRow> rows = sampleRows();
  const std::string plain = table(rows, {});
  const std::string coloured = table(rows, {std::nullopt, true});
  // No escape byte at all without colours, though a server sent one.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(splitLines(coloured)[1],
            "12.5     3/16  q3dm17  4     \x1b[31mRed\x1b[37mFox\x1b[0m          192.0.2.7:27960");
  // The other rows have no codes: they are as in the plain table.
  EXPECT_EQ(splitLines(coloured)[2], splitLines(plain)[2]);
  EXPECT_EQ(splitLines(coloured)[3], splitLines(plain)[3]);
  // Cut inside the name: the colours still end with the reset, and the padding follows it.
  std::vector<BriefRow> one = {rows[0]};
  one[0].setText(BriefText::kName, "^1Red^7Fox and more text");
  const std::string cut = splitLines(table(one, {48, true}))[1];
  EXPECT_NE(cut.find("\x1b[31mRed\x1b[37mFox and\x1b[0m  192.0.2.7"), std::string::npos) << cut;
}

TEST(BriefTable, SortsByPingPlayersOrName) {
  const auto row = [](const char* address, std::optional<std::chrono::nanoseconds> ping,
                      std::size_t players, const char* sortName) {
    BriefRow r;
    r.setText(BriefText::kAddress, address);
    r.ping = ping;
    r.players = players;
    r.setText(BriefText::kSortName, sortName);
    return r;
  };
  const std::vector<BriefRow> rows = {
      row("a", std::nullopt, 4, "delta"), row("b", 30ms, 2, "alpha"), row("c", 10ms, 2, "charlie"),
      row("d", std::nullopt, 0, "bravo"), row("e", 10ms, 7, "alpha"), row("f", 20ms, 4, "echo"),
  };
  struct Case {
    SortKey key;
    std::string order;
  };
  const Case cases[] = {
      {SortKey::kPing, "cefbad"},     // equal pings keep their order; no ping last
      {SortKey::kPlayers, "efacbd"},  // most first; equal counts by ping
      {SortKey::kName, "bedcaf"},     // equal names keep their order
  };
  for (const Case& c : cases) {
    std::vector<BriefRow> sorted = rows;
    sortBriefRows(sorted, c.key);
    std::string order;
    for (const BriefRow& r : sorted) {
      order += r.address();
    }
    EXPECT_EQ(order, c.order);
  }
}

TEST(BriefTable, SortsALargeTableAsAStableSortByItsRule) {
  // Hundreds of rows with few distinct values, so that every key ties often and the order moves
  // rows along long cycles; pings missing, negative and at both ends of their range.
  std::vector<BriefRow> rows;
  std::uint64_t state = 7;
  const auto next = [&state](std::uint64_t count) {
    state = state * 6364136223846793005 + 1442695040888963407;
    return (state >> 33) % count;
  };
  const std::optional<std::chrono::nanoseconds> pings[] = {std::nullopt,
                                                           std::chrono::nanoseconds::min(),
                                                           std::chrono::nanoseconds::max(),
                                                           -1ns,
                                                           0ns,
                                                           1ns,
                                                           12ms,
                                                           12ms + 1ns};
  for (int i = 0; i < 500; ++i) {
    BriefRow row;
    row.setText(BriefText::kAddress, std::to_string(i));
    row.ping = pings[next(std::size(pings))];
    row.players = next(4);
    row.setText(BriefText::kSortName, std::string(1, static_cast<char>('a' + next(3))));
    rows.push_back(row);
  }
  // The rules, written plainly.
  const auto pingBefore = [](const BriefRow& a, const BriefRow& b) {
    if (a.ping.has_value() != b.ping.has_value()) {
      return a.ping.has_value();
    }
    return a.ping && *a.ping < *b.ping;
  };
  const auto playersBefore = [&pingBefore](const BriefRow& a, const BriefRow& b) {
    return a.players != b.players ? a.players > b.players : pingBefore(a, b);
  };
  const auto nameBefore = [](const BriefRow& a, const BriefRow& b) {
    return a.sortName() < b.sortName();
  };
  const auto addresses = [](const std::vector<BriefRow>& table) {
    std::vector<std::string> out;
    out.reserve(table.size());
    for (const BriefRow& row : table) {
      out.emplace_back(row.address());
    }
    return out;
  };
  const auto expected = [&](const auto& before) {
    std::vector<BriefRow> table = rows;
    std::stable_sort(table.begin(), table.end(), before);
    return addresses(table);
  };
  struct Case {
    SortKey key;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {SortKey::kPing, expected(pingBefore)},
      {SortKey::kPlayers, expected(playersBefore)},
      {SortKey::kName, expected(nameBefore)},
  };
  for (const Case& c : cases) {
    std::vector<BriefRow> sorted = rows;
    sortBriefRows(sorted, c.key);
    EXPECT_EQ(addresses(sorted), c.order) << static_cast<int>(c.key);
  }
}

TEST(BriefTable, SortsNamesIgnoringCaseAndColourCodes) {
  std::vector<BriefRow> rows = {
      rowOf("1", std::nullopt, "\\sv_hostname\\^3zulu", 0),
      rowOf("2", std::nullopt, "\\sv_hostname\\Alpha", 0),
      rowOf("3", std::nullopt, "\\sv_hostname\\^1B^2ravo", 0),
      rowOf("4", std::nullopt,
            "\\sv_hostname\\\xC9"
            "cole",
            0),  // É after the ASCII letters
      rowOf("5", std::nullopt, "\\sv_hostname\\alpha", 0),
  };
  sortBriefRows(rows, SortKey::kName);
  std::string order;
  for (const BriefRow& r : rows) {
    order += r.address();
  }
  EXPECT_EQ(order, "25314");
}

}  // namespace
