// The command line: what a bench run measures, how often, and with which binaries.

#ifndef SERVERLIST_BENCH_SCALE_BENCH_OPTIONS_H_
#define SERVERLIST_BENCH_SCALE_BENCH_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "scale_bench/child.h"
#include "scale_bench/scenarios.h"

namespace scale_bench {

// Where the build put them, unless the command line says otherwise.
struct Binaries {
  std::string serverlist = SERVERLIST_BINARY;
  std::string simnet = SIMNET_BINARY;
  std::string baseline = BASELINE_BINARY;
};

struct Settings {
  std::vector<Scenario> scenarios;
  std::vector<Condition> conditions;
  int rounds = 3;
  bool keep = false;
  Credentials nobody;
  Binaries binaries;
};

// Returns the settings, or nothing after printing why (`exitCode` tells how to leave).
std::optional<Settings> parseArguments(int argc, char** argv, int& exitCode);

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_OPTIONS_H_
