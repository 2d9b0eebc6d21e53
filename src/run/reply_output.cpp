/*
 * Turns each status reply into output as it arrives (renderReply), then appends what can only be
 * printed once the window has closed (finishReplies). Both share one ReplyOutput: renderReply
 * parses into its reused view and, for --brief, fills rows and rowSenders, which finishReplies
 * then sorts and prints.
 */
#include "run/reply_output.h"

#include "output/json_report.h"

void renderReply(ReplyOutput& output, const StatusReply& reply, std::string& out) {
  // The default report needs no parsed view unless a filter asks for one: its bytes come
  // straight from the datagram.
  if (output.mode == OutputMode::kReport && !anyFilter(output.filter)) {
    renderReport(reply.sender, reply.datagram, reply.endIndex, output.target, out);
    return;
  }
  // For --brief, a sender that already has a row is dropped before any parsing, and so is a sender
  // not asked once unaskedRows has reached kMostUnaskedRows.
  if (output.mode == OutputMode::kBrief &&
      (output.rowSenders.find(reply.sender) != nullptr ||
       (!reply.asked && output.unaskedRows >= kMostUnaskedRows))) {
    return;
  }
  parseStatusView(reply.datagram, reply.endIndex, output.view);
  if (!passesFilter(output.view, output.filter)) {
    return;
  }
  switch (output.mode) {
    case OutputMode::kReport:
      renderReport(reply.sender, reply.datagram, reply.endIndex, output.target, out);
      break;
    case OutputMode::kJson:
      appendJsonReport(reply.sender, reply.ping, output.view, out);
      break;
    case OutputMode::kBrief:
      // The index is rows.size() before the push_back below, which is exactly the index the new
      // row gets.
      output.rowSenders.insert(reply.sender, static_cast<std::int64_t>(output.rows.size()));
      output.unaskedRows += reply.asked ? 0 : 1;
      output.rows.push_back(makeBriefRow(
          reply.sender, reply.ping, output.view,
          output.filter.player ? matchingPlayer(output.view, *output.filter.player) : nullptr));
      break;
  }
}

void finishReplies(ReplyOutput& output, SortKey sort, const BriefLayout& layout,
                   const std::vector<Unanswered>& unanswered, std::string& out) {
  const bool showUnanswered = !anyFilter(output.filter);
  if (output.mode == OutputMode::kJson && showUnanswered) {
    for (const Unanswered& server : unanswered) {
      appendJsonUnanswered(addressText(server.server), server.requests, out);
    }
  }
  if (output.mode != OutputMode::kBrief) {
    return;
  }
  // Sorting comes before the unanswered rows are added, so those rows always end the table.
  sortBriefRows(output.rows, sort);
  if (showUnanswered) {
    for (const Unanswered& server : unanswered) {
      output.rows.push_back(makeUnansweredRow(addressText(server.server)));
    }
  }
  appendBriefTable(output.rows, layout, out);
}
