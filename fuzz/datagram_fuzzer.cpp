// Takes one received datagram through everything the receiver does with it without a socket:
// recognition, list entries and their address text, and both renderings of a status report,
// each checked against the rules written out the plain way.
//
// Input: six bytes of sender (an IPv4 address and a port, as a receive reports them), then the
// datagram, cut to the receive buffer's size as a receive would cut it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/constants.h"
#include "common/endpoint.h"
#include "protocol/datagram.h"
#include "protocol/report.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool isControl(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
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
    } else if (terminal && isControl(c)) {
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
    for (std::size_t i = p + 1; i + 1 < datagram.size(); ++i) {
      const auto c = static_cast<unsigned char>(datagram[i]);
      out += terminal && isControl(c) ? kControlPlaceholder : static_cast<char>(c);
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

void checkStatus(const std::string& sender, std::string_view datagram, std::size_t end) {
  for (bool terminal : {false, true}) {
    std::string out = "before";
    renderReport(sender, datagram, end,
                 terminal ? ReportTarget::kTerminal : ReportTarget::kFileOrPipe, out);
    check(out == "before" + plainReport(sender, datagram, end, terminal));
    if (terminal) {
      // What reaches a terminal holds no control: a byte from 0x80 to 0x9F only ever follows
      // 0xC3, as the second byte of a character from U+00C0 to U+00DF.
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        check(!(c < 0x20 && c != '\t' && c != '\n') && c != 0x7F);
        check(!(c >= 0x80 && c <= 0x9F) ||
              (i > 0 && static_cast<unsigned char>(out[i - 1]) == 0xC3));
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
  if (datagram.size() > kReceiveBufferSize) {
    datagram = datagram.substr(0, kReceiveBufferSize);
  }

  std::optional<Command> command = splitDatagram(datagram);
  if (!command) {
    return 0;
  }
  const std::size_t end = command->endIndex;
  check(datagram.substr(0, 4) == "\xFF\xFF\xFF\xFF");
  check(end >= 4 && end < datagram.size());
  check(datagram[end] == '\n' || datagram[end] == '\\');
  check(command->word == datagram.substr(4, end - 4));
  check(command->word.find_first_of("\n\\") == std::string_view::npos);

  if (command->word == kListReplyCommand) {
    checkList(datagram, end);
  } else if (command->word == kStatusReplyCommand) {
    checkStatus(sender, datagram, end);
  }
  return 0;
}
