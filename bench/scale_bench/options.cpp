// The command line: what a bench run measures, how often, and with which binaries.

#include "scale_bench/options.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>

#include "scale_bench/text.h"

namespace scale_bench {
namespace {

// Inclusive bounds that --rmem-max is checked against below; the upper one is the largest signed
// 32-bit value, 2147483647, as the usage text states.
constexpr std::uint64_t kLeastRmemMax = 4096;
constexpr std::uint64_t kMostRmemMax = 0x7FFFFFFF;

// Printed to stdout for --help, and to stderr after most argument errors, always after the
// specific message.
constexpr const char* kUsage =
    "usage: scale_bench [--scenario S1|S2|S2c|S2d|S3|S4|R1|L1|S1v6|L1v6|all[,...]] [--rounds N]\n"
    "                   [--smoke] [--keep]\n"
    "                   [--matrix | [--unprivileged] [--usual-limit | --rmem-max BYTES]\n"
    "                   [--paused-reader]] [--mode report|json|brief|html|csv | --modes]\n"
    "                   [--serverlist PATH] [--simnet PATH] [--baseline PATH]\n"
    "  --scenario S      run one scenario, or several (S2,S2c,S2d), in the table's order\n"
    "                    (default all). S2c and S2d are second runs of S2: each round first\n"
    "                    runs serverlist in the directory, so that the run measured has its\n"
    "                    cache file; in S2d the master is a port where nothing listens. Their\n"
    "                    CPU ratio is to that first run's, in each round; they run no baseline.\n"
    "                    S1v6 and L1v6 are S1 and L1 with a third of the servers on IPv6 alone\n"
    "  --rounds N        runs of each client per scenario and condition, 1..100 (default 3);\n"
    "                    medians are shown\n"
    "  --smoke           S1, one round\n"
    "  --unprivileged    run the clients as the user nobody (uid/gid 65534 where there is no\n"
    "                    such user), so their receive queue is capped by net.core.rmem_max\n"
    "  --rmem-max BYTES  as root, set net.core.rmem_max to BYTES (4096..2147483647) for each\n"
    "                    run and put the machine's value back after it, also when the bench\n"
    "                    fails or is ended by a signal (all but SIGKILL)\n"
    "  --usual-limit     the same as --rmem-max 212992, the limit most distributions ship\n"
    "  --paused-reader   the clients' stdout is a pipe to a reader in the bench that starts\n"
    "                    1 s after the client and then reads 20 MB/s (default: stdout to a file)\n"
    "  --matrix          every scenario under three conditions: root, stdout to a file; nobody\n"
    "                    at the usual limit, a file; nobody at the usual limit, the paused\n"
    "                    reader. Needs root; ends with one markdown table of all of them.\n"
    "                    The first condition also runs serverlist with --json, --brief,\n"
    "                    --html and --csv\n"
    "  --mode M          serverlist's output: report (the default), json, brief, html or csv\n"
    "                    (the option of that name), under every condition; the baseline is\n"
    "                    the same in all\n"
    "  --modes           serverlist in all five modes under every condition, side by side,\n"
    "                    with the CPU of each as a ratio to the report's, and of --html and\n"
    "                    --csv also to --brief's\n"
    "  --keep            keep each run's directory (outputs, simnet summary) and print its path\n"
    "The clients' stderr is a pseudo-terminal; serverlist's own drop count is read from the\n"
    "summary it prints there (column cl_drops, '-' when it printed none).\n";

}  // namespace

// Parses in one pass into local flags. Then it checks how the flags combine, builds the
// conditions, applies the modes, checks for root and applies --smoke. Last, it splits and checks
// the scenario names. Checking after the loop makes the result the same whatever order the flags
// come in.
std::optional<Settings> parseArguments(int argc, char** argv, int& exitCode) {
  Settings settings;
  std::string scenario = "all";
  bool smoke = false;
  bool matrix = false;
  bool singleCondition = false;  // one of the flags that make up a condition was given
  bool unprivileged = false;
  bool pausedReader = false;
  std::optional<std::uint64_t> rmemMax;
  std::optional<std::vector<Mode>> modes;  // none: each condition's own
  // Every early return below except --help leaves 2, so a caller can tell a usage error from a
  // plain help request.
  exitCode = 2;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argv entry as this flag's value and advances i, so the loop does not read it
    // again as a flag. A flag given last, such as a trailing "--rounds", prints the error and
    // yields nothing.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "scale_bench: %s needs a value\n%s", argv[i], kUsage);
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    // Help returns at once. Flags after it are never looked at, and any earlier error has already
    // returned.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      exitCode = 0;
      return std::nullopt;
    }
    if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--unprivileged") {
      unprivileged = true;
      singleCondition = true;
    } else if (arg == "--usual-limit") {
      // --usual-limit and --rmem-max both write rmemMax, so whichever comes last on the command
      // line wins.
      rmemMax = kUsualRmemMax;
      singleCondition = true;
    } else if (arg == "--paused-reader") {
      pausedReader = true;
      singleCondition = true;
    } else if (arg == "--matrix") {
      matrix = true;
    } else if (arg == "--keep") {
      settings.keep = true;
    } else if (arg == "--modes") {
      // --mode and --modes share one slot. A second of either, --modes twice included, is refused
      // rather than merged.
      if (modes) {
        std::fprintf(stderr, "scale_bench: give --mode or --modes once\n%s", kUsage);
        return std::nullopt;
      }
      modes.emplace(std::begin(kAllModes), std::end(kAllModes));
    } else if (arg == "--scenario" || arg == "--rounds" || arg == "--rmem-max" ||
               arg == "--serverlist" || arg == "--simnet" || arg == "--baseline" ||
               arg == "--mode") {
      std::optional<std::string> text = value();
      if (!text) {
        return std::nullopt;
      }
      if (arg == "--scenario") {
        scenario = *text;
      } else if (arg == "--mode") {
        std::optional<Mode> mode = parseMode(*text);
        if (!mode) {
          std::fprintf(stderr,
                       "scale_bench: --mode wants report, json, brief, html or csv, not '%s'\n",
                       text->c_str());
          return std::nullopt;
        }
        if (modes) {
          std::fprintf(stderr, "scale_bench: give --mode or --modes once\n%s", kUsage);
          return std::nullopt;
        }
        // A list holding just the one mode, which later replaces each condition's own list.
        modes.emplace(1, *mode);
      } else if (arg == "--rounds") {
        std::optional<std::uint64_t> rounds = parseUnsigned(*text);
        // parseUnsigned yields nothing for text it cannot read, and the range check is inclusive:
        // "0" and "101" are refused.
        if (!rounds || *rounds < 1 || *rounds > 100) {
          std::fprintf(stderr, "scale_bench: --rounds wants 1..100, not '%s'\n", text->c_str());
          return std::nullopt;
        }
        // The cast cannot overflow, since the value is at most 100 here.
        settings.rounds = static_cast<int>(*rounds);
      } else if (arg == "--rmem-max") {
        std::optional<std::uint64_t> bytes = parseUnsigned(*text);
        if (!bytes || *bytes < kLeastRmemMax || *bytes > kMostRmemMax) {
          std::fprintf(stderr, "scale_bench: --rmem-max wants %llu..%llu bytes, not '%s'\n",
                       static_cast<unsigned long long>(kLeastRmemMax),
                       static_cast<unsigned long long>(kMostRmemMax), text->c_str());
          return std::nullopt;
        }
        rmemMax = *bytes;
        singleCondition = true;
      } else if (arg == "--serverlist") {
        settings.binaries.serverlist = *text;
      } else if (arg == "--simnet") {
        settings.binaries.simnet = *text;
      } else {
        // The only flag left in this branch is --baseline.
        settings.binaries.baseline = *text;
      }
    } else {
      std::fprintf(stderr, "scale_bench: unknown argument '%s'\n%s", argv[i], kUsage);
      return std::nullopt;
    }
  }
  // --smoke and --keep may go with --matrix; only the four flags that build a single condition
  // conflict with it.
  if (matrix && singleCondition) {
    std::fprintf(stderr,
                 "scale_bench: --matrix sets the conditions itself; leave out --unprivileged, "
                 "--rmem-max, --usual-limit and --paused-reader\n%s",
                 kUsage);
    return std::nullopt;
  }
  // With none of the condition flags, this is makeCondition(false, nullopt, false), a single
  // default condition.
  settings.conditions =
      matrix ? matrixConditions() : std::vector{makeCondition(unprivileged, rmemMax, pausedReader)};
  // An explicit --mode or --modes overrides every condition's own list, the matrix's included.
  if (modes) {
    for (Condition& condition : settings.conditions) {
      condition.modes = *modes;
    }
  }
  for (const Condition& condition : settings.conditions) {
    // This is checked after the conditions exist, so the rmem_max that --matrix sets needs root as
    // much as --rmem-max does.
    if (condition.rmemMax && geteuid() != 0) {
      std::fprintf(stderr, "scale_bench: setting net.core.rmem_max (%s) needs root\n",
                   matrix ? "--matrix" : "--rmem-max, --usual-limit");
      return std::nullopt;
    }
  }
  // Applied after parsing, so --smoke wins over any --scenario or --rounds, before or after it.
  if (smoke) {
    scenario = "S1";
    settings.rounds = 1;
  }
  std::vector<std::string> names;
  // Splits on commas, and start <= size keeps the last piece. For "S2,S2c" it yields "S2" (comma
  // at 2), then "S2c" (find gives npos, clamped to 6), and stops at start 7. A trailing comma, or
  // an empty --scenario, gives an empty name that is checked like any other.
  for (std::size_t start = 0; start <= scenario.size();) {
    const std::size_t comma = std::min(scenario.find(',', start), scenario.size());
    names.push_back(scenario.substr(start, comma - start));
    start = comma + 1;
  }
  std::vector<Scenario> all = allScenarios();
  // All names are checked before any are selected, so one unknown name fails the whole run.
  for (const std::string& name : names) {
    if (name != "all" && std::none_of(all.begin(), all.end(),
                                      [&](const Scenario& known) { return known.name == name; })) {
      std::fprintf(stderr, "scale_bench: unknown scenario '%s'\n%s", name.c_str(), kUsage);
      return std::nullopt;
    }
  }
  // Walking the table rather than the names keeps the table's order. It also selects a scenario
  // named twice, as in "S1,S1" or "all,S1", only once. Moving out of `all` works because the table
  // is not used afterwards.
  for (Scenario& candidate : all) {
    if (std::any_of(names.begin(), names.end(), [&](const std::string& name) {
          return name == "all" || name == candidate.name;
        })) {
      settings.scenarios.push_back(std::move(candidate));
    }
  }
  return settings;
}

}  // namespace scale_bench
