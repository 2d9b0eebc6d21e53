// What a simulated server answers to a status request.

#include "simnet/status_reply.h"

#include <iterator>

#include "simnet/protocol.h"
#include "simnet/text.h"

namespace simnet {

// Appends the "\key\" that opens a pair; the value follows.
static void appendKey(std::string& out, std::string_view key) {
  out += '\\';
  out += key;
  out += '\\';
}

void buildStatusReply(std::string& out, std::uint32_t number, const Hostname& hostname) {
  static constexpr std::string_view kMaps[] = {
      "sim_arena1", "sim_arena2", "sim_canyon", "sim_docks",  "sim_foundry", "sim_harbor",
      "sim_lava",   "sim_mesa",   "sim_orbit",  "sim_quarry", "sim_temple",  "sim_tundra"};
  static constexpr std::string_view kNames[] = {
      "Ace",  "^1Red^7Fox", "Blitz",    "Cobalt", "Dusk",     "Echo Six", "Fang", "Glitch",
      "Hawk", "Ion",        "^4Jinx^7", "Kilo",   "Lancer 2", "Moth",     "Nyx",  "Orbit"};
  // assign replaces whatever an earlier reply left in `out`, so a reused buffer starts fresh.
  out.assign(kStatusHeader);
  appendKey(out, "sv_hostname");
  out += hostname.label;
  // With label "Sim Server" and number 17 this gives "Sim Server 17"; without a number only the
  // label is written.
  if (hostname.number) {
    out += ' ';
    appendNumber(out, *hostname.number);
  }
  appendKey(out, "mapname");
  // The number picks the map cyclically over the 12 entries: 17 % 12 = 5 gives "sim_harbor", and
  // its g_gametype is 17 % 5 = 2.
  out += kMaps[number % std::size(kMaps)];
  appendKey(out, "g_gametype");
  appendNumber(out, number % 5);
  out +=
      "\\sv_maxclients\\16\\protocol\\71"
      "\\version\\SimArena 1.36.2_SIM linux-x86_64 Dec 15 2024 12:00:00";
  appendKey(out, "fraglimit");
  // The fraglimit is 20, 25 or 30 and the timelimit is 10 to 25 in steps of 5; for number 17 they
  // are 30 and 15.
  appendNumber(out, 20 + number % 3 * 5);
  appendKey(out, "timelimit");
  appendNumber(out, 10 + number % 4 * 5);
  out +=
      "\\capturelimit\\8\\g_needpass\\0\\sv_privateClients\\2\\sv_minPing\\0\\sv_maxPing\\400"
      "\\sv_floodProtect\\1\\sv_allowDownload\\1\\sv_maxRate\\25000\\sv_dlRate\\100"
      "\\dmflags\\0\\g_maxGameClients\\0\\bot_minplayers\\0\\gamename\\simarena";
  appendKey(out, "sv_location");
  out += "Caf\xe9 du Port, hall B, rack ";
  appendNumber(out, number % 40);
  appendKey(out, "sv_admin");
  out += "\xc4rger & Sons hosting, night desk";
  appendKey(out, "g_motd");
  out += "Welcome to simulated server ";
  appendNumber(out, number);
  out += ". Play fair, no camping, have fun!";
  appendKey(out, "sv_serverid");
  // The product is widened to 64 bits first, so a large server number cannot wrap before the
  // modulo. The result is always below 1000003.
  appendNumber(out, std::uint64_t{number} * 7919 % 1000003);
  out += '\n';
  // Eight player lines, each with a score of 0–40 and a ping of 5–204. Names rotate by number, so
  // for number 17 player 0 is kNames[1] and player 1 is kNames[2].
  for (std::uint32_t player = 0; player < 8; ++player) {
    appendNumber(out, (number * 7 + player * 13) % 41);
    out += ' ';
    appendNumber(out, 5 + (number * 3 + player * 29) % 200);
    out += " \"";
    out += kNames[(number + player) % std::size(kNames)];
    out += "\"\n";
  }
}

// This version allocates a new string on every call; buildStatusReply is for the hot path, where a
// buffer is reused.
std::string statusReply(std::uint32_t number, const Hostname& hostname) {
  std::string reply;
  buildStatusReply(reply, number, hostname);
  return reply;
}

}  // namespace simnet
