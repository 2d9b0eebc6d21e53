#ifndef SERVERLIST_OUTPUT_FILTER_H_
#define SERVERLIST_OUTPUT_FILTER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/status_view.h"

// Which replies a view shows. Filters only choose what is printed: every reply is still handled
// and recorded as before.

// The text of a --match, prepared once. A server's name and map are Latin-1 bytes, while the
// text comes from the user's locale, mostly UTF-8. So the text is looked for in two forms:
// - when it is valid UTF-8 whose characters all lie in Latin-1 ("café"), as Latin-1 bytes, with
//   ASCII and Latin-1 letters folded to lower case on both sides;
// - always as its bytes, with A-Z folded only, which finds text in another encoding as well
//   (a name a server sent in UTF-8, or text typed in a Latin-1 locale).
// For ASCII text both forms are the same.
struct MatchText {
  std::string latin1Folded;
  bool hasLatin1Form = false;
  std::string bytesFolded;
};

MatchText prepareMatch(std::string_view text);

struct ViewFilter {
  bool notEmpty = false;            // --not-empty
  bool notFull = false;             // --not-full
  std::vector<MatchText> match;     // --match: each of them must be found
  std::optional<MatchText> player;  // --player
};

// Whether any filter is chosen: with none, every reply is shown and none needs parsing.
bool anyFilter(const ViewFilter& filter);

// The first player whose name, without its colour codes, holds the text, ignoring case as
// --match does; the empty text is held by every name.
const PlayerLine* matchingPlayer(const StatusView& view, const MatchText& text);

// At least one player line.
bool isNotEmpty(const StatusView& view);

// Fewer player lines than sv_maxclients; a server without a usable sv_maxclients is not full.
bool isNotFull(const StatusView& view);

// The text occurs, ignoring case, in sv_hostname without its colour codes or in mapname. The
// empty text occurs everywhere.
bool matchesText(const StatusView& view, const MatchText& text);

// All the chosen filters hold; with none chosen every reply passes.
bool passesFilter(const StatusView& view, const ViewFilter& filter);

#endif  // SERVERLIST_OUTPUT_FILTER_H_
