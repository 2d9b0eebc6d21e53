/*
 * Checks shownText against a table of inputs and their expected output, under the default limit of
 * 80 characters.
 */
#include "common/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(ShownText, EscapesWhatActsOnATerminalAndCutsLongText) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // Exactly at the limit, for the cases of 80 and 81 characters.
  const std::string eighty(80, 'a');
  // The last cases count at the limit: 79 letters and two ESC bytes show the first ESC as the 80th
  // character and cut the second, while 79 letters and one four-byte character show all 80 uncut.
  const Case cases[] = {
      {"plain text", "a.example:27960", "a.example:27960"},
      {"empty", "", ""},
      {"UTF-8 shows as it is", "caf\xC3\xA9 \xD0\x94 \xE6\x9D\xB1 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xD0\x94 \xE6\x9D\xB1 \xF0\x9F\x98\x80"},
      {"a title sequence", "\x1B]0;owned\x07:1", "\\x1B]0;owned\\x07:1"},
      {"every C0 byte and DEL, tab and line feed too", "\x01\t\n\r\x1F\x7F"s + '\0',
       "\\x01\\x09\\x0A\\x0D\\x1F\\x7F\\x00"},
      {"C1 as UTF-8, CSI among them",
       "a\xC2\x9B"
       "2J\xC2\x85",
       "a\\u{009B}2J\\u{0085}"},
      {"bytes of no character: a lone CSI, a cut one, an overlong one", "\x9B\xE2\x82z\xC0\xAF",
       "\\x9B\\xE2\\x82z\\xC0\\xAF"},
      {"a right-to-left override and its pop", "a\xE2\x80\xAEz\xE2\x80\xAC",
       "a\\u{202E}z\\u{202C}"},
      {"a zero width space and a byte order mark", "a\xE2\x80\x8B\xEF\xBB\xBF",
       "a\\u{200B}\\u{FEFF}"},
      {"a tag character, past U+FFFF", "a\xF3\xA0\x80\x81", "a\\u{E0001}"},
      {"eighty characters stay whole", eighty, eighty},
      {"eighty-one are cut", eighty + "b", eighty + "\xE2\x80\xA6"},
      {"a megabyte is cut too", std::string(1 << 20, 'x'), std::string(80, 'x') + "\xE2\x80\xA6"},
      {"an escape counts one", std::string(79, 'a') + "\x1B\x1B",
       std::string(79, 'a') + "\\x1B\xE2\x80\xA6"},
      {"a character of four bytes counts one", std::string(79, 'a') + "\xF0\x9F\x98\x80",
       std::string(79, 'a') + "\xF0\x9F\x98\x80"},
  };
  // Each failure reports the case's name rather than its unprintable text.
  for (const Case& c : cases) {
    EXPECT_EQ(shownText(c.text), c.shown) << c.name;
  }
}

}  // namespace
