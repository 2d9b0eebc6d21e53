// What a simulated server answers to a status request.

#ifndef SERVERLIST_TOOLS_SIMNET_STATUS_REPLY_H_
#define SERVERLIST_TOOLS_SIMNET_STATUS_REPLY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace simnet {

// The sv_hostname of a status reply: the label, then " <number>" when there is one.
struct Hostname {
  std::string_view label;
  std::optional<std::uint32_t> number;
};

// Status reply of one simulated server: the same bytes every time for the same number. The
// information string starts with these pairs, in this order:
//   \sv_hostname\<hostname>   "Sim Server 17" for server index 17 (other senders: see callers)
//   \mapname\<map>            one of kMaps, by number
//   \g_gametype\<number % 5>
//   \sv_maxclients\16
//   \protocol\71
//   \version\SimArena 1.36.2_SIM linux-x86_64 ...
// then 19 more, 25 pairs in all. Two values hold Latin-1 bytes: sv_location ("Caf\xe9 ...",
// byte 0xE9) and sv_admin ("\xc4rger ...", byte 0xC4). Then 8 player lines `score ping "name"`.
// About 700 bytes. Built straight into `out` (cleared first) without allocating once `out` has
// grown, because every reply is built when it is sent.
void buildStatusReply(std::string& out, std::uint32_t number, const Hostname& hostname);

// The same reply in a string of its own.
std::string statusReply(std::uint32_t number, const Hostname& hostname);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_STATUS_REPLY_H_
