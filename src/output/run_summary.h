#ifndef SERVERLIST_OUTPUT_RUN_SUMMARY_H_
#define SERVERLIST_OUTPUT_RUN_SUMMARY_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// What one master did.
struct MasterSummary {
  std::string address;
  bool answered = false;     // a list datagram came from it
  std::uint64_t listed = 0;  // distinct servers in its lists, those of other masters included
};

// What a run did: the one account that both the summary line and the JSON summary are made from.
struct RunSummary {
  std::uint64_t answered = 0;    // servers that sent a status reply
  std::uint64_t listed = 0;      // distinct servers in the masters' lists
  std::uint64_t remembered = 0;  // servers taken from the cache file
  bool masterAnswered = false;   // any master
  std::uint64_t direct = 0;      // servers named on the command line, when no master was asked
  std::uint64_t dropped = 0;     // datagrams the kernel dropped for a full queue
  std::string cacheError;        // why the cache could not be saved; empty when it was
  std::uint64_t listedBeyondLimit = 0;   // list entries past kMaxListedServers, not asked
  std::uint64_t reportsNotPrinted = 0;   // dropped past the window for a reader that fell behind
  bool cacheCutShort = false;            // the cache file went on past what is read of it
  std::uint64_t unanswered = 0;          // servers asked that never answered
  unsigned mostRequests = 0;             // that any of them got
  std::uint64_t requests = 0;            // status requests sent in all, first and again
  std::vector<MasterSummary> masters{};  // each master asked
  bool cacheSaved = false;               // false too when no cache was used (--server)
  std::uint64_t repliesNotPrinted = 0;   // repeats, and those of senders not asked past a bound
  std::uint64_t listedNoServer = 0;      // list entries of no server's address or port, not asked
  std::uint64_t listedTooNear = 0;       // loopback or private addresses from a farther master
  std::uint64_t listedCrowded = 0;       // past the most servers taken at one address
  unsigned mostPerAddress = 0;           // that most, for the line
  std::uint64_t unsent = 0;              // status requests that the system refused to send
  std::uint64_t cacheLinesTooLong = 0;   // cache lines skipped for their length
  std::string cacheUnlocked{};           // why the cache was saved without its lock, if it was
  std::chrono::milliseconds took{0};     // from the start of the window to the run's end
};

#endif  // SERVERLIST_OUTPUT_RUN_SUMMARY_H_
