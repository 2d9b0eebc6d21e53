/*
 * Decides which parsed status replies a view shows. prepareMatch turns a user's text, once, into
 * an A-Z-folded byte form. When the text is UTF-8 made only of Latin-1 characters, it also makes a
 * folded Latin-1 form. occursIn folds each server text the same ways and searches for either form.
 * matchesText looks in the hostname without colour codes and in the map name, and matchingPlayer
 * looks in each player's name. passesFilter combines these with the player-count tests and returns
 * false at the first chosen filter that fails.
 */
#include "output/filter.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "output/color_codes.h"
#include "output/text.h"

namespace {

// Applies the fold chosen at compile time to each byte of a copy. The length never changes, so a
// position found in the folded text is also a position in the original.
template <unsigned char (*kFold)(unsigned char)>
std::string folded(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    c = static_cast<char>(kFold(static_cast<unsigned char>(c)));
  }
  return out;
}

// Whether the prepared text occurs in `haystack` (raw Latin-1 bytes from the server).
bool occursIn(std::string_view haystack, const MatchText& text) {
  // The Latin-1 search runs only when prepareMatch made that form. If it fails, the byte form is
  // still searched, so a name a server sent in UTF-8 can still match.
  if (text.hasLatin1Form &&
      folded<foldLatin1>(haystack).find(text.latin1Folded) != std::string::npos) {
    return true;
  }
  return folded<foldAscii>(haystack).find(text.bytesFolded) != std::string::npos;
}

}  // namespace

MatchText prepareMatch(std::string_view text) {
  MatchText match;
  match.bytesFolded = folded<foldAscii>(text);
  std::string latin1;
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<Decoded> decoded = decodeUtf8(text, i);
    // A byte sequence that is not valid UTF-8, or any character above U+00FF, leaves only the byte
    // form. For example, é typed as the lone Latin-1 byte 0xE9 does not decode.
    if (!decoded || decoded->codePoint > 0xFF) {
      return match;
    }
    // Each decoded code point up to 0xFF is exactly one Latin-1 byte, so "caf\xC3\xA9" becomes the
    // four bytes "caf\xE9".
    latin1 += static_cast<char>(decoded->codePoint);
    i += decoded->length;
  }
  // For ASCII text the Latin-1 form finds exactly what the bytes find.
  if (latin1 != text) {
    match.latin1Folded = folded<foldLatin1>(latin1);
    match.hasLatin1Form = true;
  }
  return match;
}

bool isNotEmpty(const StatusView& view) {
  return playerCount(view) > 0;
}

bool isNotFull(const StatusView& view) {
  const std::optional<std::int64_t> maximum = maximumPlayers(view);
  // Without a maximum the server counts as not full. Otherwise the count must be strictly below
  // the maximum, so 2 players of 2, or 0 of 0, is full.
  return !maximum || playerCount(view) < static_cast<std::uint64_t>(*maximum);
}

bool matchesText(const StatusView& view, const MatchText& text) {
  if (const std::optional<std::string_view> name = hostname(view)) {
    if (occursIn(withoutColorCodes(*name), text)) {
      return true;
    }
  }
  if (const std::optional<std::string_view> map = mapName(view)) {
    if (occursIn(*map, text)) {
      return true;
    }
  }
  // Reached when neither field holds the text or both are absent; only an empty text still counts
  // as found.
  return text.bytesFolded.empty();
}

const PlayerLine* matchingPlayer(const StatusView& view, const MatchText& text) {
  for (const PlayerLine& player : view.players) {
    // An empty text takes the first player, so an empty --player passes any reply with at least
    // one player line.
    if (text.bytesFolded.empty() || occursIn(withoutColorCodes(player.name), text)) {
      return &player;
    }
  }
  return nullptr;
}

bool anyFilter(const ViewFilter& filter) {
  // An empty match list counts as no --match.
  return filter.notEmpty || filter.notFull || !filter.match.empty() || filter.player;
}

bool passesFilter(const StatusView& view, const ViewFilter& filter) {
  if (filter.notEmpty && !isNotEmpty(view)) {
    return false;
  }
  if (filter.notFull && !isNotFull(view)) {
    return false;
  }
  if (filter.player && matchingPlayer(view, *filter.player) == nullptr) {
    return false;
  }
  // all_of over an empty list is true, so with no --match texts only the earlier tests decide.
  return std::ranges::all_of(filter.match,
                             [&](const MatchText& text) { return matchesText(view, text); });
}
