// The event log: one line per event, timed from the first list request.

#include "simnet/event_log.h"

namespace simnet {

// At most this many lines are held while the origin is unknown; commitLine only counts the lines
// past it in earlyDropped, so a run that never sees a list request cannot grow memory without
// bound.
constexpr std::size_t kMaxEarlyEvents = 1'000'000;

static void writeLogLine(EventLog& log, Nanos at, std::string_view text) {
  long long micros = floorDiv(at - log.origin, kMicrosecond);
  // The precision form prints exactly text.size() bytes, since a string_view need not end in a
  // zero byte.
  std::fprintf(log.file.get(), "%lld %.*s\n", micros, static_cast<int>(text.size()), text.data());
}

std::string& startLine(EventLog& log) {
  log.line.clear();
  return log.line;
}

void commitLine(EventLog& log, Nanos at) {
  if (log.originKnown) {
    writeLogLine(log, at, log.line);
  } else if (log.early.size() < kMaxEarlyEvents) {
    log.early.emplace_back(at, log.line);
  } else {
    ++log.earlyDropped;
  }
}

void logEvent(EventLog& log, Nanos at, std::string_view text) {
  if (logging(log)) {
    startLine(log) = text;
    commitLine(log, at);
  }
}

void setLogOrigin(EventLog& log, Nanos origin) {
  log.originKnown = true;
  log.origin = origin;
  // The origin is recorded even when no file is open, so later timing still has it.
  if (!logging(log)) {
    return;
  }
  for (const auto& [at, text] : log.early) {
    writeLogLine(log, at, text);
  }
  log.early.clear();
  // Once the origin is known, commitLine writes straight to the file, so the held buffer is never
  // used again and its memory can go.
  log.early.shrink_to_fit();
}

}  // namespace simnet
