// The command line: the options, their limits and their parsing.

#ifndef SERVERLIST_TOOLS_SIMNET_OPTIONS_H_
#define SERVERLIST_TOOLS_SIMNET_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "simnet/addresses.h"

namespace simnet {

// The port of the first of serverlist's built-in masters ("host:port", or several separated by
// commas), or 0 (any port) when it is not a number.
constexpr std::uint16_t firstMasterPort(std::string_view masters) {
  const std::string_view first = masters.substr(0, masters.find(','));
  const std::size_t colon = first.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == first.size()) {
    return 0;
  }
  std::uint32_t port = 0;
  for (const char digit : first.substr(colon + 1)) {
    if (digit < '0' || digit > '9') {
      return 0;
    }
    port = port * 10 + static_cast<std::uint32_t>(digit - '0');
    if (port > 65535) {
      return 0;
    }
  }
  return static_cast<std::uint16_t>(port);
}
static_assert(firstMasterPort("localhost:27950") == 27950);
static_assert(firstMasterPort("[::1]:27951,localhost:27950") == 27951);
static_assert(firstMasterPort("master.example:game") == 0);
static_assert(firstMasterPort("localhost:65536") == 0);

// The master listens where serverlist looks without an argument: the port of its first built-in
// master, set when configuring the build (SERVERLIST_DEFAULT_MASTER).
inline constexpr std::uint16_t kDefaultMasterPort = firstMasterPort(SERVERLIST_DEFAULT_MASTER);

inline constexpr double kMaxLifetimeSeconds = 300;
inline constexpr std::uint32_t kMaxMasters = 16;

// What the command line asks for; unset options keep these defaults.
struct Options {
  std::uint32_t masterAddress = kDefaultMaster;
  bool masterIpv6 = false;  // --master [::1]:PORT: the masters listen on ::1 instead
  std::uint16_t masterPort = kDefaultMasterPort;
  std::uint32_t masters = 1;           // master i listens on masterPort + i
  std::uint32_t overlapPercent = 100;  // of the servers, listed by each master after the first
  std::uint32_t servers = 20;
  std::uint16_t serverPort = 0;
  // Of the servers, the last ipv6SharePercent are on IPv6 alone and the dualSharePercent before
  // them on both families; each one's IPv6 side on [::1] at ipv6ServerPort + k.
  std::uint32_t ipv6SharePercent = 0;
  std::uint32_t dualSharePercent = 0;
  std::uint16_t ipv6ServerPort = 0;
  std::string game = SERVERLIST_DEFAULT_GAME;  // the extended list request's game name
  std::uint32_t latencyMinMs = 0;
  std::uint32_t latencyMaxMs = 0;
  std::uint64_t seed = 1;
  std::uint32_t silentEvery = 0;
  std::uint32_t largeFirst = 0;
  std::uint32_t phantomListed = 0;
  std::uint32_t masterDelayMs = 0;
  bool masterSilent = false;
  bool masterStatus = false;
  bool foreignList = false;
  bool ipv6Status = false;
  bool junk = false;
  std::uint32_t hostile = 0;
  std::uint32_t repeat = 1;
  double lossPercent = 0;
  std::uint32_t loseListRequests = 0;
  bool loseLastListDatagram = false;
  bool rateLimit = false;
  std::vector<std::uint32_t> timedStatusMs;
  std::uint32_t floodMs = 0;
  std::uint32_t floodStatusBytes = 0;  // --flood-status: the master's own replies, unpaced
  double lifetimeSeconds = 10;
  std::string logPath;
  std::string summaryPath;
  std::vector<std::string> command;  // after "--"
};

// How many servers are on IPv6 alone, and how many on both families.
inline std::uint32_t ipv6OnlyServers(const Options& options) {
  return static_cast<std::uint32_t>(std::uint64_t{options.servers} * options.ipv6SharePercent /
                                    100);
}
inline std::uint32_t dualServers(const Options& options) {
  return static_cast<std::uint32_t>(std::uint64_t{options.servers} * options.dualSharePercent /
                                    100);
}

enum class ParseOutcome { Run, Help, Error };

// Reads the arguments into `options`. Prints the usage for --help, and the cause and a hint on
// standard error for a bad option.
ParseOutcome parseOptions(int argc, char** argv, Options& options);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_OPTIONS_H_
