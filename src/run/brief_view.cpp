// --brief: one line per server, as a table once the window has closed.

#include "run/views.h"

namespace {

// Rows reserved with the first: the pages cost memory only once rows fill them, and a table of up
// to as many rows is never moved to grow.
constexpr std::size_t kReservedRows = 1 << 16;

void briefReply(ViewState& state, const StatusReply& reply, std::string& /*out*/) {
  keepBriefRow(state, reply);
}

void briefAtEnd(ViewState& state, const ViewEnd& end, std::string& out) {
  finishBriefRows(state, end);
  BriefLayout layout = end.layout;
  layout.player = state.filter.player.has_value();
  appendBriefTable(state.rows, layout, out);
}

}  // namespace

// A sender's later replies, however many, are not even parsed: they cost one look-up each.
BriefRow* keepBriefRow(ViewState& state, const StatusReply& reply) {
  if (state.rowSenders.find(reply.sender) != nullptr ||
      (!reply.asked && state.unaskedRows >= kMostUnaskedRows)) {
    return nullptr;
  }
  parseStatusView(reply.datagram, reply.endIndex, state.parsed);
  if (!passesFilter(state.parsed, state.filter)) {
    return nullptr;
  }
  state.rowSenders.insert(reply.sender, static_cast<std::int64_t>(state.rows.size()));
  state.unaskedRows += reply.asked ? 0 : 1;
  const PlayerLine* player =
      state.filter.player ? matchingPlayer(state.parsed, *state.filter.player) : nullptr;
  if (state.rows.capacity() == 0) {
    state.rows.reserve(kReservedRows);
  }
  state.rows.push_back(makeBriefRow(reply.sender, reply.ping, state.parsed, player));
  return &state.rows.back();
}

// The servers that never answered reported nothing that a filter could pass.
void finishBriefRows(ViewState& state, const ViewEnd& end) {
  sortBriefRows(state.rows, end.sort);
  if (!anyFilter(state.filter)) {
    for (const Unanswered& server : end.unanswered) {
      state.rows.push_back(makeUnansweredRow(addressText(server.server)));
    }
  }
}

const View kBriefView = {
    .name = "brief",
    .help =
        "--brief            one line per server when the window is over; on a\n"
        "                     terminal, the answers are counted meanwhile\n",
    .receiveTimes = true,
    .printsAsRepliesCome = false,
    .takesSort = true,
    .takesColor = true,
    .takesUnanswered = true,
    .reply = briefReply,
    .atEnd = briefAtEnd,
};
