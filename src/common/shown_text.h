#ifndef SERVERLIST_COMMON_SHOWN_TEXT_H_
#define SERVERLIST_COMMON_SHOWN_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

// Text from outside the program (a line of a server file, a command-line argument, a name), as
// a message on standard error quotes it: nothing in it may act on a terminal, and a text of
// megabytes must not become a message of megabytes.
//
// Read as UTF-8: each byte that is a C0 control or DEL, or part of no valid character, is
// written as \xHH; each C1 control and invisible format character (isInvisibleFormat) as
// \u{HHHH}; every other character as it is. After `most` characters (an escape is one) the rest
// is left out and "…" ends the text.
inline constexpr std::size_t kMostShownCharacters = 80;
std::string shownText(std::string_view text, std::size_t most = kMostShownCharacters);

#endif  // SERVERLIST_COMMON_SHOWN_TEXT_H_
