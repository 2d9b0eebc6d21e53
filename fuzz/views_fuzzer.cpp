// Takes one status reply through every view: the tokenizer that the report shares with the
// parsed view, whose pieces must give back the bytes they came from, the report, which must read
// the pairs that the tokenizer reads, the parsed view,
// the JSON object, the brief table at several widths with and without colours, and the filters.
// Each output is checked for what a reader relies on: one line per object or row, valid UTF-8,
// no control that could reach a terminal, no escape byte that the table did not write itself.
//
// Input: the datagram, cut to a datagram slot's size as a receive would cut it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/udp_socket.h"
#include "output/brief_table.h"
#include "output/filter.h"
#include "output/json_report.h"
#include "output/report.h"
#include "output/text.h"
#include "protocol/datagram.h"
#include "protocol/status_reading.h"
#include "protocol/status_view.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Valid UTF-8 without C0 (but the line feeds named), DEL or C1 characters.
void checkText(std::string_view text, bool allowEscape) {
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<Decoded> decoded = decodeUtf8(text, i);
    check(decoded.has_value());
    const char32_t c = decoded->codePoint;
    check(c == '\n' || (c == 0x1B && allowEscape) || !isControlCharacter(c));
    i += decoded->length;
  }
}

void checkView(std::string_view datagram, const StatusView& view) {
  check(view.datagram.data() == datagram.data());
  for (const InfoPair& pair : view.info) {
    check(inside(pair.key, datagram) && inside(pair.value, datagram));
    check(pair.key.find_first_of("\\\n") == std::string_view::npos);
    check(pair.value.find_first_of("\\\n") == std::string_view::npos);
  }
  for (const PlayerLine& player : view.players) {
    check(inside(player.name, datagram));
    check(player.name.find('\n') == std::string_view::npos);
  }
  for (const std::string_view line : view.otherLines) {
    check(inside(line, datagram));
    check(line.find('\n') == std::string_view::npos);
    check(!parsePlayerLine(line).has_value());
  }
}

// The tokenizer loses no byte and invents none: its pairs, with the backslashes it says ended
// them, are the information string again; its lines, joined by line feeds, are the remainder.
// The view holds exactly those pairs and lines.
void checkReading(std::string_view datagram, std::size_t end, const StatusView& view) {
  StatusReading reading = readStatus(datagram, end);
  const std::size_t first = std::min(end + 2, datagram.size());
  const std::size_t lineFeed = datagram.find('\n', first);
  const std::size_t stop = lineFeed == std::string_view::npos ? datagram.size() : lineFeed;
  check(reading.lineFeedEndsInfo == (lineFeed != std::string_view::npos));
  std::string information;
  InfoToken token;
  std::size_t pairs = 0;
  while (nextInfoPair(reading.info, token)) {
    check(pairs < view.info.size());
    check(token.key.data() == view.info[pairs].key.data() && token.key == view.info[pairs].key);
    check(token.value.data() == view.info[pairs].value.data() &&
          token.value == view.info[pairs].value);
    check(token.keyEnded || (token.value.empty() && !token.valueEnded));
    information.append(token.key).append(token.keyEnded ? "\\" : "");
    information.append(token.value).append(token.valueEnded ? "\\" : "");
    ++pairs;
  }
  check(pairs == view.info.size());
  check(information == datagram.substr(first, stop - first));

  const bool hasRemainder = lineFeed != std::string_view::npos && lineFeed + 1 < datagram.size();
  check(reading.hasRemainder == hasRemainder);
  const std::string_view remainder =
      hasRemainder ? datagram.substr(lineFeed + 1, datagram.size() - lineFeed - 2) : "";
  check(reading.remainder == remainder &&
        (!hasRemainder || reading.remainder.data() == remainder.data()));
  std::string joined;
  std::string_view line;
  std::size_t players = 0;
  std::size_t others = 0;
  while (nextLine(reading.remainder, line)) {
    joined.append(line).append("\n");
    // Each line is the view's next player line or its next other line.
    if (const std::optional<PlayerLine> player = parsePlayerLine(line)) {
      check(players < view.players.size() &&
            view.players[players].name.data() == player->name.data() &&
            view.players[players].name == player->name);
      ++players;
    } else {
      check(others < view.otherLines.size() && view.otherLines[others].data() == line.data() &&
            view.otherLines[others] == line);
      ++others;
    }
  }
  check(players == view.players.size() && others == view.otherLines.size());
  const bool lastLineEnded = remainder.empty() || remainder.back() == '\n';
  check(joined == (lastLineEnded ? std::string(remainder) : std::string(remainder) + "\n"));
}

// The report for a pipe reads the pairs that the tokenizer reads: it is the sender's line, each
// pair's key and value as Latin-1 in UTF-8 with ": " for the backslash after a key and a line
// feed for the one after a value, a line feed for the one that ended the string, and the
// remainder as it is with two line feeds.
void checkReport(std::string_view datagram, std::size_t end) {
  StatusReading reading = readStatus(datagram, end);
  const auto appendLatin1 = [](std::string_view text, std::string& out) {
    for (const char c : text) {
      appendUtf8(static_cast<unsigned char>(c), out);
    }
  };
  std::string expected = "192.0.2.7:27960\n";
  InfoToken token;
  while (nextInfoPair(reading.info, token)) {
    appendLatin1(token.key, expected);
    if (token.keyEnded) {
      expected += ": ";
      appendLatin1(token.value, expected);
    }
    expected += token.valueEnded ? "\n" : "";
  }
  expected += reading.lineFeedEndsInfo ? "\n" : "";
  if (reading.hasRemainder) {
    expected.append(reading.remainder).append("\n\n");
  }
  std::string out = "x";
  renderReport("192.0.2.7:27960", datagram, end, ReportTarget::kFileOrPipe, out);
  check(std::string_view(out).substr(1) == expected);
}

void checkJson(const StatusView& view) {
  std::string out = "x";
  appendJsonReport("192.0.2.7:27960", std::nullopt, view, out);
  const std::string_view json = std::string_view(out).substr(1);
  check(json.size() >= 2 && json.back() == '\n' && json.find('\n') == json.size() - 1);
  check(json.substr(0, 12) == "{\"address\":\"");
  check(json.substr(json.size() - 3) == "]}\n");
  checkText(json, false);
}

void checkBrief(const StatusView& view) {
  std::vector<BriefRow> rows = {
      makeBriefRow("192.0.2.7:27960", std::nullopt, view),
      makeBriefRow("192.0.2.8:27960", std::chrono::milliseconds(5), view)};
  for (const SortKey key : {SortKey::kPing, SortKey::kPlayers, SortKey::kName}) {
    sortBriefRows(rows, key);
  }
  for (const std::optional<std::size_t> width : {std::optional<std::size_t>(), {0}, {40}, {200}}) {
    for (const bool color : {false, true}) {
      std::string out;
      appendBriefTable(rows, {width, color}, out);
      std::size_t lines = 0;
      for (const char c : out) {
        lines += c == '\n' ? 1 : 0;
      }
      check(lines == 3 && out.back() == '\n');
      checkText(out, color);
      if (color) {
        // Every escape byte starts one of the table's own colour sequences.
        for (std::size_t i = out.find('\x1b'); i != std::string::npos;
             i = out.find('\x1b', i + 1)) {
          const std::string_view rest = std::string_view(out).substr(i);
          check(rest.substr(0, 4) == "\x1b[0m" ||
                (rest.size() >= 5 && rest.substr(0, 3) == "\x1b[3" && rest[3] >= '0' &&
                 rest[3] <= '7' && rest[4] == 'm'));
        }
      }
    }
  }
}

void checkFilters(std::string_view datagram, const StatusView& view) {
  ViewFilter filter;
  filter.notEmpty = true;
  filter.notFull = true;
  // Text from the reply itself, so that it is sometimes found.
  filter.match.push_back(prepareMatch(datagram.substr(datagram.size() / 2, 3)));
  const bool passes = passesFilter(view, filter);
  check(!passes || (isNotEmpty(view) && isNotFull(view) && matchesText(view, filter.match[0])));
  check(matchesText(view, prepareMatch("")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  if (datagram.size() > kDatagramSlotBytes) {
    datagram = datagram.substr(0, kDatagramSlotBytes);
  }
  const std::optional<Command> command = splitDatagram(datagram);
  if (!command) {
    return 0;
  }
  // Every command word, not only the status reply's: the views must hold for any bytes.
  const StatusView view = parseStatusView(datagram, command->endIndex);
  checkView(datagram, view);
  checkReading(datagram, command->endIndex, view);
  checkReport(datagram, command->endIndex);
  checkJson(view);
  checkBrief(view);
  checkFilters(datagram, view);
  return 0;
}
