#include "query/engine.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const Deadline kStart = Deadline() + 1h;
constexpr std::int64_t kWallStart = 1'800'000'000'000'000'000;
constexpr std::size_t kAny = 1'000'000;

Endpoint server(int i) {
  const std::uint8_t address[4] = {127, 1, 0, static_cast<std::uint8_t>(i)};
  return ipv4Endpoint(address, 27960);
}

Endpoint ipv6Loopback() {
  return ipv6Endpoint(in6addr_loopback.s6_addr, 5);
}

Endpoint master() {
  const std::uint8_t address[4] = {127, 0, 0, 1};
  return ipv4Endpoint(address, 27950);
}

// A run on a made-up clock: the engine, and every request it handed out, by address.
struct FakeRun {
  explicit FakeRun(unsigned retries = 2, Deadline window = kStart + 5s) {
    QuerySettings settings;
    settings.window = window;
    settings.retries = retries;
    engine = makeQueryEngine(settings);
  }

  // Takes what is due at `at`, as the receiver would, and counts it.
  void tick(Deadline at) {
    takeDue(engine, at, wall(at), kAny, due);
    for (const Endpoint& to : due.status) {
      ++requests[addressText(to)];
    }
    lists += due.lists.size();
  }

  // Ticks at every moment the engine asks to be woken, until `until`.
  void runUntil(Deadline until) {
    for (Deadline at = now; at < until;) {
      tick(at);
      now = at;
      const Deadline next = nextDueAt(engine, at);
      if (next == Deadline::max() || next <= at) {
        break;
      }
      at = std::min(next, until);
      if (at == until) {
        tick(at);
        now = at;
        break;
      }
    }
  }

  Answer answer(int i, Deadline at) {
    return recordAnswer(engine, server(i), addressText(server(i)), wall(at), true);
  }

  static std::int64_t wall(Deadline at) {
    return kWallStart + std::chrono::nanoseconds(at - kStart).count();
  }

  QueryEngine engine;
  DueRequests due;
  std::map<std::string, int> requests;
  std::size_t lists = 0;
  Deadline now = kStart;
};

TEST(QueryEngine, AsksEachListedServerOnceWhenEveryoneAnswers) {
  FakeRun run;
  addMaster(run.engine, master());
  finishRemembered(run.engine);
  run.tick(kStart);
  EXPECT_EQ(run.lists, 1u);
  addListed(run.engine, 0, {server(1), server(2), server(1)}, false, kStart + 10ms);
  addListed(run.engine, 0, {server(3)}, true, kStart + 11ms);
  run.tick(kStart + 11ms);
  EXPECT_EQ(run.requests,
            (std::map<std::string, int>{
                {"127.1.0.1:27960", 1}, {"127.1.0.2:27960", 1}, {"127.1.0.3:27960", 1}}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(run.answer(i, kStart + 100ms).asked);
  }
  run.now = kStart + 100ms;
  // The list's copies, asked for in case a datagram of the first was lost, bring nothing new.
  for (Deadline at = kStart + 100ms; at < kStart + 5s; at += 1ms) {
    const std::size_t lists = run.lists;
    run.tick(at);
    if (run.lists > lists) {
      addListed(run.engine, 0, {server(1), server(2), server(3)}, true, at + 10ms);
    }
  }
  EXPECT_EQ(run.lists, 3u);
  EXPECT_EQ(run.requests.size(), 3u);
  for (const auto& [address, count] : run.requests) {
    EXPECT_EQ(count, 1) << address;
  }
  const QueryCounts counts = finalCounts(run.engine);
  EXPECT_EQ(counts.listed, 3u);
  EXPECT_EQ(counts.answered, 3u);
  EXPECT_EQ(counts.unanswered, 0u);
  EXPECT_EQ(counts.requests, 3u);
}

TEST(QueryEngine, AsksAgainAfterTheRetryIntervalUpToTheRetries) {
  struct Case {
    unsigned retries;
    int requests;  // to the server that never answers
  };
  for (const Case& c : {Case{0, 1}, Case{2, 3}, Case{10, 9}}) {
    SCOPED_TRACE(c.retries);
    FakeRun run(c.retries);
    addNamedServer(run.engine, server(1));
    addNamedServer(run.engine, server(2));
    finishRemembered(run.engine);
    run.tick(kStart);
    EXPECT_EQ(run.due.status.size(), 2u);
    // Nothing is measured yet: the first retry comes after 1 s, not before.
    run.runUntil(kStart + 999ms);
    EXPECT_EQ(run.requests["127.1.0.1:27960"], 1);
    // Server 2 answers in 40 ms: the interval becomes 0.5 s, and server 2 is not asked again.
    run.answer(2, kStart + 40ms);
    EXPECT_EQ(retryInterval(run.engine), 500ms);
    run.runUntil(kStart + 5s);
    EXPECT_EQ(run.requests["127.1.0.1:27960"], c.requests);
    EXPECT_EQ(run.requests["127.1.0.2:27960"], 1);
    const QueryCounts counts = finalCounts(run.engine);
    EXPECT_EQ(counts.unanswered, 1u);
    EXPECT_EQ(counts.mostRequests, static_cast<unsigned>(c.requests));
    EXPECT_EQ(counts.requests, static_cast<std::uint64_t>(c.requests) + 1);
  }
}

TEST(QueryEngine, ADirectQueryIsOverOnceEachServerAnsweredOrHadItsRequests) {
  FakeRun run;
  addNamedServer(run.engine, server(1));
  addNamedServer(run.engine, server(2));
  EXPECT_FALSE(nothingToWaitFor(run.engine, kStart));  // the loader may still hand some over
  finishRemembered(run.engine);
  EXPECT_FALSE(nothingToWaitFor(run.engine, kStart));  // not asked yet
  run.tick(kStart);
  run.answer(2, kStart + 40ms);
  EXPECT_FALSE(nothingToWaitFor(run.engine, kStart + 40ms));
  // Server 1 is asked again at 0.5 s and 1 s; its last request has the last wait, a quarter
  // longer than the round trip measured (40 ms, to its bucket's edge): not the 0.5 s floor of
  // the retry interval. The engine wakes the receiver then.
  run.runUntil(kStart + 1s);
  EXPECT_EQ(run.requests["127.1.0.1:27960"], 3);
  const Deadline over = kStart + 1s + finalWait(run.engine);
  EXPECT_GE(over, kStart + 1050ms);
  EXPECT_LT(over, kStart + 1060ms);
  EXPECT_EQ(nextDueAt(run.engine, kStart + 1s), over);
  EXPECT_FALSE(nothingToWaitFor(run.engine, over - 1ns));
  EXPECT_TRUE(nothingToWaitFor(run.engine, over));
  // An answer to the last request ends it at once.
  run.answer(1, kStart + 1100ms);
  EXPECT_TRUE(nothingToWaitFor(run.engine, kStart + 1100ms));
  EXPECT_EQ(finalCounts(run.engine).namedAnswered, 2u);

  // With --wait the run lasts its window.
  FakeRun waiting;
  waiting.engine.settings.wholeWindow = true;
  addNamedServer(waiting.engine, server(1));
  finishRemembered(waiting.engine);
  waiting.tick(kStart);
  waiting.answer(1, kStart + 20ms);
  EXPECT_FALSE(nothingToWaitFor(waiting.engine, kStart + 4s));
}

// The run waits for the last server's answer a quarter longer than the slowest answer took, and
// for the remembered servers that the pacer still holds.
TEST(QueryEngine, IsNotOverWhileAnAnswerOrARememberedServerMayStillCome) {
  FakeRun slow(0);
  for (int i = 1; i <= 20; ++i) {
    addNamedServer(slow.engine, server(i));
  }
  slow.tick(kStart);
  for (int i = 1; i <= 19; ++i) {
    slow.answer(i, kStart + 20ms);
  }
  slow.answer(20, kStart + 800ms);
  ASSERT_EQ(retryInterval(slow.engine), 500ms);
  // The loader hands one more over late, and it does not answer.
  addRemembered(slow.engine, server(21));
  finishRemembered(slow.engine);
  slow.tick(kStart + 1s);
  EXPECT_EQ(slow.requests["127.1.0.21:27960"], 1);
  // Its wait is a quarter longer than the slowest round trip, 800 ms, as the table of round
  // trips holds it.
  const std::chrono::nanoseconds wait = finalWait(slow.engine);
  EXPECT_GE(wait, 1000ms);
  EXPECT_LT(wait, 1100ms);
  EXPECT_FALSE(nothingToWaitFor(slow.engine, kStart + 1s + wait - 1ms));
  EXPECT_TRUE(nothingToWaitFor(slow.engine, kStart + 1s + wait));

  // Paced, the first remembered servers answer at once while the others wait their turn.
  FakeRun paced(0);
  paced.engine.settings.pacer = makePacer(425984, std::size_t{128} << 20, kStart);
  for (int i = 1; i <= 100; ++i) {
    addRemembered(paced.engine, server(i));
  }
  finishRemembered(paced.engine);
  paced.tick(kStart);
  ASSERT_LT(paced.due.status.size(), 100u);
  for (const Endpoint& to : paced.due.status) {
    recordAnswer(paced.engine, to, addressText(to), FakeRun::wall(kStart + 1ms), true);
  }
  EXPECT_FALSE(nothingToWaitFor(paced.engine, kStart + 1ms));
}

// A run with a master is over once the master has sent its list and its copies, or has had all
// its list requests and an interval since, and its servers are done with.
TEST(QueryEngine, ARunWithAMasterIsOverOnceNothingMoreCanCome) {
  FakeRun listed(1);
  addMaster(listed.engine, master());
  finishRemembered(listed.engine);
  listed.tick(kStart);
  addListed(listed.engine, 0, {server(1)}, true, kStart + 10ms);
  listed.tick(kStart + 10ms);
  listed.answer(1, kStart + 20ms);
  EXPECT_FALSE(nothingToWaitFor(listed.engine, kStart + 20ms));  // a copy is still to come
  // The copy is asked for once the list has been quiet for an interval, 0.5 s; its answer is
  // waited for a quarter longer than the round trip measured, 10 ms.
  listed.runUntil(kStart + 515ms);
  EXPECT_EQ(listed.lists, 2u);
  EXPECT_FALSE(nothingToWaitFor(listed.engine, kStart + 515ms));
  addListed(listed.engine, 0, {server(1)}, true, kStart + 515ms);
  EXPECT_TRUE(nothingToWaitFor(listed.engine, kStart + 515ms));

  // A master that never answers: its two list requests, 0.5 s apart while nothing is measured,
  // then the unmeasured wait of 1 s.
  FakeRun down(1);
  addMaster(down.engine, master());
  finishRemembered(down.engine);
  down.runUntil(kStart + 1s);
  EXPECT_EQ(down.lists, 2u);
  EXPECT_EQ(nextDueAt(down.engine, kStart + 1s), kStart + 1500ms);
  EXPECT_FALSE(nothingToWaitFor(down.engine, kStart + 1499ms));
  EXPECT_TRUE(nothingToWaitFor(down.engine, kStart + 1500ms));

  // A list that never ends: asked for once more when it has been quiet for an interval (0.5 s
  // while nothing is measured), and no more with a fixed count; over the unmeasured wait, 1 s,
  // after its last datagram.
  FakeRun endless(2);
  addMaster(endless.engine, master());
  finishRemembered(endless.engine);
  endless.tick(kStart);
  addListed(endless.engine, 0, {}, false, kStart + 10ms);
  endless.runUntil(kStart + 511ms);
  EXPECT_EQ(endless.lists, 2u);
  addListed(endless.engine, 0, {}, false, kStart + 520ms);
  endless.runUntil(kStart + 3s);
  EXPECT_EQ(endless.lists, 2u);
  EXPECT_FALSE(nothingToWaitFor(endless.engine, kStart + 1519ms));
  EXPECT_TRUE(nothingToWaitFor(endless.engine, kStart + 1520ms));
}

// The attempts follow the share of exchanges lost, within their bounds.
TEST(QueryEngine, CountsAttemptsByTheLossMeasured) {
  struct Case {
    double q;
    unsigned attempts;
  };
  for (const Case& c :
       {Case{0, 2}, Case{0.01, 2}, Case{0.03, 3}, Case{0.06, 4}, Case{0.19, 6}, Case{0.5, 6}}) {
    EXPECT_EQ(attemptsFor(c.q), c.attempts) << c.q;
  }
}

// The attempts are measured once enough servers answered and either none waited for a retry, or
// the first retries have had an interval to be answered; until then they are as unmeasured.
TEST(QueryEngine, MeasuresTheAttemptsOnceTheFirstRetriesHadTheirInterval) {
  struct Case {
    const char* name;
    int servers;
    int answerFirst;  // at 20 ms: the interval becomes 0.5 s
    int answerRetry;  // of the others, after their retry at 0.5 s
    Deadline before;  // still unmeasured
    Deadline at;      // measured
    unsigned attempts;
  };
  const Case cases[] = {
      {"each answered its first request", 10, 10, 0, kStart + 499ms, kStart + 500ms, 2},
      {"too few answered to measure", 9, 9, 0, kStart + 499ms, kStart + 500ms, 3},
      {"one waits for its retry", 11, 10, 0, kStart + 999ms, kStart + 1000ms, 2},
      {"2 of 21 answered only a retry", 23, 19, 2, kStart + 999ms, kStart + 1000ms, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun run;
    run.engine.settings.adaptive = true;
    for (int i = 1; i <= c.servers; ++i) {
      addNamedServer(run.engine, server(i));
    }
    finishRemembered(run.engine);
    run.tick(kStart);
    for (int i = 1; i <= c.answerFirst; ++i) {
      run.answer(i, kStart + 20ms);
    }
    if (c.before > kStart + 500ms) {
      run.tick(kStart + 500ms);
      EXPECT_EQ(mostRequests(run.engine, kStart + 500ms), kUnmeasuredAttempts);  // retries go first
      EXPECT_EQ(run.due.status.size(), static_cast<std::size_t>(c.servers - c.answerFirst));
      for (int i = c.answerFirst + 1; i <= c.answerFirst + c.answerRetry; ++i) {
        run.answer(i, kStart + 520ms);
      }
    }
    run.tick(c.before);
    EXPECT_EQ(mostRequests(run.engine, c.before), kUnmeasuredAttempts);
    run.tick(c.at);
    EXPECT_EQ(mostRequests(run.engine, c.at), c.attempts);
  }
}

Endpoint ipv6Server(int i) {
  Endpoint endpoint = ipv6Loopback();
  endpoint.address.v6.sin6_port = htons(static_cast<std::uint16_t>(28000 + i));
  return endpoint;
}

// Each master gets a list request for each family asked: the old one and the extended one, each
// with its own copies and retries. One that the master does not know costs its requests, and
// nothing else: the other list is asked for and its servers asked as without it.
TEST(QueryEngine, AsksEachMasterForTheListsOfEachFamily) {
  struct Case {
    const char* name;
    AddressFamilies families;
    bool extendedAnswered;
    std::vector<ListKind> first;  // the list requests at the start, in order
    std::size_t requests[2];      // old and extended list requests over the window
    std::size_t asked;            // servers asked
  };
  const Case cases[] = {
      {"both, the extended one answered",
       AddressFamilies::kBoth,
       true,
       {ListKind::kIpv4, ListKind::kIpv6},
       {3, 3},
       4},
      {"both, the extended one not known",
       AddressFamilies::kBoth,
       false,
       {ListKind::kIpv4, ListKind::kIpv6},
       {3, 3},
       2},
      {"IPv4 only", AddressFamilies::kIpv4, true, {ListKind::kIpv4}, {3, 0}, 2},
      {"IPv6 only", AddressFamilies::kIpv6, true, {ListKind::kIpv6}, {0, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun run;
    addMaster(run.engine, master(), c.families);
    addMaster(run.engine, master(), c.families);  // named twice: asked once
    finishRemembered(run.engine);
    std::size_t requests[2] = {0, 0};
    for (Deadline at = kStart; at < kStart + 5s; at += 1ms) {
      run.tick(at);
      if (at == kStart) {
        std::vector<ListKind> kinds;
        for (const DueList& list : run.due.lists) {
          EXPECT_EQ(addressText(list.master), "127.0.0.1:27950");
          kinds.push_back(list.kind);
        }
        EXPECT_EQ(kinds, c.first);
      }
      for (const DueList& list : run.due.lists) {
        ++requests[list.kind == ListKind::kIpv4 ? 0 : 1];
        const std::optional<std::size_t> state = masterOf(run.engine, "127.0.0.1:27950", list.kind);
        ASSERT_TRUE(state);
        if (list.kind == ListKind::kIpv4) {
          addListed(run.engine, *state, {server(1), server(2)}, true, at + 5ms);
        } else if (c.extendedAnswered) {
          addListed(run.engine, *state, {ipv6Server(1), ipv6Server(2)}, true, at + 5ms);
        }
      }
      for (const Endpoint& to : run.due.status) {
        const std::optional<ServerKey> key = serverKeyOf(to);
        ASSERT_TRUE(key);
        recordAnswer(run.engine, to, addressText(to), FakeRun::wall(at + 2ms), true);
      }
    }
    EXPECT_EQ(requests[0], c.requests[0]);
    EXPECT_EQ(requests[1], c.requests[1]);
    EXPECT_EQ(run.requests.size(), c.asked);
    for (const auto& [address, count] : run.requests) {
      EXPECT_EQ(count, 1) << address;
    }
    const QueryCounts counts = finalCounts(run.engine);
    EXPECT_EQ(counts.listed, c.asked);
    EXPECT_EQ(counts.answered, c.asked);
    EXPECT_EQ(counts.listRequests, c.requests[0] + c.requests[1]);
  }
  // An extended list's IPv6 servers are asked at their IPv6 addresses, and the rules of lists
  // hold for them: no unspecified or multicast address, at most so many at one address.
  QuerySettings settings;
  settings.window = kStart + 5s;
  settings.mostPerAddress = 2;
  QueryEngine engine = makeQueryEngine(settings);
  addMaster(engine, master(), AddressFamilies::kIpv6);
  Endpoint unspecified = ipv6Server(1);
  unspecified.address.v6.sin6_addr = in6addr_any;
  Endpoint multicast = ipv6Server(2);
  ASSERT_EQ(inet_pton(AF_INET6, "ff02::1", &multicast.address.v6.sin6_addr), 1);
  addListed(engine, 0, {ipv6Server(1), unspecified, multicast, ipv6Server(2), ipv6Server(3)}, true,
            kStart);
  DueRequests due;
  takeDue(engine, kStart, FakeRun::wall(kStart), kAny, due);
  std::vector<std::string> asked;
  for (const Endpoint& to : due.status) {
    asked.push_back(addressText(to));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"[::1]:28001", "[::1]:28002"}));
  EXPECT_EQ(engine.counts.refusedNoServer, 2u);
  EXPECT_EQ(engine.counts.refusedCrowded, 1u);
}

TEST(QueryEngine, CountsWhatEachOfSeveralMastersListedAndAsksEachServerOnce) {
  FakeRun run(0);
  const std::uint8_t address[4] = {127, 0, 0, 1};
  addMaster(run.engine, master());
  addMaster(run.engine, ipv4Endpoint(address, 27951));
  addMaster(run.engine, master());  // named twice: asked once
  ASSERT_EQ(run.engine.masters.size(), 2u);
  EXPECT_EQ(masterOf(run.engine, "127.0.0.1:27951"), 1u);
  finishRemembered(run.engine);
  run.tick(kStart);
  EXPECT_EQ(run.lists, 2u);
  addListed(run.engine, 0, {server(1), server(2), server(3)}, true, kStart + 10ms);
  addListed(run.engine, 1, {server(2), server(3), server(4)}, true, kStart + 10ms);
  addListed(run.engine, 1, {server(4), server(2)}, true, kStart + 20ms);  // a copy
  run.runUntil(kStart + 5s);
  EXPECT_EQ(run.requests.size(), 4u);
  for (const auto& [address, count] : run.requests) {
    EXPECT_EQ(count, 1) << address;
  }
  EXPECT_EQ(run.engine.masters[0].listed, 3u);
  EXPECT_EQ(run.engine.masters[1].listed, 3u);
  EXPECT_EQ(finalCounts(run.engine).listed, 4u);
}

TEST(QueryEngine, SpacesRequestsToOneServerByHalfASecondAtLeast) {
  FakeRun run(10);
  addNamedServer(run.engine, server(1));
  addNamedServer(run.engine, server(2));
  finishRemembered(run.engine);
  std::vector<Deadline> times;
  for (Deadline at = kStart; at < kStart + 5s; at += 1ms) {
    takeDue(run.engine, at, FakeRun::wall(at), kAny, run.due);
    for (const Endpoint& to : run.due.status) {
      if (addressText(to) == "127.1.0.1:27960") {
        times.push_back(at);
      }
    }
    if (at == kStart + 5ms) {
      run.answer(2, at);  // a round trip of 5 ms: the interval is at its shortest
    }
  }
  ASSERT_GE(times.size(), 2u);
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 500ms) << i;
  }
  // A burst of ten, then one a second, is what a game server answers from one address.
  EXPECT_LE(times.size(), 11u);
}

// What a sender may have printed is bounded: a server asked again its first reply, one asked once
// its first two, a sender not asked its first, for up to kMostUnaskedSenders of them.
TEST(QueryEngine, PrintsEachSenderWithinItsBound) {
  FakeRun run;
  addNamedServer(run.engine, server(1));
  addNamedServer(run.engine, server(2));
  finishRemembered(run.engine);
  run.runUntil(kStart + 1s);  // server 1 and 2 asked, then again at 1 s
  EXPECT_EQ(run.requests["127.1.0.1:27960"], 2);
  EXPECT_TRUE(run.answer(1, kStart + 1100ms).print);
  EXPECT_FALSE(run.answer(1, kStart + 1200ms).print);  // the other request's reply
  FakeRun once;
  addNamedServer(once.engine, server(3));
  once.tick(kStart);
  EXPECT_TRUE(once.answer(3, kStart + 20ms).print);
  EXPECT_TRUE(once.answer(3, kStart + 30ms).print);  // two replies to one request
  for (int more = 0; more < 3; ++more) {
    const Answer third = once.answer(3, kStart + 40ms);
    EXPECT_TRUE(third.asked);
    EXPECT_FALSE(third.print) << more;
  }
  // Not asked at all: printed once, but not taken for a server of this run.
  const Answer unasked = once.answer(9, kStart + 30ms);
  EXPECT_FALSE(unasked.asked);
  EXPECT_TRUE(unasked.print);
  EXPECT_FALSE(unasked.ping);
  EXPECT_FALSE(once.answer(9, kStart + 40ms).print);
  EXPECT_EQ(finalCounts(once.engine).notPrinted, 4u);
  // Other senders not asked, by address text: an IPv6 sender too. The first of them up to the
  // bound are printed, and none after.
  for (std::size_t i = 1; i < kMostUnaskedSenders + 5; ++i) {
    const std::uint8_t address[4] = {127, 3, static_cast<std::uint8_t>(i >> 8),
                                     static_cast<std::uint8_t>(i)};
    const Endpoint from = i == 7 ? ipv6Loopback() : ipv4Endpoint(address, 27960);
    const std::string sender = addressText(from);
    EXPECT_EQ(recordAnswer(once.engine, from, sender, FakeRun::wall(kStart), true).print,
              i < kMostUnaskedSenders)
        << sender;
  }
  EXPECT_FALSE(recordAnswer(once.engine, ipv6Loopback(), "[::1]:5", 0, false).print);
  const QueryCounts counts = finalCounts(once.engine);
  EXPECT_EQ(counts.unaskedPrinted, kMostUnaskedSenders);
  EXPECT_EQ(counts.notPrinted, 4u + 5u + 1u);
  EXPECT_EQ(counts.answered, 1u);
  EXPECT_EQ(once.engine.servers.size(), 1u);  // no sender not asked got a slot
}

TEST(QueryEngine, MeasuresThePingFromTheLastRequest) {
  FakeRun run;
  addNamedServer(run.engine, server(1));
  finishRemembered(run.engine);
  run.runUntil(kStart + 1s);
  ASSERT_EQ(run.requests["127.1.0.1:27960"], 2);
  const Answer answer = run.answer(1, kStart + 1s + 30ms);
  ASSERT_TRUE(answer.ping);
  EXPECT_EQ(*answer.ping, 30ms);
  // A reply after two requests may answer either: it is no measure of the round trip.
  EXPECT_EQ(run.engine.roundTrips.total, 0u);
}

TEST(QueryEngine, AsksAMasterAgainForAListThatDidNotCome) {
  struct Case {
    const char* name;
    std::vector<std::pair<Deadline, bool>> datagrams;  // when, and whether it ends the list
    unsigned retries;
    std::size_t lists;
  };
  const Case cases[] = {
      {"no answer: asked again every half second, up to the retries", {}, 2, 3},
      {"no answer, no retries", {}, 0, 1},
      {"a list that ends, and its copies: asked as many times as a server",
       {{kStart + 30ms, false},
        {kStart + 31ms, true},
        {kStart + 600ms, true},
        {kStart + 1200ms, true}},
       2,
       3},
      {"a list that ends, no retries", {{kStart + 30ms, false}, {kStart + 31ms, true}}, 0, 1},
      {"a list that never ends: asked once more, when quiet",
       {{kStart + 30ms, false}, {kStart + 31ms, false}, {kStart + 600ms, false}},
       2,
       2},
      {"an answer only to the list asked for again", {{kStart + 1200ms, true}}, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun run(c.retries);
    addMaster(run.engine, master());
    finishRemembered(run.engine);
    std::vector<Deadline> listAt;
    std::size_t next = 0;
    for (Deadline at = kStart; at < kStart + 5s; at += 1ms) {
      while (next < c.datagrams.size() && c.datagrams[next].first <= at) {
        addListed(run.engine, 0, {}, c.datagrams[next].second, at);
        ++next;
      }
      takeDue(run.engine, at, FakeRun::wall(at), kAny, run.due);
      if (!run.due.lists.empty()) {
        listAt.push_back(at);
      }
    }
    EXPECT_EQ(listAt.size(), c.lists);
    for (std::size_t i = 1; i < listAt.size(); ++i) {
      EXPECT_GE(listAt[i] - listAt[i - 1], 500ms) << i;
    }
  }
}

// A master and twenty servers on a made-up clock, with the attempts following the loss. The
// master answers a list request 5 ms after it unless the case says otherwise, a server its status
// request 40 ms after it, and the loader hands the cache's servers over at 10 ms. The engine is
// driven as the receiver drives it: woken when it asks to be or when something arrives, asked for
// what is due only when something is. `listsAt` are the list requests and `overAt` the moment
// nothing more can come, in milliseconds from the start.
struct ListCase {
  const char* name;
  bool remembered;             // the servers are in the cache too
  int secondOnly;              // every secondOnly-th server answers only its second request
  std::vector<bool> answered;  // whether the master answers each list request; the rest: yes
  bool endMark;                // its lists end with the end-of-list mark
  std::vector<long> listsAt;   // ms
  long overAt;                 // ms
};

void PrintTo(const ListCase& c, std::ostream* out) {
  *out << c.name;
}

class QueryEngineLists : public testing::TestWithParam<ListCase> {};

TEST_P(QueryEngineLists, AsksTheMasterAsTheLossCallsForAndEndsOnceNothingMoreCanCome) {
  const ListCase& c = GetParam();
  QuerySettings settings;
  settings.window = kStart + 5s;
  settings.adaptive = true;
  QueryEngine engine = makeQueryEngine(settings);
  addMaster(engine, master());
  std::vector<Endpoint> servers;
  for (int i = 1; i <= 20; ++i) {
    servers.push_back(server(i));
  }
  constexpr int kList = 0;
  constexpr int kLoader = -1;
  std::multimap<Deadline, int> arrivals{{kStart + 10ms, kLoader}};  // or server i's reply
  std::map<int, int> requests;
  std::vector<long> listsAt;
  long overAt = -1;
  DueRequests due;
  for (Deadline at = kStart; at < settings.window;) {
    for (auto arrival = arrivals.begin(); arrival != arrivals.end() && arrival->first <= at;
         arrival = arrivals.erase(arrival)) {
      if (arrival->second == kLoader) {
        for (const Endpoint& remembered : c.remembered ? servers : std::vector<Endpoint>{}) {
          addRemembered(engine, remembered);
        }
        finishRemembered(engine);
      } else if (arrival->second == kList) {
        addListed(engine, 0, servers, c.endMark, at);
      } else {
        recordAnswer(engine, server(arrival->second), addressText(server(arrival->second)),
                     FakeRun::wall(at), true);
      }
    }
    const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - kStart).count();
    if (requestsWaiting(engine, at)) {
      takeDue(engine, at, FakeRun::wall(at), kAny, due);
      for (std::size_t i = 0; i < due.lists.size(); ++i) {
        if (listsAt.size() >= c.answered.size() || c.answered[listsAt.size()]) {
          arrivals.emplace(at + 5ms, kList);
        }
        listsAt.push_back(ms);
      }
      for (const Endpoint& to : due.status) {
        const int i = static_cast<int>(ntohl(to.address.v4.sin_addr.s_addr) & 0xff);
        if (++requests[i] > 1 || c.secondOnly == 0 || i % c.secondOnly != 0) {
          arrivals.emplace(at + 40ms, i);
        }
      }
    }
    if (nothingToWaitFor(engine, at)) {
      overAt = ms;
      break;
    }
    // A wake-up at a moment that has passed would have the receiver ask again without end.
    const Deadline next = nextDueAt(engine, at);
    ASSERT_GT(next, at) << ms;
    at = arrivals.empty() ? next : std::min(next, arrivals.begin()->first);
  }
  EXPECT_EQ(listsAt, c.listsAt);
  EXPECT_EQ(overAt, c.overAt);
  EXPECT_EQ(finalCounts(engine).unanswered, 0u);
}

// Nothing is measured before a list has come, so a lost list request is asked again after the
// shortest interval. The requests lost before the list came are made up for, so that the copies
// do not wait for the loss to be measured; a list that never carries the end mark is asked for
// as the loss calls for; and a master that stays silent is waited for after its last request as a
// server is: a quarter longer than the slowest round trip measured (43 ms, the edge of the bucket
// of 40 ms), not a retry interval.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryEngineLists,
    testing::Values(
        ListCase{"NothingLost", false, 0, {}, true, {0, 505}, 510},
        ListCase{"TheFirstListRequestLost", false, 0, {false}, true, {0, 500, 1005}, 1010},
        ListCase{"TheFirstTwoLost", false, 0, {false, false}, true, {0, 500, 1000, 1505}, 1510},
        ListCase{"ALossyPath", false, 5, {}, true, {0, 505, 1010, 1515, 2020, 2525}, 2530},
        ListCase{"ALossyPathAndTheFirstTwoLost",
                 false,
                 5,
                 {false, false},
                 true,
                 {0, 500, 1000, 1505, 2010, 2515},
                 2520},
        ListCase{"NoEndMark", false, 0, {}, false, {0, 505}, 563},
        ListCase{
            "NoEndMarkOnALossyPath", false, 5, {}, false, {0, 505, 1010, 1515, 2020, 2525}, 2583},
        ListCase{"TheMasterSilentAndItsServersRemembered",
                 true,
                 0,
                 {false, false, false, false, false, false},
                 true,
                 {0, 500},
                 553},
        ListCase{"TheMasterSilentAndNothingMeasured",
                 false,
                 0,
                 {false, false, false, false, false, false},
                 true,
                 {0, 500, 1000},
                 2000}),
    [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(QueryEngine, AsksForAListCopyOnlyOnceTheListedServersHaveBeenAsked) {
  struct Case {
    const char* name;
    double rate;     // requests a second the pacer holds to; 0: as it is made for the queue
    Deadline asked;  // when the last listed server is asked, at least
  };
  // A pacer held to 4,000 a second takes 2.5 s over the 10,000 servers: longer than the 0.5 s
  // after the list at which a copy would otherwise be due.
  const Case cases[] = {
      {"a small queue", 0, kStart + 500ms},
      {"a pacer slower than the retry interval", 4000, kStart + 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuerySettings settings;
    settings.window = kStart + 5s;
    settings.pacer = makePacer(425984, std::size_t{128} << 20, kStart);  // a small queue: paced
    if (c.rate > 0) {
      settings.pacer.rate = c.rate;
      settings.pacer.minimumRate = c.rate;
      settings.pacer.maximumRate = c.rate;
    }
    QueryEngine engine = makeQueryEngine(settings);
    addMaster(engine, master());
    finishRemembered(engine);
    std::vector<Endpoint> listed;
    for (int i = 0; i < 10000; ++i) {
      const std::uint8_t address[4] = {127, 1, static_cast<std::uint8_t>(i >> 8),
                                       static_cast<std::uint8_t>(i)};
      listed.push_back(ipv4Endpoint(address, 27960));
    }
    DueRequests due;
    std::vector<Deadline> lists;
    Deadline allAsked = Deadline::max();
    for (Deadline at = kStart; at < kStart + 5s; at += 1ms) {
      if (at == kStart + 10ms) {
        addListed(engine, 0, listed, true, at);
      }
      takeDue(engine, at, FakeRun::wall(at), kAny, due);
      if (!due.lists.empty()) {
        lists.push_back(at);
      }
      if (at > kStart + 10ms && engine.firsts.empty() && allAsked == Deadline::max()) {
        allAsked = at;
      }
    }
    ASSERT_GT(allAsked, c.asked);  // the pacer spreads the requests out
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_GE(lists[1], allAsked + 500ms);  // nothing measured: the list's interval is 0.5 s
  }
}

// Remembered servers go through the pacer behind the listed ones: no step of their own, each
// asked once whether a list names it before or after, and the list request first of all.
TEST(QueryEngine, AsksRememberedServersThroughThePacerAfterTheListedOnes) {
  const auto remembered = [](int i) {
    const std::uint8_t address[4] = {127, 2, static_cast<std::uint8_t>(i / 250),
                                     static_cast<std::uint8_t>(1 + i % 250)};
    return ipv4Endpoint(address, 27960);
  };
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced);
    FakeRun run(0);
    if (paced) {
      run.engine.settings.pacer = makePacer(425984, std::size_t{128} << 20, kStart);
    }
    addMaster(run.engine, master());
    for (int i = 0; i < 1000; ++i) {
      addRemembered(run.engine, remembered(i));
    }
    addRemembered(run.engine, remembered(0));  // the same server again: changes nothing
    finishRemembered(run.engine);
    run.tick(kStart);
    EXPECT_EQ(run.due.lists.size(), 1u);
    EXPECT_EQ(run.due.status.size(), paced ? 16u : 1000u);
    // A list names one remembered server already asked, one not yet asked, and a new one: the
    // listed ones go first, in the list's order, and none is asked twice.
    addListed(run.engine, 0, {remembered(0), remembered(999), server(1)}, true, kStart + 1ms);
    run.tick(kStart + 1ms);
    if (paced) {
      ASSERT_GE(run.due.status.size(), 2u);
      EXPECT_EQ(addressText(run.due.status[0]), "127.2.3.250:27960");
      EXPECT_EQ(addressText(run.due.status[1]), "127.1.0.1:27960");
    }
    // Paced at least 25,000 a second: all of them within a few tens of milliseconds.
    for (Deadline at = kStart + 2ms; at <= kStart + 100ms; at += 1ms) {
      run.tick(at);
    }
    EXPECT_EQ(run.requests.size(), 1001u);
    for (const auto& [address, count] : run.requests) {
      EXPECT_EQ(count, 1) << address;
    }
    EXPECT_EQ(finalCounts(run.engine).remembered, 1000u);
  }
}

// A run of one family (-4 or -6) asks the cache's servers of that family alone; an IPv4-mapped
// address is its IPv4 server.
TEST(QueryEngine, AsksRememberedServersOfTheFamiliesAskedAlone) {
  Endpoint mapped;
  mapped.address.v6.sin6_family = AF_INET6;
  mapped.address.v6.sin6_port = htons(27960);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.1.0.2", &mapped.address.v6.sin6_addr), 1);
  struct Case {
    AddressFamilies families;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {AddressFamilies::kBoth, {"127.1.0.1:27960", "127.1.0.2:27960", "[::1]:5"}},
      {AddressFamilies::kIpv4, {"127.1.0.1:27960", "127.1.0.2:27960"}},
      {AddressFamilies::kIpv6, {"[::1]:5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.families));
    FakeRun run(0);
    run.engine.settings.families = c.families;
    addRemembered(run.engine, server(1));
    addRemembered(run.engine, mapped);
    addRemembered(run.engine, ipv6Loopback());
    finishRemembered(run.engine);
    run.tick(kStart);
    std::vector<std::string> asked;
    for (const auto& [address, count] : run.requests) {
      asked.push_back(address);
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(finalCounts(run.engine).remembered, c.asked.size());
  }
}

TEST(QueryEngine, TakesNoMoreListedServersThanItsLimit) {
  QuerySettings settings;
  settings.window = kStart + 5s;
  settings.mostListed = 2;
  QueryEngine engine = makeQueryEngine(settings);
  addMaster(engine, master());
  addListed(engine, 0, {server(1), server(2), server(3), server(4)}, true, kStart);
  DueRequests due;
  takeDue(engine, kStart, FakeRun::wall(kStart), kAny, due);
  EXPECT_EQ(due.status.size(), 2u);
  EXPECT_EQ(finalCounts(engine).beyondListLimit, 2u);
}

Endpoint at(const char* address, std::uint16_t port) {
  std::uint8_t bytes[4];
  inet_pton(AF_INET, address, bytes);
  return ipv4Endpoint(bytes, port);
}

// The requests of a run of one master at `from` whose one list is `listed`.
std::map<std::string, int> askedFromList(const Endpoint& from, const std::vector<Endpoint>& listed,
                                         QueryCounts* counts = nullptr) {
  FakeRun run;
  addMaster(run.engine, from);
  finishRemembered(run.engine);
  run.tick(kStart);
  addListed(run.engine, 0, listed, true, kStart + 10ms);
  run.tick(kStart + 10ms);
  if (counts != nullptr) {
    *counts = finalCounts(run.engine);
  }
  return run.requests;
}

TEST(QueryEngine, TakesAtMostSixtyFourServersAtOneAddress) {
  // One datagram's worth of ports at one address, and a second address with a few.
  std::vector<Endpoint> listed;
  for (std::uint16_t port = 1; port <= 100; ++port) {
    listed.push_back(at("127.9.0.1", port));
  }
  for (std::uint16_t port = 1; port <= 3; ++port) {
    listed.push_back(at("127.9.0.2", port));
  }
  listed.push_back(at("127.9.0.1", 1));  // listed twice: one server, not two
  QueryCounts counts;
  const std::map<std::string, int> asked = askedFromList(master(), listed, &counts);
  EXPECT_EQ(asked.size(), 64u + 3u);
  EXPECT_EQ(asked.count("127.9.0.1:64"), 1u);
  EXPECT_EQ(asked.count("127.9.0.1:65"), 0u);
  EXPECT_EQ(asked.count("127.9.0.2:3"), 1u);
  EXPECT_EQ(counts.listed, 67u);
  EXPECT_EQ(counts.refusedCrowded, 36u);

  // The address as IPv4-mapped or behind the NAT64 prefix reaches the same host: one count.
  std::vector<Endpoint> forms;
  const auto form = [&forms](const char* address, std::uint16_t firstPort) {
    for (std::uint16_t port = firstPort; port < firstPort + 40; ++port) {
      Endpoint entry = ipv6Loopback();
      ASSERT_EQ(inet_pton(AF_INET6, address, &entry.address.v6.sin6_addr), 1) << address;
      entry.address.v6.sin6_port = htons(port);
      forms.push_back(entry);
    }
  };
  form("::ffff:127.9.0.1", 1);
  form("64:ff9b::127.9.0.1", 101);
  for (std::uint16_t port = 201; port < 241; ++port) {
    forms.push_back(at("127.9.0.1", port));
  }
  const std::map<std::string, int> once = askedFromList(master(), forms, &counts);
  EXPECT_EQ(once.size(), 64u);
  EXPECT_EQ(counts.refusedCrowded, 56u);
}

TEST(QueryEngine, TakesOnlyUnicastAddressesAndPortsAndNotTheMasterItself) {
  const std::vector<Endpoint> listed = {
      at("0.0.0.0", 27960),   at("0.1.2.3", 27960),
      at("224.0.0.1", 27960), at("239.255.255.250", 1900),
      at("240.0.0.1", 27960), at("255.255.255.255", 27960),
      at("127.1.0.1", 0),     master(),  // the master's own address and port
      at("127.0.0.1", 27960),            // the master's address, another port
      at("127.1.0.1", 27960), at("223.255.255.254", 27960),
      at("198.51.100.7", 1),
  };
  QueryCounts counts;
  EXPECT_EQ(askedFromList(master(), listed, &counts),
            (std::map<std::string, int>{{"127.0.0.1:27960", 1},
                                        {"127.1.0.1:27960", 1},
                                        {"223.255.255.254:27960", 1},
                                        {"198.51.100.7:1", 1}}));
  EXPECT_EQ(counts.listed, 4u);
  EXPECT_EQ(counts.refusedNoServer, 8u);
}

TEST(QueryEngine, AsksNoAddressNearerThanTheMasterThatListsIt) {
  const std::vector<Endpoint> listed = {
      at("127.0.0.1", 27960),   at("10.0.0.1", 27960),     at("172.16.0.1", 27960),
      at("192.168.1.1", 27960), at("100.64.0.1", 27960),   at("169.254.1.1", 27960),
      at("172.32.0.1", 27960),  at("198.51.100.7", 27960),
  };
  struct Case {
    Endpoint master;
    std::size_t asked;  // of the list
    std::uint64_t refused;
  };
  for (const Case& c : {Case{at("192.0.2.10", 27950), 2, 6}, Case{at("192.168.0.2", 27950), 7, 1},
                        Case{master(), 8, 0}}) {
    SCOPED_TRACE(addressText(c.master));
    QueryCounts counts;
    const std::map<std::string, int> asked = askedFromList(c.master, listed, &counts);
    EXPECT_EQ(asked.size(), c.asked);
    EXPECT_EQ(asked.count("198.51.100.7:27960"), 1u);
    EXPECT_EQ(counts.refusedTooNear, c.refused);
  }
  // An address one master may not make the run ask, another master nearer may: it is asked
  // once, and counted refused no more.
  FakeRun run;
  addMaster(run.engine, at("192.0.2.10", 27950));
  addMaster(run.engine, master());
  finishRemembered(run.engine);
  run.tick(kStart);
  addListed(run.engine, 0, {at("10.0.0.1", 27960)}, true, kStart + 10ms);
  addListed(run.engine, 0, {at("10.0.0.1", 27960)}, true, kStart + 10ms);
  EXPECT_EQ(finalCounts(run.engine).refusedTooNear, 1u);
  addListed(run.engine, 1, {at("10.0.0.1", 27960)}, true, kStart + 10ms);
  run.tick(kStart + 10ms);
  EXPECT_EQ(run.requests, (std::map<std::string, int>{{"10.0.0.1:27960", 1}}));
  EXPECT_EQ(finalCounts(run.engine).refusedTooNear, 0u);
  EXPECT_EQ(finalCounts(run.engine).listed, 1u);
}

TEST(QueryEngine, RetriesSpendABudgetThatGrowsWithAnswers) {
  struct Case {
    int answering;  // of 400 listed servers, the first ones
    int requests;   // in all
  };
  // None answers: 32 retries in all, not two for each. 100 answer: 32 + 100 for the 300 that do
  // not. All but 10 answer: each of the 10 gets its two.
  for (const Case& c : {Case{0, 400 + 32}, Case{100, 400 + 32 + 100}, Case{390, 400 + 20}}) {
    SCOPED_TRACE(c.answering);
    FakeRun run;
    addMaster(run.engine, master());
    finishRemembered(run.engine);
    run.tick(kStart);
    std::vector<Endpoint> listed;
    for (int i = 0; i < 400; ++i) {
      const std::uint8_t address[4] = {127, 1, static_cast<std::uint8_t>(i / 200),
                                       static_cast<std::uint8_t>(1 + i % 200)};
      listed.push_back(ipv4Endpoint(address, 27960));
    }
    addListed(run.engine, 0, listed, true, kStart + 10ms);
    run.tick(kStart + 10ms);
    for (int i = 0; i < c.answering; ++i) {
      const Endpoint& from = listed[static_cast<std::size_t>(i)];
      recordAnswer(run.engine, from, addressText(from), FakeRun::wall(kStart + 50ms), true);
    }
    run.runUntil(kStart + 5s);
    int requests = 0;
    for (const auto& [address, count] : run.requests) {
      requests += count;
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(finalCounts(run.engine).requests, static_cast<std::uint64_t>(c.requests));
  }
}

TEST(QueryEngine, WaitsForAnswersOnceTheRetryBudgetIsSpent) {
  FakeRun run;
  for (int i = 1; i <= 60; ++i) {
    addNamedServer(run.engine, server(i));
  }
  finishRemembered(run.engine);
  run.tick(kStart);
  run.tick(kStart + 1s);  // the first retries: all the budget has
  EXPECT_EQ(run.due.status.size(), 32u);
  // Nothing is due and nobody is woken for the retries that wait, and the run is over once the
  // last request has had its interval.
  EXPECT_FALSE(requestsWaiting(run.engine, kStart + 1100ms));
  EXPECT_GT(nextDueAt(run.engine, kStart + 1100ms), kStart + 1100ms);
  EXPECT_TRUE(nothingToWaitFor(run.engine, kStart + 2s));
  // Each answer buys one retry more, and a withdrawn retry gives its own back.
  run.answer(59, kStart + 40ms);
  run.answer(60, kStart + 40ms);
  EXPECT_TRUE(requestsWaiting(run.engine, kStart + 1100ms));
  run.tick(kStart + 1100ms);
  ASSERT_EQ(run.due.status.size(), 2u);
  withdrawRequest(run.engine, run.due.status[0]);
  run.tick(kStart + 1100ms);
  EXPECT_EQ(run.due.status.size(), 1u);
  // The withdrawn retry's server is still waiting for its answer, after its one request.
  const QueryCounts counts = finalCounts(run.engine);
  EXPECT_EQ(counts.unanswered, 58u);
  EXPECT_EQ(counts.mostRequests, 2u);
}

// The addresses of what the last tick handed out, in its order.
std::vector<std::string> statusTexts(const FakeRun& run) {
  std::vector<std::string> texts;
  for (const Endpoint& to : run.due.status) {
    texts.push_back(addressText(to));
  }
  return texts;
}

// Requests that the system could not take for now (a full send buffer) are not lost: they go
// again, with the rest of their batch and in its order, before anything else, a step later; a
// retry stays a retry, and the next one is timed from the request that went.
TEST(QueryEngine, HoldsRequestsThatCouldNotGoForNowAndSendsThemFirst) {
  FakeRun run;
  for (int i = 1; i <= 4; ++i) {
    addNamedServer(run.engine, server(i));
  }
  finishRemembered(run.engine);
  run.tick(kStart);
  holdRequests(run.engine, run.due.status, 2, kStart);  // 127.1.0.3 and 127.1.0.4 did not go
  EXPECT_EQ(finalCounts(run.engine).requests, 2u);
  addNamedServer(run.engine, server(5));
  EXPECT_FALSE(requestsWaiting(run.engine, kStart + 1ms));  // nothing passes them
  EXPECT_EQ(nextDueAt(run.engine, kStart + 1ms), kStart + kHoldStep);
  EXPECT_FALSE(nothingToWaitFor(run.engine, kStart + 1ms));
  run.tick(kStart + kHoldStep);
  EXPECT_EQ(statusTexts(run),
            (std::vector<std::string>{"127.1.0.3:27960", "127.1.0.4:27960", "127.1.0.5:27960"}));
  EXPECT_EQ(finalCounts(run.engine).requests, 5u);
  EXPECT_EQ(finalCounts(run.engine).unsent, 0u);

  // The first two retries cannot go at first either.
  run.tick(kStart + 1s);
  ASSERT_EQ(statusTexts(run), (std::vector<std::string>{"127.1.0.1:27960", "127.1.0.2:27960"}));
  holdRequests(run.engine, run.due.status, 0, kStart + 1s);
  EXPECT_EQ(finalCounts(run.engine).retries, 0u);
  run.tick(kStart + 1s + kHoldStep);
  EXPECT_EQ(statusTexts(run),
            (std::vector<std::string>{"127.1.0.1:27960", "127.1.0.2:27960", "127.1.0.3:27960",
                                      "127.1.0.4:27960", "127.1.0.5:27960"}));
  EXPECT_EQ(finalCounts(run.engine).retries, 5u);
  run.tick(kStart + 2s + 1ms);  // an interval after the held retries, not after their first try
  EXPECT_TRUE(run.due.status.empty());
  run.tick(kStart + 2s + kHoldStep);
  EXPECT_EQ(run.due.status.size(), 5u);
  EXPECT_EQ(finalCounts(run.engine).unsent, 0u);
}

// A request that keeps failing for now is held only so often and so long: then it is counted as
// refused, and its server is not asked again.
TEST(QueryEngine, GivesUpARequestHeldTooOftenOrTooLong) {
  FakeRun run;
  addNamedServer(run.engine, server(1));
  finishRemembered(run.engine);
  Deadline at = kStart;
  unsigned tries = 0;
  for (run.tick(at); !run.due.status.empty() && tries < 100; run.tick(at)) {
    ++tries;
    holdRequests(run.engine, run.due.status, 0, at);
    at += kHoldStep;
  }
  EXPECT_EQ(tries, kMostHolds);
  QueryCounts counts = finalCounts(run.engine);
  EXPECT_EQ(counts.requests, 0u);
  EXPECT_EQ(counts.unsent, 1u);
  EXPECT_TRUE(nothingToWaitFor(run.engine, at));

  FakeRun slow;
  addNamedServer(slow.engine, server(1));
  addNamedServer(slow.engine, server(2));
  finishRemembered(slow.engine);
  slow.tick(kStart);
  holdRequests(slow.engine, slow.due.status, 0, kStart);
  slow.tick(kStart + kMostHeldFor);  // the pacer or the receiver kept them back meanwhile
  ASSERT_EQ(slow.due.status.size(), 2u);
  holdRequests(slow.engine, slow.due.status, 1, kStart + kMostHeldFor);
  counts = finalCounts(slow.engine);
  EXPECT_EQ(counts.requests, 1u);
  EXPECT_EQ(counts.unsent, 1u);
  EXPECT_TRUE(slow.engine.held.empty());
}

// An end that has passed is no reason to wake: the master is done once its list came whole, and
// the run waits for the last reply without the receiver looking again and again meanwhile.
TEST(QueryEngine, WakesNobodyForAnEndThatHasPassed) {
  FakeRun run(0);
  addMaster(run.engine, master());
  finishRemembered(run.engine);
  run.tick(kStart);
  addListed(run.engine, 0, {server(1)}, true, kStart + 10ms);
  run.tick(kStart + 10ms);
  ASSERT_EQ(run.due.status.size(), 1u);
  const Deadline over = kStart + 10ms + finalWait(run.engine);
  EXPECT_FALSE(nothingToWaitFor(run.engine, kStart + 100ms));
  EXPECT_EQ(nextDueAt(run.engine, kStart + 100ms), over);
  EXPECT_TRUE(nothingToWaitFor(run.engine, over));
}

TEST(QueryEngine, SendsNothingAtOrAfterTheWindowAndWakesNoOneThen) {
  FakeRun run(2, kStart + 1s);
  addMaster(run.engine, master());
  addNamedServer(run.engine, server(1));
  run.tick(kStart + 1s);
  EXPECT_TRUE(run.due.lists.empty());
  EXPECT_TRUE(run.due.status.empty());
  EXPECT_EQ(nextDueAt(run.engine, kStart + 1s), Deadline::max());
  // Before it, a wake-up never lies past the window.
  EXPECT_LE(nextDueAt(run.engine, kStart + 999ms), kStart + 1s);
}

}  // namespace
