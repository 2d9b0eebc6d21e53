// Takes one received datagram through everything the receiver does with it without a socket:
// recognition, list entries (of both lists) and their address text, and both renderings of a status
// report, each checked against the rules written out the plain way.
//
// Input: six bytes of sender (an IPv4 address and a port, as a receive reports them), then the
// datagram, cut to a datagram slot's size as a receive would cut it.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/endpoint.h"
#include "net/udp_socket.h"
#include "output/report.h"
#include "protocol/datagram.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool isControl(std::uint32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

// The invisible format characters that a terminal shows as a placeholder in the lines after the
// information string: bidirectional marks, embeddings, overrides and isolates, zero-width
// characters, the line and paragraph separators, the soft hyphen, the combining grapheme joiner,
// the Mongolian vowel separator, the Hangul filler, the interlinear annotation marks and the tag
// characters.
bool isHiddenFormat(std::uint32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0x3164 ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

struct Character {
  std::uint32_t codePoint = 0;
  std::size_t length = 0;  // 0: the bytes at this place are no well-formed character
};

// The UTF-8 character at `i` of `text`, from the encoding's definition: a lead byte that tells
// the length, continuation bytes 10xxxxxx, and a code point that needed that length and is
// neither a surrogate nor past U+10FFFF.
Character utf8At(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0x80         ? 1
                             : lead >> 5 == 0x6  ? 2
                             : lead >> 4 == 0xE  ? 3
                             : lead >> 3 == 0x1E ? 4
                                                 : 0;
  if (length == 0 || i + length > text.size()) {
    return {};
  }
  std::uint32_t codePoint = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      return {};
    }
    codePoint = codePoint << 6 | (c & 0x3F);
  }
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kSmallest[length] || (codePoint >= 0xD800 && codePoint <= 0xDFFF) ||
      codePoint > 0x10FFFF) {
    return {};
  }
  return {codePoint, length};
}

// The report, one byte at a time, straight from the rules.
std::string plainReport(const std::string& sender, std::string_view datagram, std::size_t end,
                        bool terminal) {
  std::string out = sender + "\n";
  std::size_t p = end + 2;
  bool endsKey = true;
  for (; p < datagram.size(); ++p) {
    const auto c = static_cast<unsigned char>(datagram[p]);
    if (c == '\\') {
      out += endsKey ? ": " : "\n";
      endsKey = !endsKey;
    } else if (terminal && (isControl(c) || isHiddenFormat(c))) {
      out += kControlPlaceholder;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    if (c == '\n') {
      break;
    }
  }
  if (p < datagram.size() && p + 1 < datagram.size()) {
    const std::string_view block = datagram.substr(p + 1, datagram.size() - p - 2);
    if (!terminal) {
      out += block;
    }
    // On a terminal: a character as it is unless it is a control or a hidden format character,
    // and a placeholder for it or for each byte of no character.
    for (std::size_t i = 0; terminal && i < block.size();) {
      const Character c = utf8At(block, i);
      if (c.length == 0) {
        out += kControlPlaceholder;
        ++i;
      } else {
        if (isControl(c.codePoint) || isHiddenFormat(c.codePoint)) {
          out += kControlPlaceholder;
        } else {
          out += block.substr(i, c.length);
        }
        i += c.length;
      }
    }
    out += "\n\n";
  }
  return out;
}

void checkList(std::string_view datagram, std::size_t end) {
  std::vector<Endpoint> entries;
  readListEntries(datagram, end, entries);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // Entries are read by position, every seventh byte after the end byte.
    const std::size_t p = end + 1 + 7 * k;
    check(p + 6 <= datagram.size());
    check(k + 1 == entries.size() || datagram[p + 6] == '\\');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(datagram.data() + p);
    const Endpoint expected =
        ipv4Endpoint(bytes, static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]));
    const std::string text = addressText(entries[k]);
    check(text == addressText(expected));
    // The text reads back as the same endpoint.
    Result<Endpoint> back = resolveEndpoint(text);
    check(back.ok() && addressText(back.value) == text);
  }
}

// The extended list, one byte at a time: a '\\' tag and six bytes, or a '/' tag and eighteen,
// until the end mark where a tag stands, another tag or too few bytes.
void checkExtendedList(std::string_view datagram, std::size_t end) {
  std::vector<std::string> expected;
  bool endMark = false;
  for (std::size_t p = end; p < datagram.size();) {
    const char tag = datagram[p];
    const std::size_t left = datagram.size() - p;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(datagram.data() + p + 1);
    if (tag == '\\' && left >= 7 && bytes[0] == 'E' && bytes[1] == 'O' && bytes[2] == 'T' &&
        bytes[3] == 0 && bytes[4] == 0 && bytes[5] == 0) {
      endMark = true;
      break;
    }
    if (tag == '\\' && left >= 7) {
      expected.push_back(std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]) + ":" +
                         std::to_string(bytes[4] * 256 + bytes[5]));
      p += 7;
    } else if (tag == '/' && left >= 19) {
      Endpoint v6;
      v6.address.v6.sin6_family = AF_INET6;
      std::memcpy(&v6.address.v6.sin6_addr, bytes, 16);
      v6.address.v6.sin6_port = htons(static_cast<std::uint16_t>(bytes[16] * 256 + bytes[17]));
      expected.push_back(addressText(v6));
      p += 19;
    } else {
      break;
    }
  }
  std::vector<Endpoint> entries;
  check(readExtendedListEntries(datagram, end, entries) == endMark);
  check(entries.size() == expected.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::string text = addressText(entries[k]);
    check(text == expected[k]);
    Result<Endpoint> back = resolveEndpoint(text);
    check(back.ok() && addressText(back.value) == text);
  }
}

void checkStatus(const std::string& sender, std::string_view datagram, std::size_t end) {
  for (bool terminal : {false, true}) {
    std::string out = "before";
    renderReport(sender, datagram, end,
                 terminal ? ReportTarget::kTerminal : ReportTarget::kFileOrPipe, out);
    check(out == "before" + plainReport(sender, datagram, end, terminal));
    if (terminal) {
      // What reaches a terminal is well-formed UTF-8 throughout and holds no control and no
      // hidden format character, so no stray byte can act as one either.
      for (std::size_t i = 0; i < out.size();) {
        const Character c = utf8At(out, i);
        check(c.length > 0 && !isControl(c.codePoint) && !isHiddenFormat(c.codePoint));
        i += c.length;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) {
    return 0;
  }
  const std::string sender =
      addressText(ipv4Endpoint(data, static_cast<std::uint16_t>(data[4] << 8 | data[5])));
  std::string_view datagram(reinterpret_cast<const char*>(data + 6), size - 6);
  if (datagram.size() > kDatagramSlotBytes) {
    datagram = datagram.substr(0, kDatagramSlotBytes);
  }

  std::optional<Command> command = splitDatagram(datagram);
  if (!command) {
    return 0;
  }
  const std::size_t end = command->endIndex;
  check(datagram.substr(0, 4) == "\xFF\xFF\xFF\xFF");
  check(end >= 4 && end < datagram.size());
  // The old rule: the first line feed or backslash ends the word; an extended list reply may
  // end it at the '/' of its first entry's tag.
  const bool extendedIpv6 = datagram.substr(4).starts_with(kExtendedListReplyCommand) &&
                            datagram.size() > 25 && datagram[25] == '/';
  check(datagram[end] == '\n' || datagram[end] == '\\' || (extendedIpv6 && end == 25));
  check(command->word == datagram.substr(4, end - 4));
  check(extendedIpv6 || command->word.find_first_of("\n\\") == std::string_view::npos);
  check(!extendedIpv6 || command->word == kExtendedListReplyCommand);

  if (command->word == kListReplyCommand) {
    checkList(datagram, end);
  } else if (command->word == kExtendedListReplyCommand) {
    checkExtendedList(datagram, end);
  } else if (command->word == kStatusReplyCommand) {
    checkStatus(sender, datagram, end);
  }
  return 0;
}
