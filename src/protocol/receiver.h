#ifndef SERVERLIST_PROTOCOL_RECEIVER_H_
#define SERVERLIST_PROTOCOL_RECEIVER_H_

#include "common/clock.h"
#include "common/endpoint.h"
#include "common/known_servers.h"
#include "protocol/report.h"
#include "protocol/udp_socket.h"

// Reads every datagram that reaches `socket` until `deadline`. A list reply from `master` gets a
// status request sent to each listed server not yet known (a known one is marked seen now); a
// status reply from anyone marks its sender seen and is printed as a report to `output`, rendered
// for `target` and written completely before the next receive. Failed sends and writes are
// ignored.
void receiveResponses(const UdpSocket& socket, const Endpoint& master, KnownServers& known,
                      Deadline deadline, int output, ReportTarget target);

#endif  // SERVERLIST_PROTOCOL_RECEIVER_H_
