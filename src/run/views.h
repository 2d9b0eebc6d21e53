#ifndef SERVERLIST_RUN_VIEWS_H_
#define SERVERLIST_RUN_VIEWS_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/known_servers.h"
#include "output/brief_table.h"
#include "output/filter.h"
#include "output/report.h"
#include "output/run_summary.h"
#include "protocol/status_view.h"
#include "query/engine.h"
#include "query/receiver.h"

// The ways a run prints its status replies. Each view is one row of the table below and one file
// of its own (report_view.cpp, json_view.cpp, brief_view.cpp, html_view.cpp, csv_view.cpp): a
// new view is a new file and a new row. The command line offers each view but the first as an
// option of its name. --html and --csv are made from the rows of --brief, so that its bounds
// hold for them too.

// What the views keep between replies: one run's, used by the receiver's thread until the
// window has closed and by the main thread after that.
struct ViewState {
  ReportTarget target = ReportTarget::kFileOrPipe;
  ViewFilter filter;
  StatusView parsed;  // reused for each reply
  // --brief, --html and --csv: one row per sender's address text, printed once the window has
  // closed.
  std::vector<BriefRow> rows;
  ServerTable rowSenders;  // the senders that have a row, each with its row's index
  std::size_t unaskedRows = 0;
};

// What the views may print once the window has closed.
struct ViewEnd {
  SortKey sort = SortKey::kPing;
  BriefLayout layout;
  std::vector<Unanswered> unanswered;  // with --unanswered
};

struct View {
  std::string_view name;  // "report", "json", "brief", ...: the option of that name chooses it
  // Its lines in --help, from the option's column on ("--json             one JSON ...\n").
  std::string_view help;
  bool receiveTimes = false;        // it shows pings, which need the kernel's arrival times
  bool printsAsRepliesCome = true;  // false: nothing until the window has closed
  // The options that only some views act on: any other view refuses them, so that none is
  // silently ignored.
  bool takesSort = false;        // --sort
  bool takesColor = false;       // --color
  bool takesUnanswered = false;  // --unanswered
  // Appends to `out` what it prints for `reply` now (a filter may leave a reply out).
  void (*reply)(ViewState& state, const StatusReply& reply, std::string& out) = nullptr;
  // Appends what it prints once the window has closed, or nothing when null.
  void (*atEnd)(ViewState& state, const ViewEnd& end, std::string& out) = nullptr;
  // Appends the run's summary once the cache is saved, or nothing when null.
  void (*summary)(const RunSummary& summary, std::string& out) = nullptr;
};

extern const View kReportView;  // the default: each reply's report, byte for byte
extern const View kJsonView;
extern const View kBriefView;
extern const View kHtmlView;
extern const View kCsvView;

// The rows of --brief, for it and the views made from them (brief_view.cpp). Keeps a row for the
// reply, unless its sender has one already, or is one more sender not asked past
// kMostUnaskedRows, or the reply does not pass the filters; returns the row kept or null. The
// reply's parsed view is in state.parsed afterwards when a row was kept.
BriefRow* keepBriefRow(ViewState& state, const StatusReply& reply);
// Sorts the rows, then adds those of the servers that never answered, unless a filter is given.
void finishBriefRows(ViewState& state, const ViewEnd& end);

// Every view, the default first.
std::span<const View* const> views();

// Rows kept for senders that this run did not ask: anyone may send as any address, and each
// such sender would otherwise keep up to a kilobyte until the window closes.
inline constexpr std::size_t kMostUnaskedRows = 10'000;

#endif  // SERVERLIST_RUN_VIEWS_H_
