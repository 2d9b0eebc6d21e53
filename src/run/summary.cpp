#include "run/summary.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cache/cache_file.h"
#include "cache/line_reader.h"
#include "query/engine.h"

namespace {

std::string counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

// What the run asked: its masters and their lists, or the servers asked directly. A master that
// did not answer is named on a line of its own before this one, terminal or not, and so is not
// told again here.
std::string asked(const RunSummary& counts) {
  if (counts.direct > 0) {
    return std::to_string(counts.direct) + " asked directly";
  }
  if (counts.masters.size() > 1) {
    const auto answered =
        std::count_if(counts.masters.begin(), counts.masters.end(),
                      [](const MasterSummary& master) { return master.answered; });
    return std::to_string(counts.masters.size()) + " masters, " + std::to_string(answered) +
           " answered, " + std::to_string(counts.listed) + " listed, " +
           std::to_string(counts.remembered) + " remembered";
  }
  return std::to_string(counts.listed) + " listed, " + std::to_string(counts.remembered) +
         " remembered";
}

// "3 replies lost to a full queue": a count and what befell them, told only when not zero.
void addCount(std::uint64_t count, const char* one, const char* many, const std::string& what,
              std::vector<std::string>& parts) {
  if (count > 0) {
    parts.push_back(counted(count, one, many) + what);
  }
}

// What was asked and lost, or not asked, sent or printed.
void addNotDone(const RunSummary& counts, std::vector<std::string>& parts) {
  if (counts.unanswered > 0) {
    parts.push_back(std::to_string(counts.unanswered) + " did not answer after " +
                    counted(counts.mostRequests, "request", "requests") + " (" +
                    counted(counts.requests, "request", "requests") + " in all)");
  }
  addCount(counts.dropped, "reply", "replies", " lost to a full queue", parts);
  addCount(counts.reportsNotPrinted, "report", "reports", " not printed: the reader fell behind",
           parts);
  addCount(counts.repliesNotPrinted, "reply", "replies",
           " not printed: repeated, or from more than " + std::to_string(kMostUnaskedSenders) +
               " senders not asked",
           parts);
  addCount(counts.listedBeyondLimit, "listed server", "listed servers",
           " not asked (more than " + std::to_string(kMaxListedServers) + ")", parts);
  addCount(counts.listedCrowded, "listed server", "listed servers",
           " not asked (more than " + std::to_string(counts.mostPerAddress) + " at one address)",
           parts);
  addCount(counts.listedNoServer, "listed entry", "listed entries",
           " not asked (no server's address and port)", parts);
  addCount(counts.listedTooNear, "listed server", "listed servers",
           " not asked (loopback or private, listed by a master farther away)", parts);
  addCount(counts.unsent, "request", "requests", " not sent (the system refused them)", parts);
}

// What became of the cache file. A cache not saved is named on a line of its own, as a master
// that did not answer is; a save that went without its lock is told only here.
void addCache(const RunSummary& counts, std::vector<std::string>& parts) {
  if (counts.cacheCutShort) {
    parts.push_back("only the first " + std::to_string(kMaxCacheLines) + " lines or " +
                    std::to_string(kMaxCacheBytes >> 20) + " MiB of the cache were read");
  }
  addCount(counts.cacheLinesTooLong, "cache line", "cache lines",
           " skipped: longer than " + std::to_string(kMaxCacheLine - 1) + " bytes", parts);
  if (counts.cacheError.empty() && !counts.cacheUnlocked.empty()) {
    parts.push_back("cache saved without its lock: " + counts.cacheUnlocked);
  }
}

// "1.52 s"
std::string seconds(std::chrono::milliseconds took) {
  const auto hundredths = (took.count() + 5) / 10;
  const std::string fraction = std::to_string(100 + hundredths % 100).substr(1);
  return std::to_string(hundredths / 100) + "." + fraction + " s";
}

}  // namespace

std::string summaryLine(const RunSummary& counts) {
  std::vector<std::string> parts{counted(counts.answered, "server", "servers") + " answered (" +
                                 asked(counts) + ")"};
  addNotDone(counts, parts);
  addCache(counts, parts);
  parts.push_back(seconds(counts.took));
  std::string line = "serverlist: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    line += (i > 0 ? "; " : "") + parts[i];
  }
  line += '\n';
  return line;
}
