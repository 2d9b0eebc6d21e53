/*
 * Runs name look-ups on detached threads that share one NameLookupState with the caller through a
 * shared_ptr. askForName queues a text, and a worker takes it, looks it up and appends the answer,
 * which takeNameAnswers moves out. One condition variable signals both new work and new answers.
 * stopNameLookups, which the destructor also calls, sets `stopped` and empties the queue.
 */
#include "cache/name_lookups.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

struct NameLookupState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> asked;
  std::vector<NameAnswer> answered;
  bool stopped = false;
};

namespace {

void lookUpNames(const std::shared_ptr<NameLookupState>& state, const LookUpFunction& lookUp) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    // A stop wins over names still queued.
    state->changed.wait(lock, [&] { return state->stopped || !state->asked.empty(); });
    if (state->stopped) {
      return;
    }
    std::string text = std::move(state->asked.front());
    state->asked.pop_front();
    // The lock is released across the look-up, which may take seconds, so callers and other
    // workers do not wait for it.
    lock.unlock();
    EndpointLookup lookup = lookUp(text);
    lock.lock();
    state->answered.push_back(NameAnswer{std::move(text), std::move(lookup)});
    // notify_all, because the same condition also wakes idle workers; notify_one could wake one of
    // them instead of the taker.
    state->changed.notify_all();
  }
}

}  // namespace

NameLookups::~NameLookups() {
  if (state) {
    stopNameLookups(*this);
  }
}

NameLookups startNameLookups(LookUpFunction lookUp, std::size_t threads) {
  NameLookups lookups;
  lookups.state = std::make_shared<NameLookupState>();
  // One copy of the function for all: each thread keeps it alive as long as it runs.
  auto shared = std::make_shared<const LookUpFunction>(std::move(lookUp));
  // A count of zero still starts one thread; each thread holds the state, so it outlives the
  // NameLookups until every thread returns.
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    std::thread([state = lookups.state, shared] { lookUpNames(state, *shared); }).detach();
  }
  return lookups;
}

void askForName(NameLookups& lookups, std::string text) {
  std::lock_guard<std::mutex> lock(lookups.state->mutex);
  lookups.state->asked.push_back(std::move(text));
  lookups.state->changed.notify_all();
}

void takeNameAnswers(NameLookups& lookups, Deadline until, std::vector<NameAnswer>& answers) {
  NameLookupState& state = *lookups.state;
  std::unique_lock<std::mutex> lock(state.mutex);
  // Answers already there are taken without waiting; with none by `until`, nothing is added.
  state.changed.wait_until(lock, until, [&] { return !state.answered.empty(); });
  for (NameAnswer& answer : state.answered) {
    answers.push_back(std::move(answer));
  }
  state.answered.clear();
}

void stopNameLookups(NameLookups& lookups) {
  // A worker inside a look-up still appends its answer after this, for a later takeNameAnswers.
  std::lock_guard<std::mutex> lock(lookups.state->mutex);
  lookups.state->stopped = true;
  lookups.state->asked.clear();
  lookups.state->changed.notify_all();
}
