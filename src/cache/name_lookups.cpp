#include "cache/name_lookups.h"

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
    state->changed.wait(lock, [&] { return state->stopped || !state->asked.empty(); });
    if (state->stopped) {
      return;
    }
    std::string text = std::move(state->asked.front());
    state->asked.pop_front();
    lock.unlock();
    EndpointLookup lookup = lookUp(text);
    lock.lock();
    state->answered.push_back(NameAnswer{std::move(text), std::move(lookup)});
    state->changed.notify_all();
  }
}

}  // namespace

NameLookups::~NameLookups() {
  if (state) {
    stopNameLookups(*this);
  }
}

NameLookups startNameLookups(LookUpFunction lookUp) {
  NameLookups lookups;
  lookups.state = std::make_shared<NameLookupState>();
  std::thread([state = lookups.state, lookUp = std::move(lookUp)] {
    lookUpNames(state, lookUp);
  }).detach();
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
  state.changed.wait_until(lock, until, [&] { return !state.answered.empty(); });
  for (NameAnswer& answer : state.answered) {
    answers.push_back(std::move(answer));
  }
  state.answered.clear();
}

void stopNameLookups(NameLookups& lookups) {
  std::lock_guard<std::mutex> lock(lookups.state->mutex);
  lookups.state->stopped = true;
  lookups.state->asked.clear();
  lookups.state->changed.notify_all();
}
