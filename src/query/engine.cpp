#include "query/engine.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace std::chrono_literals;

constexpr auto kUnmeasuredInterval = std::chrono::nanoseconds(1s);
constexpr auto kShortestInterval = std::chrono::nanoseconds(500ms);
constexpr double kIntervalPercentile = 0.95;
constexpr double kIntervalFactor = 1.5;

// Paced requests go out a few at a time between receives: sending to many servers takes long
// enough for a queue of a couple of hundred datagrams to fill meanwhile.
constexpr std::size_t kPacedChunk = 16;

// The retries that the budget still allows.
std::uint64_t retriesLeft(const QueryEngine& engine) {
  const std::uint64_t allowed = kRetryBudget + engine.counts.answered / kAnswersPerRetry;
  return allowed > engine.counts.retries ? allowed - engine.counts.retries : 0;
}

// Whether a reply to a request sent at `now` could still be read.
bool replyCouldArrive(const QueryEngine& engine, Deadline now) {
  return now + roundTripPercentile(engine.roundTrips, 0.5) < engine.settings.window;
}

// When `master` is due for its list request again, or nothing.
std::optional<Deadline> nextListRequestAt(const QueryEngine& engine, const MasterState& master) {
  if (master.requests == 0) {
    return Deadline::min();
  }
  if (master.requests >= mostRequests(engine)) {
    return std::nullopt;
  }
  const auto interval = retryInterval(engine);
  if (master.datagramsSinceRequest == 0) {
    return master.lastRequestAt + interval;  // the request or its whole answer was lost
  }
  // A list that never ended: once more, and no more after that.
  if (!master.endSeen && master.askedForEnd) {
    return std::nullopt;
  }
  // A copy comes whole, all at once, and reading it takes the receiver from the replies: so not
  // while the servers of the lists are still being asked, as they are for a while when paced,
  // nor until their replies have had an interval to come back.
  if (!engine.firsts.empty()) {
    return std::nullopt;
  }
  return std::max({master.lastDatagramAt, master.lastRequestAt, engine.firstsAskedAt}) + interval;
}

// Marks `key` asked now and records the request for its retry.
void markSent(QueryEngine& engine, const ServerKey& key, std::size_t slot, ServerState& state,
              Deadline now, std::int64_t wallNow, DueRequests& due) {
  if (state.requests > 0) {
    --engine.unansweredByRequests[state.requests];
  }
  ++state.requests;
  ++engine.unansweredByRequests[state.requests];
  state.lastRequestAt = wallNow;
  engine.servers.store(slot, state);
  engine.sent.push_back(SentRequest{static_cast<ServerSlot>(slot), now});
  engine.lastStatusAt = now;
  due.status.push_back(endpointOfServerKey(key));
  ++engine.counts.requests;
}

// The retries due at `now`, in the order of their last request, up to `most`; requests that
// need no retry any more are dropped from the front.
std::size_t takeRetries(QueryEngine& engine, Deadline now, std::int64_t wallNow, std::size_t most,
                        DueRequests& due) {
  const auto interval = retryInterval(engine);
  std::size_t taken = 0;
  while (!engine.sent.empty() && taken < most) {
    const SentRequest request = engine.sent.front();
    const std::size_t slot = request.slot;
    ServerState state = engine.servers.at(slot);
    if (state.answered || state.unsendable || state.requests >= mostRequests(engine) ||
        !replyCouldArrive(engine, now)) {
      engine.sent.pop_front();
      continue;
    }
    if (request.at + interval > now || retriesLeft(engine) == 0) {
      break;
    }
    engine.sent.pop_front();
    markSent(engine, engine.servers.keyAt(slot), slot, state, now, wallNow, due);
    if (!engine.firstRetryAt) {
      engine.firstRetryAt = now;
    }
    ++engine.counts.retries;
    ++taken;
  }
  return taken;
}

// Servers from `queue` that have not been asked, up to `most`; the others are dropped.
std::size_t takeFirsts(QueryEngine& engine, KeyQueue<ServerSlot>& queue, Deadline now,
                       std::int64_t wallNow, std::size_t most, bool listed, DueRequests& due) {
  std::size_t taken = 0;
  std::size_t looked = 0;
  while (looked < queue.size() && taken < most) {
    const std::size_t slot = queue[looked++];
    const ServerKey key = engine.servers.keyAt(slot);
    if (listed) {
      due.listedTaken.push_back(key);
    }
    ServerState state = engine.servers.at(slot);
    if (state.requests > 0 || state.answered || state.unsendable) {
      continue;
    }
    markSent(engine, key, slot, state, now, wallNow, due);
    ++taken;
  }
  queue.dropFront(looked);
  return taken;
}

// How many status requests want to go now, at most: first requests and retries that are due.
std::size_t wanted(const QueryEngine& engine, Deadline now) {
  std::size_t count = engine.firsts.size();
  const auto interval = retryInterval(engine);
  std::uint64_t retries = retriesLeft(engine);
  for (auto request = engine.sent.begin(); retries > 0 && request != engine.sent.end();
       ++request, --retries) {
    if (request->at + interval > now) {
      break;
    }
    ++count;
  }
  return count + engine.remembered.size();
}

std::uint64_t unansweredCount(const QueryEngine& engine) {
  std::uint64_t count = 0;
  for (const std::uint64_t servers : engine.unansweredByRequests) {
    count += servers;
  }
  return count;
}

// Whether `master` will be asked no more: it had all its requests, or the one more for a list
// that never ended.
bool noMoreListRequests(const QueryEngine& engine, const MasterState& master) {
  return master.requests >= mostRequests(engine) ||
         (master.datagramsSinceRequest > 0 && !master.endSeen && master.askedForEnd);
}

// When nothing more can come from `master`: at once when its last request brought the whole
// list, else an interval after the last request or datagram; Deadline::max() while it may be
// asked again, or before it was asked.
Deadline masterDoneAt(const QueryEngine& engine, const MasterState& master) {
  if (master.requests == 0 || !noMoreListRequests(engine, master)) {
    return Deadline::max();
  }
  if (master.endSinceRequest) {
    return Deadline::min();
  }
  return std::max(master.lastRequestAt, master.lastDatagramAt) + retryInterval(engine);
}

// Whether the run ends once its servers are done with: every master done, no cache loading.
bool endsWhenAnswered(const QueryEngine& engine, Deadline now) {
  return engine.loaderDone &&
         std::all_of(engine.masters.begin(), engine.masters.end(), [&](const MasterState& master) {
           return masterDoneAt(engine, master) <= now;
         });
}

// The count of attempts as measured by `now`. The share of servers that answered only after a
// retry is known once the first retries have had an interval to be answered, or once every
// server asked has answered its first request an interval ago.
unsigned measuredAttempts(const QueryEngine& engine, Deadline now) {
  const std::uint64_t answered = engine.answeredFirstTime + engine.answeredLater;
  const auto interval = retryInterval(engine);
  // Every server asked answered its first request, so none needs a retry to measure it.
  const bool noneWaited =
      !engine.firstRetryAt && unansweredCount(engine) == 0 && now >= engine.lastStatusAt + interval;
  const bool retriesAnswered = engine.firstRetryAt && now >= *engine.firstRetryAt + interval;
  if (answered < kLeastMeasured || !(noneWaited || retriesAnswered)) {
    return kUnmeasuredAttempts;
  }
  return attemptsFor(static_cast<double>(engine.answeredLater) / static_cast<double>(answered));
}

// Whether the run asks masters at more than one address: the two list requests of one master
// are one master to the counts.
bool severalMasters(const QueryEngine& engine) {
  return std::any_of(engine.masters.begin(), engine.masters.end(), [&](const MasterState& master) {
    return master.text != engine.masters.front().text;
  });
}

// Counts `key` among the servers that `master` listed, with masters at several addresses.
void countListedBy(bool several, MasterState& master, const ServerKey& key) {
  if (!several) {
    return;  // its count is the engine's
  }
  const std::size_t slot = master.listedKeys.slotOf(key);
  ServerState state = master.listedKeys.at(slot);
  if (!state.listed) {
    state.listed = true;
    master.listedKeys.store(slot, state);
    ++master.listed;
  }
}

// Entries that the rules of a list refused, each counted once.
std::uint64_t refusedCount(const QueryEngine& engine) {
  return engine.counts.refusedNoServer + engine.counts.refusedTooNear +
         engine.counts.refusedCrowded;
}

std::uint64_t& refusedCounter(QueryEngine& engine, Refusal refusal) {
  switch (refusal) {
    case Refusal::kNoServer:
      return engine.counts.refusedNoServer;
    case Refusal::kTooNear:
      return engine.counts.refusedTooNear;
    default:
      return engine.counts.refusedCrowded;
  }
}

// Why `from` may not make the run ask `key`, before the count at its address.
Refusal refusalFor(const QueryEngine& engine, const MasterState& from, const ServerKey& key) {
  for (const MasterState& master : engine.masters) {
    if (master.key == key) {
      return Refusal::kNoServer;  // a master is no game server
    }
  }
  if (const std::optional<std::uint32_t> v4 = key.v4()) {
    return refusalOf(*v4, key.port, from.scope);
  }
  return refusalOfV6(key.address, key.port, from.scope);
}

// Counts one more listed server at the address of `key`: whether it is within the cap.
bool takeAtAddress(QueryEngine& engine, const ServerKey& key) {
  if (const std::optional<std::uint32_t> v4 = key.v4()) {
    return engine.perAddress.takeOne(*v4, engine.settings.mostPerAddress);
  }
  return engine.perV6Address.takeOne(key.address, engine.settings.mostPerAddress);
}

// A listed server that is new to the lists, or that a list refused before, at `slot`: taken and
// queued, or counted refused. Only an entry too near for one master may be taken from another.
void takeListed(QueryEngine& engine, MasterState& from, bool several, const ServerKey& key,
                std::size_t slot, ServerState& state) {
  const auto before = static_cast<Refusal>(state.refusal);
  Refusal refusal = before;
  if (before == Refusal::kNone || before == Refusal::kTooNear) {
    refusal = refusalFor(engine, from, key);
    if (refusal == Refusal::kNone && !takeAtAddress(engine, key)) {
      refusal = Refusal::kCrowded;
    }
  }
  if (refusal == before && before != Refusal::kNone) {
    return;  // counted already
  }
  if (before != Refusal::kNone) {
    --refusedCounter(engine, before);
  }
  state.refusal = static_cast<std::uint8_t>(refusal);
  if (refusal != Refusal::kNone) {
    ++refusedCounter(engine, refusal);
    engine.servers.store(slot, state);
    return;
  }
  state.listed = true;
  engine.servers.store(slot, state);
  ++engine.counts.listed;
  if (!several) {
    ++from.listed;
  }
  countListedBy(several, from, key);
  engine.firsts.push(static_cast<ServerSlot>(slot));
}

}  // namespace

unsigned attemptsFor(double q) {
  unsigned attempts = kFewestAttempts;
  double missed = std::pow(q, kFewestAttempts);
  while (attempts < kMostAttempts && missed > kMissedShare) {
    ++attempts;
    missed *= q;
  }
  return attempts;
}

unsigned mostRequests(const QueryEngine& engine) {
  return engine.settings.adaptive ? engine.attempts : 1 + engine.settings.retries;
}

QueryEngine makeQueryEngine(QuerySettings settings, HashKey key) {
  QueryEngine engine;
  engine.hashKey = key;
  engine.servers = ServerStates(key);
  engine.unaskedSenders = ServerTable(key);
  engine.perAddress = AddressCounts(key);
  engine.perV6Address = Ipv6AddressCounts(key);
  settings.retries = std::min(settings.retries, kMostRetries);
  engine.settings = settings;
  return engine;
}

void addMaster(QueryEngine& engine, const Endpoint& master, AddressFamilies families) {
  for (const ListKind kind : {ListKind::kIpv4, ListKind::kIpv6}) {
    const AddressFamilies without =
        kind == ListKind::kIpv4 ? AddressFamilies::kIpv6 : AddressFamilies::kIpv4;
    MasterState state;
    state.endpoint = master;
    state.kind = kind;
    state.text = addressText(master);
    if (families == without || masterOf(engine, state.text, kind)) {
      continue;
    }
    state.scope = scopeOf(master);
    state.key = serverKeyOf(master);
    state.listedKeys = ServerStates(engine.hashKey);
    engine.masters.push_back(std::move(state));
  }
}

void addNamedServer(QueryEngine& engine, const Endpoint& server) {
  const std::optional<ServerKey> key = serverKeyOf(server);
  if (!key) {
    return;
  }
  const std::size_t slot = engine.servers.slotOf(*key);
  ServerState state = engine.servers.at(slot);
  if (!state.named) {
    state.named = true;
    engine.servers.store(slot, state);
    ++engine.counts.named;
  }
  engine.firsts.push(static_cast<ServerSlot>(slot));
}

std::optional<std::size_t> masterOf(const QueryEngine& engine, std::string_view sender,
                                    ListKind kind) {
  for (std::size_t i = 0; i < engine.masters.size(); ++i) {
    if (engine.masters[i].kind == kind && engine.masters[i].text == sender) {
      return i;
    }
  }
  return std::nullopt;
}

void addListed(QueryEngine& engine, std::size_t master, const std::vector<Endpoint>& listed,
               bool endOfList, Deadline now) {
  MasterState& from = engine.masters[master];
  ++from.datagrams;
  ++from.datagramsSinceRequest;
  from.lastDatagramAt = now;
  from.endSeen = from.endSeen || endOfList;
  from.endSinceRequest = from.endSinceRequest || endOfList;
  const bool several = severalMasters(engine);
  for (const Endpoint& server : listed) {
    // An entry of neither family has no key and is not asked.
    const std::optional<ServerKey> listedKey = serverKeyOf(server);
    if (!listedKey) {
      continue;
    }
    const ServerKey& key = *listedKey;
    // One probe: a new server is added where the look-up found no slot.
    const ServerStates::Place found = engine.servers.place(key);
    ServerState state = found.slot ? engine.servers.at(*found.slot) : ServerState{};
    if (state.listed) {
      countListedBy(several, from, key);
      // Listed twice: asked once, unless it was listed before it was asked and then again.
      if (state.requests == 0 && !state.answered) {
        engine.firsts.push(static_cast<ServerSlot>(*found.slot));
      }
      continue;
    }
    if (state.refusal == 0 &&
        engine.counts.listed + refusedCount(engine) >= engine.settings.mostListed) {
      ++engine.counts.beyondListLimit;
      continue;
    }
    takeListed(engine, from, several, key,
               found.slot ? *found.slot : engine.servers.add(found, key), state);
  }
}

void addRemembered(QueryEngine& engine, const Endpoint& server) {
  const std::optional<ServerKey> key = serverKeyOf(server);
  if (!key) {
    return;
  }
  const std::size_t slot = engine.servers.slotOf(*key);
  ServerState state = engine.servers.at(slot);
  if (state.remembered) {
    return;
  }
  state.remembered = true;
  engine.servers.store(slot, state);
  ++engine.counts.remembered;
  engine.remembered.push(static_cast<ServerSlot>(slot));
}

void finishRemembered(QueryEngine& engine) {
  engine.loaderDone = true;
}

namespace {

// Whether the reply of a sender this run did not ask is printed: its first, up to
// kMostUnaskedSenders senders.
bool printsUnasked(QueryEngine& engine, std::string_view sender) {
  if (engine.unaskedSenders.size() >= kMostUnaskedSenders ||
      !engine.unaskedSenders.insert(sender, 0)) {
    ++engine.counts.notPrinted;
    return false;
  }
  ++engine.counts.unaskedPrinted;
  return true;
}

// Whether the reply of a server this run asked is printed: the first, and when it was asked once
// the second too. Marks the second in `state`.
bool printsAsked(QueryEngine& engine, ServerState& state) {
  if (!state.answered) {
    return true;
  }
  if (state.requests == 1 && !state.answeredAgain) {
    state.answeredAgain = true;
    return true;
  }
  ++engine.counts.notPrinted;
  return false;
}

}  // namespace

Answer recordAnswer(QueryEngine& engine, const Endpoint& from, std::string_view sender,
                    std::int64_t arrivedAt, bool kernelTime) {
  Answer answer;
  const std::optional<ServerKey> key = serverKeyOf(from);
  // Only a look-up: a sender that was not asked gets no slot, whoever sends as it.
  const std::optional<std::size_t> slot = key ? engine.servers.findSlot(*key) : std::nullopt;
  ServerState state = slot ? engine.servers.at(*slot) : ServerState{};
  if (state.requests == 0) {
    answer.print = printsUnasked(engine, sender);
    return answer;  // not asked: nothing else is recorded
  }
  answer.asked = true;
  const ServerState before = state;
  answer.print = printsAsked(engine, state);
  const std::int64_t trip = arrivedAt - state.lastRequestAt;
  if (trip >= 0) {
    // A reply after several requests may answer any of them, so it says nothing of the trip.
    if (!state.answered && state.requests == 1) {
      addRoundTrip(engine.roundTrips, std::chrono::nanoseconds(trip));
    }
    if (kernelTime) {
      answer.ping = std::chrono::nanoseconds(trip);
    }
  }
  if (!state.answered) {
    state.answered = true;
    ++(state.requests == 1 ? engine.answeredFirstTime : engine.answeredLater);
    ++engine.counts.answered;
    engine.counts.namedAnswered += state.named ? 1 : 0;
    --engine.unansweredByRequests[state.requests];
  }
  if (state.answered != before.answered || state.answeredAgain != before.answeredAgain) {
    engine.servers.store(*slot, state);
  }
  return answer;
}

void takeDue(QueryEngine& engine, Deadline now, std::int64_t wallNow, std::size_t most,
             DueRequests& due) {
  due.lists.clear();
  due.status.clear();
  due.listedTaken.clear();
  if (now >= engine.settings.window) {
    return;
  }
  if (engine.settings.adaptive) {
    engine.attempts = measuredAttempts(engine, now);
  }
  for (MasterState& master : engine.masters) {
    const std::optional<Deadline> at = nextListRequestAt(engine, master);
    if (at && *at <= now && (master.requests == 0 || replyCouldArrive(engine, now))) {
      if (master.datagrams > 0 && !master.endSeen) {
        master.askedForEnd = true;
      }
      master.datagramsSinceRequest = 0;
      master.endSinceRequest = false;
      ++master.requests;
      master.lastRequestAt = now;
      ++engine.counts.listRequests;
      due.lists.push_back(DueList{master.endpoint, master.kind});
    }
  }
  std::size_t allowed = std::min(most, wanted(engine, now));
  if (engine.settings.pacer.paced) {
    allowed = takeRequests(engine.settings.pacer, std::min(allowed, kPacedChunk), now);
  }
  std::size_t taken = takeRetries(engine, now, wallNow, allowed, due);
  const bool firstsWaited = !engine.firsts.empty();
  taken += takeFirsts(engine, engine.firsts, now, wallNow, allowed - taken, true, due);
  if (firstsWaited && engine.firsts.empty()) {
    engine.firstsAskedAt = now;
  }
  // The remembered servers follow the listed ones, through the same pacer.
  taken += takeFirsts(engine, engine.remembered, now, wallNow, allowed - taken, false, due);
  // What the pacer allowed but nothing used stays for the next time.
  if (engine.settings.pacer.paced) {
    engine.settings.pacer.tokens += static_cast<double>(allowed - taken);
  }
}

void withdrawRequest(QueryEngine& engine, const Endpoint& server) {
  const std::optional<ServerKey> key = serverKeyOf(server);
  if (!key) {
    return;
  }
  ServerState state = engine.servers.get(*key);
  if (state.requests == 0) {
    return;
  }
  if (!state.answered) {
    --engine.unansweredByRequests[state.requests];
    if (state.requests > 1) {
      ++engine.unansweredByRequests[state.requests - 1];
    }
  }
  engine.counts.retries -= state.requests > 1 ? 1 : 0;
  --state.requests;
  engine.servers.set(*key, state);
  --engine.counts.requests;
}

void requestNotSent(QueryEngine& engine, const Endpoint& server) {
  withdrawRequest(engine, server);
  const std::optional<ServerKey> key = serverKeyOf(server);
  if (!key) {
    return;
  }
  ServerState state = engine.servers.get(*key);
  state.unsendable = true;
  engine.servers.set(*key, state);
  ++engine.counts.unsent;
}

bool requestsWaiting(const QueryEngine& engine, Deadline now) {
  if (now >= engine.settings.window) {
    return false;
  }
  for (const MasterState& master : engine.masters) {
    if (std::optional<Deadline> at = nextListRequestAt(engine, master); at && *at <= now) {
      return true;
    }
  }
  return wanted(engine, now) > 0;
}

Deadline nextDueAt(const QueryEngine& engine, Deadline now) {
  if (now >= engine.settings.window) {
    return Deadline::max();
  }
  Deadline next = Deadline::max();
  for (const MasterState& master : engine.masters) {
    if (std::optional<Deadline> at = nextListRequestAt(engine, master)) {
      next = std::min(next, *at);
    }
  }
  if (!engine.sent.empty() && retriesLeft(engine) > 0) {
    next = std::min(next, engine.sent.front().at + retryInterval(engine));
  }
  if (const std::size_t waiting = engine.firsts.size() + engine.remembered.size(); waiting > 0) {
    next = std::min(next, nextRequestsAt(engine.settings.pacer, waiting, now));
  }
  // The run may end then.
  if (!engine.settings.wholeWindow) {
    for (const MasterState& master : engine.masters) {
      if (const Deadline done = masterDoneAt(engine, master); done != Deadline::max()) {
        next = std::min(next, done);
      }
    }
    if (unansweredCount(engine) > 0) {
      next = std::min(next, engine.lastStatusAt + finalWait(engine));
    }
  }
  if (!engine.loaderDone) {
    // The loader may hand more over at any moment; it wakes nobody.
    next = std::min(next, now + kLoaderPoll);
  }
  return std::max(next, now) >= engine.settings.window ? engine.settings.window
                                                       : std::max(next, now);
}

bool nothingToWaitFor(const QueryEngine& engine, Deadline now) {
  if (engine.settings.wholeWindow || !endsWhenAnswered(engine, now) || !engine.firsts.empty() ||
      !engine.remembered.empty()) {
    return false;
  }
  if (unansweredCount(engine) == 0) {
    return true;
  }
  if (now < engine.lastStatusAt + finalWait(engine)) {
    return false;
  }
  // The last request's interval is over; a server still due for a retry keeps the run going
  // until it has had it, unless the budget has nothing left for it.
  return retriesLeft(engine) == 0 ||
         std::none_of(engine.sent.begin(), engine.sent.end(), [&](const SentRequest& request) {
           const ServerState state = engine.servers.at(request.slot);
           return !state.answered && !state.unsendable && state.requests < mostRequests(engine) &&
                  replyCouldArrive(engine, now);
         });
}

std::chrono::nanoseconds retryInterval(const QueryEngine& engine) {
  if (engine.roundTrips.total == 0) {
    return kUnmeasuredInterval;
  }
  const auto high = roundTripPercentile(engine.roundTrips, kIntervalPercentile);
  const auto interval = std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(high.count()) * kIntervalFactor));
  return std::max(kShortestInterval, interval);
}

std::chrono::nanoseconds finalWait(const QueryEngine& engine) {
  return std::max(retryInterval(engine), roundTripPercentile(engine.roundTrips, 1.0));
}

std::vector<Unanswered> unansweredServers(const QueryEngine& engine) {
  std::vector<std::pair<ServerKey, unsigned>> keys;
  engine.servers.forEach([&](const ServerKey& key, const ServerState& state) {
    if (state.requests > 0 && !state.answered) {
      keys.emplace_back(key, state.requests);
    }
  });
  std::sort(keys.begin(), keys.end());
  std::vector<Unanswered> servers;
  servers.reserve(keys.size());
  for (const auto& [key, requests] : keys) {
    servers.push_back(Unanswered{endpointOfServerKey(key), requests});
  }
  return servers;
}

QueryCounts finalCounts(const QueryEngine& engine) {
  QueryCounts counts = engine.counts;
  counts.unanswered = 0;
  counts.mostRequests = 0;
  for (unsigned requests = 1; requests < engine.unansweredByRequests.size(); ++requests) {
    if (engine.unansweredByRequests[requests] > 0) {
      counts.unanswered += engine.unansweredByRequests[requests];
      counts.mostRequests = requests;
    }
  }
  return counts;
}
