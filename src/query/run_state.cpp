/*
 * Wraps each engine and table operation in the run's one mutex, one lock per call; the `::` calls
 * reach the free functions of the same names, not these members, which would lock again.
 */
#include "query/run_state.h"

using Lock = std::lock_guard<std::mutex>;

std::optional<std::size_t> RunState::masterOf(std::string_view sender, ListKind kind) {
  const Lock lock(mutex_);
  return ::masterOf(engine_, sender, kind);
}

void RunState::addListed(std::size_t master, const std::vector<Endpoint>& listed, bool endOfList,
                         Deadline now) {
  const Lock lock(mutex_);
  ::addListed(engine_, master, listed, endOfList, now);
}

Answer RunState::recordReply(const Endpoint& from, std::string_view sender, std::int64_t arrivedAt,
                             bool kernelTime) {
  const Lock lock(mutex_);
  return ::recordReply(known_, engine_, from, sender, arrivedAt, kernelTime);
}

SentNow RunState::sendDueRequests(const UdpSocket& socket, DueRequests& due) {
  const Lock lock(mutex_);
  return ::sendDueRequests(socket, known_, engine_, due);
}

void RunState::observeWork(std::uint64_t work, std::chrono::nanoseconds busy) {
  const Lock lock(mutex_);
  ::observeWork(engine_.settings.pacer, work, busy);
}

bool RunState::paced() {
  const Lock lock(mutex_);
  return engine_.settings.pacer.paced;
}

Deadline RunState::nextDueAt(Deadline now) {
  const Lock lock(mutex_);
  return ::nextDueAt(engine_, now);
}

bool RunState::nothingToWaitFor(Deadline now) {
  const Lock lock(mutex_);
  return ::nothingToWaitFor(engine_, now);
}

void RunState::remember(std::string_view address, std::int64_t seen, const Endpoint& server) {
  const Lock lock(mutex_);
  // insert leaves an existing line's time, so a text seen twice in the cache keeps its first; the
  // server still goes to the engine.
  known_.lastSeen.insert(address, seen);
  addRemembered(engine_, server);
}

bool RunState::keepAsWritten(std::string_view address, std::int64_t seen) {
  const Lock lock(mutex_);
  // The result is insert's: true only when the text was new.
  return known_.lastSeen.insert(address, seen);
}

bool RunState::isKnown(std::string_view address) {
  const Lock lock(mutex_);
  return known_.lastSeen.find(address) != nullptr;
}

void RunState::forget(std::string_view address, std::int64_t seen) {
  const Lock lock(mutex_);
  // assign overwrites, so the last time given for a forgotten text wins.
  known_.forgotten.assign(address, seen);
}

void RunState::finishRemembered() {
  const Lock lock(mutex_);
  ::finishRemembered(engine_);
}

std::uint64_t RunState::answeredSoFar() {
  const Lock lock(mutex_);
  // Read under the lock so the count never comes mid-update of the receiver's recordReply.
  return engine_.counts.answered;
}
