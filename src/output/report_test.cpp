/*
 * Tests renderReport by prefixing each reply with the four 0xFF header bytes, letting
 * splitDatagram find where the command ends, and comparing the text appended to `out` with the
 * expected report. Cases cover how pairs and trailing backslashes are written, the remainder's
 * dropped last byte, and Latin-1 becoming UTF-8 in the information string. On a terminal they
 * cover placeholders for controls and invisible format characters, and the reading of the
 * remainder as UTF-8. Each remainder case is also rendered for a pipe, where the same bytes must
 * come out untouched.
 */
#include "output/report.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/datagram.h"

namespace {

using namespace std::string_literals;

// Renders one reply from a fixed sender, by default for a pipe or a file, so that each expected
// string starts with the same address line.
std::string render(const std::string& afterHeader,
                   ReportTarget target = ReportTarget::kFileOrPipe) {
  const std::string datagram = "\xFF\xFF\xFF\xFF"s + afterHeader;
  std::optional<Command> command = splitDatagram(datagram);
  // ADD_FAILURE does not end the test, so the other cases in a table still run; the empty string
  // then differs from every expected report.
  if (!command) {
    ADD_FAILURE() << "not recognised: " << testing::PrintToString(datagram);
    return {};
  }
  std::string out;
  renderReport("192.0.2.7:27950", datagram, command->endIndex, target, out);
  return out;
}

// Worked example: "\\a\\1\\b\\2\n5 20 x\n" gives "a: 1\n" and "b: 2\n". The remainder "5 20 x\n"
// loses its last byte to become "5 20 x", and two line feeds close it.
TEST(RenderReport, FollowsThePairStateAndTheRemainderRules) {
  struct Case {
    const char* name;
    // A std::string rather than a pointer, so that the zero byte in one case is kept rather than
    // ending the literal.
    std::string afterHeader;
    std::string expected;
  };
  const Case cases[] = {
      {"the worked example", "statusResponse\n\\a\\1\\b\\2\n5 20 x\n",
       "192.0.2.7:27950\na: 1\nb: 2\n5 20 x\n\n"},
      {"player lines keep their line feeds but lose the last byte",
       "statusResponse\n\\k\\v\n1 2 \"a\"\n3 4 \"b\"\n",
       "192.0.2.7:27950\nk: v\n1 2 \"a\"\n3 4 \"b\"\n\n"},
      {"no closing line feed: no remainder", "statusResponse\n\\a\\1\\b\\2",
       "192.0.2.7:27950\na: 1\nb: 2"},
      {"ends right after the information string", "statusResponse\n\\a\\1\n",
       "192.0.2.7:27950\na: 1\n"},
      {"exactly one byte after it: an empty remainder", "statusResponse\n\\a\\1\nX",
       "192.0.2.7:27950\na: 1\n\n\n"},
      {"the remainder loses its last byte whatever it is", "statusResponse\n\\a\\1\nab",
       "192.0.2.7:27950\na: 1\na\n\n"},
      {"a trailing backslash after a key", "statusResponse\n\\a\\", "192.0.2.7:27950\na: "},
      {"a trailing backslash after a value", "statusResponse\n\\a\\1\\", "192.0.2.7:27950\na: 1\n"},
      {"Latin-1 bytes become UTF-8", "statusResponse\n\\name\\Caf\xE9 \xC4rger\xFF\x80\n",
       "192.0.2.7:27950\nname: Caf\xC3\xA9 \xC3\x84rger\xC3\xBF\xC2\x80\n"},
      {"the remainder is copied without conversion", "statusResponse\n\\a\\1\n\xE9\\x\\\n!",
       "192.0.2.7:27950\na: 1\n\xE9\\x\\\n\n\n"},
      {"a zero byte is a character like any other", "statusResponse\n\\a\\1\0 2\n"s,
       "192.0.2.7:27950\na: 1\0 2\n"s},
      {"a backslash end byte: printing still starts two bytes later", "statusResponse\\a\\1\n",
       "192.0.2.7:27950\n: 1\n"},
      {"nothing after the end byte", "statusResponse\n", "192.0.2.7:27950\n"},
      {"only the opening backslash", "statusResponse\n\\", "192.0.2.7:27950\n"},
      {"an information string that does not open with a backslash", "statusResponse\nxa\\1\\b\n",
       "192.0.2.7:27950\na: 1\nb\n"},
      {"an empty information string", "statusResponse\n\\\n", "192.0.2.7:27950\n\n"},
  };
  // The case name is streamed into the failure message, since all cases share one EXPECT_EQ line.
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.afterHeader), c.expected) << c.name;
  }
}

TEST(RenderReport, AppendsToWhatIsAlreadyThere) {
  const std::string datagram = "\xFF\xFF\xFF\xFFstatusResponse\n\\a\\1\n"s;
  std::string out = "earlier\n";
  // 18 is the index of the line feed after "statusResponse": 4 header bytes plus 14 letters.
  renderReport("[::1]:5", datagram, 18, ReportTarget::kFileOrPipe, out);
  // The earlier text is kept and the report follows it; no remainder is written because nothing
  // follows the information string's line feed.
  EXPECT_EQ(out, "earlier\n[::1]:5\na: 1\n");
}

// A hostile server's reply: escape sequences that would recolour the text, set the window title
// and clear the screen, a carriage return, DEL, and C1 controls both as Latin-1 bytes and, in the
// remainder, as a lone byte and as the UTF-8 encoding of CSI (0xC2 0x9B); its last byte, dropped
// by the remainder rule, is an ESC too.
const std::string kHostileReply =
    "statusResponse\n\\sv_hostname\\\x1B[31mred\x1B[0m\x1B]0;owned\x07\\x\\a\rb\x7F\n"
    "1 2 \"\x1B[2J\x9B\xC2\x9B\"\t\xE9\x1B\n\x1B"s;

// Here the information string holds only bytes below 0x80, so its UTF-8 conversion changes
// nothing. Only the final ESC, the datagram's last byte, is missing.
TEST(RenderReport, WritesTheBytesExactlyToAPipeOrAFile) {
  EXPECT_EQ(render(kHostileReply, ReportTarget::kFileOrPipe),
            "192.0.2.7:27950\n"
            "sv_hostname: \x1B[31mred\x1B[0m\x1B]0;owned\x07\n"
            "x: a\rb\x7F\n"
            "1 2 \"\x1B[2J\x9B\xC2\x9B\"\t\xE9\x1B\n\n\n");
}

// Traced through the remainder: each ESC becomes '?', and so does the lone 0x9B. The pair 0xC2
// 0x9B is the UTF-8 of one C1 control, so it becomes a single '?'. The 0xE9 before ESC is part of
// no well-formed character and gives one '?'. The tab and the line feed stay.
TEST(RenderReport, ShowsControlCharactersAsPlaceholdersOnATerminal) {
  EXPECT_EQ(render(kHostileReply, ReportTarget::kTerminal),
            "192.0.2.7:27950\n"
            "sv_hostname: ?[31mred?[0m?]0;owned?\n"
            "x: a?b?\n"
            "1 2 \"?[2J??\"\t??\n\n\n");

  struct Case {
    const char* name;
    std::string afterHeader;
    std::string expected;
  };
  // In the information string each byte is its own code point. For example, 0x80 and 0x9F are C1
  // controls, while 0xA0 and 0xFF are printable and become C2 A0 and C3 BF.
  const Case cases[] = {
      {"every C0 byte but tab and line feed", "statusResponse\n\\k\\\x01\x08\t\x0B\x1F\0\n"s,
       "192.0.2.7:27950\nk: ??\t???\n"},
      {"C1 code points, but not the printable bytes around them",
       "statusResponse\n\\k\\\x7E\x80\x9F\xA0\xFF\n", "192.0.2.7:27950\nk: ~??\xC2\xA0\xC3\xBF\n"},
      {"the remainder keeps tabs and line feeds", "statusResponse\n\\k\\v\n\t\x80\n\x9F\xA0\x7F!",
       "192.0.2.7:27950\nk: v\n\t?\n???\n\n"},
      {"the pair rules are unchanged", "statusResponse\n\\\x1B\\\x1B\\", "192.0.2.7:27950\n?: ?\n"},
      // Its Latin-1 character, the soft hyphen, is invisible; its neighbours are not.
      {"the soft hyphen in a pair", "statusResponse\n\\k\\\xAC\xAD\xAE\n",
       "192.0.2.7:27950\nk: \xC2\xAC?\xC2\xAE\n"},
  };
  // Every case is rendered for a terminal only, since the pipe output of such bytes is covered
  // above.
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.afterHeader, ReportTarget::kTerminal), c.expected) << c.name;
  }
}

TEST(RenderReport, ReadsTheRemainderAsUtf8OnATerminal) {
  struct Case {
    const char* name;
    std::string line;  // the remainder block, without the datagram's last byte
    std::string shown;
  };
  // Bytes of no well-formed character give one placeholder each. An overlong C0 AF gives two. F4
  // 90 80 80, past U+10FFFF, gives four. A cut F0 9F before D0 94 gives two placeholders and then
  // the intact letter.
  const Case cases[] = {
      {"a name in Cyrillic", "0 5 \"\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0\"",
       "0 5 \"\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0\""},
      {"the first and last characters of each length",
       "\xC2\xA0\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\xA0\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"an emoji", "a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z"},
      {"a lone CSI byte", "a\x9B[2Jz", "a?[2Jz"},
      // No letter among them: no byte of the line has its two high bits set.
      {"stray continuation bytes in a line of digits", "1 20 \"\xA0\xBF\"", "1 20 \"??\""},
      {"C1 as UTF-8, CSI among them: one placeholder each", "a\xC2\x9Bm\xC2\x80\xC2\x9F", "a?m??"},
      {"DEL and C0 bytes, but not tab", "a\x7F\x1B\r\tz", "a???\tz"},
      {"an overlong slash", "a\xC0\xAFz", "a??z"},
      {"an overlong zero in three bytes", "a\xE0\x80\x80z", "a???z"},
      {"a surrogate", "a\xED\xA0\x80z", "a???z"},
      {"past U+10FFFF", "a\xF4\x90\x80\x80z", "a????z"},
      {"leads that never start a character", "\xC1\xBF\xF5\x80\xFF", "?????"},
      {"a cut character before an ASCII byte", "a\xE2\x82z", "a??z"},
      {"a cut character before a lead", "\xF0\x9F\xD0\x94", "??\xD0\x94"},
      {"a cut character at the end of the block", "ok \xD0\x94\xE2\x82", "ok \xD0\x94??"},
      {"line feeds end lines as before", "1 \xD0\x94\n2 \x9B\n", "1 \xD0\x94\n2 ?\n"},
      // Invisible format characters, which would make one name look like another: one
      // placeholder each.
      {"a right-to-left override and its pop", "a\xE2\x80\xAEnimda\xE2\x80\xACz", "a?nimda?z"},
      {"every embedding and override, U+202A-U+202E",
       "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", "?????"},
      {"zero width space, joiners and marks, U+200B-U+200F",
       "x\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x80\x8E\xE2\x80\x8Fy", "x?????y"},
      {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9z", "x?y?z"},
      {"word joiner and invisible operators, U+2060-U+2064",
       "\xE2\x81\xA0\xE2\x81\xA1\xE2\x81\xA2\xE2\x81\xA3\xE2\x81\xA4", "?????"},
      {"isolates, U+2066-U+2069", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "????"},
      {"the Arabic letter mark and a byte order mark",
       "\xD8\x9C"
       "a\xEF\xBB\xBF"
       "b",
       "?a?b"},
      {"a soft hyphen and a combining grapheme joiner",
       "a\xC2\xAD"
       "b\xCD\x8F"
       "c",
       "a?b?c"},
      {"the Mongolian vowel separator and the Hangul filler", "a\xE1\xA0\x8E\xE3\x85\xA4z", "a??z"},
      {"the interlinear annotation marks, U+FFF9-U+FFFB", "\xEF\xBF\xB9x\xEF\xBF\xBA\xEF\xBF\xBB",
       "?x??"},
      {"tag characters, U+E0000-U+E007F", "a\xF3\xA0\x80\x80\xF3\xA0\x80\x81\xF3\xA0\x81\xBF",
       "a???"},
      {"the neighbours of those show as they are",
       "\xC2\xAC\xC2\xAE\xCD\x8E\xCD\x90\xE1\xA0\x8F\xE3\x85\xA3\xE3\x85\xA5\xEF\xBF\xB8"
       "\xEF\xBF\xBC\xF3\xA0\x82\x80",
       "\xC2\xAC\xC2\xAE\xCD\x8E\xCD\x90\xE1\xA0\x8F\xE3\x85\xA3\xE3\x85\xA5\xEF\xBF\xB8"
       "\xEF\xBF\xBC\xF3\xA0\x82\x80"},
      {"their neighbours show as they are",
       "\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\x9F\xE2\x81\xA5"
       "\xE2\x81\xAA\xD8\x9B\xD8\x9D\xEF\xBB\xBE\xEF\xBC\x80",
       "\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\x9F\xE2\x81\xA5"
       "\xE2\x81\xAA\xD8\x9B\xD8\x9D\xEF\xBB\xBE\xEF\xBC\x80"},
      {"cut, they are bytes of no character", "a\xE2\x80", "a??"},
  };
  for (const Case& c : cases) {
    // The datagram's last byte completes the cut character, but the block is read without it.
    const std::string reply = "statusResponse\n\\k\\v\n" + c.line + "\xAC";
    // For a terminal the line is compared with its shown form, which carries placeholders.
    EXPECT_EQ(render(reply, ReportTarget::kTerminal), "192.0.2.7:27950\nk: v\n" + c.shown + "\n\n")
        << c.name;
    // For a pipe the same line comes back byte for byte, so the UTF-8 reading happens only for a
    // terminal.
    EXPECT_EQ(render(reply), "192.0.2.7:27950\nk: v\n" + c.line + "\n\n") << c.name;
  }
}

}  // namespace
