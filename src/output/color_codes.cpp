/*
 * Turns the game's colour codes into SGR sequences or strips them. A caller walking a text calls
 * appendColorStep at each code, skips its digit, and calls endColoring once, so the reset follows
 * only a text that got a colour.
 */
#include "output/color_codes.h"

std::string_view sgrForColorDigit(char digit) {
  // Indexed by the game's colour number: SGR swaps cyan and magenta against it.
  static constexpr std::string_view kSgr[8] = {
      "\x1b[30m", "\x1b[31m", "\x1b[32m", "\x1b[33m",
      "\x1b[34m", "\x1b[36m", "\x1b[35m", "\x1b[37m",
  };
  // The unsigned cast and the modulo send '8' to black and '9' to red, as the game's table does.
  return kSgr[static_cast<unsigned>(digit - '0') % 8];
}

void appendWithoutColorCodes(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isColorCode(text, i)) {
      // Skips the digit too, so "^11" keeps only the second '1'.
      ++i;
    } else {
      out += text[i];
    }
  }
}

std::string withoutColorCodes(std::string_view text) {
  std::string out;
  appendWithoutColorCodes(text, out);
  return out;
}

void appendColorStep(SgrColoring& coloring, std::string_view text, std::size_t i,
                     std::string& out) {
  out += sgrForColorDigit(text[i + 1]);
  coloring.coloured = true;
}

void endColoring(const SgrColoring& coloring, std::string& out) {
  if (coloring.coloured) {
    out += kSgrReset;
  }
}
