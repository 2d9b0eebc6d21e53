#include "query/engine.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace std::chrono_literals;

constexpr auto kUnmeasuredInterval = std::chrono::nanoseconds(1s);
constexpr auto kShortestInterval = std::chrono::nanoseconds(500ms);
constexpr double kIntervalPercentile = 0.95;
constexpr double kIntervalFactor = 1.5;
// The last wait is this much longer than the slowest round trip measured: one path's round trips
// vary, and a reply may wait behind others at a busy server or in this run's own queue.
constexpr double kFinalWaitFactor = 1.25;

// Paced requests go out a few at a time between receives: sending to many servers takes long
// enough for a queue of a couple of hundred datagrams to fill meanwhile.
constexpr std::size_t kPacedChunk = 16;

// The retries that the budget still allows.
std::uint64_t retriesLeft(const QueryEngine& engine) {
  const std::uint64_t allowed = kRetryBudget + engine.counts.answered / kAnswersPerRetry;
  return allowed > engine.counts.retries ? allowed - engine.counts.retries : 0;
}

// A master's list requests: a retry interval apart once a round trip is measured, the shortest
// before. A master answers from its table at once, and until its list has come none of its
// servers has been asked, so a lost first list request usually finds nothing measured: the
// unmeasured second would hold every server of the list by as long. A master farther than that
// is asked again before its list comes, which costs one copy more, and a lossy path wants copies
// anyway.
std::chrono::nanoseconds listInterval(const QueryEngine& engine) {
  return engine.roundTrips.total == 0 ? kShortestInterval : retryInterval(engine);
}

// The list requests `master` may have as of now. With the count adaptive, those that went before
// its list first came are made up for: they brought no copy, and the copies they cost would
// otherwise wait for the loss to be measured, two intervals after the list's servers were first
// asked, and hold the servers those copies bring back as long.
unsigned mostListRequests(const QueryEngine& engine, const MasterState& master, Deadline now) {
  const unsigned most = mostRequests(engine, now);
  if (!engine.settings.adaptive) {
    return most;
  }
  return std::min(kMostAttempts, most + master.requestsBeforeList);
}

// Whether a list that never ended is asked for no more: with a fixed count, once it has been
// asked for once more, so that a master that never sends the mark costs one request more, not
// several. With the count adaptive it is asked for as a lost list is, up to the count: the
// datagram that carries the mark may be the one lost, and the count is what the loss measured
// calls for (on a clean path one request more, as with a fixed count).
bool endNeverComes(const QueryEngine& engine, const MasterState& master) {
  return !engine.settings.adaptive && !master.endSeen && master.askedForEnd;
}

// Whether a reply to a request sent at `now` could still be read.
bool replyCouldArrive(const QueryEngine& engine, Deadline now) {
  return now + roundTripPercentile(engine.roundTrips, 0.5) < engine.settings.window;
}

// When `master` is due for its list request again, or nothing.
std::optional<Deadline> nextListRequestAt(const QueryEngine& engine, const MasterState& master,
                                          Deadline now) {
  if (master.requests == 0) {
    return Deadline::min();
  }
  if (master.requests >= mostListRequests(engine, master, now)) {
    return std::nullopt;
  }
  const auto interval = listInterval(engine);
  if (master.datagramsSinceRequest == 0) {
    return master.lastRequestAt + interval;  // the request or its whole answer was lost
  }
  if (endNeverComes(engine, master)) {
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
  const unsigned attempts = mostRequests(engine, now);
  std::size_t taken = 0;
  while (!engine.sent.empty() && taken < most) {
    const SentRequest request = engine.sent.front();
    const std::size_t slot = request.slot;
    ServerState state = engine.servers.at(slot);
    if (state.answered || state.unsendable || state.requests >= attempts ||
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

// Requests held for the system, once their step is over, up to `most`: in their order, and as
// they went before, a retry as a retry.
std::size_t takeHeld(QueryEngine& engine, Deadline now, std::int64_t wallNow, std::size_t most,
                     DueRequests& due) {
  std::size_t taken = 0;
  while (!engine.held.empty() && taken < most && now >= engine.heldUntil) {
    const HeldRequest request = engine.held.front();
    engine.held.pop_front();
    const std::size_t slot = engine.servers.slotOf(request.key);
    ServerState state = engine.servers.at(slot);
    if (state.answered || state.unsendable || !replyCouldArrive(engine, now)) {
      continue;
    }
    engine.counts.retries += state.requests > 0 ? 1 : 0;
    markSent(engine, request.key, slot, state, now, wallNow, due);
    engine.resent.push_back(request);
    ++taken;
  }
  return taken;
}

// How many status requests want to go now, at most: first requests and retries that are due,
// after those held, and none until the step of those held is over.
std::size_t wanted(const QueryEngine& engine, Deadline now) {
  if (!engine.held.empty() && now < engine.heldUntil) {
    return 0;
  }
  std::size_t count = engine.held.size() + engine.firsts.size();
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
bool noMoreListRequests(const QueryEngine& engine, const MasterState& master, Deadline now) {
  return master.requests >= mostListRequests(engine, master, now) ||
         (master.datagramsSinceRequest > 0 && endNeverComes(engine, master));
}

// When nothing more can come from `master`: at once when its last request brought the whole
// list, else once the last wait (finalWait) has passed since the last request or datagram;
// Deadline::max() while it may be asked again, or before it was asked. A master that stays
// silent is waited for as a server that does: its answer would come within the round trips this
// run has measured, not within the second that stands for them while nothing is.
Deadline masterDoneAt(const QueryEngine& engine, const MasterState& master, Deadline now) {
  if (master.requests == 0 || !noMoreListRequests(engine, master, now)) {
    return Deadline::max();
  }
  if (master.endSinceRequest) {
    return Deadline::min();
  }
  return std::max(master.lastRequestAt, master.lastDatagramAt) + finalWait(engine);
}

// Whether the run ends once its servers are done with: every master done, no cache loading.
bool endsWhenAnswered(const QueryEngine& engine, Deadline now) {
  return engine.loaderDone &&
         std::all_of(engine.masters.begin(), engine.masters.end(), [&](const MasterState& master) {
           return masterDoneAt(engine, master, now) <= now;
         });
}

// When the share of servers that answered only after a retry counts as measured, if it can yet:
// once the first retries have had an interval to be answered, or once every server asked has
// answered its first request an interval ago (none needs a retry to measure it).
std::optional<Deadline> measuredFrom(const QueryEngine& engine) {
  if (engine.answeredFirstTime + engine.answeredLater < kLeastMeasured) {
    return std::nullopt;
  }
  const auto interval = retryInterval(engine);
  if (engine.firstRetryAt) {
    return *engine.firstRetryAt + interval;
  }
  if (unansweredCount(engine) == 0) {
    return engine.lastStatusAt + interval;
  }
  return std::nullopt;
}

// The count of attempts as measured by `now`.
unsigned measuredAttempts(const QueryEngine& engine, Deadline now) {
  const std::optional<Deadline> from = measuredFrom(engine);
  if (!from || now < *from) {
    return kUnmeasuredAttempts;
  }
  const std::uint64_t answered = engine.answeredFirstTime + engine.answeredLater;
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

// Counts one more listed server at the address of `key`: whether it is within the cap. An
// address that reaches an IPv4 host counts at that host's address.
bool takeAtAddress(QueryEngine& engine, const ServerKey& key) {
  if (const std::optional<std::uint32_t> v4 = reachedV4(key.address)) {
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

unsigned mostRequests(const QueryEngine& engine, Deadline now) {
  return engine.settings.adaptive ? measuredAttempts(engine, now) : 1 + engine.settings.retries;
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
  if (from.datagrams == 0 && from.requests > 0) {
    from.requestsBeforeList = from.requests - 1;
  }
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

namespace {

// Whether a run of `families` asks the server of `key`: -4 and -6 keep the cache's servers of the
// other family in the file without asking them.
bool ofFamiliesAsked(AddressFamilies families, const ServerKey& key) {
  return families == AddressFamilies::kBoth ||
         (families == AddressFamilies::kIpv4) == key.v4().has_value();
}

}  // namespace

void addRemembered(QueryEngine& engine, const Endpoint& server) {
  const std::optional<ServerKey> key = serverKeyOf(server);
  if (!key || !ofFamiliesAsked(engine.settings.families, *key)) {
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
  engine.resent.clear();
  if (now >= engine.settings.window) {
    return;
  }
  for (MasterState& master : engine.masters) {
    const std::optional<Deadline> at = nextListRequestAt(engine, master, now);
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
  std::size_t taken = takeHeld(engine, now, wallNow, allowed, due);
  // Nothing goes past a held request, so that the held ones go in their order.
  if (engine.held.empty()) {
    taken += takeRetries(engine, now, wallNow, allowed - taken, due);
    const bool firstsWaited = !engine.firsts.empty();
    taken += takeFirsts(engine, engine.firsts, now, wallNow, allowed - taken, true, due);
    if (firstsWaited && engine.firsts.empty()) {
      engine.firstsAskedAt = now;
    }
    // The remembered servers follow the listed ones, through the same pacer.
    taken += takeFirsts(engine, engine.remembered, now, wallNow, allowed - taken, false, due);
  }
  // What the pacer allowed but nothing used stays for the next time.
  if (engine.settings.pacer.paced) {
    engine.settings.pacer.tokens += static_cast<double>(allowed - taken);
  }
}

namespace {

// Takes one request back from `state`, and from the counts.
void takeBackRequest(QueryEngine& engine, ServerState& state) {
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
  --engine.counts.requests;
}

}  // namespace

void withdrawRequest(QueryEngine& engine, const Endpoint& server) {
  const std::optional<ServerKey> key = serverKeyOf(server);
  if (!key) {
    return;
  }
  ServerState state = engine.servers.get(*key);
  takeBackRequest(engine, state);
  engine.servers.set(*key, state);
}

void requestNotSent(QueryEngine& engine, const Endpoint& server) {
  const std::optional<ServerKey> key = serverKeyOf(server);
  if (!key) {
    return;
  }
  ServerState state = engine.servers.get(*key);
  takeBackRequest(engine, state);
  state.unsendable = true;
  engine.servers.set(*key, state);
  ++engine.counts.unsent;
}

void holdRequests(QueryEngine& engine, const std::vector<Endpoint>& status, std::size_t from,
                  Deadline now) {
  std::vector<HeldRequest> again;
  for (std::size_t i = from; i < status.size(); ++i) {
    const std::optional<ServerKey> key = serverKeyOf(status[i]);
    if (!key) {
      continue;
    }
    // Those taken from `held` come first in `status`, in the order taken.
    HeldRequest request = i < engine.resent.size() && engine.resent[i].key == *key
                              ? engine.resent[i]
                              : HeldRequest{*key, 0, now};
    ++request.holds;
    if (request.holds >= kMostHolds || now - request.since >= kMostHeldFor) {
      requestNotSent(engine, status[i]);
      continue;
    }
    withdrawRequest(engine, status[i]);
    again.push_back(request);
  }
  // Their records for the retries are the last ones made: a retry is timed from a request that
  // went.
  for (std::size_t i = status.size(); i > from && !engine.sent.empty(); --i) {
    const std::optional<ServerKey> key = serverKeyOf(status[i - 1]);
    if (!key || engine.servers.keyAt(engine.sent.back().slot) != *key) {
      break;
    }
    engine.sent.pop_back();
  }
  engine.held.insert(engine.held.begin(), again.begin(), again.end());
  engine.heldUntil = now + kHoldStep;
}

bool requestsWaiting(const QueryEngine& engine, Deadline now) {
  if (now >= engine.settings.window) {
    return false;
  }
  for (const MasterState& master : engine.masters) {
    if (std::optional<Deadline> at = nextListRequestAt(engine, master, now); at && *at <= now) {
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
    if (std::optional<Deadline> at = nextListRequestAt(engine, master, now)) {
      next = std::min(next, *at);
    }
  }
  if (!engine.held.empty()) {
    // Nothing else goes before them.
    next = std::min(next, std::max(engine.heldUntil,
                                   nextRequestsAt(engine.settings.pacer, engine.held.size(), now)));
  } else {
    if (!engine.sent.empty() && retriesLeft(engine) > 0) {
      next = std::min(next, engine.sent.front().at + retryInterval(engine));
    }
    if (const std::size_t waiting = engine.firsts.size() + engine.remembered.size(); waiting > 0) {
      next = std::min(next, nextRequestsAt(engine.settings.pacer, waiting, now));
    }
  }
  // The run may end then. A moment that has passed wakes nobody: the receiver asks whether the
  // run is over after every wake-up, and one in the past would have it ask without end.
  if (!engine.settings.wholeWindow) {
    const auto mayEndAt = [&](Deadline at) {
      if (at > now) {
        next = std::min(next, at);
      }
    };
    for (const MasterState& master : engine.masters) {
      mayEndAt(masterDoneAt(engine, master, now));
    }
    if (unansweredCount(engine) > 0) {
      mayEndAt(engine.lastStatusAt + finalWait(engine));
    }
    // The count may fall then, and with it what the masters and servers wait for.
    if (const std::optional<Deadline> measured = measuredFrom(engine);
        engine.settings.adaptive && measured) {
      mayEndAt(*measured);
    }
  }
  if (!engine.loaderDone) {
    // The loader may hand more over at any moment; it wakes nobody.
    next = std::min(next, now + kLoaderPoll);
  }
  return std::min(std::max(next, now), engine.settings.window);
}

bool nothingToWaitFor(const QueryEngine& engine, Deadline now) {
  if (engine.settings.wholeWindow || !endsWhenAnswered(engine, now) || !engine.firsts.empty() ||
      !engine.remembered.empty() || !engine.held.empty()) {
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
  const unsigned attempts = mostRequests(engine, now);
  return retriesLeft(engine) == 0 ||
         std::none_of(engine.sent.begin(), engine.sent.end(), [&](const SentRequest& request) {
           const ServerState state = engine.servers.at(request.slot);
           return !state.answered && !state.unsendable && state.requests < attempts &&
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
  if (engine.roundTrips.total == 0) {
    return kUnmeasuredInterval;
  }
  const auto slowest = roundTripPercentile(engine.roundTrips, 1.0);
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(slowest.count()) * kFinalWaitFactor));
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
