#include "run/summary.h"

#include <algorithm>

#include "cache/cache_file.h"
#include "cache/line_reader.h"
#include "query/engine.h"

namespace {

std::string counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

// What the run asked: its masters and their lists, or the servers asked directly.
void appendAsked(const RunSummary& counts, std::string& line) {
  if (counts.direct > 0) {
    line += std::to_string(counts.direct) + " asked directly); ";
  } else if (counts.masters.size() > 1) {
    const auto answered =
        std::count_if(counts.masters.begin(), counts.masters.end(),
                      [](const MasterSummary& master) { return master.answered; });
    line += std::to_string(counts.masters.size()) + " masters, " + std::to_string(answered) +
            " answered, " + std::to_string(counts.listed) + " listed, " +
            std::to_string(counts.remembered) + " remembered); ";
  } else {
    line += counts.masterAnswered ? std::to_string(counts.listed) + " listed"
                                  : std::string("the master did not answer");
    line += ", " + std::to_string(counts.remembered) + " remembered); ";
  }
}

// What was asked and lost, or not asked, sent or printed.
void appendNotDone(const RunSummary& counts, std::string& line) {
  if (counts.unanswered > 0) {
    line += std::to_string(counts.unanswered) + " did not answer after " +
            counted(counts.mostRequests, "request", "requests") + " (" +
            counted(counts.requests, "request", "requests") + " in all); ";
  }
  line += counted(counts.dropped, "reply", "replies") + " lost to a full queue";
  if (counts.reportsNotPrinted > 0) {
    line += "; " + counted(counts.reportsNotPrinted, "report", "reports") +
            " not printed: the reader fell behind";
  }
  if (counts.repliesNotPrinted > 0) {
    line += "; " + counted(counts.repliesNotPrinted, "reply", "replies") +
            " not printed: repeated, or from more than " + std::to_string(kMostUnaskedSenders) +
            " senders not asked";
  }
  if (counts.listedBeyondLimit > 0) {
    line += "; " + counted(counts.listedBeyondLimit, "listed server", "listed servers") +
            " not asked (more than " + std::to_string(kMaxListedServers) + ")";
  }
  if (counts.listedCrowded > 0) {
    line += "; " + counted(counts.listedCrowded, "listed server", "listed servers") +
            " not asked (more than " + std::to_string(counts.mostPerAddress) + " at one address)";
  }
  if (counts.listedNoServer > 0) {
    line += "; " + counted(counts.listedNoServer, "listed entry", "listed entries") +
            " not asked (no server's address and port)";
  }
  if (counts.listedTooNear > 0) {
    line += "; " + counted(counts.listedTooNear, "listed server", "listed servers") +
            " not asked (loopback or private, listed by a master farther away)";
  }
  if (counts.unsent > 0) {
    line += "; " + counted(counts.unsent, "request", "requests") +
            " not sent (the system refused them)";
  }
}

}  // namespace

std::string summaryLine(const RunSummary& counts) {
  std::string line = "serverlist: " + counted(counts.answered, "server", "servers") + " answered (";
  appendAsked(counts, line);
  appendNotDone(counts, line);
  if (counts.cacheCutShort) {
    line += "; only the first " + std::to_string(kMaxCacheLines) + " lines or " +
            std::to_string(kMaxCacheBytes >> 20) + " MiB of the cache were read";
  }
  if (counts.cacheLinesTooLong > 0) {
    line += "; " + counted(counts.cacheLinesTooLong, "cache line", "cache lines") +
            " skipped: longer than " + std::to_string(kMaxCacheLine - 1) + " bytes";
  }
  if (!counts.cacheError.empty()) {
    line += "; cache not saved: " + counts.cacheError;
  } else if (!counts.cacheUnlocked.empty()) {
    line += "; cache saved without its lock: " + counts.cacheUnlocked;
  }
  line += '\n';
  return line;
}
