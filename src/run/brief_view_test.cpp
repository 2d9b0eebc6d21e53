/*
 * Tests the --brief view by feeding hand-built status replies to kBriefView.reply and checking the
 * rows it keeps. renderFrom builds each datagram and checks that nothing is printed before the
 * window closes. The tests cover one row per sender, the filters, and the bound on senders that
 * were not asked.
 */
#include "run/views.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/datagram.h"

namespace {

using namespace std::chrono_literals;

// Renders one status reply from `sender` with this information string and `players` player lines.
void renderFrom(ViewState& output, const std::string& sender, const std::string& info, int players,
                bool asked = true) {
  std::string datagram = "\xFF\xFF\xFF\xFFstatusResponse\n" + info + "\n";
  for (int i = 0; i < players; ++i) {
    datagram += "1 20 \"p\"\n";
  }
  std::string out;
  kBriefView.reply(
      output, StatusReply{sender, datagram, splitDatagram(datagram)->endIndex, 1ms, asked}, out);
  EXPECT_EQ(out, "");  // --brief prints nothing before the window closes
}

TEST(BriefView, KeepsOneBriefRowPerSender) {
  ViewState output;
  for (int copy = 0; copy < 3; ++copy) {
    // Three replies come from one sender, and only the first becomes a row.
    renderFrom(output, "192.0.2.7:27960", "\\sv_hostname\\copy " + std::to_string(copy), 1);
  }
  renderFrom(output, "192.0.2.8:27960", "\\sv_hostname\\other", 1);
  ASSERT_EQ(output.rows.size(), 2u);
  EXPECT_EQ(output.rows[0].address(), "192.0.2.7:27960");
  EXPECT_EQ(output.rows[0].name(), "copy 0");  // the first reply's
  EXPECT_EQ(output.rows[1].address(), "192.0.2.8:27960");
}

TEST(BriefView, KeepsTheFirstReplyThatPassesTheFilters) {
  ViewState output;
  output.filter.notEmpty = true;
  // --not-empty rejects this reply, so no row is taken and the sender's next reply can still be
  // kept.
  renderFrom(output, "192.0.2.7:27960", "\\sv_hostname\\empty", 0);
  renderFrom(output, "192.0.2.7:27960", "\\sv_hostname\\one player", 1);
  renderFrom(output, "192.0.2.7:27960", "\\sv_hostname\\two players", 2);
  ASSERT_EQ(output.rows.size(), 1u);
  EXPECT_EQ(output.rows[0].name(), "one player");
  EXPECT_EQ(output.rows[0].players, 1u);
}

TEST(BriefView, KeepsRowsOfSendersThatWereNotAskedUpToABound) {
  ViewState output;
  for (std::size_t i = 0; i < kMostUnaskedRows + 5; ++i) {
    // Each i gives a distinct sender. Being unasked, only the first kMostUnaskedRows are kept and
    // the last five are dropped.
    renderFrom(output, "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1",
               "\\sv_hostname\\forged", 0, false);
  }
  // An asked reply is not held to the bound, so the count ends at kMostUnaskedRows + 1.
  renderFrom(output, "192.0.2.7:27960", "\\sv_hostname\\asked", 0);
  EXPECT_EQ(output.rows.size(), kMostUnaskedRows + 1);
  EXPECT_EQ(output.rows.back().name(), "asked");
}

}  // namespace
