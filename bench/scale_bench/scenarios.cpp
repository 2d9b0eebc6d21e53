// The scenario table, the conditions a run happens under, and the clients run in them.

#include "scale_bench/scenarios.h"

#include <unistd.h>

#include <iterator>

namespace scale_bench {

// Builds the table anew on each call. S2c and S2d share S2's simulator arguments through s2 and
// name "S2" as their first run, so the second run finds servers that match the cache the first run
// wrote. The IPv6 rows pass --per-address=5000 only to serverlist, through clientArgs.
std::vector<Scenario> allScenarios() {
  const std::vector<std::string> s2 = {"--servers", "50000", "--latency", "5-150", "--seed", "1"};
  return {
      {"S1",
       5000,
       {"--servers", "5000", "--latency", "5-150", "--seed", "1"},
       "5,000 servers, list in 1400-byte datagrams, latency 5-150 ms"},
      {"S2", 50000, s2, "50,000 servers, list in 1400-byte datagrams, latency 5-150 ms"},
      {"S2c", 50000, s2,
       "S2 again in the directory of a first run: 50,000 listed, the same 50,000 remembered in "
       "its cache file",
       Start::kSecond, "S2"},
      {"S2d", 50000, s2,
       "S2 again in the directory of a first run with the master down: the 50,000 remembered "
       "servers alone, the master given as a port where nothing listens",
       Start::kSecondMasterDown, "S2"},
      {"S3",
       20000,
       {"--servers", "20000", "--latency", "0-0", "--seed", "1"},
       "20,000 servers, no latency: every reply in one burst"},
      {"S4",
       5000,
       {"--servers", "5000", "--large-first", "4000", "--latency", "0-0", "--seed", "1"},
       "5,000 servers, first 4,000 in one large list datagram, no latency"},
      {"R1",
       5000,
       {"--servers", "5000", "--latency", "20-300", "--seed", "1"},
       "5,000 servers, list in 1400-byte datagrams, latency 20-300 ms, as on the internet"},
      {"L1",
       5000,
       {"--servers", "5000", "--latency", "20-300", "--silent-every", "10", "--loss", "3", "--seed",
        "1"},
       "5,000 servers at 20-300 ms, one in ten down, 3 % of datagrams lost each way"},
      // The simulator's IPv6 servers all listen on ::1, so serverlist takes more than the 64 at
      // one address that a list may give it by default. The baseline asks for IPv4 servers only.
      {"S1v6",
       5000,
       {"--servers", "5000", "--latency", "5-150", "--ipv6-share", "33", "--seed", "1"},
       "S1 with a third of its servers (1,650) on IPv6 alone, all on [::1]",
       Start::kFirst,
       "",
       {"--per-address=5000"}},
      {"L1v6",
       5000,
       {"--servers", "5000", "--latency", "20-300", "--silent-every", "10", "--loss", "3",
        "--ipv6-share", "33", "--seed", "1"},
       "L1 with a third of its servers (1,650) on IPv6 alone, all on [::1]",
       Start::kFirst,
       "",
       {"--per-address=5000"}},
  };
}

namespace {

// Each mode as --mode names it, and the option of serverlist that selects it.
struct ModeName {
  Mode mode;
  std::string_view name;
  const char* flag;
};

// modeFlag and parseMode both search this table in order, so a Mode with no row here gets no flag
// ("") and cannot be named with --mode.
constexpr ModeName kModeNames[] = {
    {Mode::kReport, "report", ""},      {Mode::kJson, "json", "--json"},
    {Mode::kBrief, "brief", "--brief"}, {Mode::kHtml, "html", "--html"},
    {Mode::kCsv, "csv", "--csv"},
};

}  // namespace

// A mode missing from the table falls back to "", the same as the report, so serverlist would run
// with no output option.
const char* modeFlag(Mode mode) {
  for (const ModeName& known : kModeNames) {
    if (known.mode == mode) {
      return known.flag;
    }
  }
  return "";
}

// Matches the whole name exactly, with case: "json" gives kJson, while "JSON" or "js" give
// nullopt.
std::optional<Mode> parseMode(std::string_view text) {
  for (const ModeName& known : kModeNames) {
    if (known.name == text) {
      return known.mode;
    }
  }
  return std::nullopt;
}

// For example, "root, file" with kJson becomes "root, file, --json", while the report keeps the
// bare name so its row reads as the condition.
std::string conditionWithMode(const Condition& condition, Mode mode) {
  return mode == Mode::kReport ? condition.name : condition.name + ", " + modeFlag(mode);
}

// The name reads who, then the limit if one is set, then stdout. As root, (true, 212992, true)
// gives "nobody, rmem_max 212992, paused reader". When not run as root, the name is "own user"
// whatever unprivileged says.
Condition makeCondition(bool unprivileged, std::optional<std::uint64_t> rmemMax,
                        bool pausedReader) {
  Condition condition{"", unprivileged, rmemMax, pausedReader};
  bool root = geteuid() == 0;
  condition.name = !root ? "own user" : unprivileged ? "nobody" : "root";
  if (rmemMax) {
    condition.name += ", rmem_max " + std::to_string(*rmemMax);
  }
  condition.name += pausedReader ? ", paused reader" : ", file";
  return condition;
}

// Only the first condition, root with the machine's own limit writing to a file, gets every mode.
// The two unprivileged ones keep the default of the report alone, so the matrix has 5 + 1 + 1
// serverlist rows.
std::vector<Condition> matrixConditions() {
  std::vector<Condition> conditions{makeCondition(false, std::nullopt, false),
                                    makeCondition(true, kUsualRmemMax, false),
                                    makeCondition(true, kUsualRmemMax, true)};
  conditions[0].modes.assign(std::begin(kAllModes), std::end(kAllModes));
  return conditions;
}

const char* clientName(Client client) {
  return client == Client::kServerList ? "serverlist" : "baseline";
}

// The baseline ignores mode, so it is always "baseline". serverlist with kCsv gives "serverlist
// --csv", and with kReport just "serverlist".
std::string runLabel(Client client, Mode mode) {
  std::string label = clientName(client);
  if (client == Client::kServerList && mode != Mode::kReport) {
    label = label + " " + modeFlag(mode);
  }
  return label;
}

}  // namespace scale_bench
