#include "output/filter.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/datagram.h"

namespace {

// A reply with the given pairs and `players` player lines. The view points into the datagram,
// so both live together, built in place and never copied.
struct Reply {
  Reply(const std::string& info, int players) {
    datagram = "\xFF\xFF\xFF\xFFstatusResponse\n" + info + "\n";
    for (int i = 0; i < players; ++i) {
      datagram += "0 50 \"p" + std::to_string(i) + "\"\n";
    }
    parse();
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void parse() { parseStatusView(datagram, splitDatagram(datagram)->endIndex, view); }

  std::string datagram;
  StatusView view;
};

TEST(Filter, NotEmptyAndNotFullCountThePlayerLines) {
  struct Case {
    std::string info;
    int players;
    bool notEmpty;
    bool notFull;
  };
  const Case cases[] = {
      {"\\sv_maxclients\\2", 0, false, true},
      {"\\sv_maxclients\\2", 1, true, true},
      {"\\sv_maxclients\\2", 2, true, false},
      {"\\sv_maxclients\\2", 3, true, false},  // more than the maximum is full too
      {"\\sv_maxclients\\0", 0, false, false},
      {"\\a\\1", 5, true, true},                                // no maximum: never full
      {"\\sv_maxclients\\lots", 5, true, true},                 // an unusable maximum: the same
      {"\\sv_maxclients\\3\\sv_maxclients\\1", 2, true, true},  // the first one counts
  };
  for (const Case& c : cases) {
    const Reply r(c.info, c.players);
    EXPECT_EQ(isNotEmpty(r.view), c.notEmpty) << c.info << " " << c.players;
    EXPECT_EQ(isNotFull(r.view), c.notFull) << c.info << " " << c.players;
  }
  // Other lines are not players.
  Reply r("\\sv_maxclients\\1", 0);
  r.datagram += "not a player\nnor this\n";
  r.parse();
  EXPECT_FALSE(isNotEmpty(r.view));
  EXPECT_TRUE(isNotFull(r.view));
}

TEST(Filter, MatchesTheNameWithoutColourCodesOrTheMap) {
  struct Case {
    std::string info;
    std::string text;  // as typed, in UTF-8
    bool matches;
  };
  const Case cases[] = {
      {"\\sv_hostname\\^1Red^7Fox Arena\\mapname\\q3dm17", "redfox", true},
      {"\\sv_hostname\\^1Red^7Fox Arena\\mapname\\q3dm17", "REDFOX ARENA", true},
      {"\\sv_hostname\\^1Red^7Fox Arena\\mapname\\q3dm17", "Q3DM", true},
      {"\\sv_hostname\\^1Red^7Fox Arena\\mapname\\q3dm17", "^7fox", false},  // codes are gone
      {"\\sv_hostname\\^1Red^7Fox Arena\\mapname\\q3dm17", "dm18", false},
      {"\\sv_hostname\\Red^^1Fox", "red^fox", true},
      {"\\sv_hostname\\x\\mapname\\^1q3", "^1q3", true},  // the map keeps its bytes
      {"\\sv_hostname\\x", "", true},
      {"\\a\\1", "", true},  // no name, no map: only the empty text
      {"\\a\\1", "a", false},
      {"\\sv_hostname\\Gameplay\\gamename\\arena", "arena", false},  // other keys are not read
      // Latin-1 letters from the server against UTF-8 text, either case on either side.
      {"\\sv_hostname\\Caf\xE9 du Port", "CAF\xC3\x89", true},
      {"\\sv_hostname\\CAF\xC9 DU PORT", "caf\xC3\xA9", true},
      {"\\sv_hostname\\\xC4rger", "\xC3\xA4RGER", true},
      {"\\sv_hostname\\Stra\xDF"
       "e",
       "STRA\xC3\x9F"
       "E",
       true},  // ß has no upper case
      {"\\sv_hostname\\2\xD7"
       "3",
       "2\xC3\xB7"
       "3",
       false},  // × is not the upper ÷
      {"\\sv_hostname\\Cafe", "caf\xC3\xA9", false},
      // A name that a server sent in UTF-8 is found by its bytes.
      {"\\sv_hostname\\\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0 server", "\xD0\x94\xD0\xB8\xD0\xBC\xD0\xB0",
       true},
      {"\\sv_hostname\\caf\xC3\xA9", "CAF\xC3\xA9", true},
      // Text that is not UTF-8 (typed in a Latin-1 locale) is found by its bytes too.
      {"\\sv_hostname\\Caf\xE9", "caf\xE9", true},
      {"\\sv_hostname\\Caf\xE9", "CAF\xE9", true},
  };
  for (const Case& c : cases) {
    const Reply r(c.info, 0);
    EXPECT_EQ(matchesText(r.view, prepareMatch(c.text)), c.matches)
        << testing::PrintToString(c.info) << " " << testing::PrintToString(c.text);
  }
}

TEST(Filter, PassesOnlyWhenEveryChosenFilterHolds) {
  const Reply emptyReply("\\sv_hostname\\Alpha\\mapname\\dock\\sv_maxclients\\2", 0);
  const Reply fullReply("\\sv_hostname\\Beta\\mapname\\dock\\sv_maxclients\\2", 2);
  const Reply openReply("\\sv_hostname\\Gamma\\mapname\\lava\\sv_maxclients\\8", 3);

  const auto passing = [&](const ViewFilter& filter) {
    std::string names;
    for (const Reply* r : {&emptyReply, &fullReply, &openReply}) {
      if (passesFilter(r->view, filter)) {
        names += std::string(*hostname(r->view)) + " ";
      }
    }
    return names;
  };
  ViewFilter filter;
  EXPECT_EQ(passing(filter), "Alpha Beta Gamma ");
  filter.notEmpty = true;
  EXPECT_EQ(passing(filter), "Beta Gamma ");
  filter.notFull = true;
  EXPECT_EQ(passing(filter), "Gamma ");
  filter = ViewFilter{};
  filter.notFull = true;
  EXPECT_EQ(passing(filter), "Alpha Gamma ");
  filter.match = {prepareMatch("DOCK")};
  EXPECT_EQ(passing(filter), "Alpha ");
  filter = ViewFilter{};
  filter.match = {prepareMatch("a"), prepareMatch("dock")};  // every text must be found
  EXPECT_EQ(passing(filter), "Alpha Beta ");
  filter.match.push_back(prepareMatch("lava"));
  EXPECT_EQ(passing(filter), "");
}

}  // namespace
