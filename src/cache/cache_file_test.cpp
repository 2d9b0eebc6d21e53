#include "cache/cache_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "common/unique_fd.h"
#include "common/write_fully.h"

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

// A directory of its own per test.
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

constexpr Deadline kNoDeadline = Deadline::max();

// The servers of the cache file that `engine` asks, in its order, with time passing as it
// wants, and how many it holds in all.
struct Handed {
  std::vector<std::string> asked;
  std::uint64_t remembered = 0;
};

Handed handedTo(QueryEngine& engine) {
  Handed handed;
  DueRequests due;
  const Deadline start = std::chrono::steady_clock::now();
  for (Deadline at = start; !engine.remembered.empty(); at += kLoaderPoll) {
    takeDue(engine, at, 0, 1'000'000, due);
    for (const Endpoint& server : due.status) {
      handed.asked.push_back(addressText(server));
    }
  }
  handed.remembered = finalCounts(engine).remembered;
  return handed;
}

QueryEngine testEngine() {
  QuerySettings settings;
  settings.window = kNoDeadline;
  return makeQueryEngine(settings);
}

TEST_F(CacheFileTest, LoadsValidLinesOnceEachAndHandsEachServerOverOnce) {
  write(
      "127.0.0.1:27960 100\r\n"  // carriage return removed
      "127.0.0.1:27960 200\n"    // the same text again: changes nothing
      "localhost:27960 300\n"    // stored as written
      "[::1]:27950 400\n"        // an IPv6 server: kept, and asked over IPv6
      "127.0.0.1:1  500\n"       // two spaces
      "\n"                       // an empty line is a line, and invalid
      "127.0.0.1:2 600");        // the last line needs no line feed
  RunState shared(testEngine());
  KnownServers& known = shared.known();
  QueryEngine& engine = shared.engine();
  EXPECT_EQ(loadServerCache(shared, kNoDeadline, path_).keptAsWritten, 0u);
  EXPECT_EQ(contentsOf(known.lastSeen), (Contents{{"127.0.0.1:27960", 100},
                                                  {"localhost:27960", 300},
                                                  {"[::1]:27950", 400},
                                                  {"127.0.0.1:2", 600}}));
  EXPECT_TRUE(engine.loaderDone);
  // localhost names the same server as 127.0.0.1: it is one server, asked once.
  const Handed handed = handedTo(engine);
  EXPECT_EQ(handed.asked,
            (std::vector<std::string>{"127.0.0.1:27960", "[::1]:27950", "127.0.0.1:2"}));
  EXPECT_EQ(handed.remembered, 3u);
}

TEST_F(CacheFileTest, RemovesACarriageReturnOnlyBeforeALineFeed) {
  write("127.0.0.1:1 1\r\n127.0.0.1:2 2\r");
  RunState shared(testEngine());
  KnownServers& known = shared.known();
  loadServerCache(shared, kNoDeadline, path_);
  EXPECT_EQ(contentsOf(known.lastSeen), (Contents{{"127.0.0.1:1", 1}}));
}

TEST_F(CacheFileTest, RemembersEveryLineAfterTheWindowToo) {
  std::string lines;
  for (int i = 0; i < 50; ++i) {
    lines += "127.0.0." + std::to_string(i + 1) + ":27960 7\n";
  }
  write(lines);
  RunState shared(testEngine());
  KnownServers& known = shared.known();
  QueryEngine& engine = shared.engine();
  loadServerCache(shared, std::chrono::steady_clock::now(), path_);
  EXPECT_EQ(known.lastSeen.size(), 50u);
  EXPECT_EQ(engine.counts.remembered, 50u);  // what the engine asks, it decides
}

TEST_F(CacheFileTest, AsksNoServerThatThisRunHasAskedOrThatIsKnown) {
  write("127.0.0.1:1 100\n127.0.0.1:2 100\n");
  RunState shared(testEngine());
  KnownServers& known = shared.known();
  QueryEngine& engine = shared.engine();
  known.lastSeen.assign("127.0.0.1:2", 5);
  addNamedServer(engine, resolveEndpoint("127.0.0.1:1").value);
  DueRequests due;
  takeDue(engine, std::chrono::steady_clock::now(), 0, 10, due);  // asked already
  loadServerCache(shared, kNoDeadline, path_);
  EXPECT_EQ(contentsOf(known.lastSeen), (Contents{{"127.0.0.1:1", 100}, {"127.0.0.1:2", 5}}));
  EXPECT_EQ(handedTo(engine).asked, (std::vector<std::string>{"127.0.0.1:2"}));
}

// Nothing after a line too long is lost: the line is skipped and counted, and the reading goes on.
TEST_F(CacheFileTest, SkipsALineLongerThan65535BytesAndReadsOn) {
  const std::string longest = std::string(65535 - 3, 'x') + " 1\r\n";  // 65535 with the CR
  struct Case {
    const char* name;
    std::string file;
    Contents kept;
    std::uint64_t tooLong;
  };
  const Case cases[] = {
      {"one line too long between two",
       longest + "127.0.0.1:1 1\n" + std::string(65536, 'y') + "\n127.0.0.1:2 2\n",
       {{"127.0.0.1:1", 1}, {"127.0.0.1:2", 2}},
       1},
      {"a line too long that fills many buffers, and one more at the end",
       "127.0.0.1:3 3\n" + std::string(300000, 'z') + "\n127.0.0.1:4 4\n" + std::string(70000, 'z'),
       {{"127.0.0.1:3", 3}, {"127.0.0.1:4", 4}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    RunState shared(testEngine());
    KnownServers& known = shared.known();
    const LoadTotals totals = loadServerCache(shared, kNoDeadline, path_);
    EXPECT_EQ(contentsOf(known.lastSeen), c.kept);
    EXPECT_EQ(totals.tooLong, c.tooLong);
    EXPECT_FALSE(totals.cutShort);
  }
}

TEST_F(CacheFileTest, SavesRecentEntriesThroughATemporaryFile) {
  KnownServers known;
  const std::int64_t now = unixSeconds();
  known.lastSeen.assign("192.0.2.1:1", now);
  known.lastSeen.assign("192.0.2.2:2", now - 86400);
  write("old content\n");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  EXPECT_EQ(saveServerCache(known, path_).error, "");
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

TEST_F(CacheFileTest, KeepsIpv6ServersFromLoadToSave) {
  const std::int64_t now = unixSeconds();
  const std::string seen = std::to_string(now);
  write("[2001:db8::1]:27960 " + seen + "\n[::1]:27950 " + seen + "\n[::ffff:192.0.2.7]:1 " + seen +
        "\n[2001:db8::g]:1 " + seen + "\n");
  RunState shared(testEngine());
  KnownServers& known = shared.known();
  loadServerCache(shared, kNoDeadline, path_);
  // A server that answers over IPv6 is written by its address text.
  const std::uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  known.lastSeen.assign(addressText(ipv6Endpoint(address, 27961)), now);
  EXPECT_EQ(saveServerCache(known, path_).error, "");
  std::ifstream in(path_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  // The line that is no endpoint is dropped, as before.
  EXPECT_EQ(lines, (std::vector<std::string>{"[2001:db8::1]:27960 " + seen, "[::1]:27950 " + seen,
                                             "[::ffff:192.0.2.7]:1 " + seen,
                                             "[2001:db8::2]:27961 " + seen}));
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
  Status result = saveServerCache(known, path_);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  EXPECT_EQ(result.error, "cannot save " + path_ + ": File too large");
  EXPECT_EQ(readFile(path_), "192.0.2.9:9 1\n");
  EXPECT_EQ(files(), (std::set<std::string>{"servercache.dat"}));
}

TEST_F(CacheFileTest, CreatesAnEmptyFileWithTheUmasksBits) {
  KnownServers known;
  const mode_t old = umask(027);
  EXPECT_EQ(saveServerCache(known, path_).error, "");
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
  EXPECT_EQ(saveServerCache(known, path_).error, "cannot save " + path_ + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(path_));
  EXPECT_EQ(files(), (std::set<std::string>{"servercache.dat"}));
}

// Root may write any file whatever its bits, so a permission is shown by another user: as root,
// `nobody`; as anyone else, that user. Empty when root finds no `nobody`.
struct User {
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<User> unprivilegedUser() {
  if (geteuid() != 0) {
    return User{geteuid(), getegid()};
  }
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) {
    return std::nullopt;
  }
  return User{nobody->pw_uid, nobody->pw_gid};
}

// Runs `body` in a child process, as `user` when one is given and this is root, and returns
// what it returned, or a failure that names the signal that ended it.
Status inChild(const std::function<Status()>& body, std::optional<User> user = std::nullopt) {
  int fds[2];
  if (pipe(fds) != 0) {
    return Status::failure("pipe");
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (user && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0)) {
      _exit(3);
    }
    const Status status = body();
    _exit(writeFully(fds[1], status.error) ? 0 : 4);
  }
  close(fds[1]);
  UniqueFd reading(fds[0]);
  std::string error;
  char buffer[512];
  for (ssize_t n; (n = read(reading.get(), buffer, sizeof buffer)) > 0;) {
    error.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    return Status::failure("ended by signal " + std::to_string(WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    return Status::failure("child exited with " + std::to_string(WEXITSTATUS(status)));
  }
  return Status{error};
}

const std::string kOld = "192.0.2.9:9 1\n";

// Everything below `dir`, links not followed, as paths relative to it.
std::set<std::string> treeOf(const std::string& dir, const std::string& prefix = "") {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = prefix + entry.path().filename().string();
    names.insert(name);
    if (!entry.is_symlink() && entry.is_directory()) {
      names.merge(treeOf(entry.path(), name + "/"));
    }
  }
  return names;
}

std::string linkText(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

void writeOld(const std::string& path, mode_t mode) {
  std::ofstream(path, std::ios::binary) << kOld;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Gives `dir` and everything in it to `user`, so that a child running as that user finds its
// own files.
void giveTo(const std::string& dir, const User& user) {
  ASSERT_EQ(lchown(dir.c_str(), user.uid, user.gid), 0);
  for (const std::string& name : treeOf(dir)) {
    ASSERT_EQ(lchown((dir + "/").append(name).c_str(), user.uid, user.gid), 0) << name;
  }
}

class SaveTest : public CacheFileTest {
 protected:
  void SetUp() override {
    CacheFileTest::SetUp();
    const std::int64_t now = unixSeconds();
    known_.lastSeen.assign("192.0.2.1:1", now);
    known_.lastSeen.assign("192.0.2.2:2", now - 86400);  // expired: not saved
    fresh_ = "192.0.2.1:1 " + std::to_string(now) + "\n";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // for a child that is another user
  }

  KnownServers known_;
  std::string fresh_;
};

TEST_F(SaveTest, FollowsLinksAndLeavesWhatItMayNotWrite) {
  std::optional<User> user = unprivilegedUser();
  if (!user) {
    GTEST_SKIP() << "no user 'nobody' to show a permission as root";
  }
  const mode_t umaskBits = umask(022);
  umask(umaskBits);
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> setUp;  // dir will hold servercache.dat
    std::string error;                                  // after "cannot save <path>: "
    std::string file;  // the file that holds the cache in the end, if any
    bool fresh;        // whether it holds the new entries, else the old ones
    mode_t mode;
    std::set<std::string> tree;  // all that is left: no temporary file
  };
  const auto at = [](const std::string& dir, const char* name) { return dir + "/" + name; };
  const Case cases[] = {
      {"a read-only file is left as it was",
       [&](const std::string& dir) { writeOld(at(dir, "servercache.dat"), 0444); },
       "Permission denied",
       "servercache.dat",
       false,
       0444,
       {"servercache.dat"}},
      {"a link to a read-only file is left as it was",
       [&](const std::string& dir) {
         mkdir(at(dir, "other").c_str(), 0755);
         writeOld(at(dir, "other/real.dat"), 0444);
         symlink("other/real.dat", at(dir, "servercache.dat").c_str());
       },
       "Permission denied",
       "other/real.dat",
       false,
       0444,
       {"servercache.dat", "other", "other/real.dat"}},
      {"a relative link: its target is replaced in the target's directory",
       [&](const std::string& dir) {
         mkdir(at(dir, "other").c_str(), 0755);
         writeOld(at(dir, "other/real.dat"), 0640);
         symlink("other/real.dat", at(dir, "servercache.dat").c_str());
       },
       "",
       "other/real.dat",
       true,
       0640,
       {"servercache.dat", "other", "other/real.dat"}},
      {"a chain of links, one absolute, one relative to its own directory",
       [&](const std::string& dir) {
         mkdir(at(dir, "other").c_str(), 0755);
         writeOld(at(dir, "other/real.dat"), 0600);
         symlink("real.dat", at(dir, "other/hop").c_str());
         symlink(at(dir, "other/hop").c_str(), at(dir, "servercache.dat").c_str());
       },
       "",
       "other/real.dat",
       true,
       0600,
       {"servercache.dat", "other", "other/hop", "other/real.dat"}},
      {"a link whose target climbs out of a directory with ..",
       [&](const std::string& dir) {
         mkdir(at(dir, "other").c_str(), 0755);
         writeOld(at(dir, "real.dat"), 0600);
         symlink("other/../real.dat", at(dir, "servercache.dat").c_str());
       },
       "",
       "real.dat",
       true,
       0600,
       {"servercache.dat", "other", "real.dat"}},
      {"a dangling link: its target is created",
       [&](const std::string& dir) { symlink("new.dat", at(dir, "servercache.dat").c_str()); },
       "",
       "new.dat",
       true,
       static_cast<mode_t>(0644 & ~umaskBits),
       {"servercache.dat", "new.dat"}},
      {"a dangling link into a missing directory",
       [&](const std::string& dir) {
         symlink("missing/new.dat", at(dir, "servercache.dat").c_str());
       },
       "No such file or directory",
       "",
       false,
       0,
       {"servercache.dat"}},
      {"a loop of links",
       [&](const std::string& dir) {
         symlink("loop", at(dir, "servercache.dat").c_str());
         symlink("servercache.dat", at(dir, "loop").c_str());
       },
       "Too many levels of symbolic links",
       "",
       false,
       0,
       {"servercache.dat", "loop"}},
      {"a link to a directory",
       [&](const std::string& dir) {
         mkdir(at(dir, "other").c_str(), 0755);
         symlink("other", at(dir, "servercache.dat").c_str());
       },
       "Is a directory",
       "",
       false,
       0,
       {"servercache.dat", "other"}},
      {"a link to a directory, written with a slash",
       [&](const std::string& dir) {
         mkdir(at(dir, "other").c_str(), 0755);
         symlink("other/", at(dir, "servercache.dat").c_str());
       },
       "Is a directory",
       "",
       false,
       0,
       {"servercache.dat", "other"}},
      {"a named pipe",
       [&](const std::string& dir) { mkfifo(at(dir, "servercache.dat").c_str(), 0644); },
       "not a regular file",
       "",
       false,
       0,
       {"servercache.dat"}},
      {"a directory that takes no new file: the old file is kept, not rewritten in place",
       [&](const std::string& dir) { writeOld(at(dir, "servercache.dat"), 0644); },
       "cannot create a temporary file beside it: Permission denied",
       "servercache.dat",
       false,
       0644,
       {"servercache.dat"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ + "/" + std::to_string(index++);
    const std::string path = dir + "/servercache.dat";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    c.setUp(dir);
    giveTo(dir, *user);
    const bool lastCase = &c == &cases[std::size(cases) - 1];
    ASSERT_EQ(chmod(dir.c_str(), lastCase ? 0555 : 0755), 0);
    const std::string link = linkText(path);

    Status saved = inChild([&] { return saveServerCache(known_, path); }, user);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

    EXPECT_EQ(saved.error, c.error.empty() ? "" : "cannot save " + path + ": " + c.error);
    EXPECT_EQ(linkText(path), link);  // a link stays the same link
    if (!c.file.empty()) {
      EXPECT_EQ(readFile(dir + "/" + c.file), c.fresh ? fresh_ : kOld);
      struct stat info {};
      ASSERT_EQ(stat((dir + "/" + c.file).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
    EXPECT_EQ(treeOf(dir), c.tree);
  }
}

TEST_F(SaveTest, AsRootReplacesAReadOnlyFileKeepingItsBitsAndOwner) {
  std::optional<User> nobody = unprivilegedUser();
  if (geteuid() != 0 || !nobody) {
    GTEST_SKIP() << "only root may write a file whatever its bits";
  }
  writeOld(path_, 0444);
  ASSERT_EQ(chown(path_.c_str(), nobody->uid, nobody->gid), 0);
  EXPECT_EQ(saveServerCache(known_, path_).error, "");
  EXPECT_EQ(readFile(path_), fresh_);
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0444u);
  EXPECT_EQ(info.st_uid, nobody->uid);
  EXPECT_EQ(info.st_gid, nobody->gid);
  EXPECT_EQ(files(), (std::set<std::string>{"servercache.dat"}));
}

TEST_F(SaveTest, RewritesInPlaceWhenTheRenameFails) {
  std::optional<User> nobody = unprivilegedUser();
  if (geteuid() != 0 || !nobody) {
    GTEST_SKIP() << "making a rename fail takes root: a mount, or a file of another user";
  }
  const std::string source = dir_ + "/source.dat";
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::function<Status()> save;  // in a child
    std::string written;           // the file that the rewrite reaches
    std::string kept;              // a file that must still hold the old entries, if any
    std::string error;             // after "cannot save <path>: "; empty: rewritten in place
  };
  const Case cases[] = {
      {"a file bind-mounted over the cache cannot be renamed over (EBUSY)",
       [&] {
         writeOld(path_, 0644);
         writeOld(source, 0644);
       },
       [&] {
         // A mount namespace of its own, so that the mount ends with the child.
         if (unshare(CLONE_NEWNS) != 0 ||
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
           return Status::failure(std::string("not shown: cannot bind-mount: ") +
                                  std::strerror(errno));
         }
         return saveServerCache(known_, path_);
       },
       source, path_, ""},
      // A rename that the directory forbids is no reason to write into another user's file.
      {"a file of root's in a sticky directory that another user may not rename over (EPERM)",
       [&] {
         ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
         writeOld(path_, 0666);
       },
       [&] { return saveServerCache(known_, path_); }, path_, path_,
       "cannot rename the new file over it: Operation not permitted"},
  };
  int shown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(source);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    c.setUp();
    struct stat before {};
    ASSERT_EQ(stat(c.written.c_str(), &before), 0);
    const bool asRoot = c.written == source;
    Status saved = inChild(c.save, asRoot ? std::nullopt : nobody);
    if (saved.error.starts_with("not shown: ")) {
      std::cout << c.name << ": " << saved.error << "\n";
      continue;
    }
    ++shown;
    EXPECT_EQ(saved.error, c.error.empty() ? "" : "cannot save " + path_ + ": " + c.error);
    if (c.error.empty()) {
      EXPECT_EQ(readFile(c.written), fresh_);
    }
    struct stat after {};
    ASSERT_EQ(stat(c.written.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, rewritten or kept
    EXPECT_EQ(after.st_uid, 0u);
    if (!c.kept.empty()) {
      EXPECT_EQ(readFile(c.kept), kOld);
    }
    std::set<std::string> left = files();
    std::erase_if(left, [](const std::string& name) { return name == "source.dat"; });
    EXPECT_EQ(left, (std::set<std::string>{"servercache.dat"}));
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  if (shown == 0) {
    GTEST_SKIP() << "no rename failure could be made here";
  }
}

// Two runs that save into one directory at once: the later one waits for the lock of the
// directory, reads what the other wrote meanwhile, and keeps the later time of each server.
TEST_F(SaveTest, MergesWhatAnotherRunSavedWhileItWaitedForTheLock) {
  const std::int64_t now = unixSeconds();
  const auto line = [](const char* address, std::int64_t seen) {
    return address + " "s + std::to_string(seen) + "\n";
  };
  KnownServers known;
  known.lastSeen.assign("127.0.0.1:1", now - 50);
  known.lastSeen.assign("127.0.0.1:3", now);
  known.lastSeen.assign("127.0.0.1:6", now - 60);   // the other run saw it later
  known.forgotten.assign("gone.test:1", now - 30);  // the loader found it does not exist
  known.forgotten.assign("back.test:1", now - 30);  // nor this one, but another run saw it since
  // What the other run saves while it holds the lock.
  const std::string other = line("127.0.0.1:1", now - 100) + line("127.0.0.1:2", now - 10) +
                            line("127.0.0.1:6", now - 20) + line("gone.test:1", now - 30) +
                            line("back.test:1", now - 5) + line("127.0.0.1:2", now - 40) +
                            line("127.0.0.1:6", now - 70) + std::string(70000, 'x') + "\n" +
                            line("127.0.0.1:4", now - 7);
  UniqueFd directory(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(flock(directory.get(), LOCK_EX), 0);
  auto saving = std::async(std::launch::async, [&] {
    CacheSaveLock lock;
    const Status saved = saveServerCache(known, path_, &lock);
    return saved.error + "|" + lock.notTaken;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  write(other);
  ASSERT_EQ(flock(directory.get(), LOCK_UN), 0);
  EXPECT_EQ(saving.get(), "|");
  EXPECT_EQ(readFile(path_), line("127.0.0.1:1", now - 50) + line("127.0.0.1:3", now) +
                                 line("127.0.0.1:6", now - 20) + line("127.0.0.1:2", now - 10) +
                                 line("back.test:1", now - 5) + line("127.0.0.1:4", now - 7));

  // A lock that is not free in time does not hold the save up: it saves as it is, and says so.
  ASSERT_EQ(flock(directory.get(), LOCK_EX), 0);
  known.lastSeen.assign("127.0.0.1:5", now);
  CacheSaveLock lock;
  lock.wait = std::chrono::milliseconds(100);
  EXPECT_EQ(saveServerCache(known, path_, &lock).error, "");
  EXPECT_EQ(lock.notTaken, "another save held it for 100 ms");
  EXPECT_NE(readFile(path_).find(line("127.0.0.1:5", now)), std::string::npos);
}

// `count` servers, all seen at `seen`.
void fill(KnownServers& known, int count, std::int64_t seen) {
  for (int i = 0; i < count; ++i) {
    known.lastSeen.assign("198.51.100." + std::to_string(i % 256) + ":" + std::to_string(i), seen);
  }
}

// The text of an old cache and of the save that rewrites it. The old lines have expired since,
// so that the save, which takes the file's lines too, writes this run's only.
struct Rewrite {
  std::string old;
  KnownServers after;  // what the run saves
  std::string fresh;
};

Rewrite expiredThenFresh(int oldLines, int newLines) {
  const std::int64_t now = unixSeconds();
  KnownServers before;
  fill(before, oldLines, now - kCacheLifetime - 10);
  Rewrite rewrite;
  rewrite.old = format(before.lastSeen, [now] { return now - kCacheLifetime; });
  fill(rewrite.after, newLines, now);
  rewrite.fresh = format(rewrite.after.lastSeen, [now] { return now; });
  return rewrite;
}

// A cache bind-mounted from a file system of its own, which is full: the rename cannot be done,
// and the file is rewritten in place. However that ends, it holds the old text or the new one;
// when there is no room for the new text, the old one is not even written over.
TEST_F(SaveTest, KeepsTheOldTextOrTheWholeNewOneWhenARewriteInPlaceRunsOutOfRoom) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a mount takes root";
  }
  struct Case {
    const char* name;
    int oldLines;
    int newLines;
    bool fresh;  // whether the new text is there in the end, else the old one
  };
  const Case cases[] = {
      {"a new text larger than the room left", 286, 2000, false},
      {"a new text shorter than the old one", 286, 3, true},
  };
  const std::string full = dir_ + "/full";
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  const std::string source = full + "/source.dat";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    writeOld(path_, 0644);
    const Rewrite rewrite = expiredThenFresh(c.oldLines, c.newLines);
    const std::string& old = rewrite.old;
    const std::string& fresh = rewrite.fresh;
    const KnownServers& after = rewrite.after;
    Status outcome = inChild([&] {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0) {
        return Status{std::string("not shown: cannot mount: ") + std::strerror(errno)};
      }
      std::ofstream(source, std::ios::binary) << old;
      // A time long past: any write to the file shows as a new one.
      const timespec past[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
      if (utimensat(AT_FDCWD, source.c_str(), past, 0) != 0) {
        return Status{std::string("not shown: cannot set its time: ") + std::strerror(errno)};
      }
      UniqueFd filler(open((full + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      const std::string page(4096, 'f');
      while (writeFully(filler.get(), page)) {
      }
      if (mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return Status{std::string("not shown: cannot bind-mount: ") + std::strerror(errno)};
      }
      Status saved = saveServerCache(after, path_);
      const std::string text = readFile(source);
      const auto lines = std::count(text.begin(), text.end(), '\n');
      struct stat info {};
      const bool written =
          stat(source.c_str(), &info) != 0 || info.st_mtim.tv_sec != past[1].tv_sec;
      return Status{
          (saved.ok() ? "saved" : "not saved") + "; "s +
          (text == fresh ? "the new text"
           : text == old
               ? (written ? "the old text, written over and put back" : "the old text")
               : std::to_string(lines) + " lines, " + std::to_string(text.size()) + " bytes")};
    });
    if (outcome.error.starts_with("not shown: ")) {
      GTEST_SKIP() << outcome.error;
    }
    EXPECT_EQ(outcome.error, c.fresh ? "saved; the new text" : "not saved; the old text");
    EXPECT_EQ(files(), (std::set<std::string>{"servercache.dat", "full"}));
  }
}

// Makes every ftruncate of this process to `length` bytes fail with EIO, and nothing else: a
// write that fails at its last step, once its room is reserved and the new text is written. False
// when the system has no such filter for this architecture.
bool failTruncatesTo(std::uint64_t length) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // The length's low half; the lengths here fit it.
  const auto low = static_cast<std::uint32_t>(length);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ftruncate, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(SaveTest, PutsBackTheOldTextWhenARewriteInPlaceFailsAfterWriting) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a mount takes root";
  }
  struct Case {
    const char* name;
    int oldLines;
    int newLines;
  };
  // The new text is written whole over the old one's start, and the cut to its size fails: what
  // it covered is put back, and a file it made longer is cut back to the old size.
  const Case cases[] = {
      {"a new text shorter than the old one", 200, 20},
      {"a new text longer than the old one", 20, 200},
  };
  const std::string source = dir_ + "/source.dat";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    writeOld(path_, 0644);
    const Rewrite rewrite = expiredThenFresh(c.oldLines, c.newLines);
    const std::string& old = rewrite.old;
    const std::string& fresh = rewrite.fresh;
    const KnownServers& after = rewrite.after;
    std::ofstream(source, std::ios::binary) << old;
    Status outcome = inChild([&] {
      // A mount point cannot be renamed over: the save rewrites it in place.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return Status{std::string("not shown: cannot bind-mount: ") + std::strerror(errno)};
      }
      if (!failTruncatesTo(fresh.size())) {
        return Status{std::string("not shown: no system call filter: ") + std::strerror(errno)};
      }
      Status saved = saveServerCache(after, path_);
      const std::string text = readFile(source);
      return Status{(saved.ok() ? "saved" : "not saved") + "; "s +
                    (text == fresh ? "the new text"
                     : text == old ? "the old text"
                                   : std::to_string(text.size()) + " other bytes")};
    });
    if (outcome.error.starts_with("not shown: ")) {
      GTEST_SKIP() << outcome.error;
    }
    EXPECT_EQ(outcome.error, "not saved; the old text");
    EXPECT_EQ(files(), (std::set<std::string>{"servercache.dat", "source.dat"}));
  }
}

TEST_F(SaveTest, RemovesTheTemporaryFilesOfKilledSavesButNoOtherFile) {
  for (int i = 0; i < 100; ++i) {
    known_.lastSeen.assign("198.51.100." + std::to_string(i) + ":1", unixSeconds());
  }
  writeOld(path_, 0644);
  // A save still running elsewhere holds its temporary file locked; and a file of the user's
  // that only looks like one.
  const std::string running = "servercache.dat.tmp.999999999.0";
  UniqueFd held(open((dir_ + "/" + running).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  writeOld(dir_ + "/servercache.dat.tmp.backup", 0644);
  std::set<std::string> others = {"servercache.dat", running, "servercache.dat.tmp.backup"};
  // A killed save's file of another user: not this user's to remove.
  if (std::optional<User> other = unprivilegedUser(); other && geteuid() == 0) {
    const std::string theirs = "servercache.dat.tmp.123.4";
    writeOld(dir_ + "/" + theirs, 0644);
    ASSERT_EQ(chown((dir_ + "/" + theirs).c_str(), other->uid, other->gid), 0);
    others.insert(theirs);
  }

  // A run killed while it writes the temporary file: the file size limit stops the write, and
  // the process then dies at once, as if killed.
  const auto killedSave = [&] {
    rlimit small{100, 100};
    setrlimit(RLIMIT_FSIZE, &small);
    signal(SIGXFSZ, [](int) { raise(SIGKILL); });
    return saveServerCache(known_, path_);
  };
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(inChild(killedSave).error, "ended by signal " + std::to_string(SIGKILL));
    std::set<std::string> left = files();
    EXPECT_EQ(left.size(), others.size() + 1) << "one left behind, not one per killed run";
    for (const std::string& name : others) {
      EXPECT_EQ(left.count(name), 1u) << name;
    }
    EXPECT_EQ(readFile(path_), kOld);
  }

  EXPECT_EQ(saveServerCache(known_, path_).error, "");
  EXPECT_EQ(files(), others);
  EXPECT_NE(readFile(path_), kOld);
}

// What the save says of a link that it does not follow.
std::string refusal(const std::string& name, uid_t owner) {
  return "not following " + name + ", a symbolic link of uid " + std::to_string(owner) +
         ": only this user's and root's are followed";
}

// Links that another user planted where the cache is written: in a world-writable sticky
// directory, aimed at a file the run's user may write but the planter may not.
TEST_F(SaveTest, FollowsNoLinkThatAnotherUserPlantedInASharedDirectory) {
  std::optional<User> nobody = unprivilegedUser();
  if (geteuid() != 0 || !nobody) {
    GTEST_SKIP() << "files of two users take root";
  }
  const User root{0, 0};
  struct Case {
    const char* name;
    User planter;                // owns the link
    std::optional<User> runner;  // runs the save; root when empty
    bool targetExists;           // else the link dangles
    std::string error;           // after "cannot save <path>: "; empty: saved through the link
  };
  const Case cases[] = {
      {"root's run, a link of nobody's to root's private file", *nobody, std::nullopt, true,
       refusal("servercache.dat", nobody->uid)},
      {"root's run, a dangling link of nobody's into root's private directory", *nobody,
       std::nullopt, false, refusal("servercache.dat", nobody->uid)},
      {"nobody's run, a link of root's to nobody's private file is followed", root, nobody, true,
       ""},
      {"nobody's run, nobody's own link is followed", *nobody, nobody, true, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir_ + "/" + std::to_string(index++);
    const std::string shared = base + "/shared";
    const std::string victim = base + "/victim";
    const User owner = c.runner.value_or(root);
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // the umask may have taken bits
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    const std::string target = victim + (c.targetExists ? "/secret" : "/data");
    if (c.targetExists) {
      writeOld(target, 0600);
    }
    // Something of the victim's that only looks like a left-over temporary file.
    writeOld(victim + "/data.tmp.123.4", 0600);
    giveTo(victim, owner);
    const std::string path = shared + "/servercache.dat";
    ASSERT_EQ(
        inChild([&] { return Status{symlink(target.c_str(), path.c_str()) == 0 ? "" : "no"}; },
                c.planter.uid == 0 ? std::nullopt : std::optional<User>(c.planter))
            .error,
        "");
    const std::set<std::string> victimTree = treeOf(victim);

    Status saved = inChild([&] { return saveServerCache(known_, path); }, c.runner);

    EXPECT_EQ(saved.error, c.error.empty() ? "" : "cannot save " + path + ": " + c.error);
    EXPECT_EQ(linkText(path), target);
    EXPECT_EQ(treeOf(shared), (std::set<std::string>{"servercache.dat"}));
    EXPECT_EQ(treeOf(victim), victimTree);
    EXPECT_EQ(readFile(victim + "/data.tmp.123.4"), kOld);
    if (c.targetExists) {
      EXPECT_EQ(readFile(target), c.error.empty() ? fresh_ : kOld);
    }
  }
}

// Every link on the way to the file counts, not only the last: one that is neither the run's
// user's nor root's is not followed, whatever directory holds it and whoever owns that.
TEST_F(SaveTest, FollowsOnlyTheUsersAndRootsLinksAtEveryStep) {
  std::optional<User> nobody = unprivilegedUser();
  if (geteuid() != 0 || !nobody) {
    GTEST_SKIP() << "files of two users take root";
  }
  const uid_t stranger = 54321;  // a third user, who owns nothing else here
  struct Link {
    const char* at;      // in `place`
    std::string target;  // "@" stands for the victim's directory
    uid_t owner;
  };
  struct Case {
    const char* name;
    mode_t mode;  // of `place`, which holds the links
    User placeOwner;
    std::vector<Link> links;
    std::optional<User> runner;  // root when empty
    bool targetExists;
    std::string refused;  // the link not followed and its owner's uid, or empty: followed
    uid_t refusedOwner;
  };
  const User root{0, 0};
  const std::string into = "sub/servercache.dat";
  const Case cases[] = {
      {"root's link, then nobody's on the way to root's private file, in a sticky directory",
       01777,
       root,
       {{"servercache.dat", into, 0}, {"sub", "@", nobody->uid}},
       std::nullopt,
       true,
       "sub",
       nobody->uid},
      {"the same, the private file not there yet",
       01777,
       root,
       {{"servercache.dat", into, 0}, {"sub", "@", nobody->uid}},
       std::nullopt,
       false,
       "sub",
       nobody->uid},
      {"the same in a setgid directory that its group may write",
       02775,
       User{0, nobody->gid},
       {{"servercache.dat", into, 0}, {"sub", "@", nobody->uid}},
       std::nullopt,
       true,
       "sub",
       nobody->uid},
      {"nobody's link in nobody's own directory",
       0755,
       *nobody,
       {{"servercache.dat", "@/servercache.dat", nobody->uid}},
       std::nullopt,
       true,
       "servercache.dat",
       nobody->uid},
      {"nobody's link in nobody's directory that only its group may write",
       0775,
       *nobody,
       {{"servercache.dat", "@/servercache.dat", nobody->uid}},
       std::nullopt,
       true,
       "servercache.dat",
       nobody->uid},
      {"nobody's run: root's link and its own on the way are followed",
       01777,
       root,
       {{"servercache.dat", into, 0}, {"sub", "@", nobody->uid}},
       nobody,
       true,
       "",
       0},
      {"nobody's run: a third user's link on the way is not",
       01777,
       root,
       {{"servercache.dat", into, nobody->uid}, {"sub", "@", stranger}},
       nobody,
       true,
       "sub",
       stranger},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir_ + "/" + std::to_string(index++);
    const std::string place = base + "/place";
    const std::string victim = base + "/victim";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    if (c.targetExists) {
      writeOld(victim + "/servercache.dat", 0600);
    }
    giveTo(victim, c.runner.value_or(root));
    for (const Link& link : c.links) {
      const std::string at = place + "/" + link.at;
      const std::string target =
          link.target[0] == '@' ? victim + link.target.substr(1) : link.target;
      ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
      ASSERT_EQ(lchown(at.c_str(), link.owner, c.placeOwner.gid), 0);
    }
    ASSERT_EQ(chown(place.c_str(), c.placeOwner.uid, c.placeOwner.gid), 0);
    ASSERT_EQ(chmod(place.c_str(), c.mode), 0);
    const std::set<std::string> placeTree = treeOf(place);
    const std::set<std::string> victimTree = treeOf(victim);
    const std::string path = place + "/servercache.dat";

    // What the loader takes from the file, then what the save says.
    Status saved = inChild(
        [&] {
          RunState shared(testEngine());
          KnownServers& known = shared.known();
          loadServerCache(shared, kNoDeadline, path);
          return Status{std::to_string(known.lastSeen.size()) + " loaded; " +
                        saveServerCache(known_, path).error};
        },
        c.runner);

    const bool followed = c.refused.empty();
    EXPECT_EQ(saved.error, (followed ? "1 loaded; "s
                                     : "0 loaded; cannot save " + path + ": " +
                                           refusal(c.refused, c.refusedOwner)));
    EXPECT_EQ(treeOf(place), placeTree);
    std::set<std::string> expected = victimTree;
    if (followed) {
      expected.insert("servercache.dat");
    }
    EXPECT_EQ(treeOf(victim), expected);
    if (c.targetExists || followed) {
      EXPECT_EQ(readFile(victim + "/servercache.dat"), followed ? fresh_ : kOld);
    }
  }
}

TEST_F(SaveTest, KeepsTheOldFileWholeWhenNoFileCanBeCreated) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a file system of its own takes root";
  }
  std::string old;
  for (int i = 0; i < 100; ++i) {
    old += "198.51.100." + std::to_string(i) + ":1 " + std::to_string(unixSeconds()) + "\n";
  }
  const std::string full = dir_ + "/full";
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  const std::string path = full + "/servercache.dat";
  // A file system with no inode left: the temporary file cannot be made, and the old file must
  // not be rewritten in its stead.
  Status outcome = inChild([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m,nr_inodes=16") != 0) {
      return Status{std::string("not shown: cannot mount: ") + std::strerror(errno)};
    }
    std::ofstream(path, std::ios::binary) << old;
    for (int i = 0; i < 100; ++i) {
      UniqueFd filler(open((full + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
      if (!filler.valid()) {
        break;
      }
    }
    Status saved = saveServerCache(known_, path);
    return Status{saved.error +
                  (readFile(path) == old ? "; old file whole" : "; old file changed")};
  });
  if (outcome.error.starts_with("not shown: ")) {
    GTEST_SKIP() << outcome.error;
  }
  EXPECT_EQ(outcome.error, "cannot save " + path +
                               ": cannot create a temporary file beside it: No space left on "
                               "device; old file whole");
}

TEST_F(CacheFileTest, LoadsOnlyARegularFileAndNeverWaitsForOne) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"no file", [] {}},
      {"a directory", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0755), 0); }},
      {"a named pipe that nobody writes", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0); }},
      {"a link to a device that never ends",
       [&] { ASSERT_EQ(symlink("/dev/urandom", path_.c_str()), 0); }},
      {"a link to a device of zeros", [&] { ASSERT_EQ(symlink("/dev/zero", path_.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    c.setUp();
    RunState shared(testEngine());
    KnownServers& known = shared.known();
    QueryEngine& engine = shared.engine();
    loadServerCache(shared, kNoDeadline, path_);
    EXPECT_EQ(known.lastSeen.size(), 0u);
    EXPECT_TRUE(engine.loaderDone);
  }
}

TEST_F(CacheFileTest, ReadsALinkOfAnotherUserInASharedDirectoryNot) {
  std::optional<User> nobody = unprivilegedUser();
  if (geteuid() != 0 || !nobody) {
    GTEST_SKIP() << "files of two users take root";
  }
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  write("127.0.0.1:27960 1\n");
  const std::string link = shared + "/servercache.dat";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), nobody->uid, nobody->gid), 0);
  RunState loaded(testEngine());
  KnownServers& known = loaded.known();
  QueryEngine& engine = loaded.engine();
  loadServerCache(loaded, kNoDeadline, link);
  EXPECT_EQ(known.lastSeen.size(), 0u);
  EXPECT_EQ(engine.counts.remembered, 0u);
  // Root's own link there is followed.
  ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
  loadServerCache(loaded, kNoDeadline, link);
  EXPECT_EQ(engine.counts.remembered, 1u);
}

TEST_F(CacheFileTest, StopsReadingAtItsBoundsAndSaysSo) {
  struct Case {
    const char* name;
    std::function<std::string()> file;
    std::uint64_t remembered;
    bool cutShort;
  };
  // Numbers only, so that nothing is looked up.
  const auto numbered = [](std::uint64_t count) {
    std::string text;
    text.reserve(count * 24);
    for (std::uint64_t i = 0; i < count; ++i) {
      text += "127." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
              std::to_string(i & 255) + ":1 7\n";
    }
    return text;
  };
  const Case cases[] = {
      {"exactly the most lines", [&] { return numbered(kMaxCacheLines); }, kMaxCacheLines, false},
      {"one line more", [&] { return numbered(kMaxCacheLines + 1); }, kMaxCacheLines, true},
      {"more bytes than read, in long lines that do not parse",
       [&] {
         const std::string longLine = std::string(65000, 'x') + "\n";
         std::string text = "127.0.0.1:1 7\n";
         while (text.size() < kMaxCacheBytes) {
           text += longLine;
         }
         return text + "127.0.0.2:1 7\n";
       },
       1, true},
      {"a line too long that runs on past the bytes read, to the end",
       [&] { return "127.0.0.1:1 7\n" + std::string(kMaxCacheBytes + 1000, 'x'); }, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file());
    RunState shared(testEngine());
    KnownServers& known = shared.known();
    const LoadTotals totals = loadServerCache(shared, kNoDeadline, path_);
    EXPECT_EQ(known.lastSeen.size(), c.remembered);
    EXPECT_EQ(totals.cutShort, c.cutShort);
  }
}

// Host names are looked up beside the reading, and the window does not wait for them.
TEST_F(CacheFileTest, KeepsTheLinesOfNamesThatCouldNotBeLookedUpInTime) {
  write(
      "up.test:27960 1\ngone.test:1 2\nagain.test:1 3\nsilent.test:1 4\nsilent.test:1 5\n"
      "127.0.0.1:2 6\n");
  // The silent name's look-up returns only once the test lets it, after the loader is done.
  auto release = std::make_shared<std::promise<void>>();
  const std::shared_future<void> released = release->get_future().share();
  const auto lookUp = [released](std::string_view text) -> EndpointLookup {
    using R = Result<Endpoint>;
    if (text.starts_with("up.")) {
      return {resolveEndpoint("127.0.0.3:27960")};
    }
    if (text.starts_with("gone.")) {
      return {R::failure("Name or service not known")};
    }
    if (text.starts_with("again.")) {
      return {R::failure("Temporary failure in name resolution"), true};
    }
    released.wait();
    return {R::failure("Name or service not known")};
  };
  RunState shared(testEngine());
  KnownServers& known = shared.known();
  QueryEngine& engine = shared.engine();
  const Deadline window = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  const LoadTotals totals = loadServerCache(shared, window, path_, lookUp);
  release->set_value();

  EXPECT_EQ(
      contentsOf(known.lastSeen),
      (Contents{
          {"up.test:27960", 1}, {"again.test:1", 3}, {"silent.test:1", 4}, {"127.0.0.1:2", 6}}));
  EXPECT_EQ(totals.keptAsWritten, 2u);
  const Handed handed = handedTo(engine);
  EXPECT_EQ(std::set<std::string>(handed.asked.begin(), handed.asked.end()),
            (std::set<std::string>{"127.0.0.1:2", "127.0.0.3:27960"}));
}

}  // namespace
