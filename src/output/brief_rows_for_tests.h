#ifndef SERVERLIST_OUTPUT_BRIEF_ROWS_FOR_TESTS_H_
#define SERVERLIST_OUTPUT_BRIEF_ROWS_FOR_TESTS_H_

// For tests of the tables made of brief rows: a row as a reply of `info` and `players` makes it.

#include <chrono>
#include <optional>
#include <string>

#include "output/brief_table.h"
#include "protocol/datagram.h"
#include "protocol/status_view.h"

inline BriefRow rowOf(const std::string& address, std::optional<std::chrono::nanoseconds> ping,
                      const std::string& info, int players) {
  std::string datagram = "\xFF\xFF\xFF\xFFstatusResponse\n" + info + "\n";
  for (int i = 0; i < players; ++i) {
    datagram += "1 20 \"p\"\n";
  }
  const StatusView view = parseStatusView(datagram, splitDatagram(datagram)->endIndex);
  return makeBriefRow(address, ping, view);
}

#endif  // SERVERLIST_OUTPUT_BRIEF_ROWS_FOR_TESTS_H_
