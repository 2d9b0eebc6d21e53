// The scenario table, the conditions a run happens under, and the clients run in them.

#ifndef SERVERLIST_BENCH_SCALE_BENCH_SCENARIOS_H_
#define SERVERLIST_BENCH_SCALE_BENCH_SCENARIOS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scale_bench {

// What a run knows before it starts: nothing, or the cache file of a first run in its directory.
enum class Start {
  kFirst,
  kSecond,            // a first run against the same servers saved its cache there
  kSecondMasterDown,  // the same, and the master is given as a port where nothing listens
};

// A simulated network: how many servers, and the simulator's options that make it.
struct Scenario {
  std::string name;
  std::uint32_t servers = 0;
  std::vector<std::string> simArgs;  // besides the master, lifetime and summary
  std::string about;
  Start start = Start::kFirst;
  // A second run's first run, by name, whose serverlist row its CPU is set beside; the baseline,
  // which keeps no cache, does not run a second run.
  std::string firstRun{};
  std::vector<std::string> clientArgs{};  // serverlist's, besides its output's and the master
};

std::vector<Scenario> allScenarios();

// serverlist's output modes: the report, --json, --brief, and --html and --csv, which are made
// from the rows of --brief. The baseline has one output.
enum class Mode { kReport, kJson, kBrief, kHtml, kCsv };

inline constexpr Mode kAllModes[] = {Mode::kReport, Mode::kJson, Mode::kBrief, Mode::kHtml,
                                     Mode::kCsv};

// The option that selects the mode; none for the default report.
const char* modeFlag(Mode mode);

// report, json, brief, html or csv, as --mode takes it.
std::optional<Mode> parseMode(std::string_view text);

inline constexpr std::uint64_t kUsualRmemMax = 212992;  // what Debian and most distributions ship

// What the client runs with: who it is, the machine's receive-queue limit, where its stdout goes,
// and the output modes serverlist is run in, each a row of its own.
struct Condition {
  std::string name;  // as the tables show it
  bool unprivileged = false;
  std::optional<std::uint64_t> rmemMax;  // set for the run; none: the machine's
  bool pausedReader = false;             // stdout is a pipe to the paused reader, not a file
  std::vector<Mode> modes{Mode::kReport};
};

// The condition's name with the mode's option, as the tables show a serverlist row.
std::string conditionWithMode(const Condition& condition, Mode mode);

// A condition named for the tables; as root it also says whether the client drops to nobody.
Condition makeCondition(bool unprivileged, std::optional<std::uint64_t> rmemMax, bool pausedReader);

// The conditions of --matrix: what root gets, and what an unprivileged user at the usual limit
// gets with a file and with a reader that does not keep up at first. What --json and --brief
// cost beside the report is measured where nothing else limits the client: as root, to a file.
std::vector<Condition> matrixConditions();

enum class Client { kServerList, kBaseline };

const char* clientName(Client client);

// A client as the notes and the per-scenario table name it: serverlist with its mode's option.
std::string runLabel(Client client, Mode mode);

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_SCENARIOS_H_
