#include "cache/cache_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace std::string_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseCacheLine, TakesTwoFieldsAndAStrictTime) {
  struct Case {
    std::string line;
    bool valid;
    std::string address;
    std::int64_t seen;
  };
  const Case cases[] = {
      {"192.0.2.7:27950 1700000000", true, "192.0.2.7:27950", 1700000000},
      {"192.0.2.7:27950 -5", true, "192.0.2.7:27950", -5},
      {"192.0.2.7:27950 +5", true, "192.0.2.7:27950", 5},
      {"192.0.2.7:27950 007", true, "192.0.2.7:27950", 7},
      {"192.0.2.7:27950 9223372036854775807", true, "192.0.2.7:27950", kMax},
      {"192.0.2.7:27950 -9223372036854775808", true, "192.0.2.7:27950", kMin},
      {"localhost:27950 1", true, "localhost:27950", 1},
      {"[::1]:27950 1", true, "[::1]:27950", 1},
      {"anything-at-all 1", true, "anything-at-all", 1},
      {"192.0.2.7:27950 9223372036854775808", false, "", 0},
      {"192.0.2.7:27950 -9223372036854775809", false, "", 0},
      {"192.0.2.7:27950  1", false, "", 0},
      {" 192.0.2.7:27950 1", false, "", 0},
      {"192.0.2.7:27950 1 ", false, "", 0},
      {"192.0.2.7:27950\t1", false, "", 0},
      {"192.0.2.7:27950 1 2", false, "", 0},
      {"192.0.2.7:27950 1x", false, "", 0},
      {"192.0.2.7:27950 0x10", false, "", 0},
      {"192.0.2.7:27950 +", false, "", 0},
      {"192.0.2.7:27950 -", false, "", 0},
      {"192.0.2.7:27950 +-1", false, "", 0},
      {"192.0.2.7:27950 1\r", false, "", 0},
      {"192.0.2.7:27950", false, "", 0},
      {"192.0.2.7:27950 ", false, "", 0},
      {" 1", false, "", 0},
      {" ", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    std::optional<CacheLine> parsed = parseCacheLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.valid) << testing::PrintToString(c.line);
    if (parsed) {
      EXPECT_EQ(parsed->address, c.address) << c.line;
      EXPECT_EQ(parsed->seen, c.seen) << c.line;
    }
  }
}

TEST(IsRecent, DropsAnEntryExactlyOneLifetimeOldAndOnOverflow) {
  const std::int64_t now = 1'800'000'000;
  EXPECT_TRUE(isRecent(now, now));
  EXPECT_TRUE(isRecent(now - 86399, now));
  EXPECT_FALSE(isRecent(now - 86400, now));
  EXPECT_FALSE(isRecent(-5, now));
  EXPECT_TRUE(isRecent(kMax - 86400, now));
  EXPECT_FALSE(isRecent(kMax - 86399, now));
  EXPECT_FALSE(isRecent(kMax, now));
  EXPECT_FALSE(isRecent(kMin, now));
}

using Contents = std::map<std::string, std::int64_t>;

ServerTable tableOf(const Contents& contents) {
  ServerTable table;
  for (const auto& [address, seen] : contents) {
    table.assign(address, seen);
  }
  return table;
}

Contents contentsOf(const ServerTable& table) {
  Contents contents;
  for (std::size_t i = 0; i < table.size(); ++i) {
    contents[std::string(table.address(i))] = table.seen(i);
  }
  return contents;
}

std::string format(const ServerTable& table, const std::function<std::int64_t()>& now) {
  std::string content;
  formatCache(table, now, [&](std::string_view piece) { content += piece; });
  return content;
}

TEST(FormatCache, WritesRecentEntriesReadingTheClockPerEntry) {
  const ServerTable table = tableOf(
      {{"192.0.2.1:1", 1000}, {"192.0.2.2:2", 913}, {"[::1]:3", -5}, {"192.0.2.4:4", kMax}});
  int reads = 0;
  std::string content = format(table, [&] {
    ++reads;
    return std::int64_t{1000} + 86400 - 87;  // 913 is exactly one lifetime old
  });
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(content, "192.0.2.1:1 1000\n");

  std::string everything = format(table, [] { return kMin; });
  std::istringstream lines(everything);
  std::set<std::string> written;
  for (std::string line; std::getline(lines, line);) {
    written.insert(line);
  }
  // kMax + lifetime overflows, so that entry is expired whatever the time.
  EXPECT_EQ(written, (std::set<std::string>{"192.0.2.1:1 1000", "192.0.2.2:2 913", "[::1]:3 -5"}));
}

TEST(FormatCache, HandsALargeTableOverInPieces) {
  ServerTable table;
  for (int i = 0; i < 10000; ++i) {
    table.assign("198.51.100." + std::to_string(i % 256) + ":" + std::to_string(i), 1000 + i);
  }
  std::size_t pieces = 0;
  std::size_t lines = 0;
  std::size_t largest = 0;
  formatCache(
      table, [] { return std::int64_t{2000}; },
      [&](std::string_view piece) {
        ++pieces;
        largest = std::max(largest, piece.size());
        lines += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        EXPECT_EQ(piece.back(), '\n');  // a piece holds whole lines
      });
  EXPECT_EQ(lines, 10000u);
  EXPECT_GT(pieces, 1u);
  EXPECT_LT(largest, 64u * 1024 + 256);
}

// A directory of its own per test, and a UDP socket on loopback that stands for the servers.
class CacheFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path() / "cache-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/servercache.dat";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void write(const std::string& content) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }

  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.insert(entry.path().filename());
    }
    return names;
  }

  std::string dir_;
  std::string path_;
};

// A socket on 127.0.0.1 that counts the status requests it receives.
struct Listener {
  UdpSocket socket;
  std::uint16_t port = 0;

  static Listener open() {
    Listener listener;
    listener.socket.family = AF_INET;
    listener.socket.fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener.socket.fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    getsockname(listener.socket.fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
    listener.port = ntohs(local.sin_port);
    return listener;
  }

  int pendingRequests() {
    int count = 0;
    char buffer[64];
    while (recv(socket.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT) == 14) {
      ++count;
    }
    return count;
  }
};

constexpr Deadline kNoDeadline = Deadline::max();

TEST_F(CacheFileTest, LoadsValidLinesOnceEachAndQueriesEachServerOnce) {
  Listener servers = Listener::open();
  const std::string at = "127.0.0.1:" + std::to_string(servers.port);
  write(at + " 100\r\n" +  // carriage return removed
        at + " 200\n" +    // the same text again: changes nothing
        "localhost:" + std::to_string(servers.port) + " 300\n" +  // stored as written
        "[::1]:27950 400\n" +   // parses, but is not an IPv4 endpoint
        "127.0.0.1:1  500\n" +  // two spaces
        "\n" +                  // an empty line is a line, and invalid
        "127.0.0.1:2 600");     // the last line needs no line feed
  KnownServers known;
  EXPECT_EQ(loadServerCache(known, servers.socket, kNoDeadline, path_).remembered, 3u);
  EXPECT_EQ(
      contentsOf(known.lastSeen),
      (Contents{
          {at, 100}, {"localhost:" + std::to_string(servers.port), 300}, {"127.0.0.1:2", 600}}));
  // localhost names the same server as 127.0.0.1: one request; the third went to port 2.
  EXPECT_EQ(servers.pendingRequests(), 1);
}

TEST_F(CacheFileTest, RemovesACarriageReturnOnlyBeforeALineFeed) {
  Listener servers = Listener::open();
  write("127.0.0.1:1 1\r\n127.0.0.1:2 2\r");
  KnownServers known;
  loadServerCache(known, servers.socket, kNoDeadline, path_);
  EXPECT_EQ(contentsOf(known.lastSeen), (Contents{{"127.0.0.1:1", 1}}));
}

TEST_F(CacheFileTest, RemembersButQueriesNothingOnceTheWindowHasClosed) {
  Listener servers = Listener::open();
  std::string lines;
  for (int i = 0; i < 50; ++i) {
    lines += "127.0.0." + std::to_string(i + 1) + ":" + std::to_string(servers.port) + " 7\n";
  }
  write(lines);
  KnownServers known;
  const Deadline closed = std::chrono::steady_clock::now();
  EXPECT_EQ(loadServerCache(known, servers.socket, closed, path_).remembered, 50u);
  EXPECT_EQ(known.lastSeen.size(), 50u);
  EXPECT_EQ(servers.pendingRequests(), 0);
}

TEST_F(CacheFileTest, QueriesNoServerThatThisRunHasQueriedAlready) {
  Listener servers = Listener::open();
  const std::string at = "127.0.0.1:" + std::to_string(servers.port);
  write(at + " 100\n");
  KnownServers known;
  Result<Endpoint> server = resolveEndpoint(at);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(known.runs.request(*ServerRuns::keyOf(server.value), 1));  // listed and asked
  loadServerCache(known, servers.socket, kNoDeadline, path_);
  EXPECT_EQ(contentsOf(known.lastSeen), (Contents{{at, 100}}));  // still remembered
  EXPECT_EQ(servers.pendingRequests(), 0);
}

TEST_F(CacheFileTest, KeepsWhatIsAlreadyKnown) {
  Listener servers = Listener::open();
  const std::string at = "127.0.0.1:" + std::to_string(servers.port);
  write(at + " 100\n");
  KnownServers known;
  known.lastSeen.assign(at, 5);
  loadServerCache(known, servers.socket, kNoDeadline, path_);
  EXPECT_EQ(*known.lastSeen.find(at), 5);
  EXPECT_EQ(servers.pendingRequests(), 0);
}

TEST_F(CacheFileTest, StopsReadingAtALineLongerThan65535Bytes) {
  Listener servers = Listener::open();
  const std::string longest = std::string(65535 - 3, 'x') + " 1\r\n";  // 65535 with the CR
  write(longest + "127.0.0.1:1 1\n" + std::string(65536, 'y') + "\n127.0.0.1:2 2\n");
  KnownServers known;
  loadServerCache(known, servers.socket, kNoDeadline, path_);
  EXPECT_EQ(contentsOf(known.lastSeen), (Contents{{"127.0.0.1:1", 1}}));
}

TEST_F(CacheFileTest, LoadsNothingWithoutAFileOrFromADirectory) {
  Listener servers = Listener::open();
  KnownServers known;
  loadServerCache(known, servers.socket, kNoDeadline, path_);
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  loadServerCache(known, servers.socket, kNoDeadline, path_);
  EXPECT_EQ(known.lastSeen.size(), 0u);
}

TEST_F(CacheFileTest, SavesRecentEntriesThroughATemporaryFile) {
  KnownServers known;
  const std::int64_t now = unixSeconds();
  known.lastSeen.assign("192.0.2.1:1", now);
  known.lastSeen.assign("192.0.2.2:2", now - 86400);
  write("old content\n");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  saveServerCache(known, path_);
  std::ifstream in(path_);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "192.0.2.1:1 " + std::to_string(now));
  EXPECT_FALSE(std::getline(in, line));
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);  // the old file's bits are kept
  EXPECT_EQ(files(), (std::set<std::string>{"servercache.dat"}));
}

TEST_F(CacheFileTest, KeepsTheOldFileWhenAWriteFails) {
  write("192.0.2.9:9 1\n");
  KnownServers known;
  for (int i = 0; i < 100; ++i) {
    known.lastSeen.assign("192.0.2." + std::to_string(i) + ":1", unixSeconds());
  }
  // A file size limit makes the writes fail part way, with EFBIG once SIGXFSZ is ignored.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 100;
  auto previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  saveServerCache(known, path_);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  EXPECT_EQ(readFile(path_), "192.0.2.9:9 1\n");
  EXPECT_EQ(files(), (std::set<std::string>{"servercache.dat"}));
}

TEST_F(CacheFileTest, CreatesAnEmptyFileWithTheUmasksBits) {
  KnownServers known;
  const mode_t old = umask(027);
  saveServerCache(known, path_);
  umask(old);
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(CacheFileTest, LeavesADirectoryInThePlaceOfTheFileAlone) {
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  KnownServers known;
  known.lastSeen.assign("192.0.2.1:1", unixSeconds());
  saveServerCache(known, path_);
  EXPECT_TRUE(std::filesystem::is_directory(path_));
  EXPECT_EQ(files(), (std::set<std::string>{"servercache.dat"}));
}

}  // namespace
