#ifndef SERVERLIST_CACHE_NAME_LOOKUPS_H_
#define SERVERLIST_CACHE_NAME_LOOKUPS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/endpoint.h"

// Host names, of the cache file or of the command line, looked up on threads of their own. The
// system's resolver takes as long as it takes (one that does not answer holds each look-up for
// seconds), and the run must still end at its window: the threads are detached and share only
// the state below, so nothing ever waits for a look-up that has not returned, and the process
// exits without them. Once stopped, each ends after the one it is in.

using LookUpFunction = std::function<EndpointLookup(std::string_view text)>;

struct NameAnswer {
  std::string text;  // as it was asked for
  EndpointLookup lookup;
};

struct NameLookupState;

struct NameLookups {
  std::shared_ptr<NameLookupState> state;

  NameLookups() = default;
  NameLookups(NameLookups&&) = default;
  NameLookups& operator=(NameLookups&&) = default;
  ~NameLookups();
};

// Starts `threads` threads (at least one), which look names up with `lookUp`, each taking the
// next name asked for: as many names are looked up at once. Throws std::system_error when a
// thread cannot be started.
NameLookups startNameLookups(LookUpFunction lookUp, std::size_t threads = 1);

// Asks for `text` to be looked up, after those asked for before it.
void askForName(NameLookups& lookups, std::string text);

// Moves the answers that have come into `answers`; waits for one until `until` when none has.
void takeNameAnswers(NameLookups& lookups, Deadline until, std::vector<NameAnswer>& answers);

// Drops what has not been looked up yet; each thread ends after the look-up it is in.
void stopNameLookups(NameLookups& lookups);

#endif  // SERVERLIST_CACHE_NAME_LOOKUPS_H_
