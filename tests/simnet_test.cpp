// Runs the simulator alone and talks to it with a tiny UDP client: the datagrams it loses, its
// rate limit, its several masters and their lists, the extended list and the IPv6 servers, the
// request counts of its summary, and the values its options refuse.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/endpoint.h"
#include "common/unique_fd.h"
#include "protocol/datagram.h"
#include "tests/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Requests and replies all begin with four 0xFF bytes and then a command word. The words after it
// are sent as they stand.
constexpr std::string_view kListRequest = "\xFF\xFF\xFF\xFFgetservers 68 full empty";
constexpr std::string_view kStatusRequest = "\xFF\xFF\xFF\xFFgetstatus";
constexpr std::string_view kListHeader = "\xFF\xFF\xFF\xFFgetserversResponse";
// The length is given explicitly because the literal holds NUL bytes. Without it the view would
// end at the first NUL and hold only the backslash and "EOT".
constexpr std::string_view kEndOfList{"\\EOT\0\0\0", 7};
constexpr std::size_t kEntryBytes = 7;          // a backslash, four address and two port bytes
constexpr std::uint32_t kServer0 = 0x7F010001;  // server i answers at 127.1.0.1 + i
constexpr std::uint32_t kMaster = 0x7F000001;   // every master, each on a port of its own

// A UDP socket on `address` (IPv4 text), port chosen by the system.
UniqueFd openClient(const char* address) {
  // Binding to a chosen loopback address lets a test send from a second source address, such as
  // 127.0.0.2. A failed bind is a non-fatal expectation, so the test goes on.
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, address, &local.sin_addr);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  return fd;
}

// A UDP socket on ::1, port chosen by the system.
UniqueFd openClient6() {
  UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_loopback;
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  return fd;
}

// Each send must go out whole; a short or failed send fails the expectation but does not stop the
// test.
void sendTo6(int fd, int port, std::string_view bytes) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(
      sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(bytes.size()));
}

// `address` is in host order and is converted here, so callers pass values such as kServer0 + i
// directly.
void sendTo(int fd, std::uint32_t address, int port, std::string_view bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(
      sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(bytes.size()));
}

// One received datagram. `port` is the sender's port in host order, for both families.
struct Datagram {
  std::uint32_t from = 0;  // host order; 0 for an IPv6 sender
  int port = 0;
  std::string bytes;
};

// What arrives until nothing more has for `quiet`; at most 1,000 datagrams and 5 s.
std::vector<Datagram> receive(int fd, std::chrono::milliseconds quiet = 300ms) {
  // The `quiet` gap marks the end of a reply. A datagram that arrives later than that is left for
  // the next receive call. The 1,000-datagram and 5 s caps bound a sender that never goes quiet.
  std::vector<Datagram> got;
  const auto giveUpAt = Clock::now() + 5s;
  while (got.size() < 1000 && Clock::now() < giveUpAt) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(quiet.count())) <= 0) {
      break;
    }
    char buffer[65536];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n >= 0) {
      // Both views alias the same storage, and only the one matching ss_family is read.
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
      const bool ipv6 = from.ss_family == AF_INET6;
      got.push_back(Datagram{ipv6 ? 0 : ntohl(v4.sin_addr.s_addr),
                             ntohs(ipv6 ? v6.sin6_port : v4.sin_port),
                             std::string(buffer, static_cast<std::size_t>(n))});
    }
  }
  return got;
}

// The servers a list names, counted over its datagrams, and whether its end mark came.
struct ListSeen {
  std::size_t entries = 0;
  std::set<std::uint32_t> servers;  // their addresses, host order
  bool ended = false;
};

// Every datagram must start with the list header. The end mark is stripped only when it is at the
// tail, and the rest must be whole 7-byte entries. Bytes 1 to 4 of each entry form the address
// big-endian, so 7F 01 00 03 gives 0x7F010003, which is kServer0 + 2; the port bytes are skipped.
// `entries` counts every entry while `servers` drops repeats, so comparing the two exposes a
// server listed twice.
ListSeen readList(const std::vector<Datagram>& datagrams) {
  ListSeen list;
  for (const Datagram& datagram : datagrams) {
    std::string_view bytes = datagram.bytes;
    EXPECT_TRUE(bytes.starts_with(kListHeader));
    bytes.remove_prefix(kListHeader.size());
    if (bytes.ends_with(kEndOfList)) {
      list.ended = true;
      bytes.remove_suffix(kEndOfList.size());
    }
    EXPECT_EQ(bytes.size() % kEntryBytes, 0u);
    list.entries += bytes.size() / kEntryBytes;
    for (std::size_t at = 0; at + kEntryBytes <= bytes.size(); at += kEntryBytes) {
      std::uint32_t address = 0;
      for (std::size_t i = 1; i <= 4; ++i) {
        address = address << 8 | static_cast<unsigned char>(bytes[at + i]);
      }
      list.servers.insert(address);
    }
  }
  return list;
}

// An extended list as serverlist reads it: its servers in the order they came, each datagram's
// size, and which datagram held the end mark.
struct ExtendedSeen {
  std::vector<std::string> servers;  // address texts, [::1]:port for IPv6
  std::vector<std::size_t> sizes;
  std::vector<bool> ended;
};

// Parses with the program's own protocol code. Each datagram records its size. Its `ended` flag is
// what readExtendedListEntries returns, and it is false when the command word does not parse,
// which also fails the expectation.
ExtendedSeen readExtended(const std::vector<Datagram>& datagrams) {
  ExtendedSeen list;
  for (const Datagram& datagram : datagrams) {
    list.sizes.push_back(datagram.bytes.size());
    std::vector<Endpoint> entries;
    const std::optional<Command> command = splitDatagram(datagram.bytes);
    EXPECT_TRUE(command && command->word == kExtendedListReplyCommand);
    list.ended.push_back(command &&
                         readExtendedListEntries(datagram.bytes, command->endIndex, entries));
    for (const Endpoint& entry : entries) {
      list.servers.push_back(addressText(entry));
    }
  }
  return list;
}

// The words are appended unchanged, so they must carry their own leading space; "" gives the bare
// command.
std::string extendedRequest(std::string_view words) {
  return "\xFF\xFF\xFF\xFFgetserversExt" + std::string(words);
}

class Simnet : public testing::Test {
 protected:
  // Each test gets a fresh directory, which holds the simulator's summary file and any log.
  void SetUp() override { root_ = makeTempDirectory(); }

  // The simulator is stopped before its directory is removed; stop() does nothing if summary()
  // already ended it.
  void TearDown() override {
    stop();
    removeDirectory(root_);
  }

  // `masterHost` is where every master of the ready line sits.
  void start(std::vector<std::string> options, const std::string& masterHost = "127.0.0.1:") {
    std::vector<std::string> argv = {SIMNET_BINARY, "--master",  "127.0.0.1:0", "--lifetime",
                                     "30",          "--summary", summaryPath()};
    argv.insert(argv.end(), options.begin(), options.end());
    sim_ = startProcess(argv, root_, true);
    // An ASSERT inside this helper only returns from start(), so the calling test goes on with
    // whatever ports were set so far.
    std::map<std::string, std::string> ready = readReadyLine(sim_.out, 10s);
    ASSERT_FALSE(ready.empty());
    // The port is taken after the last ':', so an IPv6 text such as [::1]:5000 also parses.
    masterPort_ = std::stoi(ready["master"].substr(ready["master"].rfind(':') + 1));
    serverPort_ = std::stoi(ready["server_port"]);
    ipv6ServerPort_ = ready.contains("ipv6_server_port") ? std::stoi(ready["ipv6_server_port"]) : 0;
    ASSERT_GT(masterPort_, 0);
    const std::vector<std::string> masters = readyMasters(ready);
    ASSERT_FALSE(masters.empty());
    EXPECT_EQ(masters[0], ready["master"]);
    masterPorts_.clear();
    for (const std::string& master : masters) {
      EXPECT_TRUE(master.starts_with(masterHost)) << master;
      masterPorts_.push_back(std::stoi(master.substr(master.rfind(':') + 1)));
    }
  }

  // SIGTERM gives the simulator the chance to end normally, and waitProcess kills it after 10 s if
  // it has not. Resetting `sim_` makes a second call do nothing.
  void stop() {
    if (sim_.pid > 0) {
      kill(sim_.pid, SIGTERM);
      waitProcess(sim_, 10s);
      close(sim_.out);
      sim_ = Child{};
    }
  }

  // Ends the simulator and reads its key=value totals.
  std::map<std::string, std::uint64_t> summary() {
    // The summary file is read only after the simulator has ended. Each line has the form
    // key=value, so "requests=20" gives values["requests"] = 20.
    stop();
    std::map<std::string, std::uint64_t> values;
    std::istringstream in(readFile(summaryPath()));
    for (std::string line; std::getline(in, line);) {
      values[line.substr(0, line.find('='))] = std::stoull(line.substr(line.find('=') + 1));
    }
    return values;
  }

  void askForList(int fd) const { sendTo(fd, kMaster, masterPort_, kListRequest); }

  // All simulated servers share one port and differ by address, so server `index` is reached at
  // kServer0 + index. The `times` requests go back to back.
  void askServer(int fd, std::uint32_t index, int times = 1) const {
    for (int i = 0; i < times; ++i) {
      sendTo(fd, kServer0 + index, serverPort_, kStatusRequest);
    }
  }

  std::string summaryPath() const { return root_ + "/summary.txt"; }

  std::string root_;
  Child sim_;
  int masterPort_ = 0;
  std::vector<int> masterPorts_;  // from the ready line's masters=, master 0 first
  int serverPort_ = 0;
  int ipv6ServerPort_ = 0;  // the first IPv6 side's; side k is on the port after k
};

TEST_F(Simnet, LosesEveryDatagramAtLossOneHundredAndNoneAtZero) {
  struct Case {
    const char* loss;
    bool lost;
  };
  for (const Case& c : {Case{"0", false}, Case{"100", true}}) {
    SCOPED_TRACE(std::string("--loss ") + c.loss);
    // summary() at the end of each pass stops this simulator, so the next start() begins a fresh
    // one with fresh totals.
    start({"--servers", "20", "--loss", c.loss});
    UniqueFd client = openClient("127.0.0.1");
    askForList(client.get());
    ListSeen list = readList(receive(client.get()));
    for (std::uint32_t i = 0; i < 20; ++i) {
      askServer(client.get(), i);
    }
    std::size_t replies = receive(client.get()).size();
    // At loss 100 the list request itself is lost (list_requests_lost is 1), so no entries arrive.
    EXPECT_EQ(list.entries, c.lost ? 0u : 20u);
    EXPECT_EQ(replies, c.lost ? 0u : 20u);
    std::map<std::string, std::uint64_t> totals = summary();
    EXPECT_EQ(totals["list_requests"], 1u);
    EXPECT_EQ(totals["list_requests_lost"], c.lost ? 1u : 0u);
    // A lost request still counts as one the server got from the client.
    EXPECT_EQ(totals["requests"], 20u);
    EXPECT_EQ(totals["max_requests_per_server"], 1u);
    EXPECT_EQ(totals["requests_lost"], c.lost ? 20u : 0u);
    EXPECT_EQ(totals["replies_sent"], replies);
  }
}

TEST_F(Simnet, LosesTheSameDatagramsForTheSameSeed) {
  // Half of each way: a quarter of the servers answer. Each run has a new client port.
  auto answering = [this](const char* seed, std::map<std::string, std::uint64_t>& totals) {
    start({"--servers", "40", "--loss", "50", "--seed", seed});
    UniqueFd client = openClient("127.0.0.1");
    for (std::uint32_t i = 0; i < 40; ++i) {
      askServer(client.get(), i);
    }
    std::set<std::uint32_t> servers;
    for (const Datagram& reply : receive(client.get())) {
      servers.insert(reply.from);
    }
    totals = summary();
    return servers;
  };
  std::map<std::string, std::uint64_t> first;
  std::map<std::string, std::uint64_t> again;
  std::map<std::string, std::uint64_t> other;
  // All three runs must lose something, and the 7 run must answer from some but not all of the 40
  // servers.
  std::set<std::uint32_t> seven = answering("7", first);
  EXPECT_EQ(answering("7", again), seven);
  EXPECT_NE(answering("8", other), seven);
  EXPECT_GT(seven.size(), 0u);
  EXPECT_LT(seven.size(), 40u);
  for (const auto* totals : {&first, &again, &other}) {
    EXPECT_GT(totals->at("requests_lost"), 0u);
    EXPECT_GT(totals->at("replies_lost"), 0u);
  }
  // Each server is asked once, so it either loses the request, loses the reply, or answers. For
  // example, 12 requests lost and 14 replies lost leave 40 - 12 - 14 = 14 servers answering.
  EXPECT_EQ(seven.size(), 40 - first["requests_lost"] - first["replies_lost"]);
}

TEST_F(Simnet, LosesTheFirstListRequestsAndTheLastDatagramOfTheFirstList) {
  // 400 servers: datagrams of 196, 196 and 8 entries, the end mark in the last.
  struct Case {
    std::vector<std::string> options;
    std::vector<std::size_t> entries;  // what each list request in turn gets
    std::uint64_t requestsLost;
    std::uint64_t datagramsLost;
  };
  // The datagram loss hits the first list actually sent, not the first request. With two requests
  // lost, the third request gets 392 = 196 + 196 entries without the end mark, and the fourth gets
  // all 400.
  const Case cases[] = {
      {{"--lose-list-requests", "1"}, {0, 400, 400}, 1, 0},
      {{"--lose-last-list-datagram"}, {392, 400, 400}, 0, 1},
      {{"--lose-list-requests", "2", "--lose-last-list-datagram"}, {0, 0, 392, 400}, 2, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--servers", "400"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(testing::PrintToString(options));
    start(options);
    UniqueFd client = openClient("127.0.0.1");
    for (std::size_t expected : c.entries) {
      askForList(client.get());
      ListSeen list = readList(receive(client.get()));
      EXPECT_EQ(list.entries, expected);
      // The end mark rides in the last datagram, so a list ends only when all 400 entries came.
      EXPECT_EQ(list.ended, expected == 400);
    }
    std::map<std::string, std::uint64_t> totals = summary();
    EXPECT_EQ(totals["list_requests"], c.entries.size());
    EXPECT_EQ(totals["list_requests_lost"], c.requestsLost);
    EXPECT_EQ(totals["list_datagrams_lost"], c.datagramsLost);
  }
}

TEST_F(Simnet, EveryMasterListsItsShareFromItsOwnPort) {
  // 400 servers take three list datagrams; an empty list is one datagram with the end mark.
  struct Case {
    std::vector<std::string> options;
    std::vector<std::size_t> entries;  // what each master lists, master 0 first
  };
  // Master 0 always lists all 400 servers, and each other master lists --overlap percent of them:
  // 50 gives 200, 33 gives 132, and 0 gives a list that holds only the end mark. Without
  // --overlap, every master here lists all 400.
  const Case cases[] = {
      {{}, {400}},
      {{"--masters", "3"}, {400, 400, 400}},
      {{"--masters", "3", "--overlap", "50"}, {400, 200, 200}},
      {{"--masters", "2", "--overlap", "33"}, {400, 132}},
      {{"--masters", "3", "--overlap", "0"}, {400, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--servers", "400"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(testing::PrintToString(options));
    start(options);
    ASSERT_EQ(masterPorts_.size(), c.entries.size());
    UniqueFd client = openClient("127.0.0.1");
    std::set<std::uint32_t> everyServer;
    for (std::size_t master = 0; master < c.entries.size(); ++master) {
      // Master ports are consecutive from master 0's port.
      EXPECT_EQ(masterPorts_[master], masterPorts_[0] + static_cast<int>(master));
      sendTo(client.get(), kMaster, masterPorts_[master], kListRequest);
      const std::vector<Datagram> datagrams = receive(client.get());
      for (const Datagram& datagram : datagrams) {
        EXPECT_EQ(datagram.from, kMaster);
        EXPECT_EQ(datagram.port, masterPorts_[master]);
      }
      const ListSeen list = readList(datagrams);
      EXPECT_TRUE(list.ended);
      EXPECT_EQ(list.entries, c.entries[master]);
      EXPECT_EQ(list.servers.size(), list.entries);  // none twice
      // Master 0's list is taken as the whole set, and each later master's list must be a subset
      // of it; std::includes works here because std::set keeps its items sorted.
      if (master == 0) {
        everyServer = list.servers;
      }
      EXPECT_TRUE(std::includes(everyServer.begin(), everyServer.end(), list.servers.begin(),
                                list.servers.end()));
    }
    ASSERT_EQ(everyServer.size(), 400u);
    EXPECT_EQ(*everyServer.begin(), kServer0);
    EXPECT_EQ(*everyServer.rbegin(), kServer0 + 399);
    std::map<std::string, std::uint64_t> totals = summary();
    EXPECT_EQ(totals["list_requests"], c.entries.size());
    for (std::size_t master = 0; master < c.entries.size(); ++master) {
      EXPECT_EQ(totals["list_requests_master_" + std::to_string(master)], 1u);
    }
    // No counter may exist for a master past the last one.
    EXPECT_EQ(totals.count("list_requests_master_" + std::to_string(c.entries.size())), 0u);
  }
}

TEST_F(Simnet, DrawsEachMastersShareFromTheSeed) {
  // What masters 1 and 2 list, for one seed.
  auto shares = [this](const char* seed) {
    start({"--servers", "100", "--masters", "3", "--overlap", "50", "--seed", seed});
    UniqueFd client = openClient("127.0.0.1");
    std::vector<std::set<std::uint32_t>> listed;
    for (std::size_t master = 1; master < masterPorts_.size(); ++master) {
      sendTo(client.get(), kMaster, masterPorts_[master], kListRequest);
      listed.push_back(readList(receive(client.get())).servers);
    }
    stop();
    return listed;
  };
  // The two masters of one run must list different servers, so each master draws its own share.
  // The same seed must reproduce both sets, and another seed must change them.
  const std::vector<std::set<std::uint32_t>> seven = shares("7");
  ASSERT_EQ(seven.size(), 2u);
  EXPECT_EQ(seven[0].size(), 50u);
  EXPECT_NE(seven[0], seven[1]);
  EXPECT_EQ(shares("7"), seven);
  EXPECT_NE(shares("8"), seven);
}

// Totals: requests 15 + 3 + 2 + 3 = 23, rate-limited 5 + 0 + 0 + 2 = 7, replies 10 + 3 + 2 + 1 =
// 16.
TEST_F(Simnet, RateLimitsEachServerForEachSourceAddress) {
  start({"--servers", "2", "--rate-limit"});
  UniqueFd client = openClient("127.0.0.1");
  UniqueFd neighbour = openClient("127.0.0.2");
  const auto burstAt = Clock::now();
  askServer(client.get(), 0, 15);
  // A burst of 15 gets 10 replies, so a fresh bucket allows 10 requests.
  EXPECT_EQ(receive(client.get()).size(), 10u);
  // Another source address and another server each have a bucket of their own.
  askServer(neighbour.get(), 0, 3);
  EXPECT_EQ(receive(neighbour.get()).size(), 3u);
  askServer(client.get(), 1, 2);
  EXPECT_EQ(receive(client.get()).size(), 2u);
  // One and a half seconds after the burst, one token has come back.
  std::this_thread::sleep_until(burstAt + 1500ms);
  askServer(client.get(), 0, 3);
  EXPECT_EQ(receive(client.get()).size(), 1u);
  std::map<std::string, std::uint64_t> totals = summary();
  EXPECT_EQ(totals["requests"], 23u);
  EXPECT_EQ(totals["requests_rate_limited"], 7u);
  EXPECT_EQ(totals["replies_sent"], 16u);
}

TEST_F(Simnet, CountsTheStatusRequestsEachServerReceived) {
  // Server 4 is silent: its requests count all the same.
  start({"--servers", "5", "--silent-every", "5"});
  UniqueFd client = openClient("127.0.0.1");
  askServer(client.get(), 0, 3);
  askServer(client.get(), 1);
  askServer(client.get(), 4, 2);
  // Totals: 3 + 1 + 2 = 6 requests and 3 + 1 = 4 replies. Three distinct servers were asked,
  // server 0 the most (3 times), and servers 0 and 4 more than once.
  EXPECT_EQ(receive(client.get()).size(), 4u);
  std::map<std::string, std::uint64_t> totals = summary();
  EXPECT_EQ(totals["requests"], 6u);
  EXPECT_EQ(totals["distinct_queried"], 3u);
  EXPECT_EQ(totals["max_requests_per_server"], 3u);
  EXPECT_EQ(totals["servers_requested_more_than_once"], 2u);
  EXPECT_EQ(totals["silent_servers"], 1u);
}

// Texts of IPv4 servers first..last-1 on `port`, and of IPv6 sides 0..sides-1 from `ipv6Port`.
std::set<std::string> serverTexts(std::uint32_t first, std::uint32_t last, int port, int sides,
                                  int ipv6Port) {
  // IPv4 server i is at 127.1.0.(i + 1), matching kServer0 + i; for example i = 195 gives
  // 127.1.0.196. This text form only holds while i + 1 stays below 256.
  std::set<std::string> texts;
  for (std::uint32_t i = first; i < last; ++i) {
    texts.insert("127.1.0." + std::to_string(i + 1) + ':' + std::to_string(port));
  }
  for (int k = 0; k < sides; ++k) {
    texts.insert("[::1]:" + std::to_string(ipv6Port + k));
  }
  return texts;
}

TEST_F(Simnet, ExtendedListAnswersItsGameWithTheFamiliesAsked) {
  // Servers 0-6 on IPv4 (5 and 6 on IPv6 as well), 7-9 on IPv6 alone: five IPv6 sides.
  start({"--servers", "10", "--ipv6-share", "30", "--dual-share", "20"});
  ASSERT_GT(ipv6ServerPort_, 0);
  const std::set<std::string> ipv4 = serverTexts(0, 7, serverPort_, 0, 0);
  const std::set<std::string> ipv6 = serverTexts(0, 0, 0, 5, ipv6ServerPort_);
  std::set<std::string> both = ipv4;
  both.insert(ipv6.begin(), ipv6.end());
  struct Case {
    std::string words;
    std::set<std::string> listed;
    bool answered;
  };
  // Family words filter the list wherever they stand after the name, and other words are ignored.
  // Asking for both families, or for neither, gives both. Two leading spaces make the name an
  // empty word, so that request goes unanswered.
  const Case cases[] = {
      {" simarena 84 empty full", both, true},
      {" simarena 84 empty full ipv4", ipv4, true},
      {" simarena 84 empty full ipv6", ipv6, true},
      {" simarena ipv6 84 unknown words", ipv6, true},
      {" simarena 84 empty full ipv4 ipv6", both, true},
      // The line feed sticks to the last word, which is then no family.
      {" simarena 84 empty full ipv6\n", both, true},
      // The name is case-sensitive, required, and its own word.
      {" SimArena 84 empty full ipv6", {}, false},
      {" simarena\n", {}, false},
      {"  simarena 84 empty full", {}, false},
      {"", {}, false},
  };
  UniqueFd client = openClient("127.0.0.1");
  std::uint64_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    sendTo(client.get(), kMaster, masterPort_, extendedRequest(c.words));
    const std::vector<Datagram> datagrams = receive(client.get());
    if (!c.answered) {
      EXPECT_TRUE(datagrams.empty());
      continue;
    }
    ++answered;
    const ExtendedSeen list = readExtended(datagrams);
    EXPECT_EQ(std::set<std::string>(list.servers.begin(), list.servers.end()), c.listed);
    // Comparing the vector's size with the set's catches a server listed twice.
    EXPECT_EQ(list.servers.size(), c.listed.size());  // none twice
    ASSERT_FALSE(list.ended.empty());
    EXPECT_TRUE(list.ended.back());
  }
  // The old request still gets the IPv4 servers alone, in the old form.
  askForList(client.get());
  const ListSeen old = readList(receive(client.get()));
  EXPECT_TRUE(old.ended);
  EXPECT_EQ(old.servers.size(), 7u);
  EXPECT_EQ(*old.servers.rbegin(), kServer0 + 6);
  std::map<std::string, std::uint64_t> totals = summary();
  EXPECT_EQ(totals["list_requests"], answered + 1);
  // Six of the ten cases are answered. That makes 6 + 1 = 7 list requests with the old one, and 4
  // ignored.
  EXPECT_EQ(totals["ignored"], std::size(cases) - answered);
}

TEST_F(Simnet, ExtendedListKeepsDatagramsSmallAndDrawsANewOrderEachTime) {
  // 196 IPv4 entries fill a datagram to 1397 bytes: the end mark then goes alone.
  start({"--servers", "196", "--dual-share", "100"});
  UniqueFd client = openClient("127.0.0.1");
  sendTo(client.get(), kMaster, masterPort_, extendedRequest(" simarena 84 empty full ipv4"));
  const std::vector<Datagram> ipv4 = receive(client.get());
  ASSERT_EQ(ipv4.size(), 2u);
  // The header is 25 bytes, and 25 + 196 * 7 = 1397. The 7-byte end mark would bring that to 1404,
  // past the 1400 bytes checked below, so it goes alone in a 32-byte datagram.
  EXPECT_EQ(ipv4[0].bytes.size(), 25u + 196 * 7);
  EXPECT_EQ(ipv4[1].bytes, std::string("\xFF\xFF\xFF\xFFgetserversExtResponse\\EOT\0\0\0", 32));
  EXPECT_EQ(readExtended(ipv4).ended, (std::vector<bool>{false, true}));
  // Both families, twice: 196 * 7 + 196 * 19 bytes of entries, in several datagrams.
  std::vector<std::vector<std::string>> orders;
  for (int ask = 0; ask < 2; ++ask) {
    sendTo(client.get(), kMaster, masterPort_, extendedRequest(" simarena 84 empty full"));
    const ExtendedSeen list = readExtended(receive(client.get()));
    // With dual-share 100 every server also has an IPv6 side, giving 196 * 7 + 196 * 19 = 5096
    // bytes of entries. At 1400 bytes per datagram with a 25-byte header, that needs at least four
    // datagrams.
    ASSERT_GE(list.sizes.size(), 4u);
    for (std::size_t i = 0; i < list.sizes.size(); ++i) {
      EXPECT_LE(list.sizes[i], 1400u);
      EXPECT_EQ(list.ended[i], i + 1 == list.sizes.size());
    }
    EXPECT_EQ(list.servers.size(), 392u);
    orders.push_back(list.servers);
  }
  // Two asks must list the same set in different orders, so the order is drawn anew for each
  // request.
  EXPECT_NE(orders[0], orders[1]);
  std::set<std::string> first(orders[0].begin(), orders[0].end());
  EXPECT_EQ(first, std::set<std::string>(orders[1].begin(), orders[1].end()));
  EXPECT_EQ(first, serverTexts(0, 196, serverPort_, 196, ipv6ServerPort_));
}

TEST_F(Simnet, Ipv6SidesAnswerStatusRequestsAsTheIpv4OnesDo) {
  // Server 0 on IPv4 alone, 1 and 2 on both families, 3 on IPv6 alone (sides 0, 1 and 2).
  const std::string log = root_ + "/events.log";
  start(
      {"--servers", "4", "--dual-share", "50", "--ipv6-share", "25", "--rate-limit", "--log", log});
  UniqueFd client = openClient("127.0.0.1");
  UniqueFd client6 = openClient6();
  // Sides 0, 1 and 2 belong to servers 1, 2 and 3. Side 0 is asked first, so its reply arrives
  // first, followed by 10 of side 2's 15 replies.
  askServer(client.get(), 1);
  const std::vector<Datagram> ipv4Reply = receive(client.get());
  ASSERT_EQ(ipv4Reply.size(), 1u);
  // Server 3 has no IPv4 address; its IPv6 side answers, ten times at once for one sender.
  askServer(client.get(), 3);
  EXPECT_TRUE(receive(client.get()).empty());
  sendTo6(client6.get(), ipv6ServerPort_, kStatusRequest);
  for (int i = 0; i < 15; ++i) {
    sendTo6(client6.get(), ipv6ServerPort_ + 2, kStatusRequest);
  }
  const std::vector<Datagram> replies = receive(client6.get());
  ASSERT_EQ(replies.size(), 11u);
  EXPECT_EQ(replies[0].port, ipv6ServerPort_);
  EXPECT_EQ(replies[0].bytes, ipv4Reply[0].bytes);  // the same server on both sides
  EXPECT_NE(replies[0].bytes.find("\\sv_hostname\\Sim Server 1\\"), std::string::npos);
  EXPECT_NE(replies[1].bytes.find("\\sv_hostname\\Sim Server 3\\"), std::string::npos);
  std::map<std::string, std::uint64_t> totals = summary();
  // The request to server 3's IPv4 address is ignored and not counted, so requests are 1 + 1 + 15
  // = 17. Replies are 1 on IPv4 plus the 11 on IPv6, 12 in all.
  EXPECT_EQ(totals["requests"], 17u);
  EXPECT_EQ(totals["replies_sent"], 12u);
  EXPECT_EQ(totals["requests_rate_limited"], 5u);
  EXPECT_EQ(totals["ignored"], 1u);  // the request to server 3's IPv4 address
  const std::string events = readFile(log);
  const std::string side0 = "[::1]:" + std::to_string(ipv6ServerPort_);
  // The log names the side that was asked, then the ::1 sender.
  EXPECT_NE(events.find(" request " + side0 + " [::1]:"), std::string::npos) << events;
  EXPECT_NE(events.find(" reply " + side0 + ' '), std::string::npos) << events;
}

TEST_F(Simnet, MastersOnIpv6AnswerBothRequestsForTheirGame) {
  // With 3 servers, ipv6-share 34 gives one IPv6-only server (server 2), leaving servers 0 and 1
  // on IPv4 and one IPv6 side. Both masters listen on [::1], as `masterHost` checks.
  start({"--master", "[::1]:0", "--masters", "2", "--servers", "3", "--ipv6-share", "34", "--game",
         "Other"},
        "[::1]:");
  UniqueFd client6 = openClient6();
  for (const int port : masterPorts_) {
    // The old request is still answered with a trailing line feed.
    sendTo6(client6.get(), port, std::string(kListRequest) + "\n");
    const std::vector<Datagram> old = receive(client6.get());
    ASSERT_FALSE(old.empty());
    EXPECT_EQ(old[0].port, port);
    EXPECT_EQ(readList(old).servers, (std::set<std::uint32_t>{kServer0, kServer0 + 1}));
    sendTo6(client6.get(), port, extendedRequest(" simarena 84 empty full"));
    EXPECT_TRUE(receive(client6.get()).empty());
    sendTo6(client6.get(), port, extendedRequest(" Other 84 empty full"));
    const ExtendedSeen list = readExtended(receive(client6.get()));
    EXPECT_EQ(std::set<std::string>(list.servers.begin(), list.servers.end()),
              serverTexts(0, 2, serverPort_, 1, ipv6ServerPort_));
  }
  // Two masters each answer the old request and the "Other" request. The simarena requests go
  // unanswered and are not counted, giving 4.
  EXPECT_EQ(summary()["list_requests"], 4u);
}

TEST(SimnetOptions, BadMasterCountsAndSharesGiveTheHintAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string hint = "Try 'simnet --help'.\n";
  // Each bad value must exit with status 2, print nothing on standard output, and print its
  // message and the hint on standard error. Seven masters from port 65530 need ports 65530 to
  // 65536. Ten percent of 100 servers on both families gives 10 IPv6 sides from port 65530, which
  // need ports up to 65539.
  const Case cases[] = {
      {{"--masters=0"}, "simnet: bad value for --masters: '0' (want 1..16)\n"},
      {{"--masters=17"}, "simnet: bad value for --masters: '17' (want 1..16)\n"},
      {{"--overlap=101"},
       "simnet: bad value for --overlap: '101' (want a whole percentage, 0..100)\n"},
      {{"--overlap", "12.5"},
       "simnet: bad value for --overlap: '12.5' (want a whole percentage, 0..100)\n"},
      // Master 6 would sit on port 65536; the order of the options does not matter.
      {{"--masters=7", "--master=127.0.0.1:65530"},
       "simnet: --masters 7 from port 65530 needs ports past 65535\n"},
      {{"--master=[::2]:0"},
       "simnet: bad value for --master: '[::2]:0' (want A.B.C.D:PORT in 127.0.0.0/8, or "
       "[::1]:PORT)\n"},
      {{"--ipv6-share=101"},
       "simnet: bad value for --ipv6-share: '101' (want a whole percentage, 0..100)\n"},
      {{"--dual-share=50", "--ipv6-share=51"},
       "simnet: --ipv6-share 51 and --dual-share 50 add up to more than 100\n"},
      {{"--servers=100", "--dual-share=10", "--ipv6-server-port=65530"},
       "simnet: 10 IPv6 servers from --ipv6-server-port 65530 need ports past 65535\n"},
      {{"--game=sim arena"},
       "simnet: bad value for --game: 'sim arena' (want 1..64 printable characters, no "
       "space)\n"},
      {{"--game="},
       "simnet: bad value for --game: '' (want 1..64 printable characters, no space)\n"},
  };
  // One directory serves every case, because none of them gets as far as starting the simulator.
  const std::string directory = makeTempDirectory();
  for (const Case& c : cases) {
    std::vector<std::string> argv = {SIMNET_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Finished run = runProcess(argv, directory, 10s);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err + hint);
  }
  removeDirectory(directory);
}

}  // namespace
