// The command line: the options, their limits and their parsing.

#include "simnet/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "simnet/peer.h"
#include "simnet/protocol.h"

namespace simnet {

constexpr std::uint32_t kMaxServers = 60000;
// Upper bound for every millisecond value: latencies, the master's delay, each --timed-status
// offset and --flood.
constexpr std::uint32_t kMaxMillis = 300'000;
constexpr std::size_t kMaxTimedReplies = 255;  // sources 127.2.0.1 .. 127.2.0.255
constexpr std::uint32_t kMaxHostile = 100'000;
constexpr std::uint32_t kMaxRepeat = 10;
constexpr std::uint32_t kMinFloodStatus = 700;  // the plain reply's size, near enough
// Upper bound for --flood-status; kMinFloodStatus is the lower one, so 0 can never be given
// explicitly.
constexpr std::uint32_t kMaxFloodStatus = 65'000;
// Longest --game name accepted, counted in bytes.
constexpr std::size_t kMostGameNameBytes = 64;

// The usage text, in two pieces around the default master's port.
static constexpr std::string_view kUsageToPort =
    "usage: simnet [options] [-- command [args...]]\n"
    "  --master A.B.C.D:PORT  master address in 127/8 (default 127.0.0.1:";
// parseOptions prints kUsageToPort, then kDefaultMasterPort, then this; SERVERLIST_DEFAULT_GAME is
// pasted into the literal at compile time.
static constexpr std::string_view kUsageFromPort =
    "; port 0 = any),\n"
    "                         or [::1]:PORT for masters on IPv6\n"
    "  --masters N            N masters, 1..16 (default 1): master i on the --master address\n"
    "                         and its port + i (port 0: any port with the next N-1 free). Each\n"
    "                         one answers list requests as a lone master does: the --master-*\n"
    "                         and loss options apply to every master, each counting its own list\n"
    "                         requests; the extras after a list request (--junk, --flood,\n"
    "                         --hostile, --timed-status, ...) follow master 0's alone\n"
    "  --overlap P            master 0 lists every server; each master after it lists P percent\n"
    "                         of them (0..100, rounded down; default 100), its own subset drawn\n"
    "                         from --seed, in address order. --phantom-listed entries are\n"
    "                         master 0's alone\n"
    "  --servers N            game servers, 0..60000 (default 20); server i at 127.1.0.1 + i\n"
    "  --server-port P        port shared by all game servers (default 0 = any)\n"
    "  --ipv6-share P         the last P percent of the servers (0..100, rounded down; default\n"
    "                         0) are on IPv6 alone, at [::1] and a port of their own each\n"
    "  --dual-share P         the P percent before them (0..100 with --ipv6-share, rounded\n"
    "                         down; default 0) answer on both their IPv4 and an IPv6 address\n"
    "  --ipv6-server-port P   IPv6 side k of a server on [::1]:P+k (default 0 = any free run)\n"
    "  --game NAME            the game the masters list for the extended request\n"
    "                         getserversExt (default " SERVERLIST_DEFAULT_GAME
    "); the extras\n"
    "                         follow old requests from IPv4 alone\n"
    "  --latency MIN-MAX      reply latency per server in ms, uniform (default 0-0)\n"
    "  --seed S               seed of the latency, loss and --overlap draws (default 1)\n"
    "  --silent-every K       servers with index % K == K-1 never answer (default 0 = none)\n"
    "  --large-first K        the first K list entries go in one large datagram\n"
    "  --phantom-listed N     the list also names N addresses where no server sits, after the\n"
    "                         servers: 127.64.0.1 + k on the server port, N at most 4000000\n"
    "  --master-delay MS      wait MS ms before sending the list\n"
    "  --master-silent        never send the list\n"
    "  --master-status        after the list, also send a status reply from the master\n"
    "  --foreign-list         also send a list from 127.2.255.1 naming 127.3.0.1-5\n"
    "  --timed-status MS,...  unsolicited status replies at these offsets, from 127.2.0.(k+1)\n"
    "  --ipv6-status          also send a status reply from [::1]\n"
    "  --junk                 also send malformed datagrams, each from one of 127.2.254.1-13\n"
    "  --flood MS             stream junk from 127.2.253.1 for MS ms\n"
    "  --flood-status BYTES   the --flood stream is instead status replies of BYTES bytes\n"
    "                         (700..65000) from master 0's address, as fast as they go\n"
    "  --hostile N            N random and malformed datagrams over 4.5 s, from 127.2.252.1-250\n"
    "                         and from the master (lists name only 127/8 servers)\n"
    "  --repeat N             every server sends each status reply N times (default 1)\n"
    "  --loss P               lose each list request, list datagram, status request and status\n"
    "                         reply with chance P percent (0..100, decimal), drawn from --seed\n"
    "  --lose-list-requests K lose the first K list requests\n"
    "  --lose-last-list-datagram\n"
    "                         lose the last datagram of the first list sent\n"
    "  --rate-limit           each server answers one source address 10 status requests at\n"
    "                         once, then one a second (a bucket of 10, refilled at 1/s)\n"
    "  --lifetime S           exit after S seconds (default 10, at most 300)\n"
    "  --log FILE             write one line per event\n"
    "  --summary FILE         write key=value totals at exit\n"
    "The ready line goes to stdout, or to stderr when a command is given.\n";

// Parses the whole of `text` as an unsigned decimal into 64 bits and checks it against `max`
// before narrowing, so the cast into `T` cannot wrap as long as `max` fits `T`. For example,
// "65536" with max 65535 is refused, and so is "12x", because `stop` does not reach the end. A
// sign, an empty text or one past 64 bits also fails. On failure `out` is left as it was.
template <typename T>
static bool parseNumber(std::string_view text, std::uint64_t max, T& out) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value > max) {
    return false;
  }
  out = static_cast<T>(value);
  return true;
}

// Like parseNumber, but for a decimal fraction such as "2.5" bounded by kMaxLifetimeSeconds.
// `!(value >= 0)` refuses both negatives and a parsed NaN, which a plain `value < 0` would let
// through.
static bool parseSeconds(std::string_view text, double& out) {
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

// Same rules as parseSeconds with 100 as the bound, so --loss takes fractions such as "0.5".
static bool parsePercent(std::string_view text, double& out) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || !(value >= 0) || value > 100) {
    return false;
  }
  out = value;
  return true;
}

static bool parseMaster(std::string_view text, Options& options) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  if (text.substr(0, colon) == "[::1]") {
    options.masterIpv6 = true;
    options.masterAddress = kDefaultMaster;
    return parseNumber(text.substr(colon + 1), 65535, options.masterPort);
  }
  std::uint32_t& address = options.masterAddress;
  std::uint16_t& port = options.masterPort;
  options.masterIpv6 = false;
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
static bool parseLatency(std::string_view text, std::uint32_t& min, std::uint32_t& max) {
  // "5" sets both bounds to 5. "10-20" needs min <= max, so "20-10" fails. A leading dash such as
  // "-5" leaves an empty min and fails.
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return parseNumber(text, kMaxMillis, min) && parseNumber(text, kMaxMillis, max);
  }
  return parseNumber(text.substr(0, dash), kMaxMillis, min) &&
         parseNumber(text.substr(dash + 1), kMaxMillis, max) && min <= max;
}

// Reads comma-separated offsets, at most kMaxTimedReplies of them. Meeting a further comma after
// the 255th value ends the loop and returns false. An empty element, as in "1,,2" or a trailing
// "1,", fails because parseNumber refuses an empty text.
static bool parseMillisList(std::string_view text, std::vector<std::uint32_t>& out) {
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
static std::size_t largeDatagramBytes(std::uint32_t largeFirst, std::uint32_t servers) {
  // Header plus one entry per address, capped at the addresses that exist. The end-of-list mark is
  // counted only when largeFirst covers them all. For example, largeFirst 10 of 20 listed gives
  // header + 10 entries, while 30 of 20 gives header + 20 entries + end mark.
  std::size_t entries = std::min(largeFirst, servers);
  return kListHeader.size() + entries * kEntryBytes +
         (largeFirst >= servers ? kEndOfList.size() : 0);
}

// Always returns false, so that each option can be written `parsed || optionError(...)` and report
// failure in one expression.
static bool optionError(const std::string& message) {
  std::fprintf(stderr, "simnet: %s\nTry 'simnet --help'.\n", message.c_str());
  return false;
}

// Applies one option; `value` is present for options that take one.
static bool applyOption(std::string_view name, std::string_view value, Options& options) {
  // Built before the name is matched, so every branch can quote the option and its raw value.
  std::string bad = "bad value for " + std::string(name) + ": '" + std::string(value) + "'";
  if (name == "--master") {
    return parseMaster(value, options) ||
           optionError(bad + " (want A.B.C.D:PORT in 127.0.0.0/8, or [::1]:PORT)");
  }
  if (name == "--masters") {
    // A 0 parses but is refused here, as is anything above kMaxMasters.
    return (parseNumber(value, kMaxMasters, options.masters) && options.masters > 0) ||
           optionError(bad + " (want 1..16)");
  }
  if (name == "--overlap") {
    return parseNumber(value, 100, options.overlapPercent) ||
           optionError(bad + " (want a whole percentage, 0..100)");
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
    // The seed may use all 64 bits.
    return parseNumber(value, UINT64_MAX, options.seed) || optionError(bad);
  }
  if (name == "--silent-every") {
    return parseNumber(value, UINT32_MAX, options.silentEvery) || optionError(bad);
  }
  if (name == "--large-first") {
    return parseNumber(value, UINT32_MAX, options.largeFirst) || optionError(bad);
  }
  if (name == "--phantom-listed") {
    return parseNumber(value, kMaxPhantoms, options.phantomListed) ||
           optionError(bad + " (want 0..4000000)");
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
  // One branch serves both shares, picking the field by name; that their sum stays within 100 is
  // checked only after all options are read.
  if (name == "--ipv6-share" || name == "--dual-share") {
    return parseNumber(
               value, 100,
               name == "--ipv6-share" ? options.ipv6SharePercent : options.dualSharePercent) ||
           optionError(bad + " (want a whole percentage, 0..100)");
  }
  if (name == "--ipv6-server-port") {
    return parseNumber(value, 65535, options.ipv6ServerPort) || optionError(bad);
  }
  if (name == "--game") {
    // One word of printable ASCII, as the request carries it.
    const bool word =
        !value.empty() && value.size() <= kMostGameNameBytes &&
        std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c <= '~'; });
    if (word) {
      options.game = value;
    }
    return word || optionError(bad + " (want 1..64 printable characters, no space)");
  }
  if (name == "--repeat") {
    // 0 is refused, so every server sends at least one copy.
    return (parseNumber(value, kMaxRepeat, options.repeat) && options.repeat > 0) ||
           optionError(bad + " (want 1..10)");
  }
  if (name == "--loss") {
    return parsePercent(value, options.lossPercent) ||
           optionError(bad + " (want a percentage, 0..100)");
  }
  if (name == "--lose-list-requests") {
    return parseNumber(value, UINT32_MAX, options.loseListRequests) || optionError(bad);
  }
  if (name == "--flood") {
    return parseNumber(value, kMaxMillis, options.floodMs) || optionError(bad);
  }
  if (name == "--flood-status") {
    // Both bounds must hold; a value from 1 to 699 parses and is then refused by the minimum.
    return (parseNumber(value, kMaxFloodStatus, options.floodStatusBytes) &&
            options.floodStatusBytes >= kMinFloodStatus) ||
           optionError(bad + " (want 700..65000)");
  }
  if (name == "--lifetime") {
    return parseSeconds(value, options.lifetimeSeconds) ||
           optionError(bad + " (want seconds, 0..300)");
  }
  if (name == "--log" || name == "--summary") {
    // "--log=" would otherwise store an empty path.
    if (value.empty()) {
      return optionError(bad);
    }
    (name == "--log" ? options.logPath : options.summaryPath) = value;
    return true;
  }
  return optionError("unknown option " + std::string(name));
}

// Sets the matching boolean; naming a flag twice just sets it again, and no option clears one.
// Returns false for any name not in the table, which sends parseOptions on to the value options.
static bool applyFlag(std::string_view name, Options& options) {
  const std::pair<std::string_view, bool*> flags[] = {
      {"--master-silent", &options.masterSilent},
      {"--master-status", &options.masterStatus},
      {"--foreign-list", &options.foreignList},
      {"--ipv6-status", &options.ipv6Status},
      {"--junk", &options.junk},
      {"--lose-last-list-datagram", &options.loseLastListDatagram},
      {"--rate-limit", &options.rateLimit},
  };
  const auto* match = std::find_if(std::begin(flags), std::end(flags),
                                   [name](const auto& flag) { return flag.first == name; });
  if (match == std::end(flags)) {
    return false;
  }
  *match->second = true;
  return true;
}

// A name missing from all four lists is rejected by parseOptions as unknown before applyOption
// sees it, so each option applyOption handles has to appear here.
static bool takesValue(std::string_view name) {
  constexpr std::string_view kValueOptions[] = {
      "--master",         "--servers",      "--server-port",  "--latency",      "--seed",
      "--silent-every",   "--large-first",  "--master-delay", "--timed-status", "--flood",
      "--hostile",        "--repeat",       "--lifetime",     "--log",          "--summary",
      "--phantom-listed", "--flood-status",
  };
  // The several masters'.
  constexpr std::string_view kMasterOptions[] = {"--masters", "--overlap"};
  // The lossy network's.
  constexpr std::string_view kLossOptions[] = {"--loss", "--lose-list-requests"};
  // IPv6 and the extended list's.
  constexpr std::string_view kIpv6Options[] = {"--ipv6-share", "--dual-share", "--ipv6-server-port",
                                               "--game"};
  return std::find(std::begin(kValueOptions), std::end(kValueOptions), name) !=
             std::end(kValueOptions) ||
         std::find(std::begin(kMasterOptions), std::end(kMasterOptions), name) !=
             std::end(kMasterOptions) ||
         std::find(std::begin(kLossOptions), std::end(kLossOptions), name) !=
             std::end(kLossOptions) ||
         std::find(std::begin(kIpv6Options), std::end(kIpv6Options), name) !=
             std::end(kIpv6Options);
}

// Reads the arguments left to right, so a repeated option keeps its last value. A value comes
// either after '=' or from the next argument. "--" hands everything after it to the command.
// Cross-option limits are checked only once every argument is read.
ParseOutcome parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Everything after "--", options included, becomes the command's argv.
    if (arg == "--") {
      options.command.assign(argv + i + 1, argv + argc);
      if (options.command.empty()) {
        optionError("missing command after --");
        return ParseOutcome::Error;
      }
      break;
    }
    // Help is printed and parsing stops at once, so an invalid argument after it never reports an
    // error.
    if (arg == "--help" || arg == "-h") {
      const std::string usage = std::string(kUsageToPort) + std::to_string(kDefaultMasterPort) +
                                std::string(kUsageFromPort);
      std::fputs(usage.c_str(), stdout);
      return ParseOutcome::Help;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only "--" arguments split at the first '=', so "--log=a=b" names the file "a=b"; a lone
    // "-x=1" keeps the '=' in its name and is rejected as unknown.
    if (std::size_t equals = arg.find('=');
        arg.starts_with("--") && equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    // A flag given as "--junk=1" is refused rather than read as a value option.
    if (applyFlag(name, options)) {
      if (value) {
        optionError(std::string(name) + " takes no value");
        return ParseOutcome::Error;
      }
      continue;
    }
    // An argument without a leading dash reaches here and gets the "unexpected argument" message.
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
      // The next argument is taken verbatim, even when it looks like an option: "--log --junk"
      // writes the log to a file named "--junk".
      value = argv[++i];
    }
    if (!applyOption(name, *value, options)) {
      return ParseOutcome::Error;
    }
  }
  // At most 60000 servers plus kMaxPhantoms phantoms, well inside 32 bits.
  const std::uint32_t listed = options.servers + options.phantomListed;
  // With largeFirst 0 no large datagram is built, so the size check applies only when it is set.
  if (options.largeFirst > 0 && largeDatagramBytes(options.largeFirst, listed) > kMaxUdpPayload) {
    optionError("--large-first " + std::to_string(options.largeFirst) + " with " +
                std::to_string(listed) + " listed needs a datagram of " +
                std::to_string(largeDatagramBytes(options.largeFirst, listed)) +
                " bytes, more than 65507");
    return ParseOutcome::Error;
  }
  // Port 0 skips this check because openMasters then picks a free run itself. For example, port
  // 65530 with 8 masters needs port 65537 and is refused.
  if (options.masterPort > 0 && options.masterPort + (options.masters - 1) > 65535) {
    optionError("--masters " + std::to_string(options.masters) + " from port " +
                std::to_string(options.masterPort) + " needs ports past 65535");
    return ParseOutcome::Error;
  }
  // Each share is already 0..100 on its own; for example, 70 and 40 are refused here together.
  if (options.ipv6SharePercent + options.dualSharePercent > 100) {
    optionError("--ipv6-share " + std::to_string(options.ipv6SharePercent) + " and --dual-share " +
                std::to_string(options.dualSharePercent) + " add up to more than 100");
    return ParseOutcome::Error;
  }
  // The IPv6 sides occupy consecutive ports from --ipv6-server-port, one per IPv6-only or dual
  // server, so the last one must still fit in 16 bits; port 0 leaves the choice to the system.
  const std::uint32_t ipv6Sides = ipv6OnlyServers(options) + dualServers(options);
  if (options.ipv6ServerPort > 0 && ipv6Sides > 0 &&
      options.ipv6ServerPort + (ipv6Sides - 1) > 65535) {
    optionError(std::to_string(ipv6Sides) + " IPv6 servers from --ipv6-server-port " +
                std::to_string(options.ipv6ServerPort) + " need ports past 65535");
    return ParseOutcome::Error;
  }
  return ParseOutcome::Run;
}

}  // namespace simnet
