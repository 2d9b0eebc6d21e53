// main: runs every scenario under every condition, round after round, and prints the tables.
//
// scale_bench runs the real serverlist and the baseline client against simnet with thousands of
// servers and prints, for each, how many replies it printed and lost and what it spent in CPU
// time, memory and receive queue. The baseline does the same protocol work as cheaply as the
// machine allows, so the gap between its row and serverlist's is serverlist's own cost.
// serverlist runs with its default report, or with --json, --brief, --html or --csv (--mode,
// --modes).
//
// Each run gets a fresh simnet (pinned to CPU 1 at real-time priority, so that the servers keep
// their schedule) and a fresh client pinned to CPU 0. While the client runs, its socket's
// receive queue and drop counter are read from /proc every 2 ms. The client's standard error is
// a pseudo-terminal, so that serverlist prints its run summary there and the bench can show its
// own count of replies lost to a full queue beside the kernel's.
//
// A run happens under a condition, to measure what users have as well as what root gets:
// - as root or unprivileged: the client drops to the user nobody before exec, so its receive
//   queue is capped by net.core.rmem_max;
// - at the machine's net.core.rmem_max or at another one (212,992 bytes, the usual limit), which
//   the bench sets for the run and puts back afterwards, also when it fails or is interrupted;
// - standard output to a file, or a pipe to a paused reader: a thread of the bench that starts
//   reading 1 s after the client and then reads at 20 MB/s, writing what it reads to the file.
// --matrix runs every scenario under three of them, and serverlist in all five modes under the
// first, so one run gives the whole table.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "scale_bench/child.h"
#include "scale_bench/exit_undo.h"
#include "scale_bench/files.h"
#include "scale_bench/options.h"
#include "scale_bench/report.h"
#include "scale_bench/run.h"
#include "scale_bench/scenarios.h"

namespace scale_bench {
namespace {

bool binariesPresent(const Binaries& binaries) {
  bool ok = true;
  for (const std::string* path : {&binaries.serverlist, &binaries.simnet, &binaries.baseline}) {
    if (access(path->c_str(), X_OK) != 0) {
      std::fprintf(stderr, "scale_bench: cannot run %s: %s\n", path->c_str(), errnoText().c_str());
      ok = false;
    }
  }
  return ok;
}

int runBench(int argc, char** argv) {
  int exitCode = 0;
  std::optional<Settings> settings = parseArguments(argc, argv, exitCode);
  if (!settings) {
    return exitCode;
  }
  settings->nobody = lookUpNobody();
  bool setsRmemMax = false;
  for (const Condition& condition : settings->conditions) {
    setsRmemMax = setsRmemMax || condition.rmemMax.has_value();
  }
  // The handlers also remove an interrupted run's directory, so they are there for every run.
  if (Status installed = installExitUndo(); !installed.ok()) {
    std::fprintf(stderr, "scale_bench: %s\n", installed.error.c_str());
    return 1;
  }
  printHeader(argc, argv, *settings);
  if (!binariesPresent(settings->binaries)) {
    return 1;
  }
  std::vector<ScenarioResult> results;
  for (const Scenario& scenario : settings->scenarios) {
    for (const Condition& condition : settings->conditions) {
      // serverlist once in each mode, then the baseline; runs[i] holds the rounds of order[i].
      // The baseline keeps no cache, so it has no second run.
      std::vector<std::pair<Client, Mode>> order;
      for (Mode mode : condition.modes) {
        order.emplace_back(Client::kServerList, mode);
      }
      const bool baseline = scenario.start == Start::kFirst;
      if (baseline) {
        order.emplace_back(Client::kBaseline, Mode::kReport);
      }
      std::vector<std::vector<Figures>> runs(order.size());
      std::set<std::string> notes;
      for (int round = 0; round < settings->rounds; ++round) {
        // Alternate the order, so no client always runs on a machine another one warmed.
        for (std::size_t step = 0; step < order.size(); ++step) {
          std::size_t which = round % 2 == 1 ? order.size() - 1 - step : step;
          const auto [client, mode] = order[which];
          std::fprintf(stderr, "scale_bench: %s [%s] round %d/%d: %s\n", scenario.name.c_str(),
                       condition.name.c_str(), round + 1, settings->rounds,
                       runLabel(client, mode).c_str());
          RunResult run = runOnce(*settings, condition, scenario, client, mode);
          if (!run.ran) {
            std::fprintf(stderr, "scale_bench: %s [%s]: %s\n", scenario.name.c_str(),
                         condition.name.c_str(), run.error.c_str());
            return 1;
          }
          runs[which].push_back(run.figures);
          notes.insert(run.notes.begin(), run.notes.end());
        }
      }
      ScenarioResult result{&scenario, &condition, {}, noFigures()};
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i].first == Client::kBaseline) {
          result.baseline = medians(runs[i]);
        } else {
          result.serverlist.push_back(ModeFigures{order[i].second, medians(runs[i])});
        }
      }
      printScenario(result, settings->rounds, notes, results);
      results.push_back(result);
    }
  }
  printMarkdown(results);
  if (setsRmemMax) {
    std::optional<std::uint64_t> now = readRmemMax();
    std::printf("\nnet.core.rmem_max after the bench: %s (before the last run: %s)\n",
                now ? std::to_string(*now).c_str() : "?", rmemMaxBeforeLastRun().c_str());
  }
  return 0;
}

}  // namespace
}  // namespace scale_bench

// Every way out of the bench passes here or through a handler that puts net.core.rmem_max back.
int main(int argc, char** argv) {
  try {
    int status = scale_bench::runBench(argc, argv);
    scale_bench::putBackRmemMax();
    return status;
  } catch (const std::exception& error) {
    scale_bench::putBackRmemMax();
    std::fprintf(stderr, "scale_bench: %s\n", error.what());
  } catch (...) {
    scale_bench::putBackRmemMax();
    std::fprintf(stderr, "scale_bench: an unknown exception\n");
  }
  return 1;
}
