// Medians over the rounds, and the bench's printout: header, each scenario, the markdown tables.

#ifndef SERVERLIST_BENCH_SCALE_BENCH_REPORT_H_
#define SERVERLIST_BENCH_SCALE_BENCH_REPORT_H_

#include <set>
#include <string>
#include <vector>

#include "scale_bench/options.h"
#include "scale_bench/run.h"
#include "scale_bench/scenarios.h"

namespace scale_bench {

// Each figure's median over the runs; a figure that no run has (NaN) stays NaN.
Figures medians(const std::vector<Figures>& runs);

// Every figure NaN: the baseline's, in a scenario that does not run it.
Figures noFigures();

// serverlist's figures in one output mode.
struct ModeFigures {
  Mode mode;
  Figures figures;
};

struct ScenarioResult {
  const Scenario* scenario;
  const Condition* condition;
  std::vector<ModeFigures> serverlist;  // in the condition's order of modes
  Figures baseline;                     // noFigures() for a second run
};

// The machine, the command, the binaries, the conditions and what the columns mean.
void printHeader(int argc, char** argv, const Settings& settings);

// A scenario's block under one condition: every figure of every client, the ratios, the notes.
// A second run's CPU is also set beside its first run's, when `earlier` holds that one under
// the same condition.
void printScenario(const ScenarioResult& result, int rounds, const std::set<std::string>& notes,
                   const std::vector<ScenarioResult>& earlier);

// The markdown table of every scenario and condition, and the modes' CPU beside the report's.
void printMarkdown(const std::vector<ScenarioResult>& results);

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_REPORT_H_
