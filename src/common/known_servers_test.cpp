#include "common/known_servers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(ServerTable, LooksUpInsertsAndOverwrites) {
  ServerTable table;
  EXPECT_EQ(table.find("192.0.2.7:27950"), nullptr);
  EXPECT_TRUE(table.insert("192.0.2.7:27950", 5));
  EXPECT_FALSE(table.insert("192.0.2.7:27950", 6));  // the first time stays
  ASSERT_NE(table.find("192.0.2.7:27950"), nullptr);
  EXPECT_EQ(*table.find("192.0.2.7:27950"), 5);

  table.assign("192.0.2.7:27950", -7);
  table.assign("localhost:27950", 8);
  *table.find("localhost:27950") += 1;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.address(0), "192.0.2.7:27950");
  EXPECT_EQ(table.seen(0), -7);
  EXPECT_EQ(table.address(1), "localhost:27950");
  EXPECT_EQ(table.seen(1), 9);
}

TEST(ServerTable, ComparesKeysAsExactBytes) {
  ServerTable table;
  const std::string keys[] = {"", "a", "A", "a\0"s, "a\0b"s, "192.0.2.7:27950", "192.0.2.7:2795"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_TRUE(table.insert(keys[i], static_cast<std::int64_t>(i))) << i;
  }
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    ASSERT_NE(table.find(keys[i]), nullptr) << i;
    EXPECT_EQ(*table.find(keys[i]), static_cast<std::int64_t>(i)) << i;
  }
  EXPECT_EQ(table.find("b"), nullptr);
}

TEST(ServerTable, KeepsEveryEntryAsItGrows) {
  ServerTable table;
  for (int i = 0; i < 70000; ++i) {
    ASSERT_TRUE(table.insert("198.51.100." + std::to_string(i % 256) + ":" + std::to_string(i), i));
  }
  ASSERT_EQ(table.size(), 70000u);
  for (int i = 0; i < 70000; i += 7) {
    const std::string key = "198.51.100." + std::to_string(i % 256) + ":" + std::to_string(i);
    ASSERT_NE(table.find(key), nullptr) << key;
    EXPECT_EQ(*table.find(key), i);
    EXPECT_EQ(table.address(static_cast<std::size_t>(i)), key);
  }
  EXPECT_EQ(table.find("198.51.100.0:70000"), nullptr);
}

// The tables hash under the run's key; any key gives the same contents.
TEST(ServerTable, KeepsItsEntriesUnderAnyKey) {
  for (const HashKey key : {HashKey{}, HashKey{1, 2}, randomHashKey()}) {
    ServerTable table(key);
    ServerRuns runs(key);
    for (std::uint32_t i = 0; i < 5000; ++i) {
      ASSERT_TRUE(table.insert(
          "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1", i));
      ASSERT_TRUE(runs.list(std::uint64_t{0x7F010000u + i} << 16 | 1));
    }
    for (std::uint32_t i = 0; i < 5000; ++i) {
      const std::string address =
          "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1";
      ASSERT_NE(table.find(address), nullptr) << address;
      EXPECT_EQ(*table.find(address), i);
      EXPECT_FALSE(runs.list(std::uint64_t{0x7F010000u + i} << 16 | 1)) << i;
    }
    EXPECT_EQ(table.find("127.2.0.1:1"), nullptr);
    EXPECT_EQ(runs.listed(), 5000u);
  }
}

// Only a server that this run asked, or one remembered from the cache, enters or refreshes
// `lastSeen`; every reply is still marked answered.
TEST(RecordReply, RecordsOnlyServersThisRunAskedOrRemembers) {
  KnownServers known;
  const std::uint64_t asked = std::uint64_t{0x7F010001} << 16 | 27960;
  const std::uint64_t remembered = std::uint64_t{0x7F010002} << 16 | 27960;
  const std::uint64_t stranger = std::uint64_t{0x7F020001} << 16 | 27960;
  ASSERT_TRUE(known.runs.request(asked, 123));
  known.lastSeen.insert("127.1.0.2:27960", 5);

  EXPECT_EQ(recordReply(known, asked, "127.1.0.1:27960", 100), 123);
  EXPECT_EQ(recordReply(known, remembered, "127.1.0.2:27960", 101), ServerRuns::kNotRequested);
  EXPECT_EQ(recordReply(known, stranger, "127.2.0.1:27960", 102), ServerRuns::kNotRequested);
  EXPECT_EQ(recordReply(known, std::nullopt, "[::1]:5", 103), ServerRuns::kNotRequested);
  EXPECT_EQ(recordReply(known, stranger, "127.2.0.1:27960", 104), ServerRuns::kNotRequested);

  ASSERT_EQ(known.lastSeen.size(), 2u);
  ASSERT_NE(known.lastSeen.find("127.1.0.1:27960"), nullptr);
  EXPECT_EQ(*known.lastSeen.find("127.1.0.1:27960"), 100);
  EXPECT_EQ(*known.lastSeen.find("127.1.0.2:27960"), 101);
  EXPECT_EQ(known.lastSeen.find("127.2.0.1:27960"), nullptr);
  EXPECT_EQ(known.lastSeen.find("[::1]:5"), nullptr);
  // The replies count as answers all the same, each sender once.
  EXPECT_EQ(known.runs.answered(), 3u);
}

// A request taken back because it never went out leaves the server unasked: its reply, should
// one come, is not recorded.
TEST(RecordReply, ForgetsARequestTakenBack) {
  KnownServers known;
  const std::uint64_t server = std::uint64_t{0x7F010001} << 16 | 27960;
  ASSERT_TRUE(known.runs.request(server, 123));
  known.runs.withdraw(server);
  EXPECT_EQ(recordReply(known, server, "127.1.0.1:27960", 100), ServerRuns::kNotRequested);
  EXPECT_EQ(known.lastSeen.size(), 0u);
  EXPECT_TRUE(known.runs.request(server, 124));  // it may be asked again
}

// A remembered server is known by its text: a reply from the same address under another text
// (a name in the cache, a number on the wire) is not a remembered server's.
TEST(RecordReply, KnowsARememberedServerByItsText) {
  KnownServers known;
  known.lastSeen.insert("localhost:27960", 5);
  recordReply(known, std::uint64_t{0x7F000001} << 16 | 27960, "127.0.0.1:27960", 100);
  EXPECT_EQ(known.lastSeen.size(), 1u);
  EXPECT_EQ(*known.lastSeen.find("localhost:27960"), 5);
}

}  // namespace
