#ifndef SERVERLIST_RUN_SUMMARY_H_
#define SERVERLIST_RUN_SUMMARY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "output/json_report.h"

// What a run did, for the person who started it.
struct RunCounts {
  std::uint64_t answered = 0;    // servers that sent a status reply
  std::uint64_t listed = 0;      // servers in the master's lists
  std::uint64_t remembered = 0;  // servers taken from the cache file
  bool masterAnswered = false;
  std::uint64_t direct = 0;  // servers named on the command line, when no master was asked
  std::uint64_t drops = 0;   // datagrams the kernel dropped for a full queue
  std::string cacheError;    // why the cache could not be saved; empty when it was
  std::uint64_t listedBeyondLimit = 0;   // list entries past kMaxListedServers, not asked
  std::uint64_t reportsNotPrinted = 0;   // dropped past the window for a reader that fell behind
  bool cacheCutShort = false;            // the cache file went on past what is read of it
  std::uint64_t unanswered = 0;          // servers asked that never answered
  unsigned mostRequests = 0;             // that any of them got
  std::uint64_t requests = 0;            // status requests sent in all, first and again
  std::vector<MasterSummary> masters{};  // each master asked
};

// The run's summary line, with its line feed: "serverlist: 12 servers answered (14 listed,
// 3 remembered); 0 replies lost to a full queue", and with several masters "(2 masters,
// 1 answered, 14 listed, 3 remembered)". Counts that are mostly zero are told only when
// they are not: "; 1234 reports not printed: the reader fell behind", then "; 800000 listed
// servers not asked (more than 200000)", before the cause of a cache not saved.
std::string summaryLine(const RunCounts& counts);

#endif  // SERVERLIST_RUN_SUMMARY_H_
