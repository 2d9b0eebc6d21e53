#ifndef SERVERLIST_RUN_SUMMARY_H_
#define SERVERLIST_RUN_SUMMARY_H_

#include <string>

#include "output/run_summary.h"

// The run's summary line, with its line feed: "serverlist: 12 servers answered (14 listed,
// 3 remembered); 1.52 s", and with several masters "(2 masters, 1 answered, 14 listed,
// 3 remembered)". The other counts are told only when they are not zero: "; 3 replies lost to
// a full queue", "; 1234 reports not printed: the reader fell behind", then "; 800000 listed
// servers not asked (more than 200000)" and, last, how long the run took. A master that did not
// answer and a cache not saved are not in it: each has a line of its own, which comes first.
std::string summaryLine(const RunSummary& counts);

#endif  // SERVERLIST_RUN_SUMMARY_H_
