// simnet: the project's simulated network. One process plays the master server and any number of
// game servers on loopback, for the end-to-end tests, the demo and the benchmarks.
//
// Everything runs on one thread around a ppoll() loop: datagrams are read in batches, every
// reply is put on a schedule keyed by its due time, and due replies leave in batches. Only
// loopback peers are ever answered, and every destination is checked again right before sending.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

extern char** environ;

namespace {

// ---------------------------------------------------------------------------------------------
// Time

using Nanos = std::int64_t;  // CLOCK_MONOTONIC, nanoseconds

constexpr Nanos kMicrosecond = 1'000;
constexpr Nanos kMillisecond = 1'000'000;
constexpr Nanos kSecond = 1'000'000'000;

Nanos monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanos{now.tv_sec} * kSecond + now.tv_nsec;
}

// Rounds toward minus infinity, so that -0.4 µs logs as -1 like any other time before zero.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if (value % divisor != 0 && value < 0) {
    --quotient;
  }
  return quotient;
}

// ---------------------------------------------------------------------------------------------
// Protocol and layout constants

// Out-of-band datagrams start with four 0xFF bytes. (A command starting with a hex digit needs
// its literal split after them, or the last escape would swallow the letters.)
constexpr std::string_view kListRequestPrefix = "\xFF\xFF\xFF\xFFgetservers";
constexpr std::string_view kStatusRequestPrefix = "\xFF\xFF\xFF\xFFgetstatus";
constexpr std::string_view kListHeader = "\xFF\xFF\xFF\xFFgetserversResponse";  // 22 bytes
constexpr std::string_view kStatusHeader = "\xFF\xFF\xFF\xFFstatusResponse\n";
constexpr std::string_view kEndOfList{"\\EOT\0\0\0", 7};
constexpr std::string_view kFloodJunk =
    "\xFF\xFF\xFF\xFF"
    "floodJunk\n";

// A list entry is a backslash, four address bytes and two port bytes, both in network order.
// Masters keep each datagram within 1400 bytes and 196 entries.
constexpr std::size_t kEntryBytes = 7;
constexpr std::size_t kMaxEntriesPerDatagram = 196;
constexpr std::size_t kMaxUdpPayload = 65507;

// Addresses as host-order numbers. Every one of them is in 127.0.0.0/8.
constexpr std::uint32_t kDefaultMaster = 0x7F000001;  // 127.0.0.1
constexpr std::uint16_t kDefaultMasterPort = 27950;
constexpr std::uint32_t kFirstServer = 0x7F010001;        // server i is kFirstServer + i
constexpr std::uint32_t kTimedSourceBase = 0x7F020000;    // timed reply k from 127.2.0.(k+1)
constexpr std::uint32_t kFloodSource = 0x7F02FD01;        // 127.2.253.1
constexpr std::uint32_t kHostileSourceBase = 0x7F02FC00;  // hostile sender j at 127.2.252.j
constexpr std::uint32_t kHostileSources = 250;            // j = 1..250
constexpr std::uint32_t kJunkSource = 0x7F02FE01;         // 127.2.254.1
constexpr std::uint32_t kForeignListSource = 0x7F02FF01;  // 127.2.255.1
constexpr std::uint32_t kForeignServerBase = 0x7F030000;  // foreign server k at 127.3.0.k
constexpr std::uint32_t kForeignServers = 5;              // k = 1..5
constexpr std::uint32_t kForeignIndexBase = 50000;        // foreign server k answers as 50000+k

constexpr std::uint32_t kMaxServers = 60000;
constexpr std::uint32_t kMaxMillis = 300'000;
constexpr double kMaxLifetimeSeconds = 300;
constexpr std::size_t kMaxTimedReplies = 255;  // sources 127.2.0.1 .. 127.2.0.255
constexpr std::uint32_t kMaxHostile = 100'000;
constexpr std::uint32_t kMaxRepeat = 10;
constexpr Nanos kHostileSpread = 4500 * kMillisecond;  // within the client's window

// Batching and bounds of the event loop.
constexpr std::size_t kBatch = 64;              // datagrams per recvmmsg/sendmmsg call
constexpr int kReadRoundsPerWake = 16;          // then serve the schedule before reading more
constexpr int kSendRoundsPerWake = 16;          // then read again before sending more
constexpr std::size_t kMaxDatagramRead = 2048;  // requests are tiny; longer ones are cut
constexpr int kSocketBufferBytes = 64 << 20;
constexpr std::size_t kMaxPending = std::size_t{1} << 22;  // scheduled replies held at once
constexpr std::uint64_t kMaxLoopTurns = 4'000'000'000;     // a guard; time ends the loop first
constexpr int kMaxSendStalls = 1000;                       // 1 ms each, per message
constexpr std::uint64_t kFloodPerSecond = 10'000;
constexpr std::uint64_t kMaxFloodBurst = 256;
constexpr std::uint64_t kFloodStatusEvery = 10;  // every 10th flood datagram is a status reply
constexpr Nanos kReadWindow = 5 * kSecond;       // the client's reading window, for the summary
constexpr Nanos kChildGrace = 2 * kSecond;

// ---------------------------------------------------------------------------------------------
// Descriptors and addresses

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool isLoopbackV4(std::uint32_t address) {
  return (address >> 24) == 127;
}

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8; the only peers the sim talks to.
bool isLoopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return isLoopbackV4(ntohl(v4.sin_addr.s_addr));
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) {
      return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      std::uint32_t mapped = 0;
      std::memcpy(&mapped, &v6.sin6_addr.s6_addr[12], sizeof mapped);
      return isLoopbackV4(ntohl(mapped));
    }
  }
  return false;
}

struct Peer {
  sockaddr_storage address{};
  socklen_t length = 0;
};

Peer peerV4(std::uint32_t address, std::uint16_t port) {
  Peer peer;
  auto& v4 = reinterpret_cast<sockaddr_in&>(peer.address);
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(address);
  v4.sin_port = htons(port);
  peer.length = sizeof(sockaddr_in);
  return peer;
}

Peer peerV6Loopback(std::uint16_t port) {
  Peer peer;
  auto& v6 = reinterpret_cast<sockaddr_in6&>(peer.address);
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = htons(port);
  peer.length = sizeof(sockaddr_in6);
  return peer;
}

void appendNumber(std::string& out, std::uint64_t value) {
  char digits[20];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendEndpoint(std::string& out, std::uint32_t address, std::uint16_t port) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    appendNumber(out, (address >> shift) & 0xFF);
    out += shift > 0 ? '.' : ':';
  }
  appendNumber(out, port);
}

void appendPeer(std::string& out, const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    appendEndpoint(out, ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port));
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    out += '[';
    out += text;
    out += "]:";
    appendNumber(out, ntohs(v6.sin6_port));
  } else {
    out += '?';
  }
}

std::string endpointText(std::uint32_t address, std::uint16_t port) {
  std::string text;
  appendEndpoint(text, address, port);
  return text;
}

std::string peerText(const sockaddr_storage& peer) {
  std::string text;
  appendPeer(text, peer);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  std::uint32_t masterAddress = kDefaultMaster;
  std::uint16_t masterPort = kDefaultMasterPort;
  std::uint32_t servers = 20;
  std::uint16_t serverPort = 0;
  std::uint32_t latencyMinMs = 0;
  std::uint32_t latencyMaxMs = 0;
  std::uint64_t seed = 1;
  std::uint32_t silentEvery = 0;
  std::uint32_t largeFirst = 0;
  std::uint32_t masterDelayMs = 0;
  bool masterSilent = false;
  bool masterStatus = false;
  bool foreignList = false;
  bool ipv6Status = false;
  bool junk = false;
  std::uint32_t hostile = 0;
  std::uint32_t repeat = 1;
  std::vector<std::uint32_t> timedStatusMs;
  std::uint32_t floodMs = 0;
  double lifetimeSeconds = 10;
  std::string logPath;
  std::string summaryPath;
  std::vector<std::string> command;
};

constexpr const char* kUsage =
    "usage: simnet [options] [-- command [args...]]\n"
    "  --master A.B.C.D:PORT  master address in 127/8 (default 127.0.0.1:27950; port 0 = any)\n"
    "  --servers N            game servers, 0..60000 (default 20); server i at 127.1.0.1 + i\n"
    "  --server-port P        port shared by all game servers (default 0 = any)\n"
    "  --latency MIN-MAX      reply latency per server in ms, uniform (default 0-0)\n"
    "  --seed S               seed of the latency draw (default 1)\n"
    "  --silent-every K       servers with index % K == K-1 never answer (default 0 = none)\n"
    "  --large-first K        the first K list entries go in one large datagram\n"
    "  --master-delay MS      wait MS ms before sending the list\n"
    "  --master-silent        never send the list\n"
    "  --master-status        after the list, also send a status reply from the master\n"
    "  --foreign-list         also send a list from 127.2.255.1 naming 127.3.0.1-5\n"
    "  --timed-status MS,...  unsolicited status replies at these offsets, from 127.2.0.(k+1)\n"
    "  --ipv6-status          also send a status reply from [::1]\n"
    "  --junk                 also send malformed datagrams from 127.2.254.1\n"
    "  --flood MS             stream junk from 127.2.253.1 for MS ms\n"
    "  --hostile N            N random and malformed datagrams over 4.5 s, from 127.2.252.1-250\n"
    "                         and from the master (lists name only 127/8 servers)\n"
    "  --repeat N             every server sends each status reply N times (default 1)\n"
    "  --lifetime S           exit after S seconds (default 10, at most 300)\n"
    "  --log FILE             write one line per event\n"
    "  --summary FILE         write key=value totals at exit\n"
    "The ready line goes to stdout, or to stderr when a command is given.\n";

template <typename T>
bool parseNumber(std::string_view text, std::uint64_t max, T& out) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value > max) {
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

bool parseSeconds(std::string_view text, double& out) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || !(value >= 0) ||
      value > kMaxLifetimeSeconds) {
    return false;
  }
  out = value;
  return true;
}

bool parseMaster(std::string_view text, std::uint32_t& address, std::uint16_t& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string host(text.substr(0, colon));
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1 ||
      !parseNumber(text.substr(colon + 1), 65535, port)) {
    return false;
  }
  address = ntohl(parsed.s_addr);
  return isLoopbackV4(address);
}

// "MIN-MAX", or one number for a fixed latency.
bool parseLatency(std::string_view text, std::uint32_t& min, std::uint32_t& max) {
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return parseNumber(text, kMaxMillis, min) && parseNumber(text, kMaxMillis, max);
  }
  return parseNumber(text.substr(0, dash), kMaxMillis, min) &&
         parseNumber(text.substr(dash + 1), kMaxMillis, max) && min <= max;
}

bool parseMillisList(std::string_view text, std::vector<std::uint32_t>& out) {
  out.clear();
  while (out.size() < kMaxTimedReplies) {
    std::size_t comma = text.find(',');
    std::uint32_t value = 0;
    if (!parseNumber(text.substr(0, comma), kMaxMillis, value)) {
      return false;
    }
    out.push_back(value);
    if (comma == std::string_view::npos) {
      return true;
    }
    text.remove_prefix(comma + 1);
  }
  return false;
}

// Size of the datagram --large-first builds: it carries the end-of-list mark only when it holds
// the whole list.
std::size_t largeDatagramBytes(std::uint32_t largeFirst, std::uint32_t servers) {
  std::size_t entries = std::min(largeFirst, servers);
  return kListHeader.size() + entries * kEntryBytes +
         (largeFirst >= servers ? kEndOfList.size() : 0);
}

enum class ParseOutcome { Run, Help, Error };

bool optionError(const std::string& message) {
  std::fprintf(stderr, "simnet: %s\nTry 'simnet --help'.\n", message.c_str());
  return false;
}

// Applies one option; `value` is present for options that take one.
bool applyOption(std::string_view name, std::string_view value, Options& options) {
  std::string bad = "bad value for " + std::string(name) + ": '" + std::string(value) + "'";
  if (name == "--master") {
    return parseMaster(value, options.masterAddress, options.masterPort) ||
           optionError(bad + " (want A.B.C.D:PORT in 127.0.0.0/8)");
  }
  if (name == "--servers") {
    return parseNumber(value, kMaxServers, options.servers) ||
           optionError(bad + " (want 0..60000)");
  }
  if (name == "--server-port") {
    return parseNumber(value, 65535, options.serverPort) || optionError(bad);
  }
  if (name == "--latency") {
    return parseLatency(value, options.latencyMinMs, options.latencyMaxMs) ||
           optionError(bad + " (want MIN-MAX in ms, at most 300000)");
  }
  if (name == "--seed") {
    return parseNumber(value, UINT64_MAX, options.seed) || optionError(bad);
  }
  if (name == "--silent-every") {
    return parseNumber(value, UINT32_MAX, options.silentEvery) || optionError(bad);
  }
  if (name == "--large-first") {
    return parseNumber(value, UINT32_MAX, options.largeFirst) || optionError(bad);
  }
  if (name == "--master-delay") {
    return parseNumber(value, kMaxMillis, options.masterDelayMs) || optionError(bad);
  }
  if (name == "--timed-status") {
    return parseMillisList(value, options.timedStatusMs) ||
           optionError(bad + " (want up to 255 comma-separated ms values)");
  }
  if (name == "--hostile") {
    return parseNumber(value, kMaxHostile, options.hostile) ||
           optionError(bad + " (want 0..100000)");
  }
  if (name == "--repeat") {
    return (parseNumber(value, kMaxRepeat, options.repeat) && options.repeat > 0) ||
           optionError(bad + " (want 1..10)");
  }
  if (name == "--flood") {
    return parseNumber(value, kMaxMillis, options.floodMs) || optionError(bad);
  }
  if (name == "--lifetime") {
    return parseSeconds(value, options.lifetimeSeconds) ||
           optionError(bad + " (want seconds, 0..300)");
  }
  if (name == "--log" || name == "--summary") {
    if (value.empty()) {
      return optionError(bad);
    }
    (name == "--log" ? options.logPath : options.summaryPath) = value;
    return true;
  }
  return optionError("unknown option " + std::string(name));
}

bool applyFlag(std::string_view name, Options& options) {
  const std::pair<std::string_view, bool*> flags[] = {
      {"--master-silent", &options.masterSilent},
      {"--master-status", &options.masterStatus},
      {"--foreign-list", &options.foreignList},
      {"--ipv6-status", &options.ipv6Status},
      {"--junk", &options.junk},
  };
  for (const auto& [flag, target] : flags) {
    if (name == flag) {
      *target = true;
      return true;
    }
  }
  return false;
}

bool takesValue(std::string_view name) {
  constexpr std::string_view kValueOptions[] = {
      "--master",       "--servers",     "--server-port",  "--latency",      "--seed",
      "--silent-every", "--large-first", "--master-delay", "--timed-status", "--flood",
      "--hostile",      "--repeat",      "--lifetime",     "--log",          "--summary",
  };
  return std::find(std::begin(kValueOptions), std::end(kValueOptions), name) !=
         std::end(kValueOptions);
}

ParseOutcome parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      options.command.assign(argv + i + 1, argv + argc);
      if (options.command.empty()) {
        optionError("missing command after --");
        return ParseOutcome::Error;
      }
      break;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return ParseOutcome::Help;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (std::size_t equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    if (applyFlag(name, options)) {
      if (value) {
        optionError(std::string(name) + " takes no value");
        return ParseOutcome::Error;
      }
      continue;
    }
    if (!takesValue(name)) {
      optionError(name.starts_with("-") ? "unknown option " + std::string(name)
                                        : "unexpected argument '" + std::string(arg) + "'");
      return ParseOutcome::Error;
    }
    if (!value) {
      if (i + 1 >= argc) {
        optionError(std::string(name) + " needs a value");
        return ParseOutcome::Error;
      }
      value = argv[++i];
    }
    if (!applyOption(name, *value, options)) {
      return ParseOutcome::Error;
    }
  }
  if (options.largeFirst > 0 &&
      largeDatagramBytes(options.largeFirst, options.servers) > kMaxUdpPayload) {
    optionError("--large-first " + std::to_string(options.largeFirst) + " with " +
                std::to_string(options.servers) + " servers needs a datagram of " +
                std::to_string(largeDatagramBytes(options.largeFirst, options.servers)) +
                " bytes, more than 65507");
    return ParseOutcome::Error;
  }
  return ParseOutcome::Run;
}

// ---------------------------------------------------------------------------------------------
// Datagram contents

// The sv_hostname of a status reply: the label, then " <number>" when there is one.
struct Hostname {
  std::string_view label;
  std::optional<std::uint32_t> number;
};

// Appends the "\key\" that opens a pair; the value follows.
void appendKey(std::string& out, std::string_view key) {
  out += '\\';
  out += key;
  out += '\\';
}

// Status reply of one simulated server: the same bytes every time for the same number. The
// information string starts with these pairs, in this order:
//   \sv_hostname\<hostname>   "Sim Server 17" for server index 17 (other senders: see callers)
//   \mapname\<map>            one of kMaps, by number
//   \g_gametype\<number % 5>
//   \sv_maxclients\16
//   \protocol\71
//   \version\SimArena 1.36.2_SIM linux-x86_64 ...
// then 19 more, 25 pairs in all. Two values hold Latin-1 bytes: sv_location ("Caf\xe9 ...",
// byte 0xE9) and sv_admin ("\xc4rger ...", byte 0xC4). Then 8 player lines `score ping "name"`.
// About 700 bytes. Built straight into `out` (cleared first) without allocating once `out` has
// grown, because every reply is built when it is sent.
void buildStatusReply(std::string& out, std::uint32_t number, const Hostname& hostname) {
  static constexpr std::string_view kMaps[] = {
      "sim_arena1", "sim_arena2", "sim_canyon", "sim_docks",  "sim_foundry", "sim_harbor",
      "sim_lava",   "sim_mesa",   "sim_orbit",  "sim_quarry", "sim_temple",  "sim_tundra"};
  static constexpr std::string_view kNames[] = {
      "Ace",  "^1Red^7Fox", "Blitz",    "Cobalt", "Dusk",     "Echo Six", "Fang", "Glitch",
      "Hawk", "Ion",        "^4Jinx^7", "Kilo",   "Lancer 2", "Moth",     "Nyx",  "Orbit"};
  out.assign(kStatusHeader);
  appendKey(out, "sv_hostname");
  out += hostname.label;
  if (hostname.number) {
    out += ' ';
    appendNumber(out, *hostname.number);
  }
  appendKey(out, "mapname");
  out += kMaps[number % std::size(kMaps)];
  appendKey(out, "g_gametype");
  appendNumber(out, number % 5);
  out +=
      "\\sv_maxclients\\16\\protocol\\71"
      "\\version\\SimArena 1.36.2_SIM linux-x86_64 Dec 15 2024 12:00:00";
  appendKey(out, "fraglimit");
  appendNumber(out, 20 + number % 3 * 5);
  appendKey(out, "timelimit");
  appendNumber(out, 10 + number % 4 * 5);
  out +=
      "\\capturelimit\\8\\g_needpass\\0\\sv_privateClients\\2\\sv_minPing\\0\\sv_maxPing\\400"
      "\\sv_floodProtect\\1\\sv_allowDownload\\1\\sv_maxRate\\25000\\sv_dlRate\\100"
      "\\dmflags\\0\\g_maxGameClients\\0\\bot_minplayers\\0\\gamename\\simarena";
  appendKey(out, "sv_location");
  out += "Caf\xe9 du Port, hall B, rack ";
  appendNumber(out, number % 40);
  appendKey(out, "sv_admin");
  out += "\xc4rger & Sons hosting, night desk";
  appendKey(out, "g_motd");
  out += "Welcome to simulated server ";
  appendNumber(out, number);
  out += ". Play fair, no camping, have fun!";
  appendKey(out, "sv_serverid");
  appendNumber(out, std::uint64_t{number} * 7919 % 1000003);
  out += '\n';
  for (std::uint32_t player = 0; player < 8; ++player) {
    appendNumber(out, (number * 7 + player * 13) % 41);
    out += ' ';
    appendNumber(out, 5 + (number * 3 + player * 29) % 200);
    out += " \"";
    out += kNames[(number + player) % std::size(kNames)];
    out += "\"\n";
  }
}

std::string statusReply(std::uint32_t number, const Hostname& hostname) {
  std::string reply;
  buildStatusReply(reply, number, hostname);
  return reply;
}

void appendEntry(std::string& datagram, std::uint32_t address, std::uint16_t port) {
  const char entry[kEntryBytes] = {'\\',
                                   static_cast<char>(address >> 24),
                                   static_cast<char>(address >> 16),
                                   static_cast<char>(address >> 8),
                                   static_cast<char>(address),
                                   static_cast<char>(port >> 8),
                                   static_cast<char>(port)};
  datagram.append(entry, sizeof entry);
}

// Splits a server list the way masters do: the first `largeFirst` entries (if any) in one
// large datagram, the rest in datagrams of at most 196 entries (1394 bytes). Every datagram
// but the last ends right after its last port byte; the last one ends with the end-of-list
// mark, which gets a datagram of its own when the final chunk is full (196 entries and the mark
// would pass 1400 bytes). An empty list is the header and the mark.
std::vector<std::string> buildListDatagrams(const std::vector<std::uint32_t>& addresses,
                                            std::uint16_t port, std::size_t largeFirst) {
  std::vector<std::string> datagrams;
  std::size_t next = 0;
  auto takeEntries = [&](std::string& datagram, std::size_t count) {
    for (std::size_t end = next + count; next < end; ++next) {
      appendEntry(datagram, addresses[next], port);
    }
  };
  if (largeFirst > 0) {
    std::string datagram(kListHeader);
    takeEntries(datagram, std::min(largeFirst, addresses.size()));
    if (next == addresses.size()) {
      datagram += kEndOfList;
      datagrams.push_back(std::move(datagram));
      return datagrams;
    }
    datagrams.push_back(std::move(datagram));
  }
  std::size_t chunks =
      (addresses.size() - next + kMaxEntriesPerDatagram - 1) / kMaxEntriesPerDatagram;
  bool markPlaced = false;
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    std::string datagram(kListHeader);
    std::size_t count = std::min(kMaxEntriesPerDatagram, addresses.size() - next);
    takeEntries(datagram, count);
    if (chunk + 1 == chunks && count < kMaxEntriesPerDatagram) {
      datagram += kEndOfList;
      markPlaced = true;
    }
    datagrams.push_back(std::move(datagram));
  }
  if (!markPlaced) {
    datagrams.push_back(std::string(kListHeader) + std::string(kEndOfList));
  }
  return datagrams;
}

// Malformed or unusual datagrams a client must survive, sent by --junk in this order:
//   1. an empty datagram
//   2. the bare out-of-band prefix, four 0xFF bytes
//   3. the prefix and a LF
//   4. "statusResponse" with neither LF nor backslash after it
//   5. "hello\n" without the out-of-band prefix
//   6. an unknown command, "unknownCommand\n" and some text
//   7. a "getserversResponse\" list from this non-master address, followed by garbage: an entry
//      for 127.0.0.2 port 0 and a truncated entry (loopback only, so that a client that wrongly
//      trusts it still stays on this machine)
//   8. a 65000-byte status reply, "\big\" and one huge value, then LF and a player line that
//      starts past byte 32768
//   9. a status reply whose information string ends with a backslash
//  10. a status reply without the LF that closes the information string
//  11. a status reply with a value holding every byte 0x80..0xFF
//  12. a status reply full of terminal controls: ESC sequences (colour, title, clear screen),
//      BEL, CR, DEL and C1 bytes, in the information string and in the player line
//  13. a status reply with UTF-8 names, in the information string and in player lines, one of
//      them with C1 controls and bytes that are no UTF-8
std::vector<std::string> buildJunk() {
  std::vector<std::string> junk;
  junk.emplace_back();
  junk.emplace_back("\xFF\xFF\xFF\xFF");
  junk.emplace_back("\xFF\xFF\xFF\xFF\n");
  junk.emplace_back("\xFF\xFF\xFF\xFFstatusResponse");
  junk.emplace_back("hello\n");
  junk.emplace_back("\xFF\xFF\xFF\xFFunknownCommand\nthis is not a command anyone knows\n");
  junk.push_back(std::string(kListHeader) +
                 std::string("\\\x7f\x00\x00\x02\x00\x00\\\x7f\x00", 10));

  const std::string bigHead = std::string(kStatusHeader) + "\\big\\";
  const std::string bigTail = "\n7 42 \"Big Value Player\"\n";
  std::string big = bigHead;
  constexpr std::string_view kFiller =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t i = 0; big.size() + bigTail.size() < 65000; ++i) {
    big += kFiller[i % kFiller.size()];
  }
  big += bigTail;
  junk.push_back(std::move(big));

  junk.push_back(std::string(kStatusHeader) +
                 "\\sv_hostname\\Sim Junk Trailing\\g_gametype\\0\\\n3 50 \"Trail\"\n");
  junk.push_back(std::string(kStatusHeader) + "\\sv_hostname\\Sim Junk No LF\\mapname\\sim_lava");
  std::string high = std::string(kStatusHeader) + "\\sv_hostname\\Sim Junk High\\high\\";
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    high += static_cast<char>(byte);
  }
  high += "\n1 20 \"High\"\n";
  junk.push_back(std::move(high));
  junk.push_back(std::string(kStatusHeader) +
                 "\\sv_hostname\\Sim Junk \x1B[31mEscapes\x1B]0;owned\x07\r\x7F\x9B\n"
                 "4 30 \"\x1B[2J\x9B\xC2\x9B\"\n");
  junk.push_back(std::string(kStatusHeader) +
                 "\\sv_hostname\\Sim Junk UTF-8 \xD0\x94\n"
                 "0 25 \"\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0\"\n"
                 "1 30 \"\xF0\x9F\x98\x80 \x9B\xC2\x9B\xC0\xAF\"\n");
  return junk;
}

// Random datagrams for --hostile. Bytes are drawn mostly from those that mean something to a
// client (delimiters, the prefix byte, terminal controls, C1 and other high bytes), so that most
// datagrams get past recognition and reach the code behind it.
unsigned char hostileByte(std::mt19937_64& rng) {
  constexpr unsigned char kTelling[] = {'\\', '\n', '\0', 0xFF, 0x1B, '[',  ']', 0x07, '\r',
                                        0x7F, 0x80, 0x9B, 0x9F, 0xC2, 0xE9, ' ', 'a',  '0'};
  if (rng() % 2 == 0) {
    return kTelling[rng() % sizeof kTelling];
  }
  return static_cast<unsigned char>(rng());
}

std::string hostileBytes(std::mt19937_64& rng, std::size_t maxLength) {
  std::string bytes(rng() % (maxLength + 1), '\0');
  for (char& c : bytes) {
    c = static_cast<char>(hostileByte(rng));
  }
  return bytes;
}

// Hostile datagram k. From the master it is a list of random entries with random separators and
// a random cut; every entry names 127.254.0.0/16, where nothing listens, so a client that follows
// it stays on this machine and disturbs no one. From any other sender it is one of: any bytes;
// the out-of-band prefix and any bytes; a command word, known or not, a delimiter and any bytes;
// a status reply of random pairs and lines.
std::string hostileDatagram(std::uint64_t seed, std::uint32_t k, bool fromMaster) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15u + k);
  std::string datagram;
  if (fromMaster) {
    datagram = kListHeader;
    for (std::size_t entries = rng() % 300; entries > 0; --entries) {
      appendEntry(datagram, 0x7FFE0000 | static_cast<std::uint32_t>(rng() & 0xFFFF),
                  static_cast<std::uint16_t>(rng()));
      if (rng() % 16 == 0) {
        datagram[datagram.size() - kEntryBytes] = static_cast<char>(hostileByte(rng));
      }
    }
    datagram.resize(datagram.size() - std::min<std::size_t>(rng() % 8, datagram.size() - 22));
    return datagram;
  }
  constexpr std::string_view kWords[] = {
      "statusResponse", "getserversResponse", "getstatus", "getservers", "",
      "statusRespons",  "StatusResponse"};
  switch (rng() % 4) {
    case 0:
      return hostileBytes(rng, 1500);
    case 1:
      return "\xFF\xFF\xFF\xFF" + hostileBytes(rng, 1500);
    case 2:
      datagram = "\xFF\xFF\xFF\xFF";
      datagram += kWords[rng() % std::size(kWords)];
      datagram += rng() % 2 == 0 ? '\n' : '\\';
      return datagram + hostileBytes(rng, 1500);
    default:
      datagram = kStatusHeader;
      for (std::size_t pairs = rng() % 40; pairs > 0; --pairs) {
        datagram += '\\' + hostileBytes(rng, 12) + '\\' + hostileBytes(rng, 40);
      }
      if (rng() % 4 != 0) {
        datagram += '\n' + hostileBytes(rng, 400);
      }
      return datagram;
  }
}

// ---------------------------------------------------------------------------------------------
// Servers

// The game servers: listed ones in slots 0..N-1 (server index = slot) and, with --foreign-list,
// five unlisted ones in slots N..N+4 (127.3.0.1..5) that answer as server index 50001..50005.
struct ServerTable {
  std::uint32_t listed = 0;
  std::uint32_t total = 0;
  std::uint32_t silentEvery = 0;
  std::vector<std::uint32_t> latencyMs;
  std::vector<std::uint8_t> queried;
};

ServerTable makeServerTable(const Options& options) {
  ServerTable table;
  table.listed = options.servers;
  table.total = options.servers + (options.foreignList ? kForeignServers : 0);
  table.silentEvery = options.silentEvery;
  table.latencyMs.resize(table.total);
  table.queried.resize(table.total);
  // Drawn in slot order from the seed alone, so a seed always gives the same schedule. The
  // mapping to [MIN, MAX] is done here rather than by a distribution, whose algorithm differs
  // between standard libraries.
  std::mt19937_64 random(options.seed);
  std::uint64_t span = std::uint64_t{options.latencyMaxMs} - options.latencyMinMs + 1;
  for (std::uint32_t& latency : table.latencyMs) {
    latency = options.latencyMinMs + static_cast<std::uint32_t>(random() % span);
  }
  return table;
}

std::uint32_t slotAddress(const ServerTable& table, std::uint32_t slot) {
  return slot < table.listed ? kFirstServer + slot : kForeignServerBase + (slot - table.listed + 1);
}

std::uint32_t slotIndex(const ServerTable& table, std::uint32_t slot) {
  return slot < table.listed ? slot : kForeignIndexBase + (slot - table.listed + 1);
}

std::optional<std::uint32_t> slotForAddress(const ServerTable& table, std::uint32_t address) {
  if (address >= kFirstServer && address - kFirstServer < table.listed) {
    return address - kFirstServer;
  }
  std::uint32_t foreign = address - kForeignServerBase;
  if (table.total > table.listed && foreign >= 1 && foreign <= kForeignServers) {
    return table.listed + foreign - 1;
  }
  return std::nullopt;
}

bool slotIsSilent(const ServerTable& table, std::uint32_t slot) {
  return slot < table.listed && table.silentEvery > 0 &&
         slot % table.silentEvery == table.silentEvery - 1;
}

void buildSlotReply(std::string& out, const ServerTable& table, std::uint32_t slot) {
  std::uint32_t index = slotIndex(table, slot);
  buildStatusReply(out, index, Hostname{"Sim Server", index});
}

// ---------------------------------------------------------------------------------------------
// Sockets

UniqueFd openUdp(int family) {
  return UniqueFd(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Large buffers so that a benchmark's burst of requests waits in the kernel instead of being
// dropped. The FORCE variants pass the system limit when we may; otherwise take what we get.
void growBuffers(int fd) {
  const int size = kSocketBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
}

std::string errnoText() {
  return std::strerror(errno);
}

bool bindUdp(UniqueFd& fd, int family, const Peer& local, bool pktinfo, std::uint16_t& boundPort,
             const std::string& what) {
  fd = openUdp(family);
  const int on = 1;
  bool ok = fd.valid();
  ok = ok &&
       (family != AF_INET6 || setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0);
  ok = ok && (!pktinfo || setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0);
  // Kernel drop counter, delivered with each datagram; it feeds rx_drops in the summary.
  ok = ok && setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
  ok = ok && setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  ok = ok && bind(fd.get(), reinterpret_cast<const sockaddr*>(&local.address), local.length) == 0;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ok = ok && getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0;
  if (!ok) {
    std::fprintf(stderr, "simnet: cannot set up the %s socket on %s: %s\n", what.c_str(),
                 peerText(local.address).c_str(), errnoText().c_str());
    return false;
  }
  growBuffers(fd.get());
  boundPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return true;
}

// One datagram to send. `from` (host order, 0 = the socket's own address) picks the source
// address through IP_PKTINFO, which is how one wildcard socket speaks for every server.
struct Outgoing {
  Peer to;
  std::uint32_t from = 0;
  std::string_view bytes;
  bool sent = false;
};

struct alignas(cmsghdr) SendControl {
  char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

void setSourceAddress(msghdr& header, SendControl& control, std::uint32_t from) {
  header.msg_control = control.bytes;
  header.msg_controllen = sizeof control.bytes;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
  cmsg->cmsg_level = IPPROTO_IP;
  cmsg->cmsg_type = IP_PKTINFO;
  cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(from);
  std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
}

// Waits before retrying a send the kernel could not take: until the socket is writable again,
// or a moment for ENOBUFS, which poll() does not report.
void waitToRetry(int fd, int error) {
  if (error == ENOBUFS) {
    timespec pause{0, kMillisecond};
    nanosleep(&pause, nullptr);
    return;
  }
  pollfd writable{fd, POLLOUT, 0};
  poll(&writable, 1, 1);
}

// Hands the messages to the kernel in order, in batches. A full socket buffer means waiting
// and retrying (bounded), never dropping. Messages to a non-loopback destination or from a
// non-loopback source are refused; refused and failed messages count in `errors` and keep
// sent == false.
void sendAll(int fd, std::span<Outgoing> messages, std::uint64_t& errors) {
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> iov{};
  std::array<SendControl, kBatch> control{};
  std::array<std::size_t, kBatch> which{};
  std::size_t next = 0;
  while (next < messages.size()) {
    std::size_t count = 0;
    for (; next < messages.size() && count < kBatch; ++next) {
      Outgoing& message = messages[next];
      message.sent = false;
      if (!isLoopback(message.to.address) || (message.from != 0 && !isLoopbackV4(message.from))) {
        ++errors;
        continue;
      }
      msghdr& header = headers[count].msg_hdr;
      header = msghdr{};
      iov[count].iov_base = const_cast<char*>(message.bytes.data());
      iov[count].iov_len = message.bytes.size();
      header.msg_name = &message.to.address;
      header.msg_namelen = message.to.length;
      header.msg_iov = &iov[count];
      header.msg_iovlen = 1;
      if (message.from != 0) {
        setSourceAddress(header, control[count], message.from);
      }
      which[count++] = next;
    }
    std::size_t done = 0;
    int stalls = 0;
    while (done < count) {
      int sent = sendmmsg(fd, &headers[done], static_cast<unsigned>(count - done), 0);
      if (sent > 0) {
        for (std::size_t i = done; i < done + static_cast<std::size_t>(sent); ++i) {
          messages[which[i]].sent = true;
        }
        done += static_cast<std::size_t>(sent);
        stalls = 0;
        continue;
      }
      int error = sent < 0 ? errno : EAGAIN;
      bool transient =
          error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINTR;
      if (transient && stalls < kMaxSendStalls) {
        ++stalls;
        waitToRetry(fd, error);
        continue;
      }
      ++errors;  // give up on this one message and go on with the rest
      ++done;
      stalls = 0;
    }
  }
}

struct alignas(cmsghdr) ReceiveControl {
  char bytes[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(std::uint32_t)) +
             CMSG_SPACE(sizeof(timespec)) + 64];
};

// Buffers for one recvmmsg() call; allocated once.
struct ReceiveBatch {
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  std::array<ReceiveControl, kBatch> control{};
  std::array<std::array<char, kMaxDatagramRead>, kBatch> data{};
};

struct Received {
  std::string_view bytes;
  const sockaddr_storage* from = nullptr;
  std::uint32_t local = 0;  // destination address (host order) from IP_PKTINFO; 0 if none
  Nanos arrived = 0;        // when the kernel queued it, on the monotonic clock
};

Nanos realtimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanos{now.tv_sec} * kSecond + now.tv_nsec;
}

// Reads up to one batch without blocking. `drops` keeps the kernel's drop count for the socket.
std::size_t receiveBatch(int fd, ReceiveBatch& batch, std::array<Received, kBatch>& out,
                         std::uint32_t& drops) {
  for (std::size_t i = 0; i < kBatch; ++i) {
    batch.iov[i].iov_base = batch.data[i].data();
    batch.iov[i].iov_len = batch.data[i].size();
    msghdr& header = batch.headers[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &batch.from[i];
    header.msg_namelen = sizeof batch.from[i];
    header.msg_iov = &batch.iov[i];
    header.msg_iovlen = 1;
    header.msg_control = batch.control[i].bytes;
    header.msg_controllen = sizeof batch.control[i].bytes;
  }
  int count = recvmmsg(fd, batch.headers.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (count <= 0) {
    return 0;
  }
  // Kernel timestamps are on the wall clock; shift them onto the monotonic one. Replies are
  // then due relative to the moment a request arrived, not the moment the sim got to it, so
  // lateness also shows time spent waiting in the socket buffer.
  Nanos readAt = monotonicNow();
  Nanos wallOffset = realtimeNow() - readAt;
  for (int i = 0; i < count; ++i) {
    msghdr& header = batch.headers[i].msg_hdr;
    Received& received = out[i];
    received.bytes = std::string_view(
        batch.data[i].data(), std::min<std::size_t>(batch.headers[i].msg_len, kMaxDatagramRead));
    received.from = &batch.from[i];
    received.local = 0;
    received.arrived = readAt;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(&header, cmsg)) {
      if (cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(cmsg), sizeof info);
        received.local = ntohl(info.ipi_addr.s_addr);
      } else if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t counter = 0;
        std::memcpy(&counter, CMSG_DATA(cmsg), sizeof counter);
        drops = std::max(drops, counter);
      } else if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(cmsg), sizeof stamp);
        Nanos arrived = Nanos{stamp.tv_sec} * kSecond + stamp.tv_nsec - wallOffset;
        // A wall clock step between the two readings must not move requests far off.
        received.arrived = std::clamp(arrived, readAt - kSecond, readAt);
      }
    }
  }
  return static_cast<std::size_t>(count);
}

// ---------------------------------------------------------------------------------------------
// Event log

// Times are microseconds since the first list request. Until one arrives, lines wait in memory
// (they will have negative times); if none ever arrives, the ready line is time zero.
struct EventLog {
  File file;
  bool originKnown = false;
  Nanos origin = 0;
  std::string line;  // the line being built; reused so that logging does not allocate
  std::vector<std::pair<Nanos, std::string>> early;
  std::uint64_t earlyDropped = 0;
};

constexpr std::size_t kMaxEarlyEvents = 1'000'000;

bool logging(const EventLog& log) {
  return log.file != nullptr;
}

void writeLogLine(EventLog& log, Nanos at, std::string_view text) {
  long long micros = floorDiv(at - log.origin, kMicrosecond);
  std::fprintf(log.file.get(), "%lld %.*s\n", micros, static_cast<int>(text.size()), text.data());
}

// A line is built in the text startLine() returns, then committed with its time. Only call
// these when logging(log).
std::string& startLine(EventLog& log) {
  log.line.clear();
  return log.line;
}

void commitLine(EventLog& log, Nanos at) {
  if (log.originKnown) {
    writeLogLine(log, at, log.line);
  } else if (log.early.size() < kMaxEarlyEvents) {
    log.early.emplace_back(at, log.line);
  } else {
    ++log.earlyDropped;
  }
}

void logEvent(EventLog& log, Nanos at, std::string_view text) {
  if (logging(log)) {
    startLine(log) = text;
    commitLine(log, at);
  }
}

void setLogOrigin(EventLog& log, Nanos origin) {
  log.originKnown = true;
  log.origin = origin;
  if (!logging(log)) {
    return;
  }
  for (const auto& [at, text] : log.early) {
    writeLogLine(log, at, text);
  }
  log.early.clear();
  log.early.shrink_to_fit();
}

// ---------------------------------------------------------------------------------------------
// Statistics

// How late replies went out: 1 µs buckets below one second, 1 ms buckets up to the longest
// lifetime, so memory stays fixed however many replies a benchmark asks for.
struct Lateness {
  std::vector<std::uint32_t> micros = std::vector<std::uint32_t>(1'000'000);
  std::vector<std::uint32_t> millis =
      std::vector<std::uint32_t>(static_cast<std::size_t>(kMaxLifetimeSeconds) * 1000 + 1);
  std::uint64_t count = 0;
  std::int64_t maxMicros = 0;
};

void recordLateness(Lateness& lateness, std::int64_t micros) {
  micros = std::max<std::int64_t>(micros, 0);
  auto fine = static_cast<std::size_t>(micros);
  if (fine < lateness.micros.size()) {
    ++lateness.micros[fine];
  } else {
    ++lateness.millis[std::min(fine / 1000, lateness.millis.size() - 1)];
  }
  ++lateness.count;
  lateness.maxMicros = std::max(lateness.maxMicros, micros);
}

// Nearest-rank percentile, in µs (to the millisecond above one second).
std::int64_t latenessPercentile(const Lateness& lateness, double fraction) {
  if (lateness.count == 0) {
    return 0;
  }
  auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(lateness.count));
  if (static_cast<double>(rank) < fraction * static_cast<double>(lateness.count)) {
    ++rank;
  }
  rank = std::max<std::uint64_t>(rank, 1);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < lateness.micros.size(); ++i) {
    seen += lateness.micros[i];
    if (seen >= rank) {
      return static_cast<std::int64_t>(i);
    }
  }
  for (std::size_t i = 0; i < lateness.millis.size(); ++i) {
    seen += lateness.millis[i];
    if (seen >= rank) {
      return std::min(static_cast<std::int64_t>(i) * 1000, lateness.maxMicros);
    }
  }
  return lateness.maxMicros;
}

struct Stats {
  std::uint64_t listRequests = 0;
  std::uint64_t requests = 0;
  std::uint64_t repliesSent = 0;
  std::uint64_t repliesInWindow = 0;       // against the first list request, once known
  std::uint64_t repliesInReadyWindow = 0;  // against the ready line, if no list request comes
  std::uint64_t sendErrors = 0;
  std::uint64_t ignored = 0;  // datagrams received and dropped
  Lateness lateness;
};

// ---------------------------------------------------------------------------------------------
// Schedule

enum class ActionKind : std::uint8_t { StatusReply, ListReply, TimedStatus, Hostile };

struct Action {
  Nanos due = 0;
  std::uint64_t sequence = 0;  // keeps actions due at the same time in arrival order
  std::uint32_t slot = 0;      // StatusReply: server slot; TimedStatus, Hostile: k
  std::uint32_t clientAddress = 0;
  std::uint16_t clientPort = 0;
  ActionKind kind = ActionKind::StatusReply;
};

struct LaterFirst {
  bool operator()(const Action& a, const Action& b) const {
    return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
  }
};

using Schedule = std::priority_queue<Action, std::vector<Action>, LaterFirst>;

struct Flood {
  bool active = false;
  Nanos start = 0;
  Nanos end = 0;
  std::uint32_t clientAddress = 0;
  std::uint16_t clientPort = 0;
  std::uint64_t sent = 0;
  std::string status;
};

// ---------------------------------------------------------------------------------------------
// The simulation

enum SocketId { kMasterSocket, kServerSocket, kIpv6Socket, kSocketCount };

struct Sim {
  Options options;
  Nanos startedAt = 0;
  Nanos endAt = 0;
  UniqueFd signals;
  UniqueFd sockets[kSocketCount];
  std::uint16_t masterPort = 0;
  std::uint16_t serverPort = 0;
  std::uint16_t ipv6Port = 0;
  ServerTable table;
  std::vector<std::string> list;
  std::vector<std::string> foreignList;
  std::vector<std::string> junk;
  Schedule schedule;
  std::uint64_t nextSequence = 0;
  Flood flood;
  EventLog log;
  Stats stats;
  std::uint32_t rxDrops[kSocketCount] = {};
  bool listRequestSeen = false;
  Nanos firstListRequest = 0;
  pid_t child = -1;
  bool childRunning = false;
  int childStatus = 0;
  bool stopping = false;
  std::unique_ptr<ReceiveBatch> receiveBuffers = std::make_unique<ReceiveBatch>();
  std::array<Received, kBatch> received{};
  std::array<std::string, kBatch> replyBytes;  // status replies of the batch being sent
};

void schedule(Sim& sim, Action action) {
  if (sim.schedule.size() >= kMaxPending) {
    ++sim.stats.sendErrors;  // a reply the sim cannot hold is a reply it fails to send
    return;
  }
  action.sequence = sim.nextSequence++;
  sim.schedule.push(action);
}

std::size_t countSent(const std::vector<Outgoing>& messages) {
  return static_cast<std::size_t>(std::count_if(
      messages.begin(), messages.end(), [](const Outgoing& message) { return message.sent; }));
}

// Sends datagrams that are not replies to a request, and logs them as one "unsolicited" line.
void sendUnsolicited(Sim& sim, SocketId socket, std::vector<Outgoing>& messages,
                     std::string_view what, const std::string& source) {
  sendAll(sim.sockets[socket].get(), messages, sim.stats.sendErrors);
  if (logging(sim.log)) {
    std::size_t sent = countSent(messages);
    logEvent(sim.log, monotonicNow(),
             "unsolicited " + std::string(what) + ' ' + source + ' ' + std::to_string(sent));
  }
}

std::vector<Outgoing> sameSender(const Peer& to, std::uint32_t from,
                                 const std::vector<std::string>& datagrams) {
  std::vector<Outgoing> messages;
  for (const std::string& datagram : datagrams) {
    messages.push_back(Outgoing{to, from, datagram, false});
  }
  return messages;
}

void sendList(Sim& sim, const Action& action) {
  Peer client = peerV4(action.clientAddress, action.clientPort);
  std::vector<Outgoing> messages = sameSender(client, 0, sim.list);
  sendAll(sim.sockets[kMasterSocket].get(), messages, sim.stats.sendErrors);
  if (logging(sim.log)) {
    std::size_t sent = countSent(messages);
    logEvent(sim.log, monotonicNow(), "list-sent " + std::to_string(sent));
  }
  if (sim.options.masterStatus) {
    // From the master's own address and port, with a hostname no listed server has.
    std::vector<std::string> status = {statusReply(9999, Hostname{"Sim Master Status", {}})};
    std::vector<Outgoing> extra = sameSender(client, 0, status);
    sendUnsolicited(sim, kMasterSocket, extra, "master-status",
                    endpointText(sim.options.masterAddress, sim.masterPort));
  }
}

void sendTimedStatus(Sim& sim, const Action& action) {
  std::uint32_t source = kTimedSourceBase + action.slot + 1;
  std::vector<std::string> status = {
      statusReply(9000 + action.slot, Hostname{"Sim Timed", action.slot})};
  std::vector<Outgoing> messages =
      sameSender(peerV4(action.clientAddress, action.clientPort), source, status);
  sendUnsolicited(sim, kServerSocket, messages, "timed-status",
                  endpointText(source, sim.serverPort));
}

// Every tenth hostile datagram comes from the master, the others from 250 senders in turn.
void sendHostile(Sim& sim, const Action& action) {
  const bool fromMaster = action.slot % 10 == 9;
  std::vector<std::string> datagram = {hostileDatagram(sim.options.seed, action.slot, fromMaster)};
  const std::uint32_t source =
      fromMaster ? 0 : kHostileSourceBase + 1 + action.slot % kHostileSources;
  std::vector<Outgoing> messages =
      sameSender(peerV4(action.clientAddress, action.clientPort), source, datagram);
  sendUnsolicited(sim, fromMaster ? kMasterSocket : kServerSocket, messages, "hostile",
                  fromMaster ? endpointText(sim.options.masterAddress, sim.masterPort)
                             : endpointText(source, sim.serverPort));
}

// Everything the options ask for "right after the list request arrives".
void sendListExtras(Sim& sim, std::uint32_t clientAddress, std::uint16_t clientPort, Nanos now) {
  const Options& options = sim.options;
  Peer client = peerV4(clientAddress, clientPort);
  if (options.foreignList) {
    std::vector<Outgoing> messages = sameSender(client, kForeignListSource, sim.foreignList);
    sendUnsolicited(sim, kServerSocket, messages, "foreign-list",
                    endpointText(kForeignListSource, sim.serverPort));
  }
  if (options.ipv6Status) {
    std::vector<std::string> status = {statusReply(9998, Hostname{"Sim IPv6 Status", {}})};
    std::vector<Outgoing> messages = sameSender(peerV6Loopback(clientPort), 0, status);
    sendUnsolicited(sim, kIpv6Socket, messages, "ipv6-status",
                    "[::1]:" + std::to_string(sim.ipv6Port));
  }
  if (options.junk) {
    std::vector<Outgoing> messages = sameSender(client, kJunkSource, sim.junk);
    sendUnsolicited(sim, kServerSocket, messages, "junk",
                    endpointText(kJunkSource, sim.serverPort));
  }
  for (std::uint32_t k = 0; k < options.timedStatusMs.size(); ++k) {
    Action timed;
    timed.due = now + Nanos{options.timedStatusMs[k]} * kMillisecond;
    timed.kind = ActionKind::TimedStatus;
    timed.slot = k;
    timed.clientAddress = clientAddress;
    timed.clientPort = clientPort;
    schedule(sim, timed);
  }
  std::mt19937_64 spread(options.seed);
  for (std::uint32_t k = 0; k < options.hostile; ++k) {
    Action hostile;
    hostile.due = now + static_cast<Nanos>(spread() % static_cast<std::uint64_t>(kHostileSpread));
    hostile.kind = ActionKind::Hostile;
    hostile.slot = k;
    hostile.clientAddress = clientAddress;
    hostile.clientPort = clientPort;
    schedule(sim, hostile);
  }
  if (options.floodMs > 0) {
    // A later list request moves the stream to its sender and extends it.
    Flood& flood = sim.flood;
    if (!flood.active) {
      flood.active = true;
      flood.start = now;
      flood.sent = 0;
    }
    flood.end = std::max(flood.end, now + Nanos{options.floodMs} * kMillisecond);
    flood.clientAddress = clientAddress;
    flood.clientPort = clientPort;
  }
}

void onListRequest(Sim& sim, const sockaddr_storage& sender, Nanos now) {
  const auto& from = reinterpret_cast<const sockaddr_in&>(sender);
  ++sim.stats.listRequests;
  if (!sim.listRequestSeen) {
    sim.listRequestSeen = true;
    sim.firstListRequest = now;
    setLogOrigin(sim.log, now);
  }
  if (logging(sim.log)) {
    logEvent(sim.log, now, "list-request " + peerText(sender));
  }
  std::uint32_t clientAddress = ntohl(from.sin_addr.s_addr);
  std::uint16_t clientPort = ntohs(from.sin_port);
  sendListExtras(sim, clientAddress, clientPort, now);
  if (!sim.options.masterSilent) {
    Action reply;
    reply.due = now + Nanos{sim.options.masterDelayMs} * kMillisecond;
    reply.kind = ActionKind::ListReply;
    reply.clientAddress = clientAddress;
    reply.clientPort = clientPort;
    schedule(sim, reply);
  }
}

bool fromLoopbackV4(const Received& datagram) {
  return datagram.from->ss_family == AF_INET && isLoopback(*datagram.from);
}

void onMasterDatagram(Sim& sim, const Received& datagram, Nanos now) {
  if (!fromLoopbackV4(datagram) || !datagram.bytes.starts_with(kListRequestPrefix)) {
    ++sim.stats.ignored;
    return;
  }
  onListRequest(sim, *datagram.from, now);
}

void onServerDatagram(Sim& sim, const Received& datagram, Nanos now) {
  std::optional<std::uint32_t> slot;
  if (fromLoopbackV4(datagram) && isLoopbackV4(datagram.local) &&
      datagram.bytes.starts_with(kStatusRequestPrefix)) {
    slot = slotForAddress(sim.table, datagram.local);
  }
  if (!slot) {
    ++sim.stats.ignored;
    return;
  }
  const auto& from = reinterpret_cast<const sockaddr_in&>(*datagram.from);
  ++sim.stats.requests;
  sim.table.queried[*slot] = 1;
  if (logging(sim.log)) {
    std::string& line = startLine(sim.log);
    line += "request ";
    appendEndpoint(line, datagram.local, sim.serverPort);
    line += ' ';
    appendPeer(line, *datagram.from);
    commitLine(sim.log, now);
  }
  if (slotIsSilent(sim.table, *slot)) {
    return;
  }
  Action reply;
  reply.due = now + Nanos{sim.table.latencyMs[*slot]} * kMillisecond;
  reply.kind = ActionKind::StatusReply;
  reply.slot = *slot;
  reply.clientAddress = ntohl(from.sin_addr.s_addr);
  reply.clientPort = ntohs(from.sin_port);
  for (std::uint32_t copy = 0; copy < sim.options.repeat; ++copy) {
    schedule(sim, reply);
  }
}

// Reads what is waiting on one socket, a bounded number of batches per wake-up.
void drainSocket(Sim& sim, SocketId socket) {
  for (int round = 0; round < kReadRoundsPerWake; ++round) {
    std::size_t count = receiveBatch(sim.sockets[socket].get(), *sim.receiveBuffers, sim.received,
                                     sim.rxDrops[socket]);
    for (std::size_t i = 0; i < count; ++i) {
      const Received& datagram = sim.received[i];
      if (socket == kMasterSocket) {
        onMasterDatagram(sim, datagram, datagram.arrived);
      } else if (socket == kServerSocket) {
        onServerDatagram(sim, datagram, datagram.arrived);
      } else {
        ++sim.stats.ignored;  // the IPv6 socket only sends
      }
    }
    if (count < kBatch) {
      return;
    }
  }
}

void sendStatusReplies(Sim& sim, std::span<const Action> replies) {
  std::array<Outgoing, kBatch> messages;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Action& reply = replies[i];
    buildSlotReply(sim.replyBytes[i], sim.table, reply.slot);
    messages[i] = Outgoing{peerV4(reply.clientAddress, reply.clientPort),
                           slotAddress(sim.table, reply.slot), sim.replyBytes[i], false};
  }
  Nanos sentAt = monotonicNow();
  sendAll(sim.sockets[kServerSocket].get(), std::span(messages.data(), replies.size()),
          sim.stats.sendErrors);
  Stats& stats = sim.stats;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (!messages[i].sent) {
      continue;
    }
    std::int64_t lateMicros = (sentAt - replies[i].due) / kMicrosecond;
    ++stats.repliesSent;
    recordLateness(stats.lateness, lateMicros);
    if (!sim.listRequestSeen || sentAt < sim.firstListRequest + kReadWindow) {
      ++stats.repliesInWindow;
    }
    if (sentAt < sim.startedAt + kReadWindow) {
      ++stats.repliesInReadyWindow;
    }
    if (logging(sim.log)) {
      std::string& line = startLine(sim.log);
      line += "reply ";
      appendEndpoint(line, slotAddress(sim.table, replies[i].slot), sim.serverPort);
      line += ' ';
      appendNumber(line, static_cast<std::uint64_t>(lateMicros));
      commitLine(sim.log, sentAt);
    }
  }
}

// Runs what is due, a bounded number of batches per wake-up. Status replies due together leave
// in one sendmmsg() call; the rarer actions run one by one.
void runDueActions(Sim& sim) {
  std::array<Action, kBatch> batch;
  for (int round = 0; round < kSendRoundsPerWake; ++round) {
    Nanos now = monotonicNow();
    if (sim.schedule.empty() || sim.schedule.top().due > now) {
      return;
    }
    if (sim.schedule.top().kind != ActionKind::StatusReply) {
      Action action = sim.schedule.top();
      sim.schedule.pop();
      if (action.kind == ActionKind::ListReply) {
        sendList(sim, action);
      } else if (action.kind == ActionKind::Hostile) {
        sendHostile(sim, action);
      } else {
        sendTimedStatus(sim, action);
      }
      continue;
    }
    std::size_t count = 0;
    while (count < kBatch && !sim.schedule.empty() && sim.schedule.top().due <= now &&
           sim.schedule.top().kind == ActionKind::StatusReply) {
      batch[count++] = sim.schedule.top();
      sim.schedule.pop();
    }
    sendStatusReplies(sim, std::span(batch.data(), count));
  }
}

void endFlood(Sim& sim) {
  sim.flood.active = false;
  if (logging(sim.log)) {
    logEvent(sim.log, monotonicNow(),
             "unsolicited flood " + endpointText(kFloodSource, sim.serverPort) + ' ' +
                 std::to_string(sim.flood.sent));
  }
}

// Keeps the flood at its rate: sends whatever the elapsed time calls for, in bounded bursts.
void runFlood(Sim& sim) {
  Flood& flood = sim.flood;
  if (!flood.active) {
    return;
  }
  Nanos now = monotonicNow();
  if (now >= flood.end) {
    endFlood(sim);
    return;
  }
  if (flood.status.empty()) {
    flood.status = statusReply(9997, Hostname{"Sim Flood", {}});
  }
  auto target = static_cast<std::uint64_t>(now - flood.start) * kFloodPerSecond / kSecond + 1;
  std::uint64_t count = std::min(target - std::min(target, flood.sent), kMaxFloodBurst);
  std::vector<Outgoing> messages;
  Peer client = peerV4(flood.clientAddress, flood.clientPort);
  for (std::uint64_t i = 0; i < count; ++i) {
    bool status = (flood.sent + i) % kFloodStatusEvery == kFloodStatusEvery - 1;
    messages.push_back(Outgoing{client, kFloodSource,
                                status ? std::string_view(flood.status) : kFloodJunk, false});
  }
  sendAll(sim.sockets[kServerSocket].get(), messages, sim.stats.sendErrors);
  flood.sent += count;
}

// ---------------------------------------------------------------------------------------------
// The command and signals

int exitCodeOf(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return 1;
}

// Signals are read from a signalfd, so they are blocked here and unblocked again in the child.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

bool spawnCommand(Sim& sim) {
  std::vector<char*> argv;
  for (std::string& arg : sim.options.command) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t handled = handledSignals();
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &handled);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int error = posix_spawnp(&sim.child, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "simnet: cannot run %s: %s\n", argv[0], std::strerror(error));
    sim.child = -1;
    return false;
  }
  sim.childRunning = true;
  return true;
}

bool reapChild(Sim& sim, int options) {
  if (!sim.childRunning) {
    return true;
  }
  int status = 0;
  if (waitpid(sim.child, &status, options) == sim.child) {
    sim.childRunning = false;
    sim.childStatus = status;
    return true;
  }
  return false;
}

// Asks the command to stop, then insists after a grace period. Only our own child, by pid.
void stopChild(Sim& sim) {
  if (!sim.childRunning) {
    return;
  }
  kill(sim.child, SIGTERM);
  Nanos giveUpAt = monotonicNow() + kChildGrace;
  for (int tries = 0; tries < 1000 && monotonicNow() < giveUpAt; ++tries) {
    if (reapChild(sim, WNOHANG)) {
      return;
    }
    timespec pause{0, 10 * kMillisecond};
    nanosleep(&pause, nullptr);
  }
  kill(sim.child, SIGKILL);
  reapChild(sim, 0);
}

void readSignals(Sim& sim) {
  for (int round = 0; round < 16; ++round) {
    signalfd_siginfo info{};
    if (read(sim.signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
      return;
    }
    if (info.ssi_signo == SIGCHLD) {
      if (sim.childRunning && reapChild(sim, WNOHANG)) {
        sim.stopping = true;  // the command is done, and so are we
      }
    } else {
      sim.stopping = true;  // SIGINT, SIGTERM, SIGHUP: wind down and write the summary
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Setup, loop and exit

bool openSockets(Sim& sim) {
  const Options& options = sim.options;
  if (!bindUdp(sim.sockets[kMasterSocket], AF_INET,
               peerV4(options.masterAddress, options.masterPort), false, sim.masterPort,
               "master")) {
    return false;
  }
  // Wildcard, so that one socket receives the requests for every 127.1.x.y and 127.3.0.k;
  // IP_PKTINFO tells which address each one was sent to.
  if (!bindUdp(sim.sockets[kServerSocket], AF_INET, peerV4(INADDR_ANY, options.serverPort), true,
               sim.serverPort, "game server")) {
    return false;
  }
  if (options.ipv6Status && !bindUdp(sim.sockets[kIpv6Socket], AF_INET6, peerV6Loopback(0), false,
                                     sim.ipv6Port, "IPv6")) {
    return false;
  }
  return true;
}

void buildDatagrams(Sim& sim) {
  std::vector<std::uint32_t> addresses(sim.options.servers);
  for (std::uint32_t i = 0; i < sim.options.servers; ++i) {
    addresses[i] = kFirstServer + i;
  }
  sim.list = buildListDatagrams(addresses, sim.serverPort, sim.options.largeFirst);
  if (sim.options.foreignList) {
    std::vector<std::uint32_t> foreign;
    for (std::uint32_t k = 1; k <= kForeignServers; ++k) {
      foreign.push_back(kForeignServerBase + k);
    }
    sim.foreignList = buildListDatagrams(foreign, sim.serverPort, 0);
  }
  if (sim.options.junk) {
    sim.junk = buildJunk();
  }
}

timespec timeoutUntil(Nanos wakeAt, Nanos now) {
  Nanos wait = std::max<Nanos>(wakeAt - now, 0);
  return timespec{static_cast<time_t>(wait / kSecond), static_cast<long>(wait % kSecond)};
}

void runLoop(Sim& sim) {
  for (std::uint64_t turn = 0; turn < kMaxLoopTurns && !sim.stopping; ++turn) {
    Nanos now = monotonicNow();
    if (now >= sim.endAt) {
      return;
    }
    Nanos wakeAt = sim.endAt;
    if (!sim.schedule.empty()) {
      wakeAt = std::min(wakeAt, sim.schedule.top().due);
    }
    if (sim.flood.active) {
      wakeAt = std::min(wakeAt, std::min(sim.flood.end, now + kMillisecond));
    }
    // fds[0] is the signalfd, fds[1 + id] the socket `id`; poll() skips the -1 of an unused one.
    pollfd fds[1 + kSocketCount];
    fds[0] = pollfd{sim.signals.get(), POLLIN, 0};
    for (int id = 0; id < kSocketCount; ++id) {
      fds[1 + id] = pollfd{sim.sockets[id].get(), POLLIN, 0};
    }
    // Nanosecond timeout: a reply never leaves before its due time, and barely after it.
    timespec timeout = timeoutUntil(wakeAt, now);
    if (ppoll(fds, std::size(fds), &timeout, nullptr) < 0 && errno != EINTR) {
      std::fprintf(stderr, "simnet: poll failed: %s\n", errnoText().c_str());
      return;
    }
    if (fds[0].revents != 0) {
      readSignals(sim);
    }
    for (int id = 0; id < kSocketCount; ++id) {
      if (fds[1 + id].revents != 0) {
        drainSocket(sim, static_cast<SocketId>(id));
      }
    }
    runDueActions(sim);
    runFlood(sim);
  }
}

void writeSummary(const Sim& sim) {
  if (sim.options.summaryPath.empty()) {
    return;
  }
  File file(std::fopen(sim.options.summaryPath.c_str(), "we"));
  if (!file) {
    std::fprintf(stderr, "simnet: cannot write %s: %s\n", sim.options.summaryPath.c_str(),
                 errnoText().c_str());
    return;
  }
  const Stats& stats = sim.stats;
  std::uint64_t distinct = std::count(sim.table.queried.begin(), sim.table.queried.end(), 1);
  std::uint64_t rxDrops = 0;
  for (std::uint32_t drops : sim.rxDrops) {
    rxDrops += drops;
  }
  const std::pair<const char*, std::uint64_t> lines[] = {
      {"servers", sim.options.servers},
      {"list_requests", stats.listRequests},
      {"requests", stats.requests},
      {"distinct_queried", distinct},
      {"replies_sent", stats.repliesSent},
      {"replies_in_window",
       sim.listRequestSeen ? stats.repliesInWindow : stats.repliesInReadyWindow},
      {"max_late_us", static_cast<std::uint64_t>(stats.lateness.maxMicros)},
      {"p99_late_us", static_cast<std::uint64_t>(latenessPercentile(stats.lateness, 0.99))},
      {"rx_drops", rxDrops},
      {"send_errors", stats.sendErrors},
      {"ignored", stats.ignored},
  };
  for (const auto& [key, value] : lines) {
    std::fprintf(file.get(), "%s=%llu\n", key, static_cast<unsigned long long>(value));
  }
}

// Stops the command if it is still running, closes the log, writes the summary.
int finish(Sim& sim) {
  if (sim.childRunning) {
    std::fprintf(stderr, "simnet: stopping the command (pid %d)\n", static_cast<int>(sim.child));
    stopChild(sim);
  }
  if (sim.flood.active) {
    endFlood(sim);
  }
  if (!sim.log.originKnown) {
    setLogOrigin(sim.log, sim.startedAt);
  }
  if (sim.log.earlyDropped > 0) {
    std::fprintf(stderr, "simnet: %llu log lines dropped before the first list request\n",
                 static_cast<unsigned long long>(sim.log.earlyDropped));
  }
  sim.log.file.reset();
  writeSummary(sim);
  return sim.child > 0 ? exitCodeOf(sim.childStatus) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Sim sim;
  sim.startedAt = monotonicNow();
  switch (parseOptions(argc, argv, sim.options)) {
    case ParseOutcome::Run:
      break;
    case ParseOutcome::Help:
      return 0;
    case ParseOutcome::Error:
      return 2;
  }
  sim.endAt = sim.startedAt + static_cast<Nanos>(sim.options.lifetimeSeconds * kSecond);
  // Timers fire within about a microsecond instead of the default 50 µs slack.
  prctl(PR_SET_TIMERSLACK, 1UL);

  sigset_t handled = handledSignals();
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  sim.signals = UniqueFd(signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!sim.signals.valid()) {
    std::fprintf(stderr, "simnet: signalfd: %s\n", errnoText().c_str());
    return 1;
  }
  if (!sim.options.logPath.empty()) {
    sim.log.file = File(std::fopen(sim.options.logPath.c_str(), "we"));
    if (!sim.log.file) {
      std::fprintf(stderr, "simnet: cannot write %s: %s\n", sim.options.logPath.c_str(),
                   errnoText().c_str());
      return 2;
    }
    std::setvbuf(sim.log.file.get(), nullptr, _IOFBF, std::size_t{1} << 20);
  }
  if (!openSockets(sim)) {
    return 1;
  }
  sim.table = makeServerTable(sim.options);
  buildDatagrams(sim);

  std::FILE* readyTo = sim.options.command.empty() ? stdout : stderr;
  std::fprintf(readyTo, "ready master=%s server_port=%u ipv6_port=%u\n",
               endpointText(sim.options.masterAddress, sim.masterPort).c_str(),
               static_cast<unsigned>(sim.serverPort), static_cast<unsigned>(sim.ipv6Port));
  std::fflush(readyTo);

  if (!sim.options.command.empty() && !spawnCommand(sim)) {
    finish(sim);
    return 127;
  }
  runLoop(sim);
  if (sim.childRunning && monotonicNow() >= sim.endAt) {
    std::fprintf(stderr, "simnet: lifetime of %g s is over\n", sim.options.lifetimeSeconds);
  }
  return finish(sim);
}
