#include "protocol/datagram.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

const std::string kHeader = "\xFF\xFF\xFF\xFF"s;
const std::string kListHeader = kHeader + "getserversResponse";
const std::string kEndOfList = "\\EOT\0\0\0"s;

using Texts = std::vector<std::string>;

// One entry as a master writes it: opened by a backslash, then address and port bytes.
std::string entry(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                  std::uint16_t port) {
  return std::string{'\\', char(a), char(b), char(c), char(d), char(port >> 8), char(port)};
}

Texts listedTexts(const std::string& datagram) {
  std::optional<Command> command = splitDatagram(datagram);
  if (!command || command->word != kListReplyCommand) {
    ADD_FAILURE() << "not a list reply: " << testing::PrintToString(datagram);
    return {};
  }
  std::vector<Endpoint> entries;
  readListEntries(datagram, command->endIndex, entries);
  Texts texts;
  for (const Endpoint& e : entries) {
    texts.push_back(addressText(e));
  }
  return texts;
}

TEST(Requests, AreTheFixedBytes) {
  EXPECT_EQ(kListRequest.size(), 29u);
  EXPECT_EQ(std::string(kListRequest), kHeader + "getservers 84 full empty\n");
  EXPECT_EQ(kStatusRequest.size(), 14u);
  EXPECT_EQ(std::string(kStatusRequest), kHeader + "getstatus\n");
}

TEST(SplitDatagram, FindsTheCommandWord) {
  struct Case {
    std::string datagram;
    bool recognised;
    std::string word;
    std::size_t endIndex;
  };
  const Case cases[] = {
      {"", false, "", 0},
      {kHeader, false, "", 0},  // four bytes are not enough
      {kHeader + "\n", true, "", 4},
      {kHeader + "\\", true, "", 4},
      {kHeader + "statusResponse", false, "", 0},
      {"\xFE\xFF\xFF\xFFstatusResponse\n"s, false, "", 0},
      {"\xFF\xFF\xFF\x7FstatusResponse\n"s, false, "", 0},
      {"statusResponse\n\\a\\1\n", false, "", 0},
      {kHeader + "statusResponse\n\\a\\1\n", true, "statusResponse", 18},
      {kHeader + "statusResponse\\a\n", true, "statusResponse", 18},
      {kHeader + "getserversResponse\\\x01\x02", true, "getserversResponse", 22},
      {kHeader + "print\nstatusResponse\n", true, "print", 9},
      {kHeader + "Status\0Response\n"s, true, "Status\0Response"s, 19},
  };
  for (const Case& c : cases) {
    std::optional<Command> command = splitDatagram(c.datagram);
    ASSERT_EQ(command.has_value(), c.recognised) << testing::PrintToString(c.datagram);
    if (command) {
      EXPECT_EQ(command->word, c.word) << testing::PrintToString(c.datagram);
      EXPECT_EQ(command->endIndex, c.endIndex) << testing::PrintToString(c.datagram);
    }
  }
}

TEST(ReadListEntries, ReadsEntriesByPosition) {
  struct Case {
    const char* name;
    std::string body;
    Texts expected;
  };
  const Case cases[] = {
      {"port bytes 0x6D 0x2E", entry(192, 0, 2, 7, 27950) + kEndOfList, {"192.0.2.7:27950"}},
      {"line feeds and backslashes inside entries are data",
       entry(10, 92, 10, 92, 0x5C0A) + entry(92, 10, 92, 10, 0x0A5C) + kEndOfList,
       {"10.92.10.92:23562", "92.10.92.10:2652"}},
      {"an entry that ends the datagram is taken",
       entry(192, 0, 2, 1, 1) + entry(192, 0, 2, 2, 2),
       {"192.0.2.1:1", "192.0.2.2:2"}},
      {"an entry followed by a lone backslash is taken",
       entry(192, 0, 2, 1, 1) + "\\",
       {"192.0.2.1:1"}},
      {"another separator ends the list after its entry",
       entry(192, 0, 2, 1, 1) + "/" + entry(192, 0, 2, 2, 2).substr(1),
       {"192.0.2.1:1"}},
      {"an incomplete entry is not taken",
       entry(192, 0, 2, 1, 1) + entry(192, 0, 2, 2, 2).substr(0, 6),
       {"192.0.2.1:1"}},
      {"the end-of-list mark ends the list",
       entry(192, 0, 2, 1, 1) + kEndOfList + entry(192, 0, 2, 2, 2),
       {"192.0.2.1:1"}},
      {"an empty list", kEndOfList, {}},
      {"a mark that is not complete is an address", "\\EOT\0\0\1"s, {"69.79.84.0:1"}},
      {"nothing after the end byte", "\\", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listedTexts(kListHeader + c.body), c.expected) << c.name;
  }
}

TEST(ReadListEntries, TakesEveryServerOfAListSplitLikeARealMaster) {
  // Earlier datagrams hold 196 entries and end right after the last port; only the last one
  // carries the end-of-list mark.
  std::string first = kListHeader;
  Texts expectedFirst;
  for (int i = 0; i < 196; ++i) {
    first += entry(192, 0, 2, std::uint8_t(i), std::uint16_t(27960 + i));
    expectedFirst.push_back("192.0.2." + std::to_string(i) + ":" + std::to_string(27960 + i));
  }
  ASSERT_EQ(first.size(), 1394u);
  std::string last =
      kListHeader + entry(198, 51, 100, 1, 27960) + entry(198, 51, 100, 2, 27961) + kEndOfList;

  EXPECT_EQ(listedTexts(first), expectedFirst);
  EXPECT_EQ(listedTexts(last), (Texts{"198.51.100.1:27960", "198.51.100.2:27961"}));
}

}  // namespace
