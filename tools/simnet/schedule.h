// The schedule: replies and other sends waiting for their due time.

#ifndef SERVERLIST_TOOLS_SIMNET_SCHEDULE_H_
#define SERVERLIST_TOOLS_SIMNET_SCHEDULE_H_

#include <cstdint>
#include <queue>
#include <vector>

#include "shared/clock.h"

namespace simnet {

// What a scheduled action sends when it is due.
enum class ActionKind : std::uint8_t { StatusReply, ListReply, TimedStatus, Hostile };

// The list a ListReply sends: the old one, or the extended one for one or both families.
enum ListChoice : std::uint32_t { kOldList = 0, kExtendedIpv4 = 1, kExtendedIpv6 = 2 };

struct Action {
  Nanos due = 0;
  std::uint64_t sequence = 0;  // keeps actions due at the same time in arrival order
  std::uint32_t slot = 0;      // StatusReply: server slot; ListReply: master; others: k
  std::uint32_t clientAddress = 0;
  // StatusReply: which of its server's replies, for the loss draw; ListReply: which list, a
  // ListChoice.
  std::uint32_t ordinal = 0;
  std::uint16_t clientPort = 0;
  ActionKind kind = ActionKind::StatusReply;
  // The client is [::1]:clientPort; a StatusReply then leaves from its server's IPv6 side.
  bool ipv6 = false;
};

// Orders the queue so that its top is the earliest action.
struct LaterFirst {
  bool operator()(const Action& a, const Action& b) const {
    return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
  }
};

// The actions waiting for their due time, earliest first.
struct Schedule {
  std::priority_queue<Action, std::vector<Action>, LaterFirst> queue;
  std::uint64_t nextSequence = 0;
};

// Adds `action` after those due at the same time, or returns false when the schedule already
// holds the most it may.
bool addAction(Schedule& schedule, Action action);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_SCHEDULE_H_
