#include "run/summary.h"

#include <gtest/gtest.h>

namespace {

TEST(Summary, TellsWhatTheRunDid) {
  struct Case {
    RunCounts counts;
    const char* line;
  };
  const Case cases[] = {
      {{4998, 5000, 12, true, 0, 2, ""},
       "serverlist: 4998 servers answered (5000 listed, 12 remembered); 2 replies lost to a full "
       "queue\n"},
      {{1, 0, 1, false, 0, 1, ""},
       "serverlist: 1 server answered (the master did not answer, 1 remembered); 1 reply lost to "
       "a full queue\n"},
      {{0, 0, 0, true, 0, 0, "cannot replace servercache.dat: Permission denied"},
       "serverlist: 0 servers answered (0 listed, 0 remembered); 0 replies lost to a full queue; "
       "cache not saved: cannot replace servercache.dat: Permission denied\n"},
      {{2, 0, 0, false, 3, 0, ""},
       "serverlist: 2 servers answered (3 asked directly); 0 replies lost to a full queue\n"},
      {{7, 9, 1000000, true, 0, 0, "", true},
       "serverlist: 7 servers answered (9 listed, 1000000 remembered); 0 replies lost to a full "
       "queue; only the first 1000000 lines or 64 MiB of the cache were read\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summaryLine(c.counts), c.line);
  }
}

}  // namespace
