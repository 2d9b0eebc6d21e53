#ifndef SERVERLIST_COMMON_KNOWN_SERVERS_H_
#define SERVERLIST_COMMON_KNOWN_SERVERS_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// The servers known in this run: address text -> last-seen time in Unix seconds. Both workers
// look up and update it under `mutex` and send every status request while holding it; `main`
// reads it without the lock once both workers have ended.
struct KnownServers {
  std::mutex mutex;
  std::unordered_map<std::string, std::int64_t> lastSeen;
};

#endif  // SERVERLIST_COMMON_KNOWN_SERVERS_H_
