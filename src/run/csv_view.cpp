// --csv: the --brief rows as CSV records when the window has closed.

#include "output/csv_table.h"
#include "run/views.h"

namespace {

void csvReply(ViewState& state, const StatusReply& reply, std::string& /*out*/) {
  keepBriefRow(state, reply);
}

void csvAtEnd(ViewState& state, const ViewEnd& end, std::string& out) {
  finishBriefRows(state, end);
  appendCsvTable(state.rows, out);
}

}  // namespace

const View kCsvView = {
    .name = "csv",
    .help = "--csv              CSV (RFC 4180) of the servers when the window is over\n",
    .receiveTimes = true,
    .printsAsRepliesCome = false,
    .takesSort = true,
    .takesUnanswered = true,
    .reply = csvReply,
    .atEnd = csvAtEnd,
};
