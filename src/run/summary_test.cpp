/*
 * Checks summaryLine against whole expected lines, so each case fixes which counts are told, their
 * order, the wording for one and for many, the masters clause, the cache notes and the closing
 * time. The positional initialisers follow RunSummary's field order, which the expected lines show
 * begins answered, listed, remembered, masterAnswered, direct, dropped, cacheError; the other
 * cases name their fields. Every case that leaves took unset ends in 0.00 s.
 */
#include "run/summary.h"

#include <gtest/gtest.h>

namespace {

TEST(Summary, TellsWhatTheRunDid) {
  struct Case {
    RunSummary counts;
    const char* line;
  };
  // A cacheError is never printed here, and it also hides cacheUnlocked, as the last two cases
  // show: their counts are the same and only the error differs. With direct above zero the clause
  // is just "3 asked directly". The cut-short case prints the bounds kMaxCacheLines and
  // kMaxCacheBytes >> 20, not remembered. With three masters, the answered count comes from their
  // flags, two true of three; a single master that did not answer still gets the plain listed and
  // remembered clause, because asked() switches only above one master.
  const Case cases[] = {
      {{4998, 5000, 12, true, 0, 2, ""},
       "serverlist: 4998 servers answered (5000 listed, 12 remembered); 2 replies lost to a full "
       "queue; 0.00 s\n"},
      // A master that did not answer and a cache not saved each have a line of their own before
      // this one: they are not told again.
      {{1, 0, 1, false, 0, 1, ""},
       "serverlist: 1 server answered (0 listed, 1 remembered); 1 reply lost to a full queue; "
       "0.00 s\n"},
      {{0, 0, 0, true, 0, 0, "cannot replace servercache.dat: Permission denied"},
       "serverlist: 0 servers answered (0 listed, 0 remembered); 0.00 s\n"},
      {{2, 0, 0, false, 3, 0, ""}, "serverlist: 2 servers answered (3 asked directly); 0.00 s\n"},
      {{7, 9, 1000000, true, 0, 0, "", 0, 0, true},
       "serverlist: 7 servers answered (9 listed, 1000000 remembered); only the first 1000000 "
       "lines or 64 MiB of the cache were read; 0.00 s\n"},
      // Several masters are counted; one is told as before.
      {{150,
        150,
        2,
        true,
        0,
        0,
        "",
        0,
        0,
        false,
        0,
        0,
        150,
        {{"192.0.2.7:1", true, 100}, {"192.0.2.8:1", false, 0}, {"192.0.2.9:1", true, 50}}},
       "serverlist: 150 servers answered (3 masters, 2 answered, 150 listed, 2 remembered); 0.00 "
       "s\n"},
      {{1, 0, 0, false, 0, 0, "", 0, 0, false, 0, 0, 1, {{"192.0.2.7:1", false, 0}}},
       "serverlist: 1 server answered (0 listed, 0 remembered); 0.00 s\n"},
      // Reports the reader did not take, replies past their sender's bound, listed servers past
      // the list bound, long cache lines and a save without its lock: each only when there are
      // some, one or more.
      {{.answered = 5000,
        .listed = 5000,
        .masterAnswered = true,
        .cacheError = "",
        .reportsNotPrinted = 1234},
       "serverlist: 5000 servers answered (5000 listed, 0 remembered); 1234 reports not printed: "
       "the reader fell behind; 0.00 s\n"},
      {{.answered = 5000,
        .listed = 5000,
        .masterAnswered = true,
        .cacheError = "",
        .listedBeyondLimit = 2,
        .reportsNotPrinted = 1},
       "serverlist: 5000 servers answered (5000 listed, 0 remembered); 1 report not printed: the "
       "reader fell behind; 2 listed servers not asked (more "
       "than 200000); 0.00 s\n"},
      {{.answered = 1,
        .masterAnswered = true,
        .cacheError = "",
        .listedBeyondLimit = 2,
        .repliesNotPrinted = 171234},
       "serverlist: 1 server answered (0 listed, 0 remembered); "
       "171234 replies not printed: repeated, or from more than 10000 senders not asked; 2 "
       "listed servers not asked (more than 200000); 0.00 s\n"},
      {{.answered = 1, .masterAnswered = true, .cacheError = "", .repliesNotPrinted = 1},
       "serverlist: 1 server answered (0 listed, 0 remembered); "
       "1 reply not printed: repeated, or from more than 10000 senders not asked; 0.00 s\n"},
      {{.answered = 20,
        .listed = 200000,
        .masterAnswered = true,
        .cacheError = "",
        .listedBeyondLimit = 800000},
       "serverlist: 20 servers answered (200000 listed, 0 remembered); 800000 listed servers not "
       "asked (more than 200000); 0.00 s\n"},
      {{.answered = 20,
        .listed = 200000,
        .masterAnswered = true,
        .cacheError = "cannot save servercache.dat: Is a directory",
        .listedBeyondLimit = 1},
       "serverlist: 20 servers answered (200000 listed, 0 remembered); 1 listed server not asked "
       "(more than 200000); 0.00 s\n"},
      {{.answered = 20, .listed = 200000, .masterAnswered = true, .cacheError = ""},
       "serverlist: 20 servers answered (200000 listed, 0 remembered); 0.00 s\n"},
      {{.answered = 3,
        .listed = 3,
        .remembered = 1,
        .masterAnswered = true,
        .cacheError = "",
        .cacheLinesTooLong = 1,
        .cacheUnlocked = "another save held it for 2 s"},
       "serverlist: 3 servers answered (3 listed, 1 remembered); "
       "1 cache line skipped: longer than 65535 bytes; cache saved without its lock: another "
       "save held it for 2 s; 0.00 s\n"},
      // A save that failed is not said to have gone without the lock.
      {{.answered = 3,
        .listed = 3,
        .remembered = 1,
        .masterAnswered = true,
        .cacheError = "cannot save servercache.dat: Is a directory",
        .cacheLinesTooLong = 2,
        .cacheUnlocked = "another save held it for 2 s"},
       "serverlist: 3 servers answered (3 listed, 1 remembered); "
       "2 cache lines skipped: longer than 65535 bytes; 0.00 s\n"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so a failing case is reported and the loop goes on to check
  // the rest.
  for (const Case& c : cases) {
    EXPECT_EQ(summaryLine(c.counts), c.line);
  }
}

// What the lists were refused and the requests the system would not send: each count only when
// there are some, after the other counts of listed servers.
TEST(Summary, CountsRefusedListEntriesAndUnsentRequestsOnlyWhenThereAreSome) {
  struct Case {
    std::uint64_t crowded, noServer, tooNear, unsent;
    std::string tail;
  };
  // The last case sets all four at once and shows their fixed order (crowded, no server, too near,
  // unsent), each with its own wording for one and many, such as 1 listed server and 2 listed
  // entries.
  const Case cases[] = {
      {0, 0, 0, 0, ""},
      {4614, 0, 0, 0, "; 4614 listed servers not asked (more than 64 at one address)"},
      {0, 1, 0, 0, "; 1 listed entry not asked (no server's address and port)"},
      {0, 0, 2, 0,
       "; 2 listed servers not asked (loopback or private, listed by a master farther away)"},
      {0, 0, 0, 3, "; 3 requests not sent (the system refused them)"},
      {1, 2, 1, 1,
       "; 1 listed server not asked (more than 64 at one address); 2 listed entries not asked (no "
       "server's address and port); 1 listed server not asked (loopback or private, listed by a "
       "master farther away); 1 request not sent (the system refused them)"},
  };
  for (const Case& c : cases) {
    // A listedBeyondLimit of 5 puts a known part ahead of every tail, so each case also checks
    // that these counts come after the bound on listed servers.
    RunSummary counts{64, 64, 0, true, 0, 0, ""};
    counts.listedBeyondLimit = 5;
    counts.listedCrowded = c.crowded;
    counts.listedNoServer = c.noServer;
    counts.listedTooNear = c.tooNear;
    counts.unsent = c.unsent;
    // The crowded message takes its number from mostPerAddress in the counts, not from a constant,
    // so it is set here to give "more than 64".
    counts.mostPerAddress = 64;
    EXPECT_EQ(summaryLine(counts),
              "serverlist: 64 servers answered (64 listed, 0 remembered); 5 listed servers not "
              "asked (more than 200000)" +
                  c.tail + "; 0.00 s\n");
  }
}

// How long the run took ends the line, in hundredths of a second, rounded.
TEST(Summary, EndsWithHowLongTheRunTook) {
  struct Case {
    std::chrono::milliseconds took;
    const char* tail;
  };
  // seconds() rounds to hundredths as (ms + 5) / 10: 1524 gives 152, "1.52"; 999 gives 100,
  // "1.00"; 60 gives 6, padded through 106 to "06", so "0.06"; 12345 gives 1235, "12.35".
  for (const Case& c : {Case{std::chrono::milliseconds(1524), "); 1.52 s\n"},
                        Case{std::chrono::milliseconds(999), "); 1.00 s\n"},
                        Case{std::chrono::milliseconds(60), "); 0.06 s\n"},
                        Case{std::chrono::milliseconds(12345), "); 12.35 s\n"}}) {
    RunSummary counts{3, 3, 0, true, 0, 0, ""};
    counts.took = c.took;
    // The expected text stops before the closing parenthesis, which each case's tail supplies
    // along with the time.
    EXPECT_EQ(summaryLine(counts),
              std::string("serverlist: 3 servers answered (3 listed, 0 remembered") + c.tail);
  }
}

}  // namespace
