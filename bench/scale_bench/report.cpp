// Medians over the rounds, and the bench's printout: header, each scenario, the markdown tables.

#include "scale_bench/report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "scale_bench/exit_undo.h"
#include "scale_bench/paced_reader.h"
#include "shared/clock.h"

namespace scale_bench {
namespace {

// Rounds that left a field NaN are dropped first, and a field with no value gives NaN, which
// prints as "-". For example, {3, NaN, 1, 2} gives 2, and {1, 2, 3, 4} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) {
    return std::nan("");
  }
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A count shows no decimals unless a median of an even number of rounds fell between two.
std::string formatValue(double value, int decimals) {
  if (std::isnan(value)) {
    return "-";
  }
  // For example, 2.5 with 0 decimals prints as "2.5", while 3.0 prints as "3".
  if (decimals == 0 && value != std::floor(value)) {
    decimals = 1;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string formatRatio(double numerator, double denominator) {
  // A missing figure, or a zero or negative denominator, gives "-" instead of dividing. For
  // example, 0.3 / 0.12 prints "2.50".
  if (std::isnan(numerator) || std::isnan(denominator) || denominator <= 0) {
    return "-";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", numerator / denominator);
  return text;
}

// A column of the per-scenario table: which figure it shows, its heading, and its decimals.
struct Column {
  Field field;
  const char* header;
  int decimals;
};

// Each column is printed at least 7 wide, or as wide as its heading, in this order.
constexpr Column kColumns[] = {
    {kServers, "servers", 0},
    {kLive, "live", 0},
    {kQueried, "queried", 0},
    {kRequestsPerServer, "req_per_srv", 3},
    {kMaxRequests, "max_req", 0},
    {kInWindow, "in_window", 0},
    {kPrinted, "printed", 0},
    {kLoss, "loss", 0},
    {kDrops, "drops", 0},
    {kClientDrops, "cl_drops", 0},
    {kPeakQueueMiB, "queue_MiB", 2},
    {kCpuSeconds, "cpu_s", 3},
    {kRssMB, "rss_MB", 1},
    {kWallSeconds, "wall_s", 3},
    {kSimDrops, "sim_drops", 0},
    {kSimLost, "sim_lost", 0},
    {kMaxLateMs, "late_max_ms", 2},
    {kP99LateMs, "late_p99_ms", 2},
    {kSnmpDrops, "snmp_drops", 0},
};

// The default mode's figures among `serverlist`, if it was run.
const Figures* modeFigures(const std::vector<ModeFigures>& serverlist, Mode mode) {
  // Returns the first row in that mode; nothing when the mode was not run.
  for (const ModeFigures& row : serverlist) {
    if (row.mode == mode) {
      return &row.figures;
    }
  }
  return nullptr;
}

const Figures* reportFigures(const std::vector<ModeFigures>& serverlist) {
  return modeFigures(serverlist, Mode::kReport);
}

// A baseline that was not run has every figure NaN (see noFigures), so its server count tells
// whether it ran.
bool hasBaseline(const ScenarioResult& result) {
  return !std::isnan(result.baseline[kServers]);
}

// The serverlist row in `mode` of the first run of a second run's scenario, under the same
// condition, among `results`; nothing for a first run or when it was not measured.
const Figures* firstRunFigures(const std::vector<ScenarioResult>& results,
                               const ScenarioResult& result, Mode mode) {
  // Only second runs name a first run. A first run has an empty name here.
  if (result.scenario->firstRun.empty()) {
    return nullptr;
  }
  for (const ScenarioResult& other : results) {
    // Matches by name, so the first run's result must already be among `results` under the same
    // condition's name.
    if (other.scenario->name == result.scenario->firstRun &&
        other.condition->name == result.condition->name) {
      return modeFigures(other.serverlist, mode);
    }
  }
  return nullptr;
}

// The CPU ratio of a row: serverlist's to the baseline's, or a second run's to the first run
// before it in each round (the median of the rounds' ratios).
std::string cpuRatio(const ScenarioResult& result, Client client, const Figures& f) {
  if (client == Client::kBaseline) {
    return "1.00";
  }
  // A second run shows the median of the per-round ratios already in kToFirstRun, not a ratio of
  // two medians.
  if (result.scenario->start != Start::kFirst) {
    return formatValue(f[kToFirstRun], 2);
  }
  return formatRatio(f[kCpuSeconds], result.baseline[kCpuSeconds]);
}

void printMarkdownRow(const ScenarioResult& result, const std::string& condition, Client client,
                      const Figures& f, const std::string& ratio) {
  // Thirteen cells, in the order of the header that printMarkdown prints.
  std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
              result.scenario->name.c_str(), condition.c_str(), clientName(client),
              formatValue(f[kServers], 0).c_str(), formatValue(f[kPrinted], 0).c_str(),
              formatValue(f[kLoss], 0).c_str(), formatValue(f[kDrops], 0).c_str(),
              formatValue(f[kClientDrops], 0).c_str(), formatValue(f[kCpuSeconds], 3).c_str(),
              formatValue(f[kRssMB], 1).c_str(), formatValue(f[kWallSeconds], 2).c_str(),
              formatValue(f[kPeakQueueMiB], 2).c_str(), ratio.c_str());
}

// What the other modes cost beside the default report, where they were run, and --html and
// --csv, which are made from the rows of --brief, beside --brief; nothing when no condition ran
// more than the report.
void printModeRatios(const std::vector<ScenarioResult>& results) {
  // The header is printed only when the first row that is not a report is found, so the table is
  // left out entirely when only reports ran.
  bool header = false;
  for (const ScenarioResult& result : results) {
    const Figures* report = reportFigures(result.serverlist);
    // A result with no report row has nothing to take the ratio against, so it is skipped.
    if (report == nullptr) {
      continue;
    }
    const Figures* brief = modeFigures(result.serverlist, Mode::kBrief);
    for (const ModeFigures& row : result.serverlist) {
      if (row.mode == Mode::kReport) {
        continue;
      }
      if (!header) {
        std::printf(
            "\n| scenario | condition | mode | reports printed | CPU s | CPU ratio to the report "
            "| CPU ratio to --brief |\n|---|---|---|--:|--:|--:|--:|\n");
        header = true;
      }
      // The ratio to --brief is shown only for --html and --csv, and only when --brief ran in the
      // same result.
      const bool fromBrief = row.mode == Mode::kHtml || row.mode == Mode::kCsv;
      const std::string toBrief = fromBrief && brief != nullptr
                                      ? formatRatio(row.figures[kCpuSeconds], (*brief)[kCpuSeconds])
                                      : "-";
      std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", result.scenario->name.c_str(),
                  result.condition->name.c_str(), modeFlag(row.mode),
                  formatValue(row.figures[kPrinted], 0).c_str(),
                  formatValue(row.figures[kCpuSeconds], 3).c_str(),
                  formatRatio(row.figures[kCpuSeconds], (*report)[kCpuSeconds]).c_str(),
                  toBrief.c_str());
    }
  }
}

// True when a run's network lost something: servers that never answer, or datagrams lost on
// the way.
bool losesSomething(const Figures& f) {
  // Comparisons with NaN are false, so a figure that was not measured never counts as a loss.
  return f[kLive] < f[kServers] || f[kSimLost] > 0;
}

bool lossy(const std::vector<ModeFigures>& serverlist, const Figures& baseline) {
  return losesSomething(baseline) ||
         std::any_of(serverlist.begin(), serverlist.end(),
                     [](const ModeFigures& row) { return losesSomething(row.figures); });
}

// One client's line under a lossy network: how many of the servers that answer it printed, and
// how often it asked each.
void printLossLine(const std::string& label, const Figures& f) {
  std::printf(
      "%s: %s of %s live servers printed, %s requests per server (at most %s to one), "
      "CPU %s s\n",
      label.c_str(), formatValue(f[kPrinted], 0).c_str(), formatValue(f[kLive], 0).c_str(),
      formatValue(f[kRequestsPerServer], 3).c_str(), formatValue(f[kMaxRequests], 0).c_str(),
      formatValue(f[kCpuSeconds], 3).c_str());
}

void printLossRow(const ScenarioResult& result, const std::string& condition, Client client,
                  const Figures& f) {
  // The baseline's row is its own reference, so it is fixed at "1.00".
  std::string ratio = client == Client::kServerList
                          ? formatRatio(f[kCpuSeconds], result.baseline[kCpuSeconds])
                          : "1.00";
  std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
              result.scenario->name.c_str(), condition.c_str(), clientName(client),
              formatValue(f[kServers], 0).c_str(), formatValue(f[kLive], 0).c_str(),
              formatValue(f[kPrinted], 0).c_str(), formatValue(f[kRequestsPerServer], 3).c_str(),
              formatValue(f[kMaxRequests], 0).c_str(), formatValue(f[kSimLost], 0).c_str(),
              formatValue(f[kCpuSeconds], 3).c_str(), ratio.c_str());
}

// The live servers printed and the requests per server, where the network loses something.
void printLossTable(const std::vector<ScenarioResult>& results) {
  // Printed only if at least one result is lossy, and then only once.
  bool header = false;
  for (const ScenarioResult& result : results) {
    if (!lossy(result.serverlist, result.baseline)) {
      continue;
    }
    if (!header) {
      std::printf(
          "\n| scenario | condition | client | servers | live | live printed | requests per "
          "server | most to one server | lost by the network | CPU s | CPU ratio |\n"
          "|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|\n");
      header = true;
    }
    for (const ModeFigures& row : result.serverlist) {
      printLossRow(result, conditionWithMode(*result.condition, row.mode), Client::kServerList,
                   row.figures);
    }
    if (hasBaseline(result)) {
      printLossRow(result, result.condition->name, Client::kBaseline, result.baseline);
    }
  }
}

// Quotes an argument for a shell so that the printed command can be pasted back. Text made only of
// the listed characters stays bare; anything else is wrapped in single quotes, with each ' written
// as '\''. For example, it's becomes 'it'\''s', and an empty argument becomes ''.
std::string quoted(std::string_view arg) {
  if (!arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789-_./=:,+@") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "'";
  for (char c : arg) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

}  // namespace

// Every field NaN: the marker for a client that was not run, which hasBaseline relies on.
Figures noFigures() {
  Figures none{};
  none.fill(std::nan(""));
  return none;
}

// Each field takes its median separately, so one row of medians may combine figures from different
// rounds.
Figures medians(const std::vector<Figures>& runs) {
  Figures out{};
  for (std::size_t field = 0; field < kFieldCount; ++field) {
    std::vector<double> values;
    values.reserve(runs.size());
    for (const Figures& run : runs) {
      values.push_back(run[field]);
    }
    out[field] = median(values);
  }
  return out;
}

void printHeader(int argc, char** argv, const Settings& settings) {
  utsname machine{};
  uname(&machine);
  // An unreadable value prints as "?".
  std::optional<std::uint64_t> rmemMax = readRmemMax();
  std::printf("scale_bench: nproc=%ld kernel=%s %s %s root=%s net.core.rmem_max=%s\n",
              sysconf(_SC_NPROCESSORS_ONLN), machine.sysname, machine.release, machine.machine,
              geteuid() == 0 ? "yes" : "no", rmemMax ? std::to_string(*rmemMax).c_str() : "?");
  std::string command;
  for (int i = 0; i < argc; ++i) {
    // Joined with spaces, each argument quoted as needed.
    command += (i > 0 ? " " : "") + quoted(argv[i]);
  }
  std::printf("command: %s\n", command.c_str());
  std::printf("clients: %s, %s (CPU %d); simnet: %s (CPU %d, SCHED_FIFO %d)\n",
              settings.binaries.serverlist.c_str(), settings.binaries.baseline.c_str(), kClientCpu,
              settings.binaries.simnet.c_str(), kSimCpu, kSimPriority);
  std::printf("conditions:");
  for (const Condition& condition : settings.conditions) {
    std::printf(" [%s]", condition.name.c_str());
  }
  std::printf(
      "\n  nobody = the clients run as %s; rmem_max N = net.core.rmem_max is N during the run\n"
      "  and put back after it; file = stdout to a file; paused reader = stdout a pipe to a\n"
      "  thread of the bench that starts reading %lld s after the client, then %.0f MB/s\n",
      settings.nobody.name.c_str(), static_cast<long long>(kReaderDelay / kSecond),
      kReaderBytesPerSecond / 1e6);
  std::printf(
      "columns: servers, live (those that answer), distinct servers queried, requests per\n"
      "  server (status requests received / servers), the most one server received and replies\n"
      "  sent in the 5 s window are simnet's counts; printed = reports on the client's stdout\n"
      "  (taken by the reader, for the paused reader); loss = in_window - printed; drops = the\n"
      "  kernel's receive-queue drops on the client's sockets; cl_drops = serverlist's own count,\n"
      "  from the summary it prints to its stderr (a pseudo-terminal), '-' when it printed none;\n"
      "  queue = peak rx_queue sampled every 2 ms; cpu = user+sys; rss = ru_maxrss (MB = 2^20\n"
      "  bytes); sim_drops and late_* = simnet's own; sim_lost = datagrams simnet lost on purpose\n"
      "  (--loss and the like) and requests its rate limit refused; snmp_drops = Udp(6)\n"
      "  RcvbufErrors across the run minus sim_drops (machine-wide, a cross-check)\n");
  // The modes line is printed only when some condition runs something other than the report.
  bool otherModes = false;
  for (const Condition& condition : settings.conditions) {
    for (Mode mode : condition.modes) {
      otherModes = otherModes || mode != Mode::kReport;
    }
  }
  if (otherModes) {
    std::printf("modes:");
    for (const Condition& condition : settings.conditions) {
      std::printf(" [%s]", condition.name.c_str());
      for (Mode mode : condition.modes) {
        std::printf(" %s", mode == Mode::kReport ? "report" : modeFlag(mode));
      }
    }
    std::printf(
        "\n  serverlist's output; printed = its reports, its objects with an address (--json)\n"
        "  or its table's rows (--brief)\n");
  }
  // The note is printed once, however many conditions ask for an unprivileged run.
  for (const Condition& condition : settings.conditions) {
    if (condition.unprivileged && geteuid() != 0) {
      std::printf("note: not root, so the clients run as the bench's own user\n");
      break;
    }
  }
  // Flushed so that the header is out before the long runs start, even when stdout is a file or a
  // pipe and so fully buffered.
  std::fflush(stdout);
}

// `earlier` holds the results already printed; a second run finds its first run there for the
// ratios below.
void printScenario(const ScenarioResult& result, int rounds, const std::set<std::string>& notes,
                   const std::vector<ScenarioResult>& earlier) {
  const Scenario& scenario = *result.scenario;
  const Condition& condition = *result.condition;
  const std::vector<ModeFigures>& serverlist = result.serverlist;
  const Figures& baseline = result.baseline;
  const bool withBaseline = hasBaseline(result);
  std::printf("\n== %s [%s]: %s\n", scenario.name.c_str(), condition.name.c_str(),
              scenario.about.c_str());
  std::printf("   simnet --master 127.0.0.1:0");
  for (const std::string& arg : scenario.simArgs) {
    std::printf(" %s", arg.c_str());
  }
  std::printf(" --lifetime 25 --summary FILE\n");
  if (scenario.start != Start::kFirst) {
    std::printf(
        "   each round: a first run in a fresh directory, against a simnet of its own, then the "
        "run measured in that directory, against a fresh simnet whose servers have the same "
        "port%s\n",
        scenario.start == Start::kSecondMasterDown ? ", with the master given as a port where "
                                                     "nothing listens"
                                                   : "");
  }
  std::printf("   medians over %d round%s\n", rounds, rounds == 1 ? "" : "s");
  std::vector<std::pair<std::string, const Figures*>> rows;
  rows.reserve(serverlist.size() + 1);
  for (const ModeFigures& row : serverlist) {
    rows.emplace_back(runLabel(Client::kServerList, row.mode), &row.figures);
  }
  if (withBaseline) {
    rows.emplace_back(clientName(Client::kBaseline), &baseline);
  }
  // The client column is at least 11 wide, and one wider than the longest label.
  int nameWidth = 11;
  for (const auto& row : rows) {
    nameWidth = std::max(nameWidth, static_cast<int>(row.first.size()) + 1);
  }
  std::printf("%-*s", nameWidth, "client");
  for (const Column& column : kColumns) {
    std::printf(" %*s", static_cast<int>(std::max<std::size_t>(std::strlen(column.header), 7)),
                column.header);
  }
  std::printf("\n");
  for (const auto& [name, figures] : rows) {
    std::printf("%-*s", nameWidth, name.c_str());
    for (const Column& column : kColumns) {
      std::printf(" %*s", static_cast<int>(std::max<std::size_t>(std::strlen(column.header), 7)),
                  formatValue((*figures)[column.field], column.decimals).c_str());
    }
    std::printf("\n");
  }
  for (const ModeFigures& row : serverlist) {
    if (withBaseline) {
      std::printf("%s/baseline: CPU %s, reports printed %s\n",
                  runLabel(Client::kServerList, row.mode).c_str(),
                  formatRatio(row.figures[kCpuSeconds], baseline[kCpuSeconds]).c_str(),
                  formatRatio(row.figures[kPrinted], baseline[kPrinted]).c_str());
    }
    if (scenario.start != Start::kFirst) {
      std::printf(
          "%s/its first run in the same round: CPU %s (median of the rounds' ratios; the first "
          "runs' CPU %s s)\n",
          runLabel(Client::kServerList, row.mode).c_str(),
          formatValue(row.figures[kToFirstRun], 2).c_str(),
          formatValue(row.figures[kFirstRunCpuSeconds], 3).c_str());
    }
    // Nothing is printed when this is a first run, or when its first run was not measured under
    // this condition.
    if (const Figures* first = firstRunFigures(earlier, result, row.mode)) {
      std::printf("%s/%s: CPU %s, reports printed %s, wall %s\n",
                  runLabel(Client::kServerList, row.mode).c_str(), scenario.firstRun.c_str(),
                  formatRatio(row.figures[kCpuSeconds], (*first)[kCpuSeconds]).c_str(),
                  formatRatio(row.figures[kPrinted], (*first)[kPrinted]).c_str(),
                  formatRatio(row.figures[kWallSeconds], (*first)[kWallSeconds]).c_str());
    }
  }
  // Every other mode is also set against this result's own report, when the report ran.
  if (const Figures* report = reportFigures(serverlist)) {
    for (const ModeFigures& row : serverlist) {
      if (row.mode != Mode::kReport) {
        std::printf("%s/serverlist: CPU %s, reports printed %s\n",
                    runLabel(Client::kServerList, row.mode).c_str(),
                    formatRatio(row.figures[kCpuSeconds], (*report)[kCpuSeconds]).c_str(),
                    formatRatio(row.figures[kPrinted], (*report)[kPrinted]).c_str());
      }
    }
  }
  if (lossy(serverlist, baseline)) {
    for (const ModeFigures& row : serverlist) {
      printLossLine(runLabel(Client::kServerList, row.mode), row.figures);
    }
    if (withBaseline) {
      printLossLine(clientName(Client::kBaseline), baseline);
    }
  }
  if (withBaseline) {
    // SK_MEMINFO_RMEM_ALLOC still holds datagrams already read, which UDP gives back in chunks
    // of up to a quarter of the buffer; rx_queue in /proc/net/udp leaves them out.
    std::printf(
        "baseline's own peak (SO_MEMINFO, before each recvmmsg; includes read datagrams "
        "not yet released): %s MiB\n",
        formatValue(baseline[kOwnPeakQueueMiB], 2).c_str());
  }
  // `notes` is a std::set, so the notes print sorted and each only once.
  for (const std::string& note : notes) {
    std::printf("note: %s\n", note.c_str());
  }
  std::fflush(stdout);
}

// One row per serverlist mode and one for the baseline when it ran. The mode-ratio and loss tables
// follow, each only when it has rows.
void printMarkdown(const std::vector<ScenarioResult>& results) {
  std::printf(
      "\n| scenario | condition | client | servers | reports printed | loss | drops "
      "| client drops | CPU s | RSS MB | wall s | peak queue MiB | CPU ratio |\n");
  std::printf("|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  bool secondRuns = false;
  for (const ScenarioResult& result : results) {
    for (const ModeFigures& row : result.serverlist) {
      printMarkdownRow(result, conditionWithMode(*result.condition, row.mode), Client::kServerList,
                       row.figures, cpuRatio(result, Client::kServerList, row.figures));
    }
    if (hasBaseline(result)) {
      printMarkdownRow(result, result.condition->name, Client::kBaseline, result.baseline, "1.00");
    }
    // The footnote on second-run ratios is printed only when some result is a second run.
    secondRuns = secondRuns || !result.scenario->firstRun.empty();
  }
  if (secondRuns) {
    std::printf(
        "\nCPU ratio: serverlist's to the baseline's; of a second run, to the first run before it "
        "in the same round under the same condition, the median of the rounds'\n");
  }
  printModeRatios(results);
  printLossTable(results);
}

}  // namespace scale_bench
