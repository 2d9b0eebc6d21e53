// --json: one JSON object per reply as it comes, the servers that never answered, a summary.

#include "output/json_report.h"
#include "run/views.h"

namespace {

void jsonReply(ViewState& state, const StatusReply& reply, std::string& out) {
  parseStatusView(reply.datagram, reply.endIndex, state.parsed);
  if (passesFilter(state.parsed, state.filter)) {
    appendJsonReport(reply.sender, reply.ping, state.parsed, out);
  }
}

// A filter leaves the unanswered out: they reported nothing that could pass it.
void jsonAtEnd(ViewState& state, const ViewEnd& end, std::string& out) {
  if (anyFilter(state.filter)) {
    return;
  }
  for (const Unanswered& server : end.unanswered) {
    appendJsonUnanswered(addressText(server.server), server.requests, out);
  }
}

}  // namespace

const View kJsonView = {
    .name = "json",
    .help =
        "--json             one JSON object per reply, one per line, and a summary\n"
        "                     object last\n",
    .receiveTimes = true,
    .printsAsRepliesCome = true,
    .takesUnanswered = true,
    .reply = jsonReply,
    .atEnd = jsonAtEnd,
    .summary = appendJsonSummary,
};
