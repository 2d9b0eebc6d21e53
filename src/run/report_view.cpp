// The default view: the report of every reply as it comes.

#include "run/views.h"

namespace {

void reportReply(ViewState& state, const StatusReply& reply, std::string& out) {
  // Without a filter the report needs no parsed view: its bytes come straight from the datagram.
  if (anyFilter(state.filter)) {
    parseStatusView(reply.datagram, reply.endIndex, state.parsed);
    if (!passesFilter(state.parsed, state.filter)) {
      return;
    }
  }
  renderReport(reply.sender, reply.datagram, reply.endIndex, state.target, out);
}

}  // namespace

const View kReportView = {
    .name = "report",
    .help = {},
    .receiveTimes = false,
    .printsAsRepliesCome = true,
    .reply = reportReply,
};
