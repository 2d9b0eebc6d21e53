// What the bench undoes on every way out: net.core.rmem_max, and the directory of the run.
//
// The setting is machine-wide and shared with everything else on the machine, so it is changed
// only around each run that asks for it, and put back after the run, on an early return, an
// exception, exit(), and a signal that ends the bench. Only SIGKILL can leave it changed. A
// signal also removes the directory of the run in progress (unless --keep), whose output can
// be tens of MB; the run's children end with the bench by themselves (PR_SET_PDEATHSIG).

#ifndef SERVERLIST_BENCH_SCALE_BENCH_EXIT_UNDO_H_
#define SERVERLIST_BENCH_SCALE_BENCH_EXIT_UNDO_H_

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace scale_bench {

// The machine's net.core.rmem_max now, or nothing when it cannot be read.
std::optional<std::uint64_t> readRmemMax();

// The value put back after the last run that changed the setting, as text; empty before one.
std::string rmemMaxBeforeLastRun();

// Writes the machine's value back if a run changed it; true when nothing is left changed.
// Async-signal-safe.
bool putBackRmemMax();

// Catches the signals that end the bench, so that they undo what a run changed first, and puts
// the setting back at exit().
Status installExitUndo();

// While it lives, a signal that ends the bench also removes the run's directory.
struct RunDirectoryMark {
  explicit RunDirectoryMark(const std::string& path);
  RunDirectoryMark(const RunDirectoryMark&) = delete;
  RunDirectoryMark& operator=(const RunDirectoryMark&) = delete;
  ~RunDirectoryMark();
};

// Holds net.core.rmem_max at a run's value while it lives; `putBack` reports a failure, the
// destructor covers the early ways out.
struct RmemMaxScope {
  bool engaged = false;
  std::uint64_t value = 0;  // what this run set

  RmemMaxScope() = default;
  RmemMaxScope(const RmemMaxScope&) = delete;
  RmemMaxScope& operator=(const RmemMaxScope&) = delete;
  ~RmemMaxScope();

  Status set(std::uint64_t wanted);

  // Set when another process changed the setting while the run held it: its figures were
  // taken at an unknown limit.
  std::optional<std::string> changedByOthers() const;

  Status putBack();
};

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_EXIT_UNDO_H_
