// Malformed and random datagrams: the fixed set of --junk and those of --hostile.

#ifndef SERVERLIST_TOOLS_SIMNET_JUNK_H_
#define SERVERLIST_TOOLS_SIMNET_JUNK_H_

#include <cstdint>
#include <string>
#include <vector>

namespace simnet {

// Malformed or unusual datagrams a client must survive, sent by --junk in this order, datagram n
// from 127.2.254.n: a client prints a sender that it did not ask once at most, so each one has a
// sender of its own.
//   1. an empty datagram
//   2. the bare out-of-band prefix, four 0xFF bytes
//   3. the prefix and a LF
//   4. "statusResponse" with neither LF nor backslash after it
//   5. "hello\n" without the out-of-band prefix
//   6. an unknown command, "unknownCommand\n" and some text
//   7. a "getserversResponse\" list from this non-master address, followed by garbage: an entry
//      for 127.0.0.2 port 0 and a truncated entry (loopback only, so that a client that wrongly
//      trusts it still stays on this machine)
//   8. a 65000-byte status reply, "\big\" and one huge value, then LF and a player line that
//      starts past byte 32768
//   9. a status reply whose information string ends with a backslash
//  10. a status reply without the LF that closes the information string
//  11. a status reply with a value holding every byte 0x80..0xFF
//  12. a status reply full of terminal controls: ESC sequences (colour, title, clear screen),
//      BEL, CR, DEL and C1 bytes, in the information string and in the player line
//  13. a status reply with UTF-8 names, in the information string and in player lines, one of
//      them with C1 controls and bytes that are no UTF-8
std::vector<std::string> buildJunk();

// Hostile datagram k. From the master it is a list of random entries with random separators and
// a random cut; every entry names 127.254.0.0/16, where nothing listens, so a client that follows
// it stays on this machine and disturbs no one. From any other sender it is one of: any bytes;
// the out-of-band prefix and any bytes; a command word, known or not, a delimiter and any bytes;
// a status reply of random pairs and lines.
std::string hostileDatagram(std::uint64_t seed, std::uint32_t k, bool fromMaster);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_JUNK_H_
