#ifndef SERVERLIST_RUN_REPLY_OUTPUT_H_
#define SERVERLIST_RUN_REPLY_OUTPUT_H_

#include <string>
#include <vector>

#include "common/known_servers.h"
#include "output/brief_table.h"
#include "output/filter.h"
#include "output/report.h"
#include "output/status_view.h"
#include "query/engine.h"
#include "query/receiver.h"
#include "run/command_line.h"

// How this run prints its status replies: the mode and filters the options chose. Used by the
// receiver's thread only, until the window has closed.
struct ReplyOutput {
  OutputMode mode = OutputMode::kReport;
  ReportTarget target = ReportTarget::kFileOrPipe;
  ViewFilter filter;
  StatusView view;  // reused for each reply
  // --brief: one row per sender's address text, printed once the window has closed.
  std::vector<BriefRow> rows;
  ServerTable rowSenders;  // the senders that have a row, each with its row's index
  std::size_t unaskedRows = 0;
};

// Rows kept for senders that this run did not ask: anyone may send as any address, and each
// such sender would otherwise keep up to a kilobyte until the window closes.
inline constexpr std::size_t kMostUnaskedRows = 10'000;

// Appends to `out` what the run prints for `reply` now: its report or its JSON line, unless a
// filter leaves it out. For --brief it keeps a row instead, one per sender (by its address
// text): the row of the sender's first reply that passes the filters; its later replies, however
// many, are not even parsed, and each text of a row is cut (kBriefFieldBytes). Senders that this
// run did not ask get rows up to kMostUnaskedRows.
void renderReply(ReplyOutput& output, const StatusReply& reply, std::string& out);

// Appends what is printed once the window has closed: the --brief table, sorted by `sort` and
// laid out for `layout`, then a row for each of `unanswered`; for --json an object for each of
// `unanswered`. A filter leaves the unanswered out: they reported nothing that could pass it.
void finishReplies(ReplyOutput& output, SortKey sort, const BriefLayout& layout,
                   const std::vector<Unanswered>& unanswered, std::string& out);

#endif  // SERVERLIST_RUN_REPLY_OUTPUT_H_
