#ifndef SERVERLIST_QUERY_ENGINE_H_
#define SERVERLIST_QUERY_ENGINE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/endpoint.h"
#include "common/known_servers.h"
#include "query/key_queue.h"
#include "query/list_rules.h"
#include "query/pacer.h"
#include "query/round_trips.h"
#include "query/server_key.h"
#include "query/server_states.h"

// Who is asked, and when. Every server this run means to ask (listed by a master, remembered
// from the cache file, named by the user), every request sent and how many, who answered, the
// pacing, the retries and the masters' list requests are decided here and nowhere else. Pure:
// the time comes in with every call and what is due goes out as endpoints to send, so it is
// tested with a made-up clock.
//
// The engine is not locked itself. While the threads of a run share it, it is reached only
// through the run's state (query/run_state.h), whose lock guards it and the cache's table
// together, and only the receiver sends what it hands out, all of it while holding that lock: so
// the engine and the cache's table change together, and no two requests ever go at the same
// moment.
//
// Asking again. A server that was asked and has not answered gets another status request once a
// retry interval has passed since the last one, while a reply could still come back within the
// window: up to `retries` more, or, when `adaptive`, as many in all as the loss measured calls
// for (attemptsFor). The interval is half as long again as the 95th percentile of the
// round trips measured so far, and never below 0.5 s: a real game server answers a burst of
// about ten requests from one address, then about one a second, and no run reaches that. While
// nothing is measured it is 1 s.
//
// A master's list request is sent again when no list datagram has come one interval after it,
// up to the same count; the requests that went before its list first came do not count against
// that when `adaptive`. Until a round trip is measured that interval is the shortest, 0.5 s, not
// 1 s: no listed server is asked before its list has come, so a lost first list request finds
// nothing measured unless the cache's servers have answered. When datagrams came but none carried
// the end-of-list mark, it is asked for again when the list has been quiet for an interval: with
// a fixed count once more only, so that a master that never sends the mark costs one request
// more, not several; when `adaptive` up to the count, as the datagram with the mark may be the
// one lost. A list that did end may still have lost any of its other datagrams, and nothing in a
// list says how many there are: so it is asked for again, each time once it has been quiet for
// an interval and every server listed so far has been asked, until 1 + `retries` copies have
// come, and the servers a copy brings that the others lacked are asked. With `retries` 0 every
// server gets one request and every master one list request.
//
// After the last request to a server, or to a master that has not sent its list, the run waits
// a quarter longer than the slowest round trip measured (finalWait); then nothing more can come
// from it.
//
// Retries spend a budget that answers earn: kRetryBudget at first, and one more for every
// kAnswersPerRetry servers that answered. A retry that the budget does not allow waits for
// answers, and wakes nobody meanwhile. So a list of addresses that never answer costs about one
// request each, not 1 + `retries`, while a run whose servers answer still asks again every one
// that a lost datagram hid: at 10 % loss each way about one server in five needs a retry.
//
// What a list may name (query/list_rules.h): unicast addresses and ports only, not a master's
// own address and port, none nearer to this machine than the master that lists it (a master on
// the internet cannot make the run ask loopback or a private network), and at most
// kMostServersPerAddress servers at one address. The entries refused are counted, each once.

// Distinct servers taken from the master's lists in one run; later entries are neither queued
// nor asked, only counted. A master (or someone who speaks as it) that lists a million addresses
// would otherwise have this run send a million requests to addresses of its choosing. Twice the
// largest list that the program is built and measured for: the list sockets take a near
// master's list of about 100,000 servers whole (see kListSockets in net/list_sockets.h).
// Entries refused by the rules below count towards it too, so that the table stays bounded.
inline constexpr std::size_t kMaxListedServers = 200'000;

inline constexpr std::uint64_t kRetryBudget = 32;
inline constexpr std::uint64_t kAnswersPerRetry = 1;

// How a run starts.
struct QuerySettings {
  Deadline window;  // when replies are no longer read
  unsigned retries = 2;
  // The requests that a server or master gets follow the loss this run measures, and `retries`
  // is not used (see attemptsFor).
  bool adaptive = false;
  // Replies are read until the window closes, even once nothing more can come.
  bool wholeWindow = false;
  Pacer pacer;
  std::size_t mostListed = kMaxListedServers;
  unsigned mostPerAddress = kMostServersPerAddress;
  std::string game;  // the name the extended list request carries
  // -4 or -6: the family whose servers are asked; the cache's others are kept, not asked.
  AddressFamilies families = AddressFamilies::kBoth;
};

inline constexpr unsigned kMostRetries = 10;

// The list request that a master's state is for: the old request, which brings the IPv4 servers
// and which every master answers, or the extended one for the IPv6 servers, which a master may
// not know and then leaves unanswered. Each of a master's requests has its own state, and so
// its own copies and retries; a master answered when either was.
enum class ListKind : std::uint8_t { kIpv4, kIpv6 };

// A master's list request and what its lists brought.
struct MasterState {
  Endpoint endpoint;
  ListKind kind = ListKind::kIpv4;
  std::string text;  // its address text, as a sender's is compared with it
  AddressScope scope = AddressScope::kPublic;
  std::optional<ServerKey> key;  // its server key, for an IPv4 master
  unsigned requests = 0;
  Deadline lastRequestAt{};
  std::uint64_t datagrams = 0;  // list datagrams from it
  std::uint64_t datagramsSinceRequest = 0;
  Deadline lastDatagramAt{};
  bool endSeen = false;             // a datagram ended with the end-of-list mark
  bool endSinceRequest = false;     // since the last request
  bool askedForEnd = false;         // the one request more for a list that never ended
  unsigned requestsBeforeList = 0;  // the requests that went before its first list datagram
  std::uint64_t listed = 0;  // distinct servers it listed, those other masters listed too included
  // With several masters, the servers it listed, for `listed`: a server listed by another
  // master first is one more of its own, and a copy of its list none.
  ServerStates listedKeys;
};

// A request that went, in the order they went: the retries are taken from the front.
struct SentRequest {
  ServerSlot slot = 0;  // the server's in the engine's table
  Deadline at{};
};

// A status request that the system could not take for now (its send buffer, or its memory for
// packets, was full), and so went again later.
struct HeldRequest {
  ServerKey key;
  unsigned holds = 0;  // times it could not go
  Deadline since{};    // when it first could not
};

// Held requests go again kHoldStep after the last hold, ahead of every other and as the pacer
// allows, and nothing else goes meanwhile. One that could not go kMostHolds times, or still not
// kMostHeldFor after the first, is counted as refused (requestNotSent).
inline constexpr std::chrono::milliseconds kHoldStep{4};
inline constexpr unsigned kMostHolds = 16;
inline constexpr std::chrono::milliseconds kMostHeldFor{1000};

// Senders that this run did not ask whose first reply is printed; the replies of any others are
// not. Anyone may send as any address, and without a bound a flood of forged senders would be
// printed without end.
inline constexpr std::size_t kMostUnaskedSenders = 10'000;

struct QueryCounts {
  std::uint64_t listed = 0;      // distinct servers the masters listed
  std::uint64_t remembered = 0;  // distinct servers the cache file brought
  std::uint64_t named = 0;
  std::uint64_t namedAnswered = 0;
  std::uint64_t answered = 0;    // servers asked that answered
  std::uint64_t unanswered = 0;  // servers asked that never answered
  std::uint64_t requests = 0;    // status requests sent, first and again
  std::uint64_t retries = 0;     // of `requests`, those again: what the retry budget spent
  std::uint64_t unsent = 0;      // status requests that the system refused to send
  std::uint64_t listRequests = 0;
  std::uint64_t beyondListLimit = 0;  // listed servers not taken: more than mostListed
  std::uint64_t refusedNoServer = 0;  // entries of no server's address (Refusal::kNoServer)
  std::uint64_t refusedTooNear = 0;   // nearer than the master that listed them
  std::uint64_t refusedCrowded = 0;   // more than mostPerAddress at their address
  unsigned mostRequests = 0;          // to any one server that did not answer
  std::uint64_t unaskedPrinted = 0;   // senders not asked whose first reply is printed
  std::uint64_t notPrinted = 0;       // replies past what a sender may have printed
};

// Adaptive attempts: before the loss is measured, and the bounds of what it may make them.
inline constexpr unsigned kUnmeasuredAttempts = 3;
inline constexpr unsigned kFewestAttempts = 2;
inline constexpr unsigned kMostAttempts = 6;
// The chance, at most, that a live server is missed for every one of its attempts being lost.
inline constexpr double kMissedShare = 1e-4;
// Servers that must have answered before their share that needed a retry is taken as measured.
inline constexpr std::uint64_t kLeastMeasured = 10;

// The least number of attempts n with q^n <= kMissedShare, `q` being the share of exchanges
// lost, within [kFewestAttempts, kMostAttempts].
unsigned attemptsFor(double q);

struct QueryEngine {
  QuerySettings settings;
  HashKey hashKey;  // the run's, for every table
  std::vector<MasterState> masters;
  ServerStates servers;
  AddressCounts perAddress;        // listed IPv4 servers taken at each address
  Ipv6AddressCounts perV6Address;  // and IPv6 ones
  // The servers not asked yet, by their slots in `servers`: listed or named, in the order they
  // came, and from the cache file, in its order.
  KeyQueue<ServerSlot> firsts{1024};
  KeyQueue<ServerSlot> remembered{1024};
  Deadline firstsAskedAt{};  // when the last of `firsts` was taken
  Deadline lastStatusAt{};   // when the last status request was taken
  bool loaderDone = false;   // no more remembered servers will come
  // What the adaptive count of attempts is measured from: the servers that answered their first
  // request, those that answered only after another, and when the first retry went.
  std::uint64_t answeredFirstTime = 0;
  std::uint64_t answeredLater = 0;
  std::optional<Deadline> firstRetryAt;
  // The senders not asked whose reply was printed, by address text, up to kMostUnaskedSenders.
  ServerTable unaskedSenders;
  std::deque<SentRequest> sent;
  std::deque<HeldRequest> held;     // could not go for now, in their order
  std::vector<HeldRequest> resent;  // taken from `held` by the last takeDue, first in its status
  Deadline heldUntil{};             // when `held` may go again
  RoundTrips roundTrips;
  QueryCounts counts;
  // Servers asked and not answered, by the number of requests they got.
  std::array<std::uint64_t, ServerStates::kMostRequests + 1> unansweredByRequests{};
};

// An engine for a run; `key` is the run's key for the hash of its table (randomHashKey).
QueryEngine makeQueryEngine(QuerySettings settings, HashKey key = {});

// A master to ask for its lists of the servers of `families`: one state for each list request
// (the old one for IPv4, the extended one for IPv6), each due at once. A master added again (by
// the same address) is asked once.
void addMaster(QueryEngine& engine, const Endpoint& master,
               AddressFamilies families = AddressFamilies::kIpv4);

// A server the user named: asked at once (as the pacing allows).
void addNamedServer(QueryEngine& engine, const Endpoint& server);

// The index of the state of the master whose address text `sender` is, for its list request of
// `kind` (which its reply's command says), if any.
std::optional<std::size_t> masterOf(const QueryEngine& engine, std::string_view sender,
                                    ListKind kind = ListKind::kIpv4);

// One list datagram from master `master`, with the servers it lists and whether it ended with
// the end-of-list mark. Servers not yet known are asked, in the order listed.
void addListed(QueryEngine& engine, std::size_t master, const std::vector<Endpoint>& listed,
               bool endOfList, Deadline now);

// A server of the cache file: asked as the pacer allows, after the listed servers waiting and
// in the file's order, unless the run asks it anyway. `loaderDone` says that no more will come.
void addRemembered(QueryEngine& engine, const Endpoint& server);
void finishRemembered(QueryEngine& engine);
// While the loader is still handing servers over, the receiver looks for them this often.
inline constexpr std::chrono::milliseconds kLoaderPoll{2};

// What a status reply from `from`, whose address text is `sender`, means, arriving at
// `arrivedAt` (wall-clock nanoseconds, the kernel's time where known, else when it was read).
//
// What is printed is bounded whatever arrives. A server asked once has its first two replies
// printed (a reply, and the same reply again, as a server may send it); one asked more than once
// its first, whichever request it answers; a sender not asked its first, for the first
// kMostUnaskedSenders such senders. Every other reply is counted (QueryCounts::notPrinted).
struct Answer {
  bool asked = false;  // this run sent `from` a status request
  bool print = true;   // within what the sender may have printed
  // From the last request to the kernel's arrival time; nothing when not asked, or when the
  // arrival time is not the kernel's.
  std::optional<std::chrono::nanoseconds> ping;
};
Answer recordAnswer(QueryEngine& engine, const Endpoint& from, std::string_view sender,
                    std::int64_t arrivedAt, bool kernelTime);

// A list request due.
struct DueList {
  Endpoint master;
  ListKind kind = ListKind::kIpv4;
};

// What is due now.
struct DueRequests {
  std::vector<DueList> lists;          // list requests, to masters
  std::vector<Endpoint> status;        // status requests
  std::vector<ServerKey> listedTaken;  // listed servers taken from the queue, asked or not
  std::vector<std::size_t> failed;     // of `status`, those the system refused to send
};

// Takes what is due at `now` (`wallNow` on the wall clock, for the round trips) into `due`
// (cleared first), and counts it as sent. Nothing after the window. Status requests go as the
// pacer allows, at most `most` of them.
void takeDue(QueryEngine& engine, Deadline now, std::int64_t wallNow, std::size_t most,
             DueRequests& due);

// Takes back a request that takeDue handed out but that could not go before the window closed.
void withdrawRequest(QueryEngine& engine, const Endpoint& server);

// Takes back a request that the system refused to send (a broadcast or multicast address, port
// 0, a route that does not exist), counts it apart, and asks that server no more.
void requestNotSent(QueryEngine& engine, const Endpoint& server);

// Takes back the requests status[from...] of the last takeDue (`status` being its DueRequests'),
// which the system could not take for now, at `now`: they are held, to go again first (see
// HeldRequest), but for one held too often or too long, which is refused (requestNotSent).
void holdRequests(QueryEngine& engine, const std::vector<Endpoint>& status, std::size_t from,
                  Deadline now);

// Whether a list request is due at `now`, or status requests wait for the pacer: then takeDue
// has something to hand out, as far as the pacer allows.
bool requestsWaiting(const QueryEngine& engine, Deadline now);

// When something will next be due, or the run may be over, if nothing arrives; Deadline::max()
// when nothing will. A moment to end at that has already passed wakes nobody.
Deadline nextDueAt(const QueryEngine& engine, Deadline now);

// Whether nothing more can come, so the run is over before its window: every master has sent its
// list and all its copies, or has had all its list requests and the last wait has passed since;
// the loader has handed every server over; and every server has been asked, and each has
// answered, or has had all its requests (as many as could still be answered) and the last wait
// (finalWait) has passed. Never with `wholeWindow`.
bool nothingToWaitFor(const QueryEngine& engine, Deadline now);

// How long after the last request the run waits for replies: a quarter longer than the slowest
// round trip measured, so that a live server slower than the rest is still heard; 1 s while
// nothing is measured. Unlike the retry interval it has no floor of 0.5 s: that is for the
// servers' rate limit, which a wait does not touch.
std::chrono::nanoseconds finalWait(const QueryEngine& engine);

// The requests a server or master gets at most, as of `now`.
unsigned mostRequests(const QueryEngine& engine, Deadline now);

// The retry interval as measured so far.
std::chrono::nanoseconds retryInterval(const QueryEngine& engine);

// The servers that were asked and have not answered, by address, with their requests.
struct Unanswered {
  Endpoint server;
  unsigned requests = 0;
};
std::vector<Unanswered> unansweredServers(const QueryEngine& engine);

// The counts, with the servers that were asked and have not answered.
QueryCounts finalCounts(const QueryEngine& engine);

#endif  // SERVERLIST_QUERY_ENGINE_H_
