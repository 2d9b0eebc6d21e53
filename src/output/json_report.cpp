#include "output/json_report.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_words.h"
#include "output/color_codes.h"
#include "output/text.h"

namespace {

// The object is written through a pointer into room made once for the worst case, then cut
// back: appending piece by piece to the string costs several times more. No byte of a string
// becomes more than six ("\u0080"), and no UTF-8 sequence more than six either.
constexpr std::size_t kMaxBytesPerByte = 6;

char* writeLiteral(std::string_view text, char* w) {
  std::memcpy(w, text.data(), text.size());
  return w + text.size();
}

char* writeInteger(std::int64_t value, char* w) {
  return std::to_chars(w, w + 20, value).ptr;
}

// One character of a JSON string, escaped when JSON or a reader needs it.
char* writeCharacter(char32_t c, char* w) {
  switch (c) {
    case '"':
      return writeLiteral("\\\"", w);
    case '\\':
      return writeLiteral("\\\\", w);
    case '\b':
      return writeLiteral("\\b", w);
    case '\f':
      return writeLiteral("\\f", w);
    case '\n':
      return writeLiteral("\\n", w);
    case '\r':
      return writeLiteral("\\r", w);
    case '\t':
      return writeLiteral("\\t", w);
    default:
      break;
  }
  if (isControlCharacter(c) || c == 0x2028 || c == 0x2029) {
    static constexpr char kHex[] = "0123456789abcdef";
    *w++ = '\\';
    *w++ = 'u';
    *w++ = kHex[c >> 12 & 0xF];
    *w++ = kHex[c >> 8 & 0xF];
    *w++ = kHex[c >> 4 & 0xF];
    *w++ = kHex[c & 0xF];
    return w;
  }
  return writeUtf8(c, w);
}

// The bytes that a JSON string does not hold as they are: a control (below 0x20 or DEL), a byte
// from 0x80 up (a character of its own or part of one), the quote and the backslash. Most bytes
// are none of them and are copied by the scan, a word at a time.
constexpr std::uint64_t escapedOrWideBytes(std::uint64_t word) {
  return controlOrHighBytes(word) | bytesEqual(word, '"') | bytesEqual(word, '\\');
}

// Copies the bytes from bytes[i] on that are written as they are and returns the index of the
// first other one (or the end). `readable` bytes from bytes.data() on may be read (at least
// bytes.size()): the strings of a reply lie inside its datagram, so that their last few bytes
// are tested as a word too.
std::size_t copyPlainRun(std::string_view bytes, std::size_t i, char*& w, std::size_t readable) {
  return copyUnmarked(
      bytes.data(), i, bytes.size(), readable,
      [](std::uint64_t word) { return escapedOrWideBytes(word); }, w);
}

char* writeStringLatin1(std::string_view bytes, char* w, std::size_t readable) {
  *w++ = '"';
  for (std::size_t i = copyPlainRun(bytes, 0, w, readable); i < bytes.size();
       i = copyPlainRun(bytes, i, w, readable)) {
    w = writeCharacter(static_cast<unsigned char>(bytes[i]), w);
    ++i;
  }
  *w++ = '"';
  return w;
}

char* writeStringUtf8OrLatin1(std::string_view bytes, char* w, std::size_t readable) {
  *w++ = '"';
  for (std::size_t i = copyPlainRun(bytes, 0, w, readable); i < bytes.size();) {
    const Decoded decoded = decodeUtf8OrLatin1(bytes, i);
    w = writeCharacter(decoded.codePoint, w);
    i += decoded.length;
    i = copyPlainRun(bytes, i, w, readable);
  }
  *w++ = '"';
  return w;
}

// How many bytes from `text` on may be read: up to the datagram's end when `text` lies in it.
std::size_t readableFrom(std::string_view text, std::string_view datagram) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(datagram.data());
  const std::uintptr_t last = first + datagram.size();
  if (at >= first && at <= last && at + text.size() <= last) {
    return static_cast<std::size_t>(last - at);
  }
  return text.size();
}

// The quotes, every byte at its worst, and the scan's overreach.
std::size_t stringBound(std::string_view bytes) {
  return kMaxBytesPerByte * bytes.size() + 2 + kScanOverreach;
}

// Few pairs are checked against the earlier ones directly; many (a hostile reply holds
// thousands) are sorted, so that the cost stays n log n.
constexpr std::size_t kDirectDuplicateLimit = 48;

bool earlierPairHasKey(const std::vector<InfoPair>& info, std::size_t i) {
  const std::string_view key = info[i].key;
  for (std::size_t j = 0; j < i; ++j) {
    const std::string_view other = info[j].key;
    // The length and the first byte tell most keys apart without a call.
    if (other.size() == key.size() && (key.empty() || other[0] == key[0]) && other == key) {
      return true;
    }
  }
  return false;
}

// Marks every pair whose key an earlier pair already has.
std::vector<bool> markDuplicateKeys(const std::vector<InfoPair>& info) {
  const std::size_t n = info.size();
  std::vector<bool> duplicate(n, false);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so that within equal keys the first occurrence comes first.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return info[a].key < info[b].key; });
  for (std::size_t k = 1; k < n; ++k) {
    if (info[order[k]].key == info[order[k - 1]].key) {
      duplicate[order[k]] = true;
    }
  }
  return duplicate;
}

// The fixed text and the ping (under 100 bytes), the punctuation of each pair (2), player
// (81 with two 20-digit numbers) and line (1), and every string at its worst.
std::size_t reportBound(std::string_view address, const StatusView& view) {
  std::size_t bound = 128 + stringBound(address);
  for (const InfoPair& pair : view.info) {
    bound += 2 + stringBound(pair.key) + stringBound(pair.value);
  }
  for (const PlayerLine& player : view.players) {
    bound += 96 + 2 * stringBound(player.name);
  }
  for (const std::string_view line : view.otherLines) {
    bound += 1 + stringBound(line);
  }
  return bound;
}

char* writePing(std::optional<std::chrono::nanoseconds> ping, char* w) {
  if (!ping) {
    return writeLiteral("null", w);
  }
  // Short: a string in its small buffer, without an allocation.
  std::string text;
  appendPingMilliseconds(*ping, text);
  return writeLiteral(text, w);
}

// The members of "info": the pairs in the order sent, each key's first occurrence only.
char* writeInfoMembers(const StatusView& view, char* w) {
  const std::vector<InfoPair>& info = view.info;
  const bool direct = info.size() <= kDirectDuplicateLimit;
  const std::vector<bool> duplicate = direct ? std::vector<bool>() : markDuplicateKeys(info);
  bool first = true;
  for (std::size_t i = 0; i < info.size(); ++i) {
    if (direct ? earlierPairHasKey(info, i) : duplicate[i]) {
      continue;
    }
    if (!first) {
      *w++ = ',';
    }
    first = false;
    w = writeStringLatin1(info[i].key, w, readableFrom(info[i].key, view.datagram));
    *w++ = ':';
    w = writeStringLatin1(info[i].value, w, readableFrom(info[i].value, view.datagram));
  }
  return w;
}

// One element of "players". `plain` is scratch room for a name without its colour codes.
char* writePlayer(const PlayerLine& player, std::string_view datagram, std::string& plain,
                  char* w) {
  w = writeLiteral("{\"score\":", w);
  w = writeInteger(player.score, w);
  w = writeLiteral(",\"ping\":", w);
  w = writeInteger(player.ping, w);
  w = writeLiteral(",\"name\":", w);
  char* const name = w;
  w = writeStringUtf8OrLatin1(player.name, w, readableFrom(player.name, datagram));
  const auto nameLength = static_cast<std::size_t>(w - name);
  w = writeLiteral(",\"name_plain\":", w);
  if (player.name.find('^') == std::string_view::npos) {
    // No colour code: the same text again.
    std::memcpy(w, name, nameLength);
    w += nameLength;
  } else {
    plain.clear();
    appendWithoutColorCodes(player.name, plain);
    w = writeStringUtf8OrLatin1(plain, w, plain.size());
  }
  *w++ = '}';
  return w;
}

char* writePlayers(const StatusView& view, char* w) {
  std::string plain;
  for (std::size_t i = 0; i < view.players.size(); ++i) {
    if (i != 0) {
      *w++ = ',';
    }
    w = writePlayer(view.players[i], view.datagram, plain, w);
  }
  return w;
}

char* writeOtherLines(const StatusView& view, char* w) {
  for (std::size_t i = 0; i < view.otherLines.size(); ++i) {
    if (i != 0) {
      *w++ = ',';
    }
    w = writeStringUtf8OrLatin1(view.otherLines[i], w,
                                readableFrom(view.otherLines[i], view.datagram));
  }
  return w;
}

}  // namespace

void appendJsonStringLatin1(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + stringBound(bytes));
  char* const end = writeStringLatin1(bytes, out.data() + start, bytes.size());
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void appendJsonReport(std::string_view address, std::optional<std::chrono::nanoseconds> ping,
                      const StatusView& view, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + reportBound(address, view));
  char* w = out.data() + start;
  w = writeLiteral("{\"address\":", w);
  w = writeStringLatin1(address, w, address.size());
  w = writeLiteral(",\"ping\":", w);
  w = writePing(ping, w);
  w = writeLiteral(",\"info\":{", w);
  w = writeInfoMembers(view, w);
  w = writeLiteral("},\"players\":[", w);
  w = writePlayers(view, w);
  w = writeLiteral("],\"lines\":[", w);
  w = writeOtherLines(view, w);
  w = writeLiteral("]}\n", w);
  out.resize(static_cast<std::size_t>(w - out.data()));
}

void appendJsonUnanswered(std::string_view address, unsigned requests, std::string& out) {
  // An address text needs no escaping: digits, dots, colons and brackets.
  out += "{\"address\":\"";
  out += address;
  out += "\",\"answered\":false,\"requests\":";
  out += std::to_string(requests);
  out += "}\n";
}

void appendJsonSummary(const RunSummary& summary, std::string& out) {
  const auto appendCount = [&out](std::string_view name, std::uint64_t value) {
    out += name;
    appendDecimal(value, out);
  };
  appendCount("{\"summary\":{\"answered\":", summary.answered);
  appendCount(",\"listed\":", summary.listed);
  appendCount(",\"remembered\":", summary.remembered);
  out += ",\"master_answered\":";
  out += summary.masterAnswered ? "true" : "false";
  appendCount(",\"dropped\":", summary.dropped);
  out += ",\"cache_saved\":";
  out += summary.cacheSaved ? "true" : "false";
  if (summary.cacheLinesTooLong > 0) {
    appendCount(",\"cache_lines_skipped\":", summary.cacheLinesTooLong);
  }
  appendCount(",\"unanswered\":", summary.unanswered);
  appendCount(",\"requests\":", summary.requests);
  appendCount(",\"replies_not_printed\":", summary.repliesNotPrinted);
  // What a list was refused, and requests the system would not send: only when there are any.
  const std::pair<std::string_view, std::uint64_t> refused[] = {
      {",\"listed_beyond_per_address\":", summary.listedCrowded},
      {",\"listed_not_servers\":", summary.listedNoServer},
      {",\"listed_too_near\":", summary.listedTooNear},
      {",\"unsent\":", summary.unsent},
  };
  for (const auto& [name, count] : refused) {
    if (count > 0) {
      appendCount(name, count);
    }
  }
  out += ",\"masters\":[";
  for (const MasterSummary& master : summary.masters) {
    out += &master == summary.masters.data() ? "{\"address\":" : ",{\"address\":";
    appendJsonStringLatin1(master.address, out);
    out += ",\"answered\":";
    out += master.answered ? "true" : "false";
    appendCount(",\"listed\":", master.listed);
    out += '}';
  }
  out += "]}}\n";
}
