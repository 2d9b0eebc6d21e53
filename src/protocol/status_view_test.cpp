/*
 * Tests the status view against whole datagrams, each built as kHeader plus a body. The `view`
 * helper splits the datagram to find where its command ends, then parses from there. The other
 * helpers copy the view's keys, values, lines and names into owned strings so that cases compare
 * bytes. Every datagram is kept in a named local for as long as its view is read, because the
 * view's fields point into it.
 */
#include "protocol/status_view.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol/datagram.h"

namespace {

// Every test datagram starts with this header, so each case varies only the body after it.
const std::string kHeader = "\xFF\xFF\xFF\xFFstatusResponse\n";

// The shared path for nearly every test: splitting must succeed, and a failure is recorded but
// still parsed from index 0, so the remaining checks run instead of the test stopping.
StatusView view(const std::string& datagram) {
  const std::optional<Command> command = splitDatagram(datagram);
  EXPECT_TRUE(command.has_value());
  return parseStatusView(datagram, command ? command->endIndex : 0);
}
// The view points into the datagram: a temporary one would be gone before the view is read.
StatusView view(std::string&&) = delete;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the pairs into owned strings so EXPECT_EQ compares their bytes and prints readable values
// on failure.
Pairs pairs(const StatusView& v) {
  Pairs out;
  for (const InfoPair& pair : v.info) {
    out.emplace_back(pair.key, pair.value);
  }
  return out;
}

// Converts each string_view line into an owned string; the order of otherLines is kept.
std::vector<std::string> lines(const StatusView& v) {
  return {v.otherLines.begin(), v.otherLines.end()};
}

std::vector<std::string> names(const StatusView& v) {
  std::vector<std::string> out;
  for (const PlayerLine& player : v.players) {
    out.emplace_back(player.name);
  }
  return out;
}

// The body's first byte is skipped whatever it is: in "xab\\1\n" the 'x' stands where a backslash
// usually opens, then "ab" is read as key and "1" as value. A key cut short gets an empty value,
// and an empty key followed by a backslash still makes a pair.
TEST(StatusView, ReadsTheInformationStringAsTheReportDoes) {
  struct Case {
    std::string body;  // after the header
    Pairs info;
  };
  const Case cases[] = {
      {"\\a\\1\\b\\2\n", {{"a", "1"}, {"b", "2"}}},
      {"\\a\\1\\b\\2", {{"a", "1"}, {"b", "2"}}},  // no line feed: up to the end
      {"\\a\\1\\", {{"a", "1"}}},                  // nothing after the last value's backslash
      {"\\a\\1\\\n", {{"a", "1"}}},
      {"\\a\\1\\b\n", {{"a", "1"}, {"b", ""}}},  // a key cut short
      {"\\a\\1\\b\\\n", {{"a", "1"}, {"b", ""}}},
      {"\\a\\1\\\\\n", {{"a", "1"}, {"", ""}}},  // an empty key that ended
      {"\\\\\\\n", {{"", ""}}},
      {"\\a\\\\b\\2\n", {{"a", ""}, {"b", "2"}}},
      {"\\a\\1\\a\\2\n", {{"a", "1"}, {"a", "2"}}},  // duplicates are kept
      {"\\\n", {}},
      {"\n", {}},  // the byte after the end byte is skipped, whatever it is
      {"", {}},
      {"x", {}},
      {"xab\\1\n", {{"ab", "1"}}},
      {"\\k\\\xE9\x01\x9B\n", {{"k", "\xE9\x01\x9B"}}},
  };
  for (const Case& c : cases) {
    const std::string datagram = kHeader + c.body;
    const StatusView v = view(datagram);
    EXPECT_EQ(pairs(v), c.info) << testing::PrintToString(c.body);
    // Even an empty key or value points into the datagram.
    for (const InfoPair& pair : v.info) {
      for (const std::string_view part : {pair.key, pair.value}) {
        EXPECT_TRUE(part.data() >= datagram.data() &&
                    part.data() + part.size() <= datagram.data() + datagram.size());
      }
    }
  }
}

// Lengths 0 to 17 put each backslash and line feed at every offset of two eight-byte words. The
// body ends with "\n!", and the final '!' is the datagram's last byte, which the parser drops.
// That leaves `value` as the only line, and it is an other line: when valueLength is 0 it is the
// empty line "".
TEST(StatusView, FindsEveryDelimiterWhereverItFallsInAWord) {
  // Keys and values of every length around the eight bytes tested at a time.
  for (std::size_t keyLength = 0; keyLength <= 17; ++keyLength) {
    for (std::size_t valueLength = 0; valueLength <= 17; ++valueLength) {
      const std::string key(keyLength, 'k');
      const std::string value(valueLength, 'v');
      const std::string body = std::string("\\")
                                   .append(key)
                                   .append("\\")
                                   .append(value)
                                   .append("\\z\\")
                                   .append(value)
                                   .append("\n")
                                   .append(value)
                                   .append("\n!");
      const std::string datagram = kHeader + body;  // the view points into it
      const StatusView v = view(datagram);
      EXPECT_EQ(pairs(v), (Pairs{{key, value}, {"z", value}})) << keyLength << " " << valueLength;
      EXPECT_EQ(lines(v), std::vector<std::string>{value}) << keyLength << " " << valueLength;
    }
  }
}

// The remainder runs from after the information string's line feed up to, but not including, the
// datagram's last byte. In "\\a\\1\n\n\n", dropping the last byte leaves "\n", which is one empty
// line. In the third case, dropping the closing quote turns a player line into the other line `5
// 20 "x`.
TEST(StatusView, SplitsTheLinesWithoutTheDatagramsLastByte) {
  struct Case {
    std::string body;
    std::vector<std::string> players;
    std::vector<std::string> other;
  };
  const Case cases[] = {
      {"\\a\\1\n5 20 \"x\"\n", {"x"}, {}},
      {"\\a\\1\n5 20 \"x\"\n6 30 \"y\"\n", {"x", "y"}, {}},
      {"\\a\\1\n5 20 \"x\"", {}, {"5 20 \"x"}},  // the last byte goes, whatever it is
      {"\\a\\1\n", {}, {}},                      // nothing after the line feed
      {"\\a\\1\nZ", {}, {}},                     // one byte: an empty remainder, no line
      {"\\a\\1\n\n\n", {}, {""}},
      {"\\a\\1\nhello\n\n5 20 \"x\"\n", {"x"}, {"hello", ""}},
      {"\\a\\1\n5 20 \"x\"\n\n", {"x"}, {}},  // a line feed ends a line; no empty one after it
      {"\\a\\1\n5 20 \"x\"\n\nq", {"x"}, {""}},
      {"\\a\\1", {}, {}},  // no line feed at all
      {"\\a\\1\\b", {}, {}},
  };
  for (const Case& c : cases) {
    const std::string datagram = kHeader + c.body;
    const StatusView v = view(datagram);
    EXPECT_EQ(names(v), c.players) << testing::PrintToString(c.body);
    EXPECT_EQ(lines(v), c.other) << testing::PrintToString(c.body);
  }
}

// INT64_MAX and INT64_MIN are accepted, while one beyond either bound is rejected. Leading zeros
// are accepted. A sign '+', doubled or leading spaces, tabs, trailing bytes and a lone quote are
// all rejected.
TEST(StatusView, TakesOnlyExactPlayerLines) {
  struct Case {
    std::string line;
    bool player;
    std::int64_t score = 0;
    std::int64_t ping = 0;
    std::string name = {};
  };
  // The case built with an explicit length of 9 keeps its NUL byte, which a plain literal would
  // cut off, so the name can be checked to hold any bytes.
  const Case cases[] = {
      {"5 20 \"x\"", true, 5, 20, "x"},
      {"0 0 \"\"", true, 0, 0, ""},
      {"-3 999 \"^1Red^7Fox\"", true, -3, 999, "^1Red^7Fox"},
      {"12 -1 \"a \"quoted\" b\"", true, 12, -1, "a \"quoted\" b"},  // inner quotes kept
      {"007 08 \"lead\"", true, 7, 8, "lead"},
      {"1 2 \"two  spaces \"", true, 1, 2, "two  spaces "},
      {"9223372036854775807 -9223372036854775808 \"max\"", true, INT64_MAX, INT64_MIN, "max"},
      {std::string("1 2 \"\0\x9B\xFF\"", 9), true, 1, 2, std::string("\0\x9B\xFF", 3)},
      {"9223372036854775808 0 \"over\"", false},
      {"0 -9223372036854775809 \"under\"", false},
      {"5 20 \"", false},  // one quote cannot open and close
      {"5 20 x", false},
      {"5 20 \"x", false},
      {"5 20 \"x\"\r", false},
      {"5 20 \"x\" ", false},
      {"5  20 \"x\"", false},
      {" 5 20 \"x\"", false},
      {"5 20  \"x\"", false},
      {"+5 20 \"x\"", false},
      {"- 20 \"x\"", false},
      {"5 2a \"x\"", false},
      {"5 \"x\"", false},
      {"5\t20\t\"x\"", false},
      {"5 20 30 \"x\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::optional<PlayerLine> player = parsePlayerLine(c.line);
    // ASSERT stops the case on a mismatch, before player is dereferenced.
    ASSERT_EQ(player.has_value(), c.player) << testing::PrintToString(c.line);
    if (player) {
      EXPECT_EQ(player->score, c.score) << c.line;
      EXPECT_EQ(player->ping, c.ping) << c.line;
      EXPECT_EQ(player->name, c.name) << c.line;
    }
  }
}

// sv_hostname appears twice, and the first value wins. SV_MAXCLIENTS differs from sv_maxclients
// only in case, and its 99 must not be taken.
TEST(StatusView, FindsTheFirstValueOfAKey) {
  const std::string datagram =
      kHeader +
      "\\sv_hostname\\First\\mapname\\q3dm17\\sv_hostname\\Second\\g_gametype\\4"
      "\\sv_maxclients\\16\\SV_MAXCLIENTS\\99\n1 2 \"a\"\n3 4 \"b\"\n";
  const StatusView v = view(datagram);
  EXPECT_EQ(hostname(v), "First");
  EXPECT_EQ(mapName(v), "q3dm17");
  EXPECT_EQ(gameType(v), "4");
  EXPECT_EQ(maximumPlayers(v), 16);
  EXPECT_EQ(playerCount(v), 2u);
  EXPECT_EQ(findInfo(v, "missing"), std::nullopt);
  EXPECT_EQ(findInfo(v, "sv_Hostname"), std::nullopt);  // bytes compared as they are
}

// Only plain ASCII digits that fit in 64 bits are accepted. A sign, surrounding spaces, an empty
// value, or a 20-digit overflow gives no maximum.
TEST(StatusView, TakesTheMaximumOnlyAsADecimalNumber) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> maximum;
  };
  const Case cases[] = {
      {"16", 16},
      {"0", 0},
      {"0016", 16},
      {"", {}},
      {"-1", {}},
      {"16 ", {}},
      {" 16", {}},
      {"sixteen", {}},
      {"9223372036854775807", INT64_MAX},
      {"+16", {}},
      {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    const std::string datagram = kHeader + "\\sv_maxclients\\" + c.value + "\n";
    EXPECT_EQ(maximumPlayers(view(datagram)), c.maximum) << c.value;
  }
  // A reply without sv_maxclients at all also gives no maximum.
  const std::string withoutMaximum = kHeader + "\\a\\1\n";
  EXPECT_EQ(maximumPlayers(view(withoutMaximum)), std::nullopt);
}

// The first reply fills two pairs, one player and one other line. Parsing the second into the same
// view must clear all three, not append to them.
TEST(StatusView, ReusesTheViewForTheNextReply) {
  StatusView v;
  const std::string first = kHeader + "\\a\\1\\b\\2\n1 2 \"x\"\nother\n";
  const std::string second = kHeader + "\\c\\3\n";
  // Dereferences the split result directly, which relies on both datagrams having the header.
  parseStatusView(first, splitDatagram(first)->endIndex, v);
  ASSERT_EQ(v.info.size(), 2u);
  parseStatusView(second, splitDatagram(second)->endIndex, v);
  EXPECT_EQ(pairs(v), (Pairs{{"c", "3"}}));
  EXPECT_TRUE(v.players.empty());
  EXPECT_TRUE(v.otherLines.empty());
}

}  // namespace
