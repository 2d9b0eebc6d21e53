#include "output/color_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A text coloured as a rendering colours it: the step at each code, the other bytes as they are.
std::string coloured(std::string_view text) {
  std::string out;
  SgrColoring coloring;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isColorCode(text, i)) {
      appendColorStep(coloring, text, i, out);
      ++i;
    } else {
      out += text[i];
    }
  }
  endColoring(coloring, out);
  return out;
}

TEST(ColorCodes, RemovesOnlyACaretAndADigit) {
  struct Case {
    std::string name;
    std::string plain;
    std::string sgr;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Fox", "Fox", "Fox"},
      {"^1Red^7Fox", "RedFox", "\x1b[31mRed\x1b[37mFox\x1b[0m"},
      {"^0^1^2^3^4^5^6^7", "",
       "\x1b[30m\x1b[31m\x1b[32m\x1b[33m\x1b[34m\x1b[36m\x1b[35m\x1b[37m\x1b[0m"},
      {"^8a^9b", "ab", "\x1b[30ma\x1b[31mb\x1b[0m"},  // the digit modulo eight
      {"^^1x", "^x", "^\x1b[31mx\x1b[0m"},            // the first caret is a character
      {"^^", "^^", "^^"},
      {"a^", "a^", "a^"},  // a trailing caret
      {"^", "^", "^"},
      {"^a^Z^ ^-", "^a^Z^ ^-", "^a^Z^ ^-"},  // letters are no codes
      {"^11", "1", "\x1b[31m1\x1b[0m"},
      {"x^", "x^", "x^"},
      {"\xC3\xA9^2\xE9", "\xC3\xA9\xE9", "\xC3\xA9\x1b[32m\xE9\x1b[0m"},  // other bytes kept
      {std::string("a\0^3b", 5), std::string("a\0b", 3), std::string("a\0\x1b[33mb\x1b[0m", 12)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withoutColorCodes(c.name), c.plain) << testing::PrintToString(c.name);
    EXPECT_EQ(coloured(c.name), c.sgr) << testing::PrintToString(c.name);
  }
}

}  // namespace
