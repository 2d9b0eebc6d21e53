/*
 * Tests ServerTable through its public calls: find returns a pointer to the stored count or null,
 * insert adds only a new address and says whether it did, assign sets a count either way, and
 * size, address and seen read entries by index in first-insertion order.
 */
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

  // assign replaces an existing count and also adds a missing address; the pointer from find
  // writes through to the stored count, so 8 plus 1 reads back as 9.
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
  // Keys that differ only in case, length or an embedded NUL must all stay distinct; the s suffix
  // keeps the NUL bytes, which a plain literal would cut off.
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
  // The port makes all 70000 keys distinct, and each key's index for address equals its insertion
  // order.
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

// The table hashes under the run's key; any key gives the same contents.
TEST(ServerTable, KeepsItsEntriesUnderAnyKey) {
  for (const HashKey key : {HashKey{}, HashKey{1, 2}, randomHashKey()}) {
    ServerTable table(key);
    for (std::uint32_t i = 0; i < 5000; ++i) {
      ASSERT_TRUE(table.insert(
          "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1", i));
    }
    for (std::uint32_t i = 0; i < 5000; ++i) {
      const std::string address =
          "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1";
      ASSERT_NE(table.find(address), nullptr) << address;
      EXPECT_EQ(*table.find(address), i);
    }
    EXPECT_EQ(table.find("127.2.0.1:1"), nullptr);
  }
}

}  // namespace
