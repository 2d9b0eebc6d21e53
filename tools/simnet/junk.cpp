// Malformed and random datagrams: the fixed set of --junk and those of --hostile.

#include "simnet/junk.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <string_view>
#include <utility>

#include "simnet/list_datagrams.h"
#include "simnet/protocol.h"

namespace simnet {

std::vector<std::string> buildJunk() {
  std::vector<std::string> junk;
  junk.emplace_back();
  junk.emplace_back("\xFF\xFF\xFF\xFF");
  junk.emplace_back("\xFF\xFF\xFF\xFF\n");
  junk.emplace_back("\xFF\xFF\xFF\xFFstatusResponse");
  junk.emplace_back("hello\n");
  junk.emplace_back("\xFF\xFF\xFF\xFFunknownCommand\nthis is not a command anyone knows\n");
  // The length 10 is given because the bytes hold zeros, which the constructor would otherwise
  // take as the end of the string.
  junk.push_back(std::string(kListHeader) +
                 std::string("\\\x7f\x00\x00\x02\x00\x00\\\x7f\x00", 10));

  const std::string bigHead = std::string(kStatusHeader) + "\\big\\";
  const std::string bigTail = "\n7 42 \"Big Value Player\"\n";
  std::string big = bigHead;
  constexpr std::string_view kFiller =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The filler grows one byte a turn until the body and the tail together reach 65000, so the
  // datagram comes out at exactly 65000 bytes.
  for (std::size_t i = 0; big.size() + bigTail.size() < 65000; ++i) {
    big += kFiller[i % kFiller.size()];
  }
  big += bigTail;
  junk.push_back(std::move(big));

  junk.push_back(std::string(kStatusHeader) +
                 "\\sv_hostname\\Sim Junk Trailing\\g_gametype\\0\\\n3 50 \"Trail\"\n");
  junk.push_back(std::string(kStatusHeader) + "\\sv_hostname\\Sim Junk No LF\\mapname\\sim_lava");
  std::string high = std::string(kStatusHeader) + "\\sv_hostname\\Sim Junk High\\high\\";
  // The counter is an int, because an unsigned char would wrap from 0xFF to 0 and the loop would
  // never end.
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    high += static_cast<char>(byte);
  }
  high += "\n1 20 \"High\"\n";
  junk.push_back(std::move(high));
  junk.push_back(std::string(kStatusHeader) +
                 "\\sv_hostname\\Sim Junk \x1B[31mEscapes\x1B]0;owned\x07\r\x7F\x9B\n"
                 "4 30 \"\x1B[2J\x9B\xC2\x9B\"\n");
  junk.push_back(std::string(kStatusHeader) +
                 "\\sv_hostname\\Sim Junk UTF-8 \xD0\x94\n"
                 "0 25 \"\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0\"\n"
                 "1 30 \"\xF0\x9F\x98\x80 \x9B\xC2\x9B\xC0\xAF\"\n");
  return junk;
}

// Random datagrams for --hostile. Bytes are drawn mostly from those that mean something to a
// client (delimiters, the prefix byte, terminal controls, C1 and other high bytes), so that most
// datagrams get past recognition and reach the code behind it.
static unsigned char hostileByte(std::mt19937_64& rng) {
  constexpr unsigned char kTelling[] = {'\\', '\n', '\0', 0xFF, 0x1B, '[',  ']', 0x07, '\r',
                                        0x7F, 0x80, 0x9B, 0x9F, 0xC2, 0xE9, ' ', 'a',  '0'};
  // About half the bytes come from the telling set and the rest are uniform over all 256 values.
  if (rng() % 2 == 0) {
    return kTelling[rng() % sizeof kTelling];
  }
  return static_cast<unsigned char>(rng());
}

static std::string hostileBytes(std::mt19937_64& rng, std::size_t maxLength) {
  // The length is uniform over 0..maxLength, both ends included, so an empty string is possible.
  std::string bytes(rng() % (maxLength + 1), '\0');
  for (char& c : bytes) {
    c = static_cast<char>(hostileByte(rng));
  }
  return bytes;
}

std::string hostileDatagram(std::uint64_t seed, std::uint32_t k, bool fromMaster) {
  // The seed is mixed with k, so each datagram number gets its own stream and the same seed and k
  // always give the same datagram.
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15u + k);
  std::string datagram;
  if (fromMaster) {
    datagram = kListHeader;
    for (std::size_t entries = rng() % 300; entries > 0; --entries) {
      // Only the low 16 bits of the address are random, so every entry stays within the /16 that
      // the header names; the port is fully random.
      appendEntry(datagram, 0x7FFE0000 | static_cast<std::uint32_t>(rng() & 0xFFFF),
                  static_cast<std::uint16_t>(rng()));
      if (rng() % 16 == 0) {
        // About one entry in sixteen has its leading backslash, the first of its seven bytes,
        // replaced by a random byte.
        datagram[datagram.size() - kEntryBytes] = static_cast<char>(hostileByte(rng));
      }
    }
    // The cut removes 0 to 7 bytes from the end but never goes into the first 22 bytes.
    datagram.resize(datagram.size() - std::min<std::size_t>(rng() % 8, datagram.size() - 22));
    return datagram;
  }
  constexpr std::string_view kWords[] = {
      "statusResponse", "getserversResponse", "getstatus", "getservers", "",
      "statusRespons",  "StatusResponse"};
  // Each of the four kinds is equally likely.
  switch (rng() % 4) {
    case 0:
      return hostileBytes(rng, 1500);
    case 1:
      return "\xFF\xFF\xFF\xFF" + hostileBytes(rng, 1500);
    case 2:
      datagram = "\xFF\xFF\xFF\xFF";
      datagram += kWords[rng() % std::size(kWords)];
      datagram += rng() % 2 == 0 ? '\n' : '\\';
      return datagram + hostileBytes(rng, 1500);
    default:
      datagram = kStatusHeader;
      for (std::size_t pairs = rng() % 40; pairs > 0; --pairs) {
        // Each pair is a key of up to 12 random bytes and a value of up to 40, so keys and values
        // may be empty or hold backslashes of their own.
        datagram += '\\' + hostileBytes(rng, 12) + '\\' + hostileBytes(rng, 40);
      }
      // Three datagrams in four get a line feed and a random player part after the pairs.
      if (rng() % 4 != 0) {
        datagram += '\n' + hostileBytes(rng, 400);
      }
      return datagram;
  }
}

}  // namespace simnet
