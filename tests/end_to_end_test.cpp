// Runs the real serverlist binary against the simulated network on loopback.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/process.h"

namespace {

using namespace std::chrono_literals;

// Server i of the simulator lives at 127.1.0.0 + 1 + i on the shared server port.
std::string serverAddress(int index, int port) {
  const unsigned address = (127u << 24 | 1u << 16) + 1u + static_cast<unsigned>(index);
  std::ostringstream text;
  text << (address >> 24) << '.' << (address >> 16 & 255) << '.' << (address >> 8 & 255) << '.'
       << (address & 255) << ':' << port;
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  return result;
}

// The reports of a run, by the address line that opens each one. A report is the address line
// and everything up to the next address line; the simulator's replies never contain one.
std::map<std::string, int> reportCounts(const std::string& out, int serverPort) {
  std::map<std::string, int> counts;
  const std::string portSuffix = ":" + std::to_string(serverPort);
  for (const std::string& line : lines(out)) {
    if (line.size() > portSuffix.size() && line.rfind("127.", 0) == 0 &&
        line.compare(line.size() - portSuffix.size(), portSuffix.size(), portSuffix) == 0) {
      ++counts[line];
    }
  }
  return counts;
}

// Moves this thread, and the processes it starts from then on, into a network namespace of its
// own with its loopback up, and back when destroyed: a test that needs a fixed address and port
// (the built-in master's, a resolver's) finds it free whatever runs on this machine or in the
// other tests. `entered` is false where that cannot be done; it takes root.
struct PrivateNetwork {
  int home = -1;
  bool entered = false;

  PrivateNetwork() {
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || unshare(CLONE_NEWNET) != 0) {
      return;
    }
    entered = true;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &loopback) == 0 &&
                    (loopback.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &loopback) == 0);
    if (fd >= 0) {
      close(fd);
    }
    if (!up) {
      leave();
    }
  }
  ~PrivateNetwork() {
    leave();
    if (home >= 0) {
      close(home);
    }
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  void leave() {
    if (entered && setns(home, CLONE_NEWNET) == 0) {
      entered = false;
    }
  }
};

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDirectory();
    ASSERT_EQ(mkdir((root_ + "/run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/sim").c_str(), 0755), 0);
  }

  void TearDown() override {
    stopSimnet();
    removeDirectory(root_);
  }

  // Starts the simulator on a master port chosen by the system.
  void startSimnet(std::vector<std::string> options, const std::string& master = "127.0.0.1:0") {
    std::vector<std::string> argv = {SIMNET_BINARY, "--master", master,      "--lifetime", "30",
                                     "--log",       simLog(),   "--summary", simSummary()};
    argv.insert(argv.end(), options.begin(), options.end());
    sim_ = startProcess(argv, root_ + "/sim", true);
    std::map<std::string, std::string> ready = readReadyLine(sim_.out, 10s);
    ASSERT_FALSE(ready.empty());
    master_ = ready["master"];
    masters_ = readyMasters(ready);
    serverPort_ = std::stoi(ready["server_port"]);
    ipv6Port_ = ready.contains("ipv6_port") ? std::stoi(ready["ipv6_port"]) : 0;
    ipv6ServerPort_ = ready.contains("ipv6_server_port") ? std::stoi(ready["ipv6_server_port"]) : 0;
    ASSERT_FALSE(master_.empty());
  }

  // Ends the simulator so that its log and summary are complete.
  void stopSimnet() {
    if (sim_.pid > 0) {
      kill(sim_.pid, SIGTERM);
      waitProcess(sim_, 10s);
      close(sim_.out);
      sim_ = Child{};
    }
  }

  Finished runServerlist(std::vector<std::string> args,
                         CapturedOutput output = CapturedOutput::kPipe) {
    args.insert(args.begin(), SERVERLIST_BINARY);
    return runProcess(args, root_ + "/run", 20s, output);
  }

  struct Event {
    long long us = 0;  // since the simulator's first list request
    std::string kind;
    std::string subject;
  };

  // The simulator's event log, complete once it has ended.
  std::vector<Event> events() {
    stopSimnet();
    std::vector<Event> result;
    for (const std::string& line : lines(readFile(simLog()))) {
      std::istringstream fields(line);
      Event event;
      if (fields >> event.us >> event.kind) {
        fields >> event.subject;
        result.push_back(event);
      }
    }
    return result;
  }

  // Status requests that the simulator received, per server address.
  std::map<std::string, int> requestsPerServer() {
    std::map<std::string, int> requests;
    for (const Event& event : events()) {
      if (event.kind == "request") {
        ++requests[event.subject];
      }
    }
    return requests;
  }

  std::string cachePath() const { return root_ + "/run/servercache.dat"; }

  void writeCache(const std::string& content) {
    std::ofstream out(cachePath(), std::ios::binary);
    out << content;
  }

  // The cache file as address -> time.
  std::map<std::string, long long> readCache() {
    std::map<std::string, long long> entries;
    for (const std::string& line : lines(readFile(cachePath()))) {
      std::istringstream fields(line);
      std::string address;
      long long seen = 0;
      EXPECT_TRUE(fields >> address >> seen) << line;
      entries[address] = seen;
    }
    return entries;
  }

  std::set<std::string> runDirectory() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/run")) {
      names.insert(entry.path().filename());
    }
    return names;
  }

  // The simulator's key=value totals, complete once it has ended.
  std::map<std::string, long long> simTotals() {
    stopSimnet();
    std::map<std::string, long long> totals;
    for (const std::string& line : lines(readFile(simSummary()))) {
      const std::size_t equals = line.find('=');
      totals[line.substr(0, equals)] = std::stoll(line.substr(equals + 1));
    }
    return totals;
  }

  // Points the runs of runWithSilentResolver at a resolver that never answers: a socket on
  // 127.53.0.1:53 that reads nothing, until the test ends. False when that cannot be done.
  bool makeSilentResolver() {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
      return false;  // a resolv.conf of its own takes root and unshare
    }
    // Port 53 of its own, whatever else runs.
    network_ = std::make_unique<PrivateNetwork>();
    if (!network_->entered) {
      return false;
    }
    silentResolver_.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(0x7F350001);  // 127.53.0.1
    EXPECT_EQ(bind(silentResolver_.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
        << std::strerror(errno);
    std::ofstream(root_ + "/resolv.conf") << "nameserver 127.53.0.1\n";
    return true;
  }

  // Runs serverlist in a mount namespace of its own, private (unshare's default), in which the
  // silent resolver's file replaces the system's resolv.conf for this run only.
  Finished runWithSilentResolver(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/unshare",
                                     "--mount",
                                     "/bin/sh",
                                     "-c",
                                     "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                     root_ + "/resolv.conf",
                                     SERVERLIST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, root_ + "/run", 30s);
  }

  std::string simLog() const { return root_ + "/sim/events.log"; }
  std::string simSummary() const { return root_ + "/sim/summary.txt"; }

  std::string root_;
  Child sim_;
  struct Closed {
    int fd = -1;
    ~Closed() {
      if (fd >= 0) {
        close(fd);
      }
    }
  } silentResolver_;
  std::unique_ptr<PrivateNetwork> network_;  // the resolver's, while the test runs
  std::string master_;
  std::vector<std::string> masters_;  // with --masters: every master, master_ first
  int serverPort_ = 0;
  int ipv6Port_ = 0;
  int ipv6ServerPort_ = 0;  // the first IPv6 side's port
};

TEST_F(EndToEnd, QueriesEveryListedServerAndReportsEachReply) {
  // 400 servers make a list of 196 + 196 + 8 entries; addresses such as 127.1.0.10 and
  // 127.1.0.92 put line feeds and backslashes inside entries.
  startSimnet({"--servers", "400", "--latency", "0-1000", "--silent-every", "10"});
  Finished run = runServerlist({"--retries=2", master_});
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");

  std::map<std::string, int> printed = reportCounts(run.out, serverPort_);
  std::map<std::string, int> requests = requestsPerServer();
  EXPECT_EQ(requests.size(), 400u);
  for (int i = 0; i < 400; ++i) {
    const std::string server = serverAddress(i, serverPort_);
    const bool silent = i % 10 == 9;
    // A server that answers is asked once; one that does not, twice more.
    EXPECT_EQ(requests[server], silent ? 3 : 1) << server;
    EXPECT_EQ(printed.count(server), silent ? 0u : 1u) << server;
  }
  EXPECT_EQ(printed.size(), 360u);

  // One report in full shape: address line, "key: value" lines, player lines, an empty line.
  const std::string first = serverAddress(0, serverPort_) + "\nsv_hostname: Sim Server 0\n";
  std::size_t at = run.out.find(first);
  ASSERT_NE(at, std::string::npos);
  std::size_t end = run.out.find("\n\n", at);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> report = lines(run.out.substr(at, end - at));
  EXPECT_EQ(report.size(), 1u + 25u + 8u);
}

// Lists sent as one datagram, up to past the largest that a datagram slot holds.
struct ListSize {
  const char* name;
  int servers;
  int largeFirst;  // the servers in the master's first datagram
  std::string latency;
  int read;  // the servers read from the list: the first ones
};

// Named by its case, in the test list as in a failure.
void PrintTo(const ListSize& c, std::ostream* out) {
  *out << c.name;
}

class EndToEndListSize : public EndToEnd, public testing::WithParamInterface<ListSize> {};

TEST_P(EndToEndListSize, AsksEachServerOfTheListOnceAsFarAsADatagramSlotHoldsIt) {
  const ListSize& c = GetParam();
  startSimnet({"--servers", std::to_string(c.servers), "--large-first",
               std::to_string(c.largeFirst), "--latency", c.latency});
  Finished run = runServerlist({master_});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(reportCounts(run.out, serverPort_).size(), static_cast<std::size_t>(c.read));
  std::map<std::string, int> requests = requestsPerServer();
  EXPECT_EQ(requests.size(), static_cast<std::size_t>(c.read));
  EXPECT_EQ(requests[serverAddress(0, serverPort_)], 1);
  EXPECT_EQ(requests[serverAddress(c.read - 1, serverPort_)], 1);
  EXPECT_EQ(requests.count(serverAddress(c.read, serverPort_)), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, EndToEndListSize,
    testing::Values(ListSize{"OneLargeDatagram", 1500, 1200, "0-2000", 1500},
                    // 22 bytes of header, 4677 entries of 7 and the 7-byte end mark: exactly
                    // 32768 bytes.
                    ListSize{"TheLargestThatFitsADatagramSlot", 4677, 4677, "0-2000", 4677},
                    // 42029 bytes: what lies past byte 32768 is cut off by the receive, so the
                    // servers read are those whose six bytes end within it, the first 4678.
                    ListSize{"OnlyTheFirst32768BytesOfALongerList", 6000, 6000, "0-0", 4678}),
    [](const testing::TestParamInfo<ListSize>& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, IgnoresAListFromAnotherSender) {
  startSimnet({"--servers", "3", "--foreign-list"});
  Finished run = runServerlist({master_});
  EXPECT_EQ(run.status, 0);
  std::map<std::string, int> requests = requestsPerServer();
  EXPECT_EQ(requests.size(), 3u);
  for (const auto& [server, count] : requests) {
    EXPECT_EQ(server.rfind("127.1.", 0), 0u) << server << " was queried";
  }
}

TEST_F(EndToEnd, PrintsStatusRepliesFromTheMasterAndFromIpv6Senders) {
  startSimnet({"--servers", "1", "--master-status", "--ipv6-status"});
  Finished run = runServerlist({master_});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(master_ + "\nsv_hostname: "), std::string::npos) << run.out;
  const std::string ipv6Sender = "[::1]:" + std::to_string(ipv6Port_);
  EXPECT_NE(run.out.find(ipv6Sender + "\nsv_hostname: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(serverAddress(0, serverPort_) + "\n"), std::string::npos);
}

TEST_F(EndToEnd, EndsAtTheDeadlineWhileDatagramsKeepArriving) {
  startSimnet({"--servers", "0", "--flood", "15000"});
  Finished run = runServerlist({"--wait", master_});
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // It ends at the deadline, not when the flood stops ten seconds later.
  EXPECT_GE(run.elapsed, 5000ms);
  EXPECT_LT(run.elapsed, 8000ms);
}

TEST_F(EndToEnd, SurvivesMalformedDatagrams) {
  startSimnet({"--servers", "50", "--latency", "0-500", "--junk"});
  Finished run = runServerlist({master_});
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::map<std::string, int> printed = reportCounts(run.out, serverPort_);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(printed.count(serverAddress(i, serverPort_)), 1u) << i;
  }
  // The 65000-byte reply is handled as its first 32768 bytes: its one value runs to the cut,
  // with no line feed after it, and the next report follows at once.
  const std::string port = ":" + std::to_string(serverPort_);
  const std::string filler = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string big = "127.2.254.8" + port + "\nbig: ";
  for (std::size_t i = 0; i < 32768 - 24; ++i) {
    big += filler[i % filler.size()];
  }
  const std::string trailing =
      "127.2.254.9" + port +
      "\nsv_hostname: Sim Junk Trailing\ng_gametype: 0\n\n3 50 \"Trail\"\n\n";
  EXPECT_NE(run.out.find(big + trailing), std::string::npos);
}

// Whether `text` holds a byte that a terminal acts on: C0 but tab and line feed, DEL, or a C1
// control in UTF-8 (0xC2 0x80 to 0xC2 0x9F). Piped reports also hold raw high bytes, so a lone
// byte from 0x80 up is not counted here.
bool holdsTerminalControl(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || c1) {
      return true;
    }
  }
  return false;
}

TEST_F(EndToEnd, ShowsControlCharactersAsPlaceholdersOnlyOnATerminal) {
  startSimnet({"--servers", "3", "--junk"});
  Finished piped = runServerlist({master_});
  // Without the first run's cache, which would have the second query its servers twice.
  std::filesystem::remove(cachePath());
  Finished shown =
      runProcess({SERVERLIST_BINARY, master_}, root_ + "/run", 20s, CapturedOutput::kTerminal);
  const std::string port = ":" + std::to_string(serverPort_);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(shown.status, 0);
  struct Case {
    const char* name;
    std::string sender;
    std::string piped;
    std::string shown;
  };
  const Case cases[] = {
      {"escapes, CR, DEL and C1: the information string's bytes are code points, the player "
       "line's are UTF-8",
       "127.2.254.12" + port,
       "\nsv_hostname: Sim Junk \x1B[31mEscapes\x1B]0;owned\x07\r\x7F\xC2\x9B\n"
       "4 30 \"\x1B[2J\x9B\xC2\x9B\"\n\n",
       "\nsv_hostname: Sim Junk ?[31mEscapes?]0;owned????\n4 30 \"?[2J??\"\n\n"},
      {"UTF-8 names: as they are in player lines, byte by byte in the information string",
       "127.2.254.13" + port,
       "\nsv_hostname: Sim Junk UTF-8 \xC3\x90\xC2\x94\n0 25 \"\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0\"\n"
       "1 30 \"\xF0\x9F\x98\x80 \x9B\xC2\x9B\xC0\xAF\"\n\n",
       "\nsv_hostname: Sim Junk UTF-8 \xC3\x90?\n0 25 \"\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0\"\n"
       "1 30 \"\xF0\x9F\x98\x80 ????\"\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(piped.out.find(c.sender + c.piped), std::string::npos) << c.name;
    EXPECT_NE(shown.out.find(c.sender + c.shown), std::string::npos) << c.name;
  }
  EXPECT_TRUE(holdsTerminalControl(piped.out));
  EXPECT_FALSE(holdsTerminalControl(shown.out));
  std::map<std::string, int> printed = reportCounts(shown.out, serverPort_);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(printed[serverAddress(i, serverPort_)], 1) << i;
  }
}

// A cache file that someone else wrote: random lines, some very long, one longer than any line
// the loader reads, and a few well-formed lines. The random bytes hold no space, so that none of
// them is a valid line that would send a request, or a name look-up, off this machine.
std::string hostileCache(int serverPort, long long now) {
  std::mt19937_64 rng(7);
  auto randomLine = [&](std::size_t length) {
    std::string line(length, '\0');
    for (char& c : line) {
      do {
        c = static_cast<char>(rng());
      } while (c == ' ' || c == '\n');
    }
    return line + '\n';
  };
  std::string cache;
  for (int i = 0; i < 40; ++i) {
    cache += randomLine(rng() % (i % 10 == 9 ? 65000 : 300));
  }
  cache += serverAddress(40, serverPort) + " " + std::to_string(now - 100) + "\r\n";
  cache += "127.0.0.1:99999 " + std::to_string(now) + "\n";
  cache += "[::1]:5 " + std::to_string(now) + "\n";
  cache += "\x1B]0;owned\x07 " + std::to_string(now) + "\n";
  cache += "127.1.0.1:" + std::to_string(serverPort) + " 99999999999999999999\n";
  cache += randomLine(70000);
  cache += serverAddress(41, serverPort) + " " + std::to_string(now) + "\n";
  return cache;
}

TEST_F(EndToEnd, SurvivesAHostileNetworkAndAHostileCache) {
  const long long now = static_cast<long long>(time(nullptr));
  startSimnet({"--servers", "40", "--latency", "0-3000", "--hostile", "5000", "--repeat", "3",
               "--junk", "--timed-status", "100,2500,4500"});
  writeCache(hostileCache(serverPort_, now));
  Finished run = runServerlist({master_});
  EXPECT_TRUE(run.exited) << "killed by signal " << run.status;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_GE(run.elapsed, 5000ms);
  EXPECT_LT(run.elapsed, 7000ms);
  // Each server sends every reply three times; asked once, it has the first two printed, not the
  // third. A hostile report may end without a line feed, so the next address line can start in
  // the middle of a line.
  for (int i = 0; i < 40; ++i) {
    const std::string addressLine = serverAddress(i, serverPort_) + "\n";
    int printed = 0;
    for (std::size_t at = run.out.find(addressLine); at != std::string::npos;
         at = run.out.find(addressLine, at + 1)) {
      ++printed;
    }
    EXPECT_EQ(printed, 2) << i;
  }

  const std::string cache = readFile(cachePath());
  // An IPv6 server's line is kept for the next run.
  const std::regex wellFormed(R"((127\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[::1\]):\d{1,5} \d{10})");
  for (const std::string& line : lines(cache)) {
    EXPECT_TRUE(std::regex_match(line, wellFormed)) << testing::PrintToString(line);
  }
  std::map<std::string, long long> entries = readCache();
  for (int i = 0; i < 40; ++i) {
    EXPECT_GE(entries[serverAddress(i, serverPort_)], now) << i;
  }
  EXPECT_EQ(entries["[::1]:5"], now);
  // The remembered lines before and after the over-long one keep their times: that line is
  // skipped, and the reading goes on.
  EXPECT_EQ(entries[serverAddress(40, serverPort_)], now - 100);
  EXPECT_EQ(entries[serverAddress(41, serverPort_)], now);
  const std::set<std::string> leftOver = {"servercache.dat"};
  EXPECT_EQ(runDirectory(), leftOver);

  // All 5000 were sent within the window.
  int hostile = 0;
  for (const Event& event : events()) {
    hostile += static_cast<int>(event.kind == "unsolicited" && event.subject == "hostile" &&
                                event.us < 5000000);
  }
  EXPECT_EQ(hostile, 5000);
}

TEST_F(EndToEnd, StopsSavesAndEndsSoonOnceTheReaderGoesAway) {
  startSimnet({"--servers", "300"});
  Child client =
      startProcess({SERVERLIST_BINARY, "--wait", "--timeout=10", master_}, root_ + "/run", true);
  // Like `serverlist | head -n 1`: read one line, then close the pipe.
  std::string line = readLine(client.out, 10s);
  close(client.out);
  const auto closed = std::chrono::steady_clock::now();
  Finished run = waitProcess(client, 20s);
  const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - closed);
  std::printf("from the reader gone to the end: %lld ms\n", static_cast<long long>(ended.count()));
  EXPECT_FALSE(line.empty());
  EXPECT_TRUE(run.exited) << "killed by signal " << run.status;
  EXPECT_EQ(run.status, 0);
  // Half a second is asked for; the bound leaves room for a loaded machine, far from the window.
  EXPECT_LT(ended, 3000ms);
  EXPECT_FALSE(readCache().empty());  // what answered is saved
}

// A stop signal in the middle of a run, with a view and what that view prints at its end.
struct StopCase {
  int signal;
  const char* view;  // an option, or empty for the reports
  const char* end;   // printed once the run stops
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << strsignal(c.signal) << " " << (*c.view != 0 ? c.view : "reports");
}

class EndToEndStop : public EndToEnd, public testing::WithParamInterface<StopCase> {};

TEST_P(EndToEndStop, EndsTheViewSavesTheCacheAndExitsWith128AndTheSignal) {
  const StopCase& c = GetParam();
  startSimnet({"--servers", "20"});
  std::vector<std::string> argv = {SERVERLIST_BINARY, "--wait", "--timeout=10", master_};
  if (*c.view != 0) {
    argv.insert(argv.begin() + 1, c.view);
  }
  Child client = startProcess(argv, root_ + "/run", true);
  std::this_thread::sleep_for(1s);  // every server has answered, the window is far from over
  kill(client.pid, c.signal);
  const std::string out = readAll(client.out, 10s);
  close(client.out);
  Finished run = waitProcess(client, 10s);
  EXPECT_TRUE(run.exited) << "killed by signal " << run.status;
  EXPECT_EQ(run.status, 128 + c.signal);
  EXPECT_LT(run.elapsed, 5000ms);
  EXPECT_NE(out.find(c.end), std::string::npos) << out;
  EXPECT_EQ(readCache().size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(SignalsAndViews, EndToEndStop, testing::ValuesIn([] {
                           std::vector<StopCase> cases;
                           for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
                             for (const StopCase& view :
                                  {StopCase{0, "", "\n\n"}, StopCase{0, "--json", "{\"summary\":"},
                                   StopCase{0, "--brief", "PING"},
                                   StopCase{0, "--html", "</html>\n"},
                                   StopCase{0, "--csv", "address,name,map"}}) {
                               cases.push_back(StopCase{signal, view.view, view.end});
                             }
                           }
                           return cases;
                         }()),
                         [](const testing::TestParamInfo<StopCase>& info) {
                           std::string name =
                               std::string(sigabbrev_np(info.param.signal)) +
                               (*info.param.view != 0 ? info.param.view + 2 : "reports");
                           return name;
                         });

TEST_F(EndToEnd, ASecondInterruptEndsTheRunAtOnceAndLeavesTheCacheWhole) {
  // Far more reports than a pipe holds: with a reader that does not read, the run, once stopped
  // and saved, waits for its writer.
  startSimnet({"--servers", "300"});
  Child client =
      startProcess({SERVERLIST_BINARY, "--wait", "--timeout=10", master_}, root_ + "/run", true);
  std::this_thread::sleep_for(1s);
  kill(client.pid, SIGINT);
  std::this_thread::sleep_for(500ms);
  int status = 0;
  EXPECT_EQ(waitpid(client.pid, &status, WNOHANG), 0) << "the first interrupt ended it";
  EXPECT_EQ(readCache().size(), 300u);  // saved before waiting for the reader
  kill(client.pid, SIGINT);
  Finished run = waitProcess(client, 10s);
  close(client.out);
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.status, SIGINT);
  EXPECT_LT(run.elapsed, 5000ms);
  EXPECT_EQ(readCache().size(), 300u);
}

long long unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The address lines of a run's reports, in the order printed.
std::vector<std::string> reportOrder(const std::string& out, int serverPort) {
  std::vector<std::string> order;
  const std::string portSuffix = ":" + std::to_string(serverPort);
  for (const std::string& line : lines(out)) {
    if (line.rfind("127.", 0) == 0 && line.size() > portSuffix.size() &&
        line.compare(line.size() - portSuffix.size(), portSuffix.size(), portSuffix) == 0) {
      order.push_back(line);
    }
  }
  return order;
}

// Each report of a run after its address line, by the server's IPv4 address (simulators on other
// ports serve the same replies), for runs in which every server answers once.
std::map<std::string, std::string> reportsByServer(const std::string& out, int serverPort) {
  std::map<std::string, std::string> reports;
  const std::vector<std::string> order = reportOrder(out, serverPort);
  std::size_t at = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t body = at + order[i].size() + 1;
    const std::size_t next =
        i + 1 < order.size() ? out.find("\n" + order[i + 1] + "\n", at) + 1 : out.size();
    reports[order[i].substr(0, order[i].find(':'))] = out.substr(body, next - body);
    at = next;
  }
  return reports;
}

TEST_F(EndToEnd, AReaderThatPausesPastTheWindowGetsEveryReportInArrivalOrder) {
  // About 2.5 MB of reports against a pipe that holds 64 KiB.
  startSimnet({"--servers", "3000", "--latency", "20-300"});
  Child client = startProcess({SERVERLIST_BINARY, master_}, root_ + "/run", true);
  std::this_thread::sleep_for(6500ms);
  // The window has closed and the cache is saved, while the reports still wait for the reader.
  EXPECT_EQ(readCache().size(), 3000u);
  const std::string out = readAll(client.out, 15s);
  close(client.out);
  Finished run = waitProcess(client, 5s);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);

  // In the order the replies were sent, which loopback keeps.
  std::vector<std::string> sent;
  for (const Event& event : events()) {
    if (event.kind == "reply") {
      sent.push_back(event.subject);
    }
  }
  EXPECT_EQ(sent.size(), 3000u);
  EXPECT_EQ(reportOrder(out, serverPort_), sent);
  const std::map<std::string, std::string> paused = reportsByServer(out, serverPort_);
  EXPECT_EQ(paused.size(), 3000u);

  // And byte for byte what a reader that keeps up gets.
  startSimnet({"--servers", "3000", "--latency", "0-0"});
  ASSERT_EQ(mkdir((root_ + "/prompt").c_str(), 0755), 0);
  Finished prompt = runProcess({SERVERLIST_BINARY, master_}, root_ + "/prompt", 20s);
  EXPECT_EQ(paused, reportsByServer(prompt.out, serverPort_));
}

TEST_F(EndToEnd, LosesNoReplyWhenABurstOverflowsTheGrantedQueue) {
  // An ordinary user's receive queue is capped by net.core.rmem_max: a few thousand replies
  // at most, and 20,000 servers that answer at once.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_ + "/run").c_str(), 0777), 0);
  startSimnet({"--servers", "20000", "--latency", "0-0"});
  Finished run = runProcess(asNobody({SERVERLIST_BINARY, master_}), root_ + "/run", 20s);
  EXPECT_EQ(run.status, 0);
  std::map<std::string, int> printed = reportCounts(run.out, serverPort_);
  EXPECT_EQ(printed.size(), 20000u);
  for (const auto& [server, count] : printed) {
    EXPECT_EQ(count, 1) << server;
  }
}

TEST_F(EndToEnd, QueriesEachServerOncePerRunAndPrintsItOnce) {
  // The second run finds the answering servers in its cache and the master lists them too.
  startSimnet({"--servers", "50", "--silent-every", "10", "--latency", "0-50"});
  // A window of 2 s holds a silent server's three requests.
  Finished first = runServerlist({"--timeout=2", "--retries=2", master_});
  Finished second = runServerlist({"--timeout=2", "--retries=2", master_});
  for (const Finished* run : {&first, &second}) {
    std::map<std::string, int> printed = reportCounts(run->out, serverPort_);
    EXPECT_EQ(printed.size(), 45u);
    for (const auto& [server, count] : printed) {
      EXPECT_EQ(count, 1) << server;
    }
  }
  for (int i = 0; i < 50; ++i) {
    const std::string server = serverAddress(i, serverPort_);
    // Once per run, and a silent one twice more in each.
    EXPECT_EQ(requestsPerServer()[server], i % 10 == 9 ? 6 : 2) << server;
  }
}

TEST_F(EndToEnd, PrintsUnaskedRepliesButRemembersOnlyTheServersItAsked) {
  // Status replies that no request asked for: timed ones from 127.2.0.1-2, the master's own, a
  // junk sender's, a flood's every tenth datagram from 127.2.253.1, and hostile senders'.
  startSimnet({"--servers", "5", "--timed-status", "100,200", "--master-status", "--junk",
               "--flood", "3000", "--hostile", "300", "--ipv6-status"});
  Finished run = runServerlist({master_});
  EXPECT_EQ(run.status, 0);
  const std::string port = ":" + std::to_string(serverPort_);
  for (const std::string& sender : {"127.2.0.1" + port, "127.2.0.2" + port, master_,
                                    "127.2.254.9" + port, "127.2.253.1" + port}) {
    EXPECT_NE(run.out.find(sender + "\nsv_hostname: "), std::string::npos) << sender;
  }
  std::map<std::string, long long> expected;
  for (int i = 0; i < 5; ++i) {
    expected[serverAddress(i, serverPort_)] = 0;
  }
  std::map<std::string, long long> cached = readCache();
  for (auto& [address, seen] : cached) {
    EXPECT_NEAR(seen, unixNow(), 10) << address;
    seen = 0;
  }
  EXPECT_EQ(cached, expected);
}

// Reads the child's standard output until its end, within `timeout`, keeping at most `most`
// bytes: past that it stops reading and closes the pipe, which ends a run that prints on and on.
std::string readAtMost(Child& child, std::size_t most, std::chrono::milliseconds timeout) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buffer[1 << 16];
  while (out.size() < most && std::chrono::steady_clock::now() < until) {
    pollfd ready{child.out, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) {
      continue;
    }
    const ssize_t got = read(child.out, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  close(child.out);
  child.out = -1;
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(EndToEnd, PrintsAFloodingMastersOwnRepliesOnce) {
  // An empty list, then the master's own 30,000-byte status replies as fast as loopback takes
  // them, for longer than the window: one report, whatever the view.
  for (const std::string view : {"report", "--json"}) {
    SCOPED_TRACE(view);
    startSimnet({"--servers", "0", "--flood", "6000", "--flood-status", "30000"});
    std::vector<std::string> argv = {SERVERLIST_BINARY, master_};
    if (view != "report") {
      argv.insert(argv.begin() + 1, view);
    }
    Child client = startProcess(argv, root_ + "/run", true);
    const std::string out = readAtMost(client, 8 << 20, 15s);
    const Finished run = waitProcess(client, 15s);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_LT(run.elapsed, 8000ms);
    EXPECT_LT(out.size(), 256u << 10);
    if (view == "report") {
      EXPECT_EQ(occurrences(out, master_ + "\nsv_hostname: Sim Flood Master\n"), 1u);
    } else {
      EXPECT_EQ(occurrences(out, "{\"address\":\"" + master_ + "\",\"ping\":"), 1u);
      const std::string notPrinted = "\"replies_not_printed\":";
      const std::size_t at = out.find(notPrinted);
      ASSERT_NE(at, std::string::npos)
          << out.substr(out.size() - std::min<std::size_t>(out.size(), 500));
      EXPECT_GT(std::stoll(out.substr(at + notPrinted.size())), 100);
    }
    stopSimnet();
  }
}

TEST_F(EndToEnd, AsksARememberedServerAtOnceBehindSixHundredOthers) {
  // 127.2.0.1 sends a status reply 100 ms after the list request. Its line comes after 600
  // others, and the remembered servers go as the pacer allows, not one every 10 ms: so it has
  // been asked by then, the reply answers it, and its line is brought up to date.
  startSimnet({"--servers", "1", "--timed-status", "100"});
  const long long now = unixNow();
  std::string cache;
  for (int i = 0; i < 600; ++i) {
    cache += "127.5." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":1 " +
             std::to_string(now) + "\n";
  }
  const std::string unasked = "127.2.0.1:" + std::to_string(serverPort_);
  cache += unasked + " " + std::to_string(now - 1000) + "\n";
  writeCache(cache);
  Finished run = runServerlist({master_});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(unasked + "\nsv_hostname: "), std::string::npos);
  std::map<std::string, long long> entries = readCache();
  EXPECT_NEAR(entries[unasked], unixNow(), 10);
  EXPECT_NEAR(entries[serverAddress(0, serverPort_)], unixNow(), 10);
}

TEST_F(EndToEnd, StopsQueryingRememberedServersWhenTheWindowCloses) {
  // 2,000 remembered servers take the loader 20 s at 100 a second; the master says nothing.
  std::string cache;
  for (int i = 0; i < 2000; ++i) {
    cache += "127.5." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":1 " +
             std::to_string(unixNow()) + "\n";
  }
  writeCache(cache);
  startSimnet({"--servers", "0", "--master-silent"});
  Finished run = runServerlist({master_});
  EXPECT_EQ(run.status, 3);  // the master did not answer
  EXPECT_LT(run.elapsed, 8000ms);
  // Every line is still remembered, though only the first few hundred were queried.
  EXPECT_EQ(readCache().size(), 2000u);
}

// Standard error on a terminal, without the live count that it shows while the reports go to a
// pipe: the count rewrites its line and clears it at the end.
// Standard error after the live count, with the summary line's closing duration ("; 1.52 s"),
// which differs from run to run, left out.
std::string withoutLiveCount(const std::string& err) {
  const std::size_t cleared = err.rfind("\r\x1B[K");
  const std::string after = cleared == std::string::npos ? err : err.substr(cleared + 4);
  static const std::regex kDuration("; [0-9]+\\.[0-9][0-9] s\n$");
  return std::regex_replace(after, kDuration, "\n");
}

struct Summary {
  const char* name;
  std::vector<std::string> simnet;
  CapturedOutput output;
  std::string err;  // MASTER stands for the master's address
  int status = 0;
};

// Named by its case, in the test list as in a failure.
void PrintTo(const Summary& c, std::ostream* out) {
  *out << c.name;
}

class EndToEndSummary : public EndToEnd, public testing::WithParamInterface<Summary> {};

TEST_P(EndToEndSummary, SummarizesTheRunOnlyWhenStandardErrorIsATerminal) {
  const Summary& c = GetParam();
  writeCache("127.6.0.1:1 " + std::to_string(unixNow()) + "\n");
  startSimnet(c.simnet);
  Finished run = runServerlist({master_}, c.output);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(withoutLiveCount(run.err), std::regex_replace(c.err, std::regex("MASTER"), master_));
  if (c.output == CapturedOutput::kErrorOnTerminal) {
    EXPECT_EQ(run.err.rfind("\rserverlist: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" servers answered so far\r"), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Summaries, EndToEndSummary,
    testing::Values(
        Summary{"SomeServersSilent",
                {"--servers", "20", "--silent-every", "4"},
                CapturedOutput::kErrorOnTerminal,
                "serverlist: 15 servers answered (20 listed, 1 remembered); 6 did not answer after "
                "2 requests (27 requests in all)\n"},
        Summary{"TheMasterSilent",
                {"--servers", "20", "--master-silent"},
                CapturedOutput::kErrorOnTerminal,
                "serverlist: master MASTER did not answer (6 list requests)\n"
                "serverlist: 0 servers answered (0 listed, 1 remembered); 1 did not answer after 3 "
                "requests (3 requests in all)\n",
                3},
        Summary{"ErrorToAPipe", {"--servers", "20"}, CapturedOutput::kPipe, ""},
        // A script is told of a master that did not answer too, by a line and the status.
        Summary{"TheMasterSilentToAPipe",
                {"--servers", "20", "--master-silent"},
                CapturedOutput::kPipe,
                "serverlist: master MASTER did not answer (6 list requests)\n",
                3}),
    [](const testing::TestParamInfo<Summary>& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, AsksNoMoreListedServersThanItsBound) {
  // A list of 1,000,000 entries: the 20 servers, then addresses in 127.64/10 where none sits.
  startSimnet({"--servers", "20", "--phantom-listed", "999980"});
  // One request each, so that the requests count the servers asked.
  Finished run =
      runServerlist({"--retries=0", "--wait", master_}, CapturedOutput::kErrorOnTerminal);
  EXPECT_EQ(run.status, 0);
  // It ends at its window.
  EXPECT_GE(run.elapsed, 5000ms);
  EXPECT_LT(run.elapsed, 7000ms);
  EXPECT_EQ(reportCounts(run.out, serverPort_).size(), 20u);
  EXPECT_EQ(withoutLiveCount(run.err),
            "serverlist: 20 servers answered (200000 listed, 0 remembered); 199980 did not answer "
            "after 1 request (200000 requests in all); 800000 "
            "listed servers not asked (more than 200000)\n");
  EXPECT_EQ(readCache().size(), 20u);
  // The first 200,000 of the list were asked, each once, and none after them.
  std::map<std::string, long long> totals = simTotals();
  EXPECT_EQ(totals["requests"], 20);
  EXPECT_EQ(totals["phantom_requests"], 200000 - 20);
  EXPECT_EQ(totals["rx_drops"], 0);
}

// Binds the UDP socket `fd` to 127.0.0.1 at a port the system chooses: that port, or 0 where it
// could not.
int bindToLoopback(int fd) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  return ntohs(local.sin_port);
}

// A UDP socket on loopback that takes datagrams and never answers: a master that is down.
struct SilentPeer {
  int fd = -1;
  std::string address;
  SilentPeer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (const int port = bindToLoopback(fd); port != 0) {
      address = "127.0.0.1:" + std::to_string(port);
    }
  }
  ~SilentPeer() { close(fd); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  int datagrams() const {
    int count = 0;
    char byte = 0;
    while (recv(fd, &byte, 1, 0) >= 0) {
      ++count;
    }
    return count;
  }
};

// A full disk, and a standard output that the caller closed: no descriptor of the run takes its
// number, so the reports go nowhere else and the cause is the closed descriptor's. The failed
// write's status 1 wins over a master that did not answer.
TEST_F(EndToEnd, AFailedWriteOfTheReportsEndsWithStatusOne) {
  struct Case {
    const char* redirection;
    const char* cause;
  };
  const Case cases[] = {{">/dev/full", "No space left on device"},
                        {">&-", "Bad file descriptor"},
                        {">&- <&-", "Bad file descriptor"}};
  startSimnet({"--servers", "5"});
  SilentPeer down;
  ASSERT_FALSE(down.address.empty());
  for (const Case& c : cases) {
    for (const bool silentMaster : {false, true}) {
      const std::string masters = silentMaster ? master_ + " " + down.address : master_;
      SCOPED_TRACE(masters + " " + c.redirection);
      std::filesystem::remove(cachePath());
      const std::string command =
          std::string("exec ") + SERVERLIST_BINARY + " " + masters + " " + c.redirection;
      Finished run = runProcess({"/bin/sh", "-c", command}, root_ + "/run", 20s);
      EXPECT_EQ(run.status, 1);
      // Too few answers to measure the loss: three requests for each list.
      const std::string silent = silentMaster ? "serverlist: master " + down.address +
                                                    " did not answer (6 list requests)\n"
                                              : "";
      EXPECT_EQ(run.err, silent + "serverlist: cannot write the reports to standard output: " +
                             c.cause + "\n");
      EXPECT_EQ(readCache().size(), 5u);  // the run went on to the end and saved the cache
    }
  }
}

// Runs `script` with python3 on `input` and returns what it prints.
std::string python(const std::string& script, const std::string& input, const std::string& dir) {
  std::ofstream(dir + "/input") << input;
  std::ofstream(dir + "/script.py") << script;
  Finished run =
      runProcess({"/usr/bin/env", "python3", dir + "/script.py", dir + "/input"}, dir, 20s);
  EXPECT_EQ(run.err, "");
  return run.out;
}

TEST_F(EndToEnd, WritesJsonLinesThatParseWhateverTheServersSend) {
  // Latin-1 names, UTF-8 and broken UTF-8 in player lines, terminal controls, hostile lists and
  // random bytes, and an unasked reply.
  startSimnet({"--servers", "20", "--junk", "--hostile", "300", "--timed-status", "100"});
  Finished run = runServerlist({"--json", master_});
  EXPECT_EQ(run.status, 0);
  const std::string script = R"(
import json, sys
servers, pinged, summary = 0, 0, None
for line in open(sys.argv[1], encoding="utf-8"):
    value = json.loads(line)
    if "address" in value:
        servers += 1
        pinged += value["ping"] is not None
    else:
        summary = value["summary"]
print(servers, pinged, summary["answered"], summary["listed"], summary["master_answered"])
)";
  // Every sim server answers once with a ping; the junk and timed replies were not asked for.
  const std::string counts = python(script, run.out, root_ + "/sim");
  std::istringstream fields(counts);
  int servers = 0;
  int pinged = 0;
  int answered = 0;
  int listed = 0;
  std::string masterAnswered;
  ASSERT_TRUE(fields >> servers >> pinged >> answered >> listed >> masterAnswered) << counts;
  EXPECT_GT(servers, 20);
  EXPECT_EQ(pinged, 20);
  EXPECT_GT(listed, 20);  // the hostile lists name servers too
  EXPECT_EQ(masterAnswered, "True");
  // And jq keeps the servers only.
  std::ofstream(root_ + "/sim/out.json") << run.out;
  Finished jq = runProcess(
      {"/usr/bin/env", "jq", "-c", "select(.address) | .address", root_ + "/sim/out.json"},
      root_ + "/sim", 20s);
  EXPECT_EQ(jq.status, 0);
  EXPECT_EQ(static_cast<int>(lines(jq.out).size()), servers);
}

TEST_F(EndToEnd, PrintsOneLinePerServerSortedByPingThatFitsTheTerminal) {
  startSimnet({"--servers", "12", "--latency", "10-400", "--silent-every", "6"});
  Finished piped = runServerlist({"--brief", "--timeout=2", master_});
  std::filesystem::remove(cachePath());
  Finished shown = runServerlist({"--brief", "--timeout=2", master_}, CapturedOutput::kTerminal);
  for (const Finished* run : {&piped, &shown}) {
    EXPECT_EQ(run->status, 0);
    const std::vector<std::string> rows = lines(run->out);
    ASSERT_EQ(rows.size(), 1u + 10u) << run->out;  // a heading and the servers that answered
    double last = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const double ping = std::stod(rows[i]);
      EXPECT_GE(ping, last) << rows[i];
      last = ping;
      EXPECT_NE(rows[i].find(":" + std::to_string(serverPort_)), std::string::npos) << rows[i];
    }
  }
  // Colours only on the terminal; simnet's names carry no colour codes, so none at all here,
  // and no line is wider than the terminal.
  EXPECT_EQ(piped.out.find('\x1B'), std::string::npos);
  for (const std::string& row : lines(shown.out)) {
    EXPECT_LE(row.size(), kTerminalColumns) << row;
  }
}

TEST_F(EndToEnd, FiltersChooseWhatIsPrintedNotWhatIsQueried) {
  startSimnet({"--servers", "12"});
  // "server 1" is found in "Sim Server 1", "Sim Server 10" and "Sim Server 11".
  Finished run = runServerlist({"--match=SERVER 1", "--not-full", "--timeout=1", master_});
  EXPECT_EQ(run.status, 0);
  std::map<std::string, int> printed = reportCounts(run.out, serverPort_);
  EXPECT_EQ(printed, (std::map<std::string, int>{{serverAddress(1, serverPort_), 1},
                                                 {serverAddress(10, serverPort_), 1},
                                                 {serverAddress(11, serverPort_), 1}}));
  EXPECT_EQ(readCache().size(), 12u);
  EXPECT_EQ(requestsPerServer().size(), 12u);
  // A filter that no server passes prints nothing.
  startSimnet({"--servers", "3"});
  EXPECT_EQ(runServerlist({"--not-empty", "--match=nowhere", "--timeout=1", master_}).out, "");
}

TEST_F(EndToEnd, QueriesNamedServersDirectlyWithoutMasterOrCache) {
  startSimnet({"--servers", "5"});
  writeCache(serverAddress(4, serverPort_) + " " + std::to_string(unixNow()) + "\n");
  const std::string cache = readFile(cachePath());
  Finished run = runServerlist(
      {"--server", serverAddress(0, serverPort_), "--server=" + serverAddress(2, serverPort_)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(reportCounts(run.out, serverPort_),
            (std::map<std::string, int>{{serverAddress(0, serverPort_), 1},
                                        {serverAddress(2, serverPort_), 1}}));
  EXPECT_LT(run.elapsed, 4000ms);  // over once both have answered, well before the window
  EXPECT_EQ(readFile(cachePath()), cache);
  for (const Event& event : events()) {
    EXPECT_NE(event.kind, "list-request");
  }
}

// An option that the chosen view would not act on is a usage error, before anything is asked:
// silently ignored, it would leave the user believing it had done something.
TEST_F(EndToEnd, OptionsThatDoNotApplyAreUsageErrors) {
  startSimnet({"--servers", "3"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--sort=name", "--color=always", master_},
       "serverlist: --sort needs --brief, --html or --csv\n"},
      {{"--json", "--color", master_}, "serverlist: --color needs --brief\n"},
      {{"--unanswered", master_},
       "serverlist: --unanswered needs --json, --brief, --html or --csv\n"},
      {{"--match=", "--brief", master_},
       "serverlist: invalid value '' for option '--match' (expected text to look for)\n"},
  };
  for (const Case& c : cases) {
    Finished run = runServerlist(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err + "Try 'serverlist --help'.\n");
  }
  for (const Event& event : events()) {
    EXPECT_NE(event.kind, "list-request");
  }
  EXPECT_FALSE(std::filesystem::exists(cachePath()));
}

TEST_F(EndToEnd, UsesTheBuiltInMasterWithoutAnArgument) {
  if (std::string(SERVERLIST_DEFAULT_MASTER) != "localhost:27950") {
    GTEST_SKIP() << "the built-in master is not on loopback";
  }
  // The built-in master's port of its own, whatever else runs.
  PrivateNetwork network;
  if (!network.entered) {
    GTEST_SKIP() << "a network of its own takes root";
  }
  startSimnet({"--servers", "2"}, "127.0.0.1:27950");
  Finished run = runServerlist({});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(reportCounts(run.out, serverPort_).size(), 2u);
}

TEST_F(EndToEnd, FatalErrorsExitWithStatusTwoAndAMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"127.0.0.1"},
       "serverlist: invalid master '127.0.0.1': missing port (expected host:port)\n"
       "Try 'serverlist --help'.\n"},
      {{"[2001:db8::g]:27950"},
       "serverlist: invalid master '[2001:db8::g]:27950': invalid IPv6 address 2001:db8::g\n"
       "Try 'serverlist --help'.\n"},
      {{"127.0.0.1:27950:1"},
       "serverlist: invalid master '127.0.0.1:27950:1': more than "
       "one ':' (expected host:port)\n"
       "Try 'serverlist --help'.\n"},
      {{"127.0.0.1:70000"},
       "serverlist: invalid master '127.0.0.1:70000': port 70000 is out of range "
       "0-65535\n"
       "Try 'serverlist --help'.\n"},
      // Every master that no datagram can reach gets the hint too.
      {{""}, "serverlist: invalid master '': no host and port\nTry 'serverlist --help'.\n"},
      {{"127.0.0.1:0"},
       "serverlist: invalid master '127.0.0.1:0': port 0 takes no datagrams\n"
       "Try 'serverlist --help'.\n"},
      // Each of several masters must be usable.
      {{"127.0.0.1:1", "--master=127.0.0.1"},
       "serverlist: invalid master '127.0.0.1': missing port (expected host:port)\n"
       "Try 'serverlist --help'.\n"},
  };
  for (const Case& c : cases) {
    Finished run = runServerlist(c.args);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 2) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_LT(run.elapsed, 2000ms) << c.err;
  }
}

TEST_F(EndToEnd, RemembersServersAndQueriesThemBeforeTheMasterAnswers) {
  startSimnet({"--servers", "5", "--master-delay", "2500"});
  // One list request per run (-4: not the extended one too), so that the log shows where the
  // second run begins. A list slower than the retry interval: read because the run lasts its
  // window.
  Finished first = runServerlist({"-4", "--retries=0", "--wait", master_});
  ASSERT_EQ(first.status, 0);
  std::map<std::string, long long> cached = readCache();
  EXPECT_EQ(cached.size(), 5u);
  for (const auto& [address, seen] : cached) {
    EXPECT_NEAR(seen, unixNow(), 10) << address;
  }
  EXPECT_EQ(runDirectory(), (std::set<std::string>{"servercache.dat"}));

  Finished second = runServerlist({"-4", "--retries=0", "--wait", master_});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(reportCounts(second.out, serverPort_).size(), 5u);
  // The second run's requests all come from the cache, before its list arrives; the list then
  // names servers already known, which are not queried again.
  std::vector<Event> log = events();
  long long secondList = -1;
  std::map<std::string, int> requests;
  for (const Event& event : log) {
    if (event.kind == "list-request" && event.us > 0) {
      secondList = event.us;
    } else if (event.kind == "request" && secondList >= 0) {
      EXPECT_LT(event.us - secondList, 2500'000) << event.subject;
      ++requests[event.subject];
    }
  }
  ASSERT_GE(secondList, 0);
  EXPECT_EQ(requests.size(), 5u);
  for (const auto& [server, count] : requests) {
    EXPECT_EQ(count, 1) << server;
  }
  EXPECT_EQ(runDirectory(), (std::set<std::string>{"servercache.dat"}));
}

TEST_F(EndToEnd, KeepsTimesOfSilentServersUpToDateOnlyWhenListed) {
  // Servers 4 and 9 never answer; the master lists 0-9, after the loader has read the file,
  // but not 127.1.0.200.
  startSimnet({"--servers", "10", "--silent-every", "5", "--master-delay", "1000"});
  const std::string listedSilent = serverAddress(4, serverPort_);
  const std::string unlistedSilent = serverAddress(199, serverPort_);
  const long long old = unixNow() - 3600;
  writeCache(listedSilent + " " + std::to_string(old) + "\n" + unlistedSilent + " " +
             std::to_string(old) + "\n");
  Finished run = runServerlist({master_});
  EXPECT_EQ(run.status, 0);

  std::map<std::string, long long> cached = readCache();
  EXPECT_NEAR(cached[listedSilent], unixNow(), 10);
  EXPECT_EQ(cached[unlistedSilent], old);
  EXPECT_EQ(cached.count(serverAddress(9, serverPort_)), 0u);  // queried, never answered
  EXPECT_EQ(cached.size(), 2u + 8u);
  // The loader queried the listed silent server, and asked it twice more; the list added none.
  EXPECT_EQ(requestsPerServer()[listedSilent], 3);
}

// With the master down, every remembered server is asked, each once, however many there are
// for the window: 600 in a window of 2 s, where one every 10 ms would reach 200.
TEST_F(EndToEnd, AsksEveryRememberedServerWhenTheMasterIsDown) {
  startSimnet({"--servers", "600", "--master-silent", "--latency", "0-50"});
  std::string cache;
  for (int i = 0; i < 600; ++i) {
    const std::string line = serverAddress(i, serverPort_) + " " + std::to_string(unixNow());
    cache += line + "\n";
    cache += line + "\n";  // a line that changes nothing
  }
  writeCache(cache);
  Finished run = runServerlist({"--timeout=2", master_});
  EXPECT_EQ(run.status, 3);  // the master did not answer
  EXPECT_EQ(reportCounts(run.out, serverPort_).size(), 600u);
  std::map<std::string, int> requests;
  for (const Event& event : events()) {
    if (event.kind == "request") {
      ++requests[event.subject];
    }
  }
  EXPECT_EQ(requests.size(), 600u);
  for (const auto& [server, count] : requests) {
    EXPECT_EQ(count, 1) << server;
  }
}

TEST_F(EndToEnd, CreatesAnEmptyCacheWhenNothingAnswers) {
  startSimnet({"--servers", "0", "--master-silent"});
  Finished run = runServerlist({master_});
  EXPECT_EQ(run.status, 3);  // the master did not answer
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(runDirectory(), (std::set<std::string>{"servercache.dat"}));
  EXPECT_EQ(readFile(cachePath()), "");
}

TEST_F(EndToEnd, LeavesACacheThatIsADirectoryAlone) {
  startSimnet({"--servers", "3"});
  ASSERT_EQ(mkdir(cachePath().c_str(), 0755), 0);
  Finished run = runServerlist({master_}, CapturedOutput::kErrorOnTerminal);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(reportCounts(run.out, serverPort_).size(), 3u);
  // The person who runs it is told, once, and so is a script; the exit status stays 0.
  EXPECT_EQ(withoutLiveCount(run.err),
            "serverlist: cache not saved: cannot save servercache.dat: Is a directory\n"
            "serverlist: 3 servers answered (3 listed, 0 remembered)\n");
  EXPECT_TRUE(std::filesystem::is_directory(cachePath()));
  EXPECT_EQ(runDirectory(), (std::set<std::string>{"servercache.dat"}));
}

// Another user planted the cache file in a shared directory as a link to a file of the user who
// runs serverlist there: the run leaves the link and the file alone, and says so.
TEST_F(EndToEnd, LeavesALinkPlantedInASharedDirectoryAndWhatItNames) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "files of two users take root";
  }
  startSimnet({"--servers", "3"});
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string run = root_ + "/run";
  const std::string victim = root_ + "/victim";
  struct Case {
    const char* name;
    bool asNobody;  // runs serverlist; the link is another user's, never root's
  };
  for (const Case& c : {Case{"root runs it, nobody planted the link", false},
                        Case{"nobody runs it, a third user planted the link", true}}) {
    SCOPED_TRACE(c.name);
    removeDirectory(run);
    removeDirectory(victim);
    ASSERT_EQ(mkdir(run.c_str(), 01777), 0);
    ASSERT_EQ(chmod(run.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    const std::string secret = victim + "/secret";
    std::ofstream(secret) << "private\n";
    const uid_t runner = c.asNobody ? 65534 : 0;
    const uid_t planter = c.asNobody ? 54321 : 65534;
    ASSERT_EQ(chown(victim.c_str(), runner, runner), 0);
    ASSERT_EQ(chown(secret.c_str(), runner, runner), 0);
    ASSERT_EQ(symlink(secret.c_str(), cachePath().c_str()), 0);
    ASSERT_EQ(lchown(cachePath().c_str(), planter, planter), 0);

    std::vector<std::string> argv = {SERVERLIST_BINARY, master_};
    Finished ran =
        runProcess(c.asNobody ? asNobody(argv) : argv, run, 20s, CapturedOutput::kErrorOnTerminal);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(reportCounts(ran.out, serverPort_).size(), 3u);
    const std::string notSaved =
        "cache not saved: cannot save servercache.dat: not following "
        "servercache.dat, a symbolic link of uid " +
        std::to_string(planter) + ": only this user's and root's are followed\n";
    std::string expected = "serverlist: " + notSaved;
    expected += "serverlist: 3 servers answered (3 listed, 0 remembered)\n";
    EXPECT_EQ(withoutLiveCount(ran.err), expected);
    EXPECT_EQ(readFile(secret), "private\n");
    EXPECT_EQ(std::filesystem::read_symlink(cachePath()), secret);
    EXPECT_EQ(runDirectory(), (std::set<std::string>{"servercache.dat"}));
  }
}

// Host names in the cache and a resolver that never answers: the run still ends at its window,
// and the lines stay in the cache, since the names may resolve once the resolver is back.
TEST_F(EndToEnd, EndsOnTimeAndKeepsTheNamesWhenTheResolverIsSilent) {
  if (!makeSilentResolver()) {
    GTEST_SKIP() << "a resolv.conf and a network of its own take root and unshare";
  }
  startSimnet({"--servers", "3"});
  const std::string seen = std::to_string(unixNow() - 60);
  std::string cache;
  for (int i = 0; i < 6; ++i) {
    cache += "server-" + std::to_string(i) + ".silent.test:27960 " + seen + "\n";
  }
  writeCache(cache);
  Finished run = runWithSilentResolver({master_});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(reportCounts(run.out, serverPort_).size(), 3u);
  // Each look-up alone would take ten seconds; the window is five.
  EXPECT_LT(run.elapsed, 8s);
  std::map<std::string, long long> cached = readCache();
  for (int i = 0; i < 6; ++i) {
    const std::string name = "server-" + std::to_string(i) + ".silent.test:27960";
    EXPECT_EQ(cached.count(name), 1u) << name;
    EXPECT_EQ(cached[name], std::stoll(seen)) << name;
  }
  EXPECT_EQ(cached.size(), 6u + 3u);
}

// Masters and servers named on the command line or in a server file, and a resolver that never
// answers: the names are looked up at once, for half the window, and those not looked up by then
// are named on standard error and not asked; the others are. Each look-up alone takes ten
// seconds.
TEST_F(EndToEnd, NamesWhatWasNotLookedUpInTimeAndAsksTheRest) {
  if (!makeSilentResolver()) {
    GTEST_SKIP() << "a resolv.conf and a network of its own take root and unshare";
  }
  startSimnet({"--servers", "3"});
  const std::string live = serverAddress(0, serverPort_);
  std::ofstream(root_ + "/run/servers.txt") << "a.silent.test:27960\n" << live << "\n";
  struct Case {
    std::vector<std::string> args;  // after --timeout=1
    int status;
    std::size_t printed;
    std::string err;
  };
  const Case cases[] = {
      {{"--server=a.silent.test:27960"},
       3,
       0,
       "serverlist: cannot look up server 'a.silent.test:27960' in time: not asked\n"},
      {{"--server-file=servers.txt"},
       3,
       1,
       "serverlist: servers.txt:1: cannot look up server 'a.silent.test:27960' in time: not "
       "asked\n"},
      {{"m.silent.test:27950"},
       2,
       0,
       "serverlist: cannot look up master 'm.silent.test:27950' in time: not asked\n"
       "serverlist: no list request can be sent: no master could be looked up\n"},
      {{"m.silent.test:27950", "--master=" + master_},
       0,
       3,
       "serverlist: cannot look up master 'm.silent.test:27950' in time: not asked\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = {"--timeout=1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Finished run = runWithSilentResolver(args);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(reportCounts(run.out, serverPort_).size(), c.printed);
    EXPECT_EQ(run.err, c.err);
    EXPECT_LT(run.elapsed, 5s);
  }
}

// Datagrams lost on the path, as the internet loses them: servers that did not answer are asked
// again, and a list that did not come whole is asked for again. The losses are drawn from the
// simulator's seed, datagram by datagram, so each case loses the same ones in every run.
struct Loss {
  const char* name;
  std::vector<std::string> simnet;  // besides the network: 1,000 servers, one in ten down
  std::vector<std::string> options;
  int mostRequests;     // to any one server
  std::size_t printed;  // of the 900 that are up
};

// Named by its case, in the test list as in a failure.
void PrintTo(const Loss& c, std::ostream* out) {
  *out << c.name;
}

class EndToEndLoss : public EndToEnd, public testing::WithParamInterface<Loss> {};

TEST_P(EndToEndLoss, AsksAgainWhatTheNetworkLost) {
  const Loss& c = GetParam();
  std::vector<std::string> simnet = {"--servers", "1000",           "--latency",
                                     "20-300",    "--silent-every", "10"};
  simnet.insert(simnet.end(), c.simnet.begin(), c.simnet.end());
  startSimnet(simnet);
  std::vector<std::string> options = c.options;
  options.push_back(master_);
  Finished run = runServerlist(options);
  EXPECT_EQ(run.status, 0);
  const std::map<std::string, int> printed = reportCounts(run.out, serverPort_);
  std::map<std::string, long long> totals = simTotals();
  // Every reply that reached the program is printed, each server once; and without retries
  // the path's losses show.
  EXPECT_EQ(static_cast<long long>(printed.size()), totals["replies_in_window"]);
  for (const auto& [server, count] : printed) {
    EXPECT_EQ(count, 1) << server;
  }
  EXPECT_EQ(printed.size(), c.printed);
  EXPECT_EQ(totals["max_requests_per_server"], c.mostRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, EndToEndLoss,
    testing::Values(Loss{"ThreePercentOfDatagrams", {"--loss", "3"}, {}, 4, 900},
                    Loss{"TheFirstListRequest", {"--lose-list-requests", "1"}, {}, 2, 900},
                    Loss{"TheLastListDatagram", {"--lose-last-list-datagram"}, {}, 2, 900},
                    Loss{"ThreePercentWithoutRetries", {"--loss", "3"}, {"--retries=0"}, 1, 849}),
    [](const testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

// Two status replies that nobody asked for, one just before the window closes and one just after.
struct Window {
  const char* name;
  std::vector<std::string> options;  // that set the window
  std::chrono::milliseconds length;
  int servers;  // listed besides, which answer at once
};

// Named by its case, in the test list as in a failure.
void PrintTo(const Window& c, std::ostream* out) {
  *out << c.name;
}

class EndToEndWindow : public EndToEnd, public testing::WithParamInterface<Window> {};

TEST_P(EndToEndWindow, ReadsUntilTheWindowCloses) {
  const Window& c = GetParam();
  const auto before = std::to_string((c.length - 300ms).count());
  const auto after = std::to_string((c.length + 300ms).count());
  startSimnet({"--servers", std::to_string(c.servers), "--latency", "0-150", "--timed-status",
               before + "," + after});
  std::vector<std::string> args = c.options;
  args.push_back(master_);
  Finished run = runServerlist(args);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(reportCounts(run.out, serverPort_).size(), static_cast<std::size_t>(c.servers) + 1);
  const std::string port = ":" + std::to_string(serverPort_);
  EXPECT_NE(run.out.find("127.2.0.1" + port + "\n"), std::string::npos);
  EXPECT_EQ(run.out.find("127.2.0.2" + port + "\n"), std::string::npos);
  EXPECT_GE(run.elapsed, c.length);
  EXPECT_LT(run.elapsed, c.length + 2500ms);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, EndToEndWindow,
    testing::Values(Window{"TheDefaultFiveSeconds", {"--wait"}, 5000ms, 0},
                    Window{"WhatTimeoutSets", {"--timeout=1.5", "--wait"}, 1500ms, 30}),
    [](const testing::TestParamInfo<Window>& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, EndsADirectQueryOnceAnsweredAndExitsWithThreeForASilentServer) {
  struct Case {
    std::vector<int> servers;  // of four; server 3 never answers
    std::vector<std::string> options;
    int status;
    std::size_t printed;
    int requestsToSilent;
  };
  const Case cases[] = {
      {{0, 1, 2}, {}, 0, 3, 0},
      {{0, 1, 2, 3}, {}, 3, 3, 3},
      {{3}, {"--retries=0", "--brief"}, 3, 0, 1},
  };
  for (const Case& c : cases) {
    startSimnet({"--servers", "4", "--latency", "0-50", "--silent-every", "4"});
    std::vector<std::string> args = c.options;
    for (const int server : c.servers) {
      args.push_back("--server=" + serverAddress(server, serverPort_));
    }
    Finished run = runServerlist(args);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(reportCounts(run.out, serverPort_).size(), c.printed);
    // Over once the silent server has had its requests and an interval after the last, well
    // before the window.
    EXPECT_LT(run.elapsed, 4000ms);
    EXPECT_EQ(requestsPerServer()[serverAddress(3, serverPort_)], c.requestsToSilent);
  }
}

TEST_F(EndToEnd, ReadsTheServersToAskFromAFileOrStandardInput) {
  startSimnet({"--servers", "5"});
  {
    std::ofstream file(root_ + "/run/servers.txt");
    file << "# the servers we run\n"
         << serverAddress(1, serverPort_) << "\r\n\n  " << serverAddress(3, serverPort_) << "  \n#"
         << serverAddress(4, serverPort_) << "\n";
  }
  const std::map<std::string, int> expected = {{serverAddress(1, serverPort_), 1},
                                               {serverAddress(3, serverPort_), 1}};
  Finished fromFile = runServerlist({"--server-file=servers.txt"});
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(reportCounts(fromFile.out, serverPort_), expected);
  Finished fromInput = runProcess(
      {"/bin/sh", "-c", std::string("exec ") + SERVERLIST_BINARY + " --server-file=- <servers.txt"},
      root_ + "/run", 20s);
  EXPECT_EQ(fromInput.status, 0) << fromInput.err;
  EXPECT_EQ(reportCounts(fromInput.out, serverPort_), expected);

  struct Case {
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {serverAddress(1, serverPort_) + "\n\n" + "127.1.0.3\n",
       "serverlist: servers.txt:3: invalid server '127.1.0.3' (missing port (expected "
       "host:port))\n"},
      {"# none\n\n", "serverlist: the server file 'servers.txt' names no server\n"},
  };
  for (const Case& c : cases) {
    std::ofstream(root_ + "/run/servers.txt") << c.text;
    Finished run = runServerlist({"--server-file=servers.txt"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(runServerlist({"--server-file=missing.txt"}).err,
            "serverlist: cannot open the server file 'missing.txt': No such file or directory\n");
}

TEST_F(EndToEnd, PlayerFindsTheServersWithAPlayerOfThatName) {
  // Server n has the players (n + p) mod 16 of the simulator's 16 names, p from 0 to 7: "Jinx"
  // (10) plays on servers 3 to 10, "^1Red^7Fox" (1) on 0, 1, 10 and 11.
  startSimnet({"--servers", "12"});
  Finished jinx = runServerlist({"--player=jINX", "--match=server 1", "--timeout=1", master_});
  EXPECT_EQ(jinx.status, 0);
  EXPECT_EQ(reportCounts(jinx.out, serverPort_),
            (std::map<std::string, int>{{serverAddress(10, serverPort_), 1}}));
  EXPECT_EQ(readCache().size(), 12u);  // asked and remembered all the same

  // The colour codes are not part of the name, and --brief shows it.
  Finished fox =
      runServerlist({"--player=redfox", "--brief", "--sort=name", "--timeout=1", master_});
  EXPECT_EQ(fox.status, 0);
  const std::vector<std::string> rows = lines(fox.out);
  ASSERT_EQ(rows.size(), 5u) << fox.out;
  EXPECT_NE(rows[0].find("  PLAYER  NAME"), std::string::npos) << rows[0];
  for (int server : {0, 1, 10, 11}) {
    const std::string address = serverAddress(server, serverPort_);
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const std::string& text) {
      return text.size() > address.size() &&
             text.compare(text.size() - address.size(), address.size(), address) == 0;
    });
    ASSERT_NE(row, rows.end()) << address << "\n" << fox.out;
    EXPECT_NE(row->find("  RedFox  Sim Server " + std::to_string(server)), std::string::npos)
        << *row;
  }
}

TEST_F(EndToEnd, BriefCountsTheAnswersOnATerminalUntilTheTableComes) {
  startSimnet({"--servers", "20", "--latency", "0-200"});
  Finished run =
      runServerlist({"--brief", "--timeout=1", master_}, CapturedOutput::kBothOnTerminal);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(lines(run.out).size(), 21u) << run.out;
  // The count is rewritten in place, then cleared for the summary line.
  EXPECT_EQ(run.err.rfind("\rserverlist: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(" servers answered so far\r\x1B[K"), std::string::npos) << run.err;
  EXPECT_EQ(withoutLiveCount(run.err),
            "serverlist: 20 servers answered (20 listed, 0 remembered)\n");
}

TEST_F(EndToEnd, AMasterThatIsDownCostsNothingBesideOneThatAnswers) {
  SilentPeer down;
  ASSERT_FALSE(down.address.empty());
  startSimnet({"--servers", "20", "--latency", "0-100"});
  Finished run = runServerlist({"--json", "--master=" + down.address, master_},
                               CapturedOutput::kErrorOnTerminal);
  EXPECT_EQ(run.status, 3);  // one master did not answer
  const std::vector<std::string> objects = lines(run.out);
  ASSERT_EQ(objects.size(), 21u);
  EXPECT_NE(objects.back().find(",\"masters\":[{\"address\":\"" + down.address +
                                "\",\"answered\":false,\"listed\":0},{\"address\":\"" + master_ +
                                "\",\"answered\":true,\"listed\":20}]}}"),
            std::string::npos)
      << objects.back();
  EXPECT_NE(withoutLiveCount(run.err).find("(2 masters, 1 answered, 20 listed, 0 remembered)"),
            std::string::npos)
      << run.err;
  EXPECT_NE(
      run.err.find("serverlist: master " + down.address + " did not answer (4 list requests)\n"),
      std::string::npos)
      << run.err;
  EXPECT_EQ(down.datagrams(), 4);  // each of its two list requests, asked again once
  EXPECT_EQ(readCache().size(), 20u);
}

// The address lines of a report, IPv4 and IPv6, with how often each was printed.
std::map<std::string, int> printedAddresses(const std::string& out) {
  std::map<std::string, int> counts;
  for (const std::string& line : lines(out)) {
    if ((line.rfind("127.1.", 0) == 0 || line.rfind("[::1]:", 0) == 0) &&
        line.find(' ') == std::string::npos) {
      ++counts[line];
    }
  }
  return counts;
}

// A third of the servers on IPv6: 12 of 60 on IPv6 alone and 9 on both families. Every address
// is asked once and printed once, a server on both families once at each; -4 and -6 send one of
// the two list requests, and so ask the servers of one family.
TEST_F(EndToEnd, AsksAndPrintsTheServersOfBothFamiliesOnceEach) {
  struct Case {
    const char* option;  // or nothing
    std::size_t ipv4;    // IPv4 addresses asked and printed
    std::size_t ipv6;
  };
  const Case cases[] = {{nullptr, 48, 21}, {"-4", 48, 0}, {"-6", 0, 21}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option == nullptr ? "both" : c.option);
    startSimnet({"--servers", "60", "--ipv6-share", "20", "--dual-share", "15"});
    std::vector<std::string> args = {"--timeout=2", master_};
    if (c.option != nullptr) {
      args.insert(args.begin(), c.option);
    }
    Finished run = runServerlist(args);
    EXPECT_EQ(run.status, 0);
    const std::map<std::string, int> printed = printedAddresses(run.out);
    const std::map<std::string, int> requests = requestsPerServer();
    EXPECT_EQ(printed.size(), c.ipv4 + c.ipv6);
    EXPECT_EQ(requests, printed);  // each asked once, and printed once
    const auto ipv6 = std::count_if(printed.begin(), printed.end(), [](const auto& entry) {
      return entry.first.rfind("[::1]:", 0) == 0;
    });
    EXPECT_EQ(static_cast<std::size_t>(ipv6), c.ipv6);
    for (const auto& [address, count] : printed) {
      EXPECT_EQ(count, 1) << address;
    }
    // The IPv6 servers are remembered in the cache in brackets, as they were printed.
    std::map<std::string, long long> cached = readCache();
    EXPECT_EQ(cached.count("[::1]:" + std::to_string(ipv6ServerPort_)), c.ipv6 > 0 ? 1u : 0u);
    std::filesystem::remove(cachePath());
  }
}

// A run of one family asks the cache's servers of that family alone, and keeps the others' lines
// in the cache as they were.
TEST_F(EndToEnd, AOneFamilyRunAsksTheRememberedServersOfThatFamilyAlone) {
  struct Case {
    const char* option;
    std::size_t printed;  // addresses of its family
    const char* prefix;   // of the addresses it prints
  };
  const Case cases[] = {{"-4", 48, "127.1."}, {"-6", 21, "[::1]:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    startSimnet({"--servers", "60", "--ipv6-share", "20", "--dual-share", "15"});
    ASSERT_EQ(runServerlist({"--timeout=2", master_}).status, 0);
    const std::map<std::string, long long> both = readCache();
    ASSERT_EQ(both.size(), 69u);
    Finished run = runServerlist({c.option, "--timeout=2", master_});
    EXPECT_EQ(run.status, 0);
    const std::map<std::string, int> printed = printedAddresses(run.out);
    EXPECT_EQ(printed.size(), c.printed);
    for (const auto& [address, count] : printed) {
      EXPECT_EQ(address.rfind(c.prefix, 0), 0u) << address;
    }
    const std::map<std::string, long long> after = readCache();
    EXPECT_EQ(after.size(), both.size());
    for (const auto& [address, seen] : both) {
      EXPECT_TRUE(after.contains(address)) << address;
    }
    std::filesystem::remove(cachePath());
    stopSimnet();
  }
}

// A master that does not know the game by the name the extended request gives stays silent to
// it: that costs the run the request alone, and the master has answered with its other list.
TEST_F(EndToEnd, AMasterSilentToTheExtendedRequestStillAnswered) {
  startSimnet({"--servers", "60", "--ipv6-share", "20", "--dual-share", "15", "--game", "other"});
  Finished run = runServerlist({"--json", "--timeout=2", master_});
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> objects = lines(run.out);
  ASSERT_EQ(objects.size(), 49u);  // the 48 IPv4 addresses, and the summary
  EXPECT_NE(objects.back().find(",\"masters\":[{\"address\":\"" + master_ +
                                "\",\"answered\":true,\"listed\":48}]}}"),
            std::string::npos)
      << objects.back();
  EXPECT_EQ(requestsPerServer().size(), 48u);
}

// A server named by its IPv6 address is asked over IPv6, and printed at it.
TEST_F(EndToEnd, AsksAServerNamedByItsIPv6Address) {
  startSimnet({"--servers", "1", "--ipv6-share", "100"});
  const std::string server = "[::1]:" + std::to_string(ipv6ServerPort_);
  Finished run = runServerlist({"--server=" + server});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(printedAddresses(run.out), (std::map<std::string, int>{{server, 1}}));
  EXPECT_EQ(requestsPerServer(), (std::map<std::string, int>{{server, 1}}));
}

// The simulator's IPv6 servers share ::1, where the lists' bound of 64 servers at one address
// takes 64 of its 100; --per-address sets that bound, for IPv4 and IPv6 alike.
TEST_F(EndToEnd, TakesAsManyServersAtOneAddressAsPerAddressSays) {
  struct Case {
    const char* option;  // or nothing
    std::size_t ipv6;    // of the 100 on ::1, asked and printed
  };
  const Case cases[] = {{nullptr, 64}, {"--per-address=100", 100}, {"--per-address=10", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option == nullptr ? "default" : c.option);
    startSimnet({"--servers", "200", "--ipv6-share", "50"});
    std::vector<std::string> args = {"--timeout=2", master_};
    if (c.option != nullptr) {
      args.insert(args.begin(), c.option);
    }
    const Finished run = runServerlist(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::map<std::string, int> printed = printedAddresses(run.out);
    const auto ipv6 = std::count_if(printed.begin(), printed.end(), [](const auto& entry) {
      return entry.first.rfind("[::1]:", 0) == 0;
    });
    EXPECT_EQ(printed.size(), 100 + c.ipv6);  // each IPv4 server at an address of its own
    EXPECT_EQ(static_cast<std::size_t>(ipv6), c.ipv6);
    EXPECT_EQ(requestsPerServer(), printed);
    std::filesystem::remove(cachePath());
  }
}

TEST_F(EndToEnd, AsksAndPrintsEachServerOnceWhateverMastersListIt) {
  // Two networks of 100 servers, each behind its own master, and a third master that lists 50
  // of the first network's servers again.
  startSimnet({"--servers", "100", "--latency", "0-100", "--masters", "2", "--overlap", "50"});
  ASSERT_EQ(masters_.size(), 2u);
  Child other = startProcess(
      {SIMNET_BINARY, "--master", "127.0.0.1:0", "--servers", "100", "--lifetime", "30"},
      root_ + "/sim", true);
  std::map<std::string, std::string> ready = readReadyLine(other.out, 10s);
  ASSERT_FALSE(ready.empty());
  const int otherPort = std::stoi(ready["server_port"]);
  Finished run = runServerlist(
      {"--json", "--master=" + masters_[0], "--master=" + masters_[1], ready["master"]});
  kill(other.pid, SIGTERM);
  waitProcess(other, 10s);
  close(other.out);

  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> objects = lines(run.out);
  ASSERT_EQ(objects.size(), 201u);
  std::map<std::string, int> printed;
  for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
    ++printed[objects[i].substr(0, objects[i].find(",\"ping\""))];
  }
  EXPECT_EQ(printed.size(), 200u);
  for (const auto& [address, count] : printed) {
    EXPECT_EQ(count, 1) << address;
  }
  EXPECT_NE(objects.back().find("\"listed\":200,"), std::string::npos) << objects.back();
  EXPECT_NE(objects.back().find("\"masters\":[{\"address\":\"" + masters_[0] +
                                "\",\"answered\":true,\"listed\":100},{\"address\":\"" +
                                masters_[1] + "\",\"answered\":true,\"listed\":50},"),
            std::string::npos)
      << objects.back();
  const std::map<std::string, int> requests = requestsPerServer();
  EXPECT_EQ(requests.size(), 100u);
  for (const auto& [server, count] : requests) {
    EXPECT_EQ(count, 1) << server;
  }
  EXPECT_EQ(readCache().size(), 200u);
  EXPECT_NE(readCache().count(serverAddress(0, otherPort)), 0u);
}

// A master of the test's own on loopback that answers the first list request with one list
// datagram (list), as someone who spoofs the master's address sends it blind, and counts what
// the run sends: the status requests to itself, and, through a raw socket that sees every UDP
// datagram on loopback, those from the run's port to each address. Without the privilege for a
// raw socket, the run's own summary line is all that is checked.
struct AimingMaster {
  AimingMaster() {
    raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    rawError = errno;
    const int queue = 64 << 20;  // a burst of requests fits whole
    setsockopt(raw, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    port = bindToLoopback(fd);
    if (port != 0) {
      address = "127.0.0.1:" + std::to_string(port);
    }
  }

  void list(const std::vector<std::pair<std::string, int>>& entries,
            const std::string& word = "getserversResponse") {
    datagram = "\xFF\xFF\xFF\xFF" + word;
    for (const auto& [host, entryPort] : entries) {
      in_addr bytes{};
      inet_pton(AF_INET, host.c_str(), &bytes);
      datagram += '\\';
      datagram.append(reinterpret_cast<const char*>(&bytes), 4);
      datagram += static_cast<char>(entryPort >> 8);
      datagram += static_cast<char>(entryPort & 255);
    }
    datagram += std::string("\\EOT\0\0\0", 7);
  }
  ~AimingMaster() {
    stop = true;
    if (worker.joinable()) {
      worker.join();
    }
    close(fd);
    close(raw);
  }
  AimingMaster(const AimingMaster&) = delete;
  AimingMaster& operator=(const AimingMaster&) = delete;

  void start() {
    worker = std::thread([this] { serve(std::chrono::steady_clock::now() + 30s); });
  }
  void finish() {
    std::this_thread::sleep_for(200ms);  // the last datagrams reach the raw socket
    stop = true;
    worker.join();
  }

  void serve(std::chrono::steady_clock::time_point until) {
    std::string buffer(65536, '\0');
    while (!stop && std::chrono::steady_clock::now() < until) {
      pollfd ready[2] = {{fd, POLLIN, 0}, {raw, POLLIN, 0}};
      if (poll(ready, 2, 50) <= 0) {
        continue;
      }
      if ((ready[0].revents & POLLIN) != 0) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        const std::string_view bytes(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
        if (bytes.starts_with("\xFF\xFF\xFF\xFFgetservers ") && runPort == 0) {
          runPort = ntohs(from.sin_port);
          sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 length);
        } else if (bytes.starts_with("\xFF\xFF\xFF\xFFgetstatus")) {
          ++statusToMaster;
        }
      }
      if ((ready[1].revents & POLLIN) != 0) {
        const ssize_t got = recv(raw, buffer.data(), buffer.size(), 0);
        countRaw(std::string_view(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0));
      }
    }
  }

  // A status request from the run's port, by its destination address.
  void countRaw(std::string_view packet) {
    if (packet.size() < sizeof(iphdr) || runPort == 0) {
      return;
    }
    iphdr header{};
    std::memcpy(&header, packet.data(), sizeof header);
    const std::size_t udp = std::size_t{header.ihl} * 4;
    if (packet.size() < udp + 8) {
      return;
    }
    const auto sourcePort = static_cast<std::uint16_t>(
        static_cast<unsigned char>(packet[udp]) << 8 | static_cast<unsigned char>(packet[udp + 1]));
    if (sourcePort == runPort && packet.substr(udp + 8).starts_with("\xFF\xFF\xFF\xFFgetstatus")) {
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &header.daddr, text, sizeof text);
      ++statusTo[text];
    }
  }

  // The status requests that the run sent to each address, as counted on the wire. Without a
  // raw socket they cannot be counted, and the test says so.
  void expectStatusRequestsOnTheWire(const std::map<std::string, int>& expected) const {
    if (raw >= 0) {
      EXPECT_EQ(statusTo, expected);
    } else {
      std::printf("not counted on the wire: no raw socket (needs CAP_NET_RAW): %s\n",
                  std::strerror(rawError));
    }
  }

  std::string datagram;
  int fd = -1;
  int raw = -1;
  int rawError = 0;
  int port = 0;
  std::string address;
  std::thread worker;
  std::atomic<bool> stop = false;
  std::uint16_t runPort = 0;
  int statusToMaster = 0;
  std::map<std::string, int> statusTo;
};

TEST_F(EndToEnd, AimsOnlyALittleWithOneSpoofedListDatagram) {
  // The largest list that fits one datagram: 4,678 ports at one address where nothing answers.
  std::vector<std::pair<std::string, int>> entries;
  for (int port = 1; port <= 4678; ++port) {
    entries.emplace_back("127.9.0.1", port);
  }
  AimingMaster master;
  ASSERT_FALSE(master.address.empty());
  master.list(entries);
  master.start();
  Finished run = runServerlist({"--timeout=2", master.address}, CapturedOutput::kErrorOnTerminal);
  master.finish();
  EXPECT_EQ(run.status, 0);
  // 64 servers at the address, and the 32 retries that the budget allows before any answer:
  // 96 requests of 42 bytes on the wire for a list of 32,775 bytes, where it was 14,034.
  master.expectStatusRequestsOnTheWire({{"127.9.0.1", 96}});
  EXPECT_EQ(withoutLiveCount(run.err),
            "serverlist: 0 servers answered (64 listed, 0 remembered); 64 did not answer after 2 "
            "requests (96 requests in all); 4614 listed servers "
            "not asked (more than 64 at one address)\n");
}

// A packet filter of this host that drops a request, as nftables' drop does (the send fails with
// EPERM), loses it as a lossy path would: the server is asked again, not given up as refused.
TEST_F(EndToEnd, AsksAgainWhatAFilterOfThisHostDropped) {
  if (geteuid() != 0 || access("/usr/sbin/nft", X_OK) != 0) {
    GTEST_SKIP() << "a filter of its own takes root and nft";
  }
  network_ = std::make_unique<PrivateNetwork>();
  if (!network_->entered) {
    GTEST_SKIP() << "no network namespace of its own";
  }
  startSimnet({"--servers", "20"});
  // The first list request (the one request of -4), and the first request to each server, are
  // dropped on their way out; the next ones pass.
  const std::string masterPort = master_.substr(master_.rfind(':') + 1);
  std::ofstream(root_ + "/rules.nft") << "table inet drops {\n"
                                         "  set asked { type ipv4_addr . inet_service; flags "
                                         "dynamic; }\n"
                                         "  chain out {\n"
                                         "    type filter hook output priority 0;\n"
                                         "    ip daddr 127.1.0.0/16 udp dport 1-65535 goto first\n"
                                         "    udp dport "
                                      << masterPort
                                      << " goto first\n"
                                         "  }\n"
                                         "  chain first {\n"
                                         "    ip daddr . udp dport != @asked add @asked { ip daddr "
                                         ". udp dport } drop\n"
                                         "  }\n"
                                         "}\n";
  const Finished rules = runProcess({"/usr/sbin/nft", "-f", root_ + "/rules.nft"}, root_, 10s);
  ASSERT_EQ(rules.status, 0) << rules.err;
  Finished run = runServerlist({"-4", master_}, CapturedOutput::kErrorOnTerminal);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(reportCounts(run.out, serverPort_).size(), 20u);
  EXPECT_EQ(withoutLiveCount(run.err),
            "serverlist: 20 servers answered (20 listed, 0 remembered)\n");
  // Each reached its server at the second request.
  const std::map<std::string, int> reached = requestsPerServer();
  EXPECT_EQ(reached.size(), 20u);
  for (const auto& [server, requests] : reached) {
    EXPECT_EQ(requests, 1) << server;
  }
}

TEST_F(EndToEnd, AsksNoListedAddressThatIsNoServers) {
  AimingMaster master;
  ASSERT_FALSE(master.address.empty());
  // Multicast, broadcast, reserved, 0.0.0.0/8 and port 0 (which the system refuses or sends
  // nowhere), the master's own address and port, and one address that may be a server's.
  master.list({{"0.0.0.0", 27960},
               {"0.1.2.3", 27960},
               {"224.0.0.1", 27960},
               {"239.255.255.250", 1900},
               {"240.0.0.1", 27960},
               {"255.255.255.255", 27960},
               {"127.9.0.2", 0},
               {"127.0.0.1", master.port},
               {"127.9.0.2", 27960}});
  master.start();
  Finished run = runServerlist({"--timeout=2", master.address}, CapturedOutput::kErrorOnTerminal);
  master.finish();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(master.statusToMaster, 0);
  // Asked at once and after 1 s; the next would come at the window's end.
  master.expectStatusRequestsOnTheWire({{"127.9.0.2", 2}});
  EXPECT_EQ(withoutLiveCount(run.err),
            "serverlist: 0 servers answered (1 listed, 0 remembered); 1 did not answer after 2 "
            "requests (2 requests in all); 8 listed entries not "
            "asked (no server's address and port)\n");
}

// A datagram from the master's address whose command word only begins with the list reply's is
// no list: the servers it seems to name are not asked.
TEST_F(EndToEnd, TakesNoListWhoseCommandWordOnlyBeginsWithTheListReplys) {
  AimingMaster master;
  ASSERT_FALSE(master.address.empty());
  master.list({{"127.9.0.2", 27960}, {"127.9.0.3", 27960}}, "getserversResponseExt");
  master.start();
  Finished run = runServerlist({"--timeout=1", master.address}, CapturedOutput::kErrorOnTerminal);
  master.finish();
  EXPECT_EQ(run.status, 3);  // the master did not answer
  master.expectStatusRequestsOnTheWire({});
  EXPECT_EQ(withoutLiveCount(run.err),
            "serverlist: master " + master.address +
                " did not answer (4 list requests)\n"
                "serverlist: 0 servers answered (0 listed, 0 remembered)\n");
}

}  // namespace
