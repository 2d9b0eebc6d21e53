// --html: one self-contained HTML page of the --brief rows, with their players, and the summary.

#include <chrono>

#include "output/html_page.h"
#include "run/views.h"

namespace {

void htmlReply(ViewState& state, const StatusReply& reply, std::string& /*out*/) {
  if (BriefRow* row = keepBriefRow(state, reply)) {
    setPlayersText(*row, state.parsed);
  }
}

// The page up to its summary, made now: the time it names is the window's close.
void htmlAtEnd(ViewState& state, const ViewEnd& end, std::string& out) {
  finishBriefRows(state, end);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  appendHtmlPageTop(state.rows,
                    isoUtcTime(std::chrono::duration_cast<std::chrono::seconds>(now).count()), out);
}

}  // namespace

const View kHtmlView = {
    .name = "html",
    .help =
        "--html             one HTML page of the servers, their players and the\n"
        "                     summary when the window is over\n",
    .receiveTimes = true,
    .printsAsRepliesCome = false,
    .takesSort = true,
    .takesUnanswered = true,
    .reply = htmlReply,
    .atEnd = htmlAtEnd,
    .summary = appendHtmlPageBottom,
};
