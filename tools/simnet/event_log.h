// The event log: one line per event, timed from the first list request.

#ifndef SERVERLIST_TOOLS_SIMNET_EVENT_LOG_H_
#define SERVERLIST_TOOLS_SIMNET_EVENT_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/clock.h"
#include "simnet/system.h"

namespace simnet {

// Times are microseconds since the first list request. Until one arrives, lines wait in memory
// (they will have negative times); if none ever arrives, the ready line is time zero.
struct EventLog {
  File file;
  bool originKnown = false;
  Nanos origin = 0;
  std::string line;  // the line being built; reused so that logging does not allocate
  std::vector<std::pair<Nanos, std::string>> early;
  std::uint64_t earlyDropped = 0;
};

inline bool logging(const EventLog& log) {
  return log.file != nullptr;
}

// A line is built in the text startLine() returns, then committed with its time. Only call
// these when logging(log).
std::string& startLine(EventLog& log);

void commitLine(EventLog& log, Nanos at);

// Logs one line of fixed text, when logging.
void logEvent(EventLog& log, Nanos at, std::string_view text);

// From now on lines are timed from `origin`; the lines held so far are written.
void setLogOrigin(EventLog& log, Nanos origin);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_EVENT_LOG_H_
