#include "output/text.h"

#include <gtest/gtest.h>

#include <string>

#include "output/display_width_for_tests.h"

namespace {

using namespace std::chrono_literals;

TEST(Text, DecodesOnlyShortestFormUtf8OfScalarValues) {
  struct Case {
    std::string bytes;
    char32_t codePoint;  // 0 with length 0: not a valid sequence
    std::size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {std::string(1, '\0'), 0, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC3\xA9x", 0xE9, 2},  // only the sequence is taken
      {"\x80", 0, 0},          // a continuation byte alone
      {"\xBF", 0, 0},
      {"\xC0\xAF", 0, 0},  // overlong '/'
      {"\xC1\xBF", 0, 0},
      {"\xE0\x80\xAF", 0, 0},      // overlong, three bytes
      {"\xF0\x80\x80\xAF", 0, 0},  // overlong, four bytes
      {"\xED\xA0\x80", 0, 0},      // U+D800
      {"\xED\xBF\xBF", 0, 0},      // U+DFFF
      {"\xF4\x90\x80\x80", 0, 0},  // U+110000
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xC3", 0, 0},      // cut
      {"\xE2\x82", 0, 0},  // cut
      {"\xE2\x82"
       "A",
       0, 0},  // a continuation byte missing
      {"\xC3\xC3\xA9", 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<Decoded> decoded = decodeUtf8(c.bytes, 0);
    if (c.length == 0) {
      EXPECT_FALSE(decoded.has_value()) << testing::PrintToString(c.bytes);
      const Decoded fallback = decodeUtf8OrLatin1(c.bytes, 0);
      EXPECT_EQ(fallback.codePoint, static_cast<unsigned char>(c.bytes[0]));
      EXPECT_EQ(fallback.length, 1u);
    } else {
      ASSERT_TRUE(decoded.has_value()) << testing::PrintToString(c.bytes);
      EXPECT_EQ(decoded->codePoint, c.codePoint) << testing::PrintToString(c.bytes);
      EXPECT_EQ(decoded->length, c.length) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Text, EncodesEveryScalarValueBackToItsBytes) {
  // Round trip over the edges of each length and some values between.
  for (const char32_t c : {0x0u, 0x7Fu, 0x80u, 0xFFu, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu,
                           0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    std::string bytes;
    appendUtf8(c, bytes);
    const std::optional<Decoded> decoded = decodeUtf8(bytes, 0);
    ASSERT_TRUE(decoded.has_value()) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(decoded->codePoint, c);
    EXPECT_EQ(decoded->length, bytes.size());
  }
}

TEST(Text, CountsTerminalColumnsNotBytes) {
  struct Case {
    std::string utf8;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"Fox", 3},
      {"Caf\xC3\xA9", 4},                       // é: two bytes, one column
      {"\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0", 4},  // Дима
      {"e\xCC\x81", 1},                         // e and a combining acute accent
      {"\xE6\x9D\xB1\xE4\xBA\xAC", 4},          // 東京: wide
      {"\xEF\xBC\xA1", 2},                      // fullwidth A
      {"\xED\x95\x9C", 2},                      // 한
      {"\xF0\x9F\x98\x80", 2},                  // an emoji
      {"a\xE2\x80\x8B"
       "b",
       2},                      // zero width space
      {"\xF0\xA0\x80\x80", 2},  // CJK extension B
      {"\xFF\xFE", 2},          // invalid bytes count one each
      {"\xE2\x94\x80", 1},      // box drawing stays narrow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displayWidth(c.utf8), c.width) << testing::PrintToString(c.utf8);
  }
}

TEST(Text, FoldsAsciiAndLatin1LettersOnly) {
  struct Case {
    unsigned char byte;
    unsigned char latin1;  // foldLatin1
    unsigned char ascii;   // foldAscii
  };
  const Case cases[] = {
      {'A', 'a', 'a'},    {'Q', 'q', 'q'},    {'Z', 'z', 'z'},    {'@', '@', '@'},
      {'[', '[', '['},    {'`', '`', '`'},  // beside A-Z and a-z
      {'a', 'a', 'a'},    {'z', 'z', 'z'},    {'0', '0', '0'},    {'\0', '\0', '\0'},
      {0x7F, 0x7F, 0x7F}, {0xBF, 0xBF, 0xBF},  // DEL, the inverted question mark
      {0xC0, 0xE0, 0xC0}, {0xC9, 0xE9, 0xC9}, {0xD6, 0xF6, 0xD6},  // A grave, E acute, O umlaut
      {0xD7, 0xD7, 0xD7},                                          // the multiplication sign
      {0xD8, 0xF8, 0xD8}, {0xDE, 0xFE, 0xDE},                      // O stroke, thorn
      {0xDF, 0xDF, 0xDF},                                          // sharp s has no capital here
      {0xE0, 0xE0, 0xE0}, {0xF7, 0xF7, 0xF7}, {0xFE, 0xFE, 0xFE}, {0xFF, 0xFF, 0xFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(foldLatin1(c.byte), c.latin1) << int{c.byte};
    EXPECT_EQ(foldAscii(c.byte), c.ascii) << int{c.byte};
  }
}

TEST(Text, WritesThePingWithOneDecimal) {
  struct Case {
    std::chrono::nanoseconds ping;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0.0"},
      {49'999ns, "0.0"},
      {50'000ns, "0.1"},
      {23'449'999ns, "23.4"},
      {23'450'000ns, "23.5"},
      {999'950'000ns, "1000.0"},
      {4'999'999'999ns, "5000.0"},
      {-30'000ns, "0.0"},  // rounds to zero: no "-0.0"
      {-250'000ns, "-0.3"},
      {std::chrono::nanoseconds::max(), "9223372036854.8"},
      {std::chrono::nanoseconds::min(), "-9223372036854.8"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    appendPingMilliseconds(c.ping, out);
    EXPECT_EQ(out, std::string("x") + c.text) << c.ping.count();
  }
}

}  // namespace
