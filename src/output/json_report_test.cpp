/*
 * Checks the JSON report by rendering whole status datagrams and comparing exact output, then
 * checks the same output with real JSON parsers. `render` turns a datagram into a `StatusView`
 * through `splitDatagram` and `parseStatusView`, then appends the report to an empty string.
 * `asReportLine` wraps bytes as the one other line so the UTF-8-or-Latin-1 path can be compared
 * with the Latin-1 path of `appendJsonStringLatin1`. The `JsonParsers` fixture writes one reply
 * per byte case into a fresh temporary directory, then hands the files to python3 or jq. Each of
 * those two tests is skipped when its program is missing.
 */
#include "output/json_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/datagram.h"

namespace {

using namespace std::chrono_literals;

// The reply header each datagram here begins with; the information string follows it, then the
// player and other lines, one per line feed.
const std::string kHeader = "\xFF\xFF\xFF\xFFstatusResponse\n";

// Returns exactly what `appendJsonReport` appends to an empty string, so the result is one object
// and its closing line feed; the default address needs no escaping.
std::string render(const std::string& datagram, std::optional<std::chrono::nanoseconds> ping,
                   const std::string& address = "192.0.2.7:27960") {
  const StatusView view = parseStatusView(datagram, splitDatagram(datagram)->endIndex);
  std::string out;
  appendJsonReport(address, ping, view, out);
  return out;
}

// The JSON string that the report makes of `bytes` as the one line after the players.
std::string asReportLine(const std::string& bytes) {
  // The pair k:v fills the information string and the line feed after `bytes` ends it as a line,
  // so `bytes` is the only other line; bytes that parse as a player line would land in "players"
  // instead.
  const std::string json = render(kHeader + "\\k\\v\n" + bytes + "\n", std::nullopt);
  const std::string lines = "\"lines\":[";
  // Cuts from just after `"lines":[` to just before the closing `]}\n`, so a single line "x" comes
  // back as `"x"` with its quotes; this only works while exactly one line is present.
  const std::size_t from = json.find(lines) + lines.size();
  return json.substr(from, json.size() - from - std::string_view("]}\n").size());
}

TEST(JsonReport, WritesOneObjectPerReply) {
  // The second sv_hostname is dropped because the first occurrence wins. The ping of 23,450,000 ns
  // is 23.45 ms, printed with one decimal as 23.5. "^1" and "^7" are removed only from name_plain,
  // and the line feeds after "hello" leave one empty line.
  EXPECT_EQ(
      render(kHeader + "\\sv_hostname\\^1Red^7Fox\\mapname\\q3dm17\\sv_hostname\\Second\\g_gametype"
                       "\\4\n5 20 \"^1Red^7Fox\"\n-1 999 \"\"\nhello \"x\"\n\n\n",
             23'450'000ns),
      "{\"address\":\"192.0.2.7:27960\",\"ping\":23.5,"
      "\"info\":{\"sv_hostname\":\"^1Red^7Fox\",\"mapname\":\"q3dm17\",\"g_gametype\":\"4\"},"
      "\"players\":[{\"score\":5,\"ping\":20,\"name\":\"^1Red^7Fox\",\"name_plain\":\"RedFox\"},"
      "{\"score\":-1,\"ping\":999,\"name\":\"\",\"name_plain\":\"\"}],"
      "\"lines\":[\"hello \\\"x\\\"\",\"\"]}\n");
  // Nothing after the command: empty members, and no ping without a request.
  EXPECT_EQ(render(kHeader, std::nullopt, "[2001:db8::1]:27960"),
            "{\"address\":\"[2001:db8::1]:27960\",\"ping\":null,\"info\":{},\"players\":[],"
            "\"lines\":[]}\n");
  // The widest numbers and names that grow sixfold, as many as fit: the room made for the
  // object must hold them.
  std::string widest = kHeader + "\\k\\v\n";
  std::string expectedPlayers;
  for (int i = 0; i < 40; ++i) {
    widest += "-9223372036854775808 9223372036854775807 \"\x01\x01\x01\"\n";
    expectedPlayers +=
        std::string(i == 0 ? "" : ",") +
        "{\"score\":-9223372036854775808,\"ping\":9223372036854775807,"
        "\"name\":\"\\u0001\\u0001\\u0001\",\"name_plain\":\"\\u0001\\u0001\\u0001\"}";
  }
  // The most negative duration, -9223372036854.775807 ms, rounds to -9223372036854.8.
  EXPECT_EQ(render(widest, -std::chrono::nanoseconds::max()),
            "{\"address\":\"192.0.2.7:27960\",\"ping\":-9223372036854.8,\"info\":{\"k\":\"v\"},"
            "\"players\":[" +
                expectedPlayers + "],\"lines\":[]}\n");
  // Leading zeros are gone: JSON numbers have none.
  EXPECT_EQ(render(kHeader + "\\a\\1\n007 -00 \"z\"\n", 0ns),
            "{\"address\":\"192.0.2.7:27960\",\"ping\":0.0,\"info\":{\"a\":\"1\"},"
            "\"players\":[{\"score\":7,\"ping\":0,\"name\":\"z\",\"name_plain\":\"z\"}],"
            "\"lines\":[]}\n");
}

// Runs 20 and 45 pairs, at or under the direct limit of 48, through the pairwise check, and 60 and
// 400 pairs through the sort. Every count must give the same object.
TEST(JsonReport, KeepsTheFirstOfDuplicateKeys) {
  // Both ways of finding duplicates: few pairs and many.
  for (const int pairs : {20, 45, 60, 400}) {
    std::string info;
    for (int i = 0; i < pairs; ++i) {
      // Keys cycle through k0 to k12. The first occurrence of kN carries the value N, so only
      // values 0 to 12 may appear, in that order.
      info += "\\k" + std::to_string(i % 13) + "\\" + std::to_string(i);
    }
    std::string expected = "{\"address\":\"192.0.2.7:27960\",\"ping\":null,\"info\":{";
    for (int i = 0; i < 13 && i < pairs; ++i) {
      expected +=
          (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":\"" + std::to_string(i) + "\"";
    }
    expected += "},\"players\":[],\"lines\":[]}\n";
    EXPECT_EQ(render(kHeader + info + "\n", std::nullopt), expected) << pairs;
  }
}

// `latin1` is what `appendJsonStringLatin1` makes of the bytes and `utf8OrLatin1` is what a report
// line makes of them. They differ where the bytes form valid UTF-8: C3 A9 is é as a line but Ã© as
// Latin-1.
TEST(JsonReport, EscapesQuotesBackslashesAndEveryControl) {
  struct Case {
    std::string bytes;
    std::string latin1;
    std::string utf8OrLatin1;
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"\"\\/", "\"\\\"\\\\/\"", "\"\\\"\\\\/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\"",
       "\"\\u0000\\u0001\\u001f\\u007f\""},
      {"\x80\x9b\x9f", "\"\\u0080\\u009b\\u009f\"", "\"\\u0080\\u009b\\u009f\""},
      {"\xa0\xe9\xff", "\"\xC2\xA0\xC3\xA9\xC3\xBF\"", "\"\xC2\xA0\xC3\xA9\xC3\xBF\""},
      // UTF-8 where valid: é stays é, an encoded C1 control is escaped, U+2028 too.
      {"\xC3\xA9", "\"\xC3\x83\xC2\xA9\"", "\"\xC3\xA9\""},
      {"\xC2\x9B", "\"\xC3\x82\\u009b\"", "\"\\u009b\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xC3\xA2\\u0080\xC2\xA8\xC3\xA2\\u0080\xC2\xA9\"",
       "\"\\u2028\\u2029\""},
      {"\xF0\x9F\x98\x80", "\"\xC3\xB0\\u009f\\u0098\\u0080\"", "\"\xF0\x9F\x98\x80\""},
      // Not UTF-8: each byte its Latin-1 character.
      {"\xED\xA0\x80", "\"\xC3\xAD\xC2\xA0\\u0080\"", "\"\xC3\xAD\xC2\xA0\\u0080\""},
      {"\xC0\xAF", "\"\xC3\x80\xC2\xAF\"", "\"\xC3\x80\xC2\xAF\""},
      {"\xC3", "\"\xC3\x83\"", "\"\xC3\x83\""},
      {"\xE2\x82"
       "A",
       "\"\xC3\xA2\\u0082A\"", "\"\xC3\xA2\\u0082A\""},
      {"\xC3\xA9\xE9", "\"\xC3\x83\xC2\xA9\xC3\xA9\"", "\"\xC3\xA9\xC3\xA9\""},
  };
  // Cases holding a line feed are only checked as Latin-1, because inside a datagram a line feed
  // would end the line.
  for (const Case& c : cases) {
    std::string latin1;
    appendJsonStringLatin1(c.bytes, latin1);
    EXPECT_EQ(latin1, c.latin1) << testing::PrintToString(c.bytes);
    // The lines after the players are read as UTF-8 where valid; a line never holds a line feed.
    if (c.bytes.find('\n') == std::string::npos) {
      EXPECT_EQ(asReportLine(c.bytes), c.utf8OrLatin1) << testing::PrintToString(c.bytes);
    }
  }
}

// The plain runs are copied a 64-bit word at a time. Putting each special byte after 0 to 17 'a's
// and before 0, 1, 7, 8 or 9 'b's lands it on every position in a word, with the string ending on
// and beside word boundaries.
TEST(JsonReport, EscapesWhereverTheByteFallsInAWord) {
  struct Special {
    char byte;
    std::string json;
  };
  const Special specials[] = {{'"', "\\\""},       {'\\', "\\\\"},      {'\x01', "\\u0001"},
                              {'\x7f', "\\u007f"}, {'\x9b', "\\u009b"}, {'\xe9', "\xC3\xA9"}};
  for (const Special& special : specials) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string bytes = std::string(before, 'a') + special.byte + std::string(after, 'b');
        const std::string expected =
            "\"" + std::string(before, 'a') + special.json + std::string(after, 'b') + "\"";
        std::string alone;
        appendJsonStringLatin1(bytes, alone);
        EXPECT_EQ(alone, expected) << before << " " << after;
        // Inside a datagram, where the bytes after a string may be read as well.
        if (special.byte != '\\') {
          // The value of k lies inside the datagram with `\x\y` after it, so the word scan may
          // read past the value's end. The following x:y pair must still come out whole and
          // unchanged.
          const std::string json = render(
              std::string(kHeader).append("\\k\\").append(bytes).append("\\x\\y\n"), std::nullopt);
          EXPECT_NE(json.find("{\"k\":" + expected + ",\"x\":\"y\"}"), std::string::npos)
              << before << " " << after << json;
        }
      }
    }
  }
}

// What a list was refused, and requests the system would not send, appear only when there are
// any, each under its own name.
TEST(JsonReport, CountsRefusedEntriesAndUnsentRequestsOnlyWhenThereAreSome) {
  // Only the nonzero refusal counts appear. `listedCrowded` is written as
  // listed_beyond_per_address and `listedTooNear` as listed_too_near, in the fixed order, between
  // replies_not_printed and masters.
  RunSummary summary;
  summary.requests = 64;
  summary.listedCrowded = 4614;
  summary.listedTooNear = 2;
  std::string out;
  appendJsonSummary(summary, out);
  EXPECT_EQ(out,
            "{\"summary\":{\"answered\":0,\"listed\":0,\"remembered\":0,"
            "\"master_answered\":false,\"dropped\":0,\"cache_saved\":false,\"unanswered\":0,"
            "\"requests\":64,\"replies_not_printed\":0,\"listed_beyond_per_address\":4614,"
            "\"listed_too_near\":2,\"masters\":[]}}\n");
  // Swapping which counts are nonzero shows that listed_not_servers and unsent keep their places,
  // and that the zeroed ones vanish.
  summary.listedCrowded = 0;
  summary.listedTooNear = 0;
  summary.listedNoServer = 7;
  summary.unsent = 1;
  out.clear();
  appendJsonSummary(summary, out);
  EXPECT_NE(out.find("\"replies_not_printed\":0,\"listed_not_servers\":7,\"unsent\":1,\"masters\""),
            std::string::npos)
      << out;
}

// The summary object has no "address" member, which is what lets `select(.address)` drop it in the
// jq check below.
TEST(JsonReport, WritesTheSummaryWithoutAnAddress) {
  std::string out;
  RunSummary summary;
  summary.answered = 4998;
  summary.listed = 5000;
  summary.remembered = 12;
  summary.masterAnswered = true;
  summary.dropped = 2;
  summary.unanswered = 14;
  summary.requests = 5040;
  summary.repliesNotPrinted = 171234;
  appendJsonSummary(summary, out);
  EXPECT_EQ(out,
            "{\"summary\":{\"answered\":4998,\"listed\":5000,\"remembered\":12,"
            "\"master_answered\":true,\"dropped\":2,\"cache_saved\":false,\"unanswered\":14,"
            "\"requests\":5040,\"replies_not_printed\":171234,\"masters\":[]}}\n");
  out.clear();
  RunSummary extreme;
  // The largest 64-bit unsigned value must print in full, with no sign and no overflow.
  extreme.dropped = 18446744073709551615u;
  extreme.cacheSaved = true;
  appendJsonSummary(extreme, out);
  EXPECT_EQ(out,
            "{\"summary\":{\"answered\":0,\"listed\":0,\"remembered\":0,"
            "\"master_answered\":false,\"dropped\":18446744073709551615,\"cache_saved\":true,"
            "\"unanswered\":0,\"requests\":0,\"replies_not_printed\":0,\"masters\":[]}}\n");
  out.clear();
  RunSummary masters;
  masters.answered = 3;
  masters.listed = 150;
  masters.masterAnswered = true;
  masters.requests = 150;
  // The first master is written without a leading comma and each later one with one.
  masters.masters = {{"127.0.0.2:27950", true, 100}, {"127.0.0.2:27951", false, 0}};
  masters.cacheSaved = true;
  appendJsonSummary(masters, out);
  EXPECT_EQ(
      out,
      "{\"summary\":{\"answered\":3,\"listed\":150,\"remembered\":0,"
      "\"master_answered\":true,\"dropped\":0,\"cache_saved\":true,\"unanswered\":0,"
      "\"requests\":150,\"replies_not_printed\":0,\"masters\":[{\"address\":\"127.0.0.2:27950\","
      "\"answered\":true,"
      "\"listed\":100},{\"address\":\"127.0.0.2:27951\",\"answered\":false,\"listed\":0}]}}\n");
  out.clear();
  RunSummary skipped;
  skipped.cacheSaved = true;
  // cache_lines_skipped appears only when it is above zero, right after cache_saved.
  skipped.cacheLinesTooLong = 2;
  appendJsonSummary(skipped, out);
  EXPECT_EQ(out,
            "{\"summary\":{\"answered\":0,\"listed\":0,\"remembered\":0,"
            "\"master_answered\":false,\"dropped\":0,\"cache_saved\":true,"
            "\"cache_lines_skipped\":2,\"unanswered\":0,\"requests\":0,"
            "\"replies_not_printed\":0,\"masters\":[]}}\n");
}

// --- Checked by real JSON parsers ---------------------------------------------------------

bool haveProgram(const char* name) {
  // `command -v` exits with 0 only when the shell finds the program, and its output is discarded.
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command and returns its standard output (standard error joined to it).
std::string run(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char buffer[4096];
  // Reads until `fread` returns 0, at end of output or on an error.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  status = ::pclose(pipe);
  return output;
}

// Two lowercase hex digits per byte keep arbitrary bytes, tabs and line feeds out of the
// tab-separated cases file; the checker reads them back with `bytes.fromhex`.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// Removes every occurrence of each character listed in `remove`.
std::string without(std::string bytes, const std::string& remove) {
  std::erase_if(bytes, [&](char c) { return remove.find(c) != std::string::npos; });
  return bytes;
}

// The byte cases: hostile, Latin-1, UTF-8 valid and not.
std::vector<std::string> byteCases() {
  // The cases cover quotes and backslashes, NULs, Latin-1 letters, valid multibyte UTF-8, cut,
  // overlong and surrogate sequences, code points past U+10FFFF, colour codes and terminal control
  // sequences.
  std::vector<std::string> cases = {
      "",
      "Plain Name 17",
      "say \"hi\" \\o/ and \"\"\\\\",
      std::string("a\0b\0", 4),
      "Caf\xE9 \xC4rger \xFF\xA0\xAD",
      "\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80 \xC3\xA9",
      "\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0",  // C1 controls and NBSP, encoded
      "\xC3",                              // cut sequences
      "\xE2\x82",
      "\xF0\x9F\x98",
      "\x80\xBF\xFE\xFF\xF5\x80\x80\x80\xF8\x88\x80\x80\x80",
      "\xC0\xAF\xE0\x80\xAF\xF0\x80\x80\xAF\xC1\xBF\xE0\x9F\xBF",      // overlong
      "\xED\xA0\x80\xED\xBF\xBF\xED\xA0\xBD\xED\xB8\x80",              // surrogates
      "\xF4\x90\x80\x80\xF7\xBF\xBF\xBF",                              // past U+10FFFF
      "\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF\xEF\xBF\xBE\xEF\xBF\xBF",  // separators, BOM
      "\xF4\x8F\xBF\xBF\xEE\x80\x80",
      "^1Red^7Fox^^1^",
      "\x1b]0;owned\x07\x1b[2J\23331m\x7f\r",  // \233 is CSI
      "\xC3\xA9\xE9\xC3\xA9\xC3",
      "\\",
      "\"",
  };
  std::string controls;
  for (int c = 0; c < 0x20; ++c) {
    controls += static_cast<char>(c);
  }
  controls += '\x7F';
  cases.push_back(controls);
  std::string c1;
  for (int c = 0x80; c < 0xA0; ++c) {
    c1 += static_cast<char>(c);
  }
  cases.push_back(c1);
  std::string every;
  for (int c = 0; c < 256; ++c) {
    every += static_cast<char>(c);
  }
  cases.push_back(every);
  // Every byte after a lead byte of each length, and deterministic noise.
  for (const char lead : {'\xC3', '\xE2', '\xF0'}) {
    std::string after;
    for (int c = 0; c < 256; ++c) {
      after += lead;
      after += static_cast<char>(c);
      after += "\x80\x80";
    }
    cases.push_back(after);
  }
  // The fixed seed and fixed update make the same noise on every run. The 60 cases have lengths 1,
  // 6, 11 and so on up to 296, each byte taken from the state's top eight bits.
  std::uint32_t state = 12345;
  for (int i = 0; i < 60; ++i) {
    std::string noise;
    const int length = 1 + i * 5;
    for (int k = 0; k < length; ++k) {
      state = state * 1664525u + 1013904223u;
      noise += static_cast<char>(state >> 24);
    }
    cases.push_back(noise);
  }
  return cases;
}

// Decodes each JSON line with Python's json module (strict: no raw controls in strings), and
// compares every decoded text with what the bytes should give, decoded by Python itself: the
// information string as Latin-1, the lines as UTF-8 with each invalid byte as Latin-1.
constexpr const char* kChecker = R"(
import codecs, json, re, sys

def each_byte_as_latin1(error):
    return (error.object[error.start:error.end].decode('latin-1'), error.end)

codecs.register_error('each-byte-latin1', each_byte_as_latin1)

def lines_text(raw):
    return raw.decode('utf-8', 'each-byte-latin1')

failures = 0
count = 0
with open(sys.argv[1], 'rb') as cases:
    for number, record in enumerate(cases):
        info_hex, line_hex, line = record.rstrip(b'\n').split(b'\t')
        info = bytes.fromhex(info_hex.decode())
        text = bytes.fromhex(line_hex.decode())
        try:
            obj = json.loads(line.decode('utf-8'))
            # No lone surrogate may come out of an escape.
            json.dumps(obj, ensure_ascii=False).encode('utf-8')
            assert list(obj) == ['address', 'ping', 'info', 'players', 'lines'], list(obj)
            expected_info = {'k': info.decode('latin-1')}
            if info != b'k':
                expected_info[info.decode('latin-1')] = 'v'
            assert obj['info'] == expected_info, ('info', obj['info'], expected_info)
            plain = re.sub(rb'\^[0-9]', b'', text)
            players = [{'score': -7, 'ping': 42, 'name': lines_text(text),
                        'name_plain': lines_text(plain)}]
            assert obj['players'] == players, ('players', obj['players'], players)
            assert obj['lines'] == [lines_text(text)], ('lines', obj['lines'])
            assert obj['ping'] == 12.3 and obj['address'] == '192.0.2.%d:27960' % number
            count += 1
        except Exception as error:
            failures += 1
            print('case', number, 'line', line[:200], 'failed:', repr(error)[:400])
print('ok', count)
sys.exit(1 if failures else 0)
)";

class JsonParsers : public testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the XXXXXX in place, so `pattern` then names the new directory.
    char pattern[] = "/tmp/serverlist-json-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    // Removes the files `writeCases` and the Python test create, then the directory itself.
    for (const char* name : {"/cases", "/lines", "/check.py"}) {
      std::remove((directory_ + name).c_str());
    }
    ::rmdir(directory_.c_str());
  }

  // One reply per byte case: the bytes as an information string value and key, as a player's
  // name and as another line (ended by a line feed, so that even the empty one is a line).
  // Backslashes and line feeds are the delimiters of the information string and of the lines,
  // so they are left out where they would be read as such.
  void writeCases() {
    // "cases" holds, for Python, the hex of the info bytes and of the text, then the JSON line,
    // separated by tabs. "lines" holds only the JSON lines followed by the summary line, for jq.
    std::ofstream cases(directory_ + "/cases", std::ios::binary);
    std::ofstream lines(directory_ + "/lines", std::ios::binary);
    const std::vector<std::string> all = byteCases();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string info = without(all[i], "\\\n");
      std::string text = without(all[i], "\n");
      // Text that would parse as a player line would move into "players". A trailing 'x' keeps it
      // an other line, and the checker decodes that same changed text.
      if (parsePlayerLine(text)) {
        text += 'x';  // must stay an other line
      }
      // The information string holds k:info and info:v. When info is itself "k", the second pair
      // is a duplicate and is dropped, which the checker allows for. Then come a player named
      // `text` and `text` as the one other line.
      const std::string datagram = std::string(kHeader)
                                       .append("\\k\\")
                                       .append(info)
                                       .append("\\")
                                       .append(info)
                                       .append("\\v\n-7 42 \"")
                                       .append(text)
                                       .append("\"\n")
                                       .append(text)
                                       .append("\n\n");
      const std::string line =
          render(datagram, 12'300'000ns, "192.0.2." + std::to_string(i) + ":27960");
      // One line, no raw control, DEL or C1 control in it.
      ASSERT_EQ(line.find('\n'), line.size() - 1) << i;
      // No raw control or DEL may remain. U+0080 to U+009F encode as C2 80 to C2 9F, so a byte
      // after C2 that is below A0 would be an unescaped C1 control.
      for (std::size_t k = 0; k + 1 < line.size(); ++k) {
        const auto c = static_cast<unsigned char>(line[k]);
        ASSERT_TRUE(c >= 0x20 && c != 0x7F) << i;
        if (c == 0xC2) {
          ASSERT_GE(static_cast<unsigned char>(line[k + 1]), 0xA0) << i;
        }
      }
      cases << hex(info) << '\t' << hex(text) << '\t' << line;
      lines << line;
      // Builds the output expected from `jq -c '.address'`: each address as a JSON string on its
      // own line.
      addresses_ += "\"192.0.2." + std::to_string(i) + ":27960\"\n";
    }
    std::string summary;
    // Sets answered to the number of cases, so the second jq query can tell the summary line apart
    // by its value.
    RunSummary totals;
    totals.answered = all.size();
    totals.listed = all.size();
    totals.masterAnswered = true;
    totals.cacheSaved = true;
    appendJsonSummary(totals, summary);
    lines << summary;
    count_ = all.size();
  }

  std::string directory_;
  std::string addresses_;
  std::size_t count_ = 0;
};

// The checker prints "ok" and the number of objects it checked. Any failed case prints its own
// line and makes the exit status nonzero.
TEST_F(JsonParsers, PythonDecodesEveryByteCaseAsStated) {
  if (!haveProgram("python3")) {
    GTEST_SKIP() << "python3 is not installed";
  }
  writeCases();
  std::ofstream(directory_ + "/check.py") << kChecker;
  int status = 0;
  const std::string output =
      run("python3 " + directory_ + "/check.py " + directory_ + "/cases", status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok " + std::to_string(count_) + "\n");
}

// The first query must print only the reply addresses, because the summary has no address. The
// second must print only the summary's answered count.
TEST_F(JsonParsers, JqReadsEveryLineAndTellsTheSummaryApart) {
  if (!haveProgram("jq")) {
    GTEST_SKIP() << "jq is not installed";
  }
  writeCases();
  int status = 0;
  std::string output = run("jq -c 'select(.address) | .address' " + directory_ + "/lines", status);
  EXPECT_EQ(status, 0) << output.substr(0, 2000);
  EXPECT_EQ(output, addresses_);
  output =
      run("jq -c 'select(has(\"summary\")) | .summary.answered' " + directory_ + "/lines", status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, std::to_string(count_) + "\n");
}

}  // namespace
