#ifndef SERVERLIST_OUTPUT_COLOR_CODES_H_
#define SERVERLIST_OUTPUT_COLOR_CODES_H_

#include <cstddef>
#include <string>
#include <string_view>

// The game colours names with codes: '^' and an ASCII digit selects a colour for the text that
// follows ("^1Red^7Fox" is "Red" in red and "Fox" in white). Only that pair is a code. Text is
// scanned from the left, so in "^^1" the first '^' is an ordinary character and "^1" the code;
// a '^' before anything but a digit, or at the end, stays as it is. The codes are ASCII, so the
// same rule holds whatever the encoding of the other bytes.
//
// Colours: ^0 black, ^1 red, ^2 green, ^3 yellow, ^4 blue, ^5 cyan, ^6 magenta, ^7 white. The
// game's table has eight entries and takes the digit modulo eight: ^8 is black and ^9 red.

// True when text[i] and text[i + 1] are a colour code.
inline bool isColorCode(std::string_view text, std::size_t i) {
  return i + 1 < text.size() && text[i] == '^' && text[i + 1] >= '0' && text[i + 1] <= '9';
}

// The terminal's SGR sequence that selects the colour of a code's digit ('0' to '9').
std::string_view sgrForColorDigit(char digit);

// Ends a coloured text: back to the terminal's default attributes.
inline constexpr std::string_view kSgrReset = "\x1b[0m";

// Appends `text` without its colour codes.
void appendWithoutColorCodes(std::string_view text, std::string& out);
std::string withoutColorCodes(std::string_view text);

// The colour step of a text whose codes become colours: each code's SGR sequence where the code
// was, and the reset once the text ends, when it held a code. A text without a code gets no
// escape byte at all.
struct SgrColoring {
  bool coloured = false;  // a code's sequence was appended
};
// Appends the sequence of the code at text[i] (isColorCode(text, i)).
void appendColorStep(SgrColoring& coloring, std::string_view text, std::size_t i, std::string& out);
// Appends the reset after a text that the step coloured.
void endColoring(const SgrColoring& coloring, std::string& out);

#endif  // SERVERLIST_OUTPUT_COLOR_CODES_H_
