#ifndef SERVERLIST_RUN_REPLY_OUTPUT_H_
#define SERVERLIST_RUN_REPLY_OUTPUT_H_

#include <string>
#include <vector>

#include "output/brief_table.h"
#include "output/filter.h"
#include "output/status_view.h"
#include "protocol/receiver.h"
#include "protocol/report.h"
#include "run/command_line.h"

// How this run prints its status replies: the mode and filters the options chose. Used by the
// receiver's thread only, until the window has closed.
struct ReplyOutput {
  OutputMode mode = OutputMode::kReport;
  ReportTarget target = ReportTarget::kFileOrPipe;
  ViewFilter filter;
  StatusView view;             // reused for each reply
  std::vector<BriefRow> rows;  // --brief: printed once the window has closed
};

// Appends to `out` what the run prints for `reply` now: its report or its JSON line, unless a
// filter leaves it out; for --brief it keeps the reply's row instead.
void renderReply(ReplyOutput& output, const StatusReply& reply, std::string& out);

// Appends what is printed once the window has closed: the --brief table, sorted by `sort` and
// laid out for `layout`. Nothing in the other modes.
void finishReplies(ReplyOutput& output, SortKey sort, const BriefLayout& layout, std::string& out);

#endif  // SERVERLIST_RUN_REPLY_OUTPUT_H_
