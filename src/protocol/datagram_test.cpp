/*
 * Tests the datagram layer: the fixed and extended list requests and the game-name check,
 * splitDatagram's finding of the command word and its end index, and the readers of old and
 * extended list replies. Datagrams are built from the four 0xFF header bytes, a command word and
 * entries whose ports are written high byte first. Each is traced through splitDatagram and a
 * reader, and the resulting endpoints are compared as addressText strings. The readers start at
 * the end index that splitDatagram gives, except where a bare word makes it refuse the datagram.
 */
#include "protocol/datagram.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

const std::string kHeader = "\xFF\xFF\xFF\xFF"s;
const std::string kListHeader = kHeader + "getserversResponse";
// Seven bytes: a backslash, the letters EOT and three NULs. The s suffix keeps the NULs, which a
// plain literal would cut off at the first one.
const std::string kEndOfList = "\\EOT\0\0\0"s;

using Texts = std::vector<std::string>;

// One entry as a master writes it: opened by a backslash, then address and port bytes.
std::string entry(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                  std::uint16_t port) {
  // Seven bytes, with the port high byte first: port 27950 (0x6D2E) gives 0x6D, then 0x2E.
  return std::string{'\\', char(a), char(b), char(c), char(d), char(port >> 8), char(port)};
}

// Fails the test and returns nothing when the datagram is not an old list reply. Otherwise it
// reads the entries from the word's end index and returns each one as address text.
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
  // The 4 header bytes plus 25 bytes of text, line feed included, make 29. The status request is 4
  // plus 10, which makes 14.
  EXPECT_EQ(kListRequest.size(), 29u);
  EXPECT_EQ(std::string(kListRequest), kHeader + "getservers 84 full empty\n");
  EXPECT_EQ(kStatusRequest.size(), 14u);
  EXPECT_EQ(std::string(kStatusRequest), kHeader + "getstatus\n");
}

TEST(Requests, AskTheExtendedListByGameAndFamily) {
  EXPECT_EQ(extendedListRequest("simarena", AddressFamilies::kIpv6),
            kHeader + "getserversExt simarena 84 empty full ipv6");
  EXPECT_EQ(extendedListRequest("Quake3Arena", AddressFamilies::kIpv4),
            kHeader + "getserversExt Quake3Arena 84 empty full ipv4");
  // Asking for both families leaves the family word out, and unlike the old request no line feed
  // ends it.
  EXPECT_EQ(extendedListRequest("g", AddressFamilies::kBoth),
            kHeader + "getserversExt g 84 empty full");

  const std::string old(kListRequest);
  const std::string ipv6 = kHeader + "getserversExt sim 84 empty full ipv6";
  // For both families the old request comes first, followed by the extended IPv6 one; IPv4 alone
  // gets only the old request.
  EXPECT_EQ(listRequests("sim", AddressFamilies::kBoth), (Texts{old, ipv6}));
  EXPECT_EQ(listRequests("sim", AddressFamilies::kIpv4), (Texts{old}));
  EXPECT_EQ(listRequests("sim", AddressFamilies::kIpv6), (Texts{ipv6}));

  // Printable ASCII without a space is accepted, up to kMostGameNameBytes. Empty names,
  // whitespace, NUL, DEL, bytes above 0x7F and one byte too many are refused.
  for (const char* name : {"simarena", "Quake3Arena", "a", "~!#$%&'()*+,-./09:;<=>?@[\\]^_`{|}"}) {
    EXPECT_TRUE(isGameName(name)) << name;
  }
  const std::string longest(kMostGameNameBytes, 'g');
  EXPECT_TRUE(isGameName(longest));
  for (const std::string& name :
       {""s, "two words"s, "line\n"s, "tab\t"s, "nul\0"s, "\x7f"s, "caf\xc3\xa9"s, longest + "g"}) {
    EXPECT_FALSE(isGameName(name)) << testing::PrintToString(name);
  }
}

TEST(SplitDatagram, FindsTheCommandWord) {
  struct Case {
    std::string datagram;
    bool recognised;
    std::string word;
    std::size_t endIndex;
  };
  // endIndex is the header's four bytes plus the word's length, which is where the byte that ends
  // the word sits: "statusResponse" gives 4 + 14 = 18. A line feed or a backslash ends a word, a
  // NUL does not, and a word that runs to the datagram's end is refused. A '/' ends only the
  // extended list reply's word; any other word keeps it.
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
      // An extended list reply is found at its first tag, an IPv6 one too.
      {kHeader + "getserversExtResponse/\x20\x01\x0d\xb8"s, true, "getserversExtResponse", 25},
      {kHeader + "getserversExtResponse/", true, "getserversExtResponse", 25},
      {kHeader + "getserversExtResponse\\EOT\0\0\0"s, true, "getserversExtResponse", 25},
      {kHeader + "getserversExtResponse", false, "", 0},
      // Other words keep the old rule, a '/' after them too.
      {kHeader + "getserversExtResponsex/\\", true, "getserversExtResponsex/", 27},
      {kHeader + "getserversExt/\\", true, "getserversExt/", 18},
      {kHeader + "getserversResponse/\\", true, "getserversResponse/", 23},
      {kHeader + "GetserversExtResponse/\\", true, "GetserversExtResponse/", 26},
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

const std::string kExtendedHeader = kHeader + "getserversExtResponse";

// The old-style tag, a backslash, followed by four address bytes and the port high byte first.
std::string ipv4Entry(std::string_view address, std::uint16_t port) {
  return "\\" + std::string(address) + char(port >> 8) + char(port);
}

// An IPv6 entry takes a '/' tag and sixteen address bytes.
std::string ipv6Entry(std::string_view address, std::uint16_t port) {
  return "/" + std::string(address) + char(port >> 8) + char(port);
}

TEST(ReadExtendedListEntries, ReadsTaggedEntriesOfBothFamilies) {
  // 2001:db8::1, and 2001:db8:5c45:4f54:: whose bytes hold the end mark.
  const std::string doc = "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01"s;
  // Entries are read by their fixed length after the tag, so end-mark bytes inside an address or a
  // port are data and never end the list.
  const std::string marked = "\x20\x01\x0d\xb8\\EOT\0\0\0\0\0\0\0\0"s;
  const std::string v4 = "\xc0\0\x02\x07"s;  // 192.0.2.7
  struct Case {
    const char* name;
    std::string body;
    Texts expected;
    bool ended;
  };
  // ended is true only when a complete end mark stands where a tag is expected. An unknown tag, a
  // short entry or the datagram's end stops the reading with false, and the entries read before it
  // are kept.
  const Case cases[] = {
      {"both families and the end mark",
       ipv4Entry(v4, 27960) + ipv6Entry(doc, 27961) + ipv4Entry(v4, 1) + kEndOfList,
       {"192.0.2.7:27960", "[2001:db8::1]:27961", "192.0.2.7:1"},
       true},
      {"an IPv6 address that holds the end mark's bytes",
       ipv6Entry(marked, 27960) + ipv6Entry("\\EOT\0\0\0\\EOT\0\0\0\0\0"s, 0x5c45),
       {"[2001:db8:5c45:4f54::]:27960", "[5c45:4f54:0:5c:454f:5400::]:23621"},
       false},
      {"a port that holds the end mark's bytes",
       ipv6Entry(doc, 0x5c45) + "\x4f\x54\0\0\0"s + kEndOfList,
       {"[2001:db8::1]:23621"},
       false},
      {"an unknown tag",
       ipv4Entry(v4, 2) + "x" + ipv4Entry(v4, 3) + kEndOfList,
       {"192.0.2.7:2"},
       false},
      {"a line feed as the tag", ipv6Entry(doc, 4) + "\n" + kEndOfList, {"[2001:db8::1]:4"}, false},
      {"a short IPv6 entry",
       ipv4Entry(v4, 5) + ipv6Entry(doc, 6).substr(0, 18),
       {"192.0.2.7:5"},
       false},
      {"a short IPv4 entry",
       ipv6Entry(doc, 7) + ipv4Entry(v4, 8).substr(0, 6),
       {"[2001:db8::1]:7"},
       false},
      {"a short end mark", ipv4Entry(v4, 9) + kEndOfList.substr(0, 6), {"192.0.2.7:9"}, false},
      {"an empty list", kEndOfList, {}, true},
      {"nothing after the word", "", {}, false},
      {"a list that never ends",
       ipv6Entry(doc, 10) + ipv6Entry(doc, 11) + ipv4Entry(v4, 12),
       {"[2001:db8::1]:10", "[2001:db8::1]:11", "192.0.2.7:12"},
       false},
      {"entries after the end mark",
       ipv4Entry(v4, 13) + kEndOfList + ipv4Entry(v4, 14),
       {"192.0.2.7:13"},
       true},
      {"an IPv4-mapped IPv6 entry",
       ipv6Entry("\0\0\0\0\0\0\0\0\0\0\xff\xff"s + v4, 15),
       {"192.0.2.7:15"},
       false},
  };
  for (const Case& c : cases) {
    const std::string datagram = kExtendedHeader + c.body;
    // The stale entry must be gone afterwards, which shows that the reader clears the vector
    // before adding to it.
    std::vector<Endpoint> entries{Endpoint{}};  // cleared first
    bool ended = false;
    if (std::optional<Command> command = splitDatagram(datagram)) {
      EXPECT_EQ(command->word, kExtendedListReplyCommand) << c.name;
      ended = readExtendedListEntries(datagram, command->endIndex, entries);
    } else {
      // A bare word is refused by splitDatagram, so the reader is started right after the header
      // instead.
      EXPECT_TRUE(c.body.empty()) << c.name;
      ended = readExtendedListEntries(datagram, kExtendedHeader.size(), entries);
    }
    Texts texts;
    for (const Endpoint& e : entries) {
      texts.push_back(addressText(e));
    }
    EXPECT_EQ(texts, c.expected) << c.name;
    EXPECT_EQ(ended, c.ended) << c.name;
  }
}

TEST(ReadListEntries, ReadsEntriesByPosition) {
  struct Case {
    const char* name;
    std::string body;
    Texts expected;
  };
  // Port 0x5C0A is 92 * 256 + 10 = 23562. The reader takes the six bytes after each backslash by
  // position, whatever they hold. A trailing run shorter than an entry, or a non-backslash
  // separator, ends the list.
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
  // 196 entries of 7 bytes make 1372 bytes; with the 22 bytes of header and word, that is 1394.
  for (int i = 0; i < 196; ++i) {
    first += entry(192, 0, 2, std::uint8_t(i), std::uint16_t(27960 + i));
    expectedFirst.push_back("192.0.2." + std::to_string(i) + ":" + std::to_string(27960 + i));
  }
  ASSERT_EQ(first.size(), 1394u);
  std::string last =
      kListHeader + entry(198, 51, 100, 1, 27960) + entry(198, 51, 100, 2, 27961) + kEndOfList;

  // The first datagram carries no end mark, yet every entry in it is taken.
  EXPECT_EQ(listedTexts(first), expectedFirst);
  EXPECT_EQ(listedTexts(last), (Texts{"198.51.100.1:27960", "198.51.100.2:27961"}));
}

}  // namespace
