#ifndef SERVERLIST_OUTPUT_HTML_PAGE_H_
#define SERVERLIST_OUTPUT_HTML_PAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/brief_table.h"
#include "output/run_summary.h"

// --html: one self-contained HTML5 page of the --brief rows, for a web page of which servers are
// up. It loads nothing: its style and its one script are inline, and its Content-Security-Policy
// (default-src 'none') lets only those two run, named by their SHA-256 hashes, so that nothing a
// server sends could run even if it were ever written unescaped.
//
// Every text from a server is written escaped (& < > " ' as character references), whether it
// goes into an element or an attribute; the rows' texts are already UTF-8 without controls
// (brief_table.h). A name's colour codes become spans of classes c0 to c9, one per digit, in
// the brief view's palette; without the script the table is in the rows' order, and with it a
// click on a column's header sorts by that column.

// Appends `text` as element text or as a double-quoted attribute's value.
void appendHtmlEscaped(std::string_view text, std::string& out);

// Appends a name with its colour codes as <span class="cN"> and removed from the text.
void appendHtmlName(std::string_view name, std::string& out);

// The time as ISO 8601 in UTC, "2025-01-02T03:04:05Z", from Unix seconds.
std::string isoUtcTime(std::int64_t unixSeconds);

// The Content-Security-Policy that the page carries.
std::string_view htmlContentSecurityPolicy();

// The page is written in two parts, as the rows are ready before the run's summary is.
// The first: the head, the time the page was made, the table of the rows that answered (in
// their order) and the list of those that did not (rows with answered false, after the others).
void appendHtmlPageTop(const std::vector<BriefRow>& rows, std::string_view madeAt,
                       std::string& out);
// The second: the run's summary, the script and the end of the page.
void appendHtmlPageBottom(const RunSummary& summary, std::string& out);

#endif  // SERVERLIST_OUTPUT_HTML_PAGE_H_
