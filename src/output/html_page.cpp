/*
 * Builds the --html page as one string in two calls. appendHtmlPageTop writes the head, the table
 * of answered rows and the list of unanswered ones. appendHtmlPageBottom then writes the summary,
 * the sorting script and the closing tags, so the two must be called in that order on the same
 * string. The style and the script are constants whose SHA-256 hashes are computed at compile time
 * and placed in a Content-Security-Policy that is built once. Every server text passes through
 * appendHtmlEscaped, either directly or through appendHtmlName, which also turns colour codes into
 * class spans.
 */
#include "output/html_page.h"

#include <ctime>

#include "common/sha256.h"
#include "output/color_codes.h"
#include "output/text.h"

namespace {

// The page's style: classes only, since a hash allows the <style> element and no style
// attribute. c0 to c9 are the colour codes' digits, the game's table taken modulo eight; names
// are shown on a dark ground, as in the game, so that white and yellow names can be read.
constexpr std::string_view kStyle =
    "body{font:14px/1.4 system-ui,sans-serif;margin:1em 2em;background:#f4f4f4;color:#1a1a1a}"
    "table{border-collapse:collapse;margin:.5em 0}"
    "th,td{padding:3px 10px;text-align:left;vertical-align:top;border-bottom:1px solid #d4d4d4}"
    "#servers>thead th{background:#dedede;cursor:pointer;user-select:none}"
    "#servers>thead th[aria-sort=ascending]::after{content:\" \\25B2\"}"
    "#servers>thead th[aria-sort=descending]::after{content:\" \\25BC\"}"
    ".n{text-align:right;font-variant-numeric:tabular-nums}"
    ".name,.players td:nth-child(3){background:#474747;color:#fff;font-weight:600}"
    "details summary{cursor:pointer}"
    ".players td,.players th{border:0;padding:1px 8px}"
    ".players td:nth-child(-n+2){text-align:right;font-variant-numeric:tabular-nums}"
    ".c0,.c8{color:#000}.c1,.c9{color:#ff4a4a}.c2{color:#4ae04a}.c3{color:#ffff4a}"
    ".c4{color:#7a93ff}.c5{color:#4affff}.c6{color:#ff6aff}.c7{color:#fff}"
    "dl{display:grid;grid-template-columns:auto 1fr;gap:0 1em}dd{margin:0}";

// Sorts the servers' table by the column whose header is clicked (or chosen with Enter), by each
// cell's data-v or else its text: numbers lowest first (the players most first), cells without
// one ("-") last; texts ignoring case. A second click reverses the order; equal keys keep theirs.
constexpr std::string_view kScript =
    "(function(){var t=document.getElementById('servers');if(!t)return;"
    "var heads=t.tHead.rows[0].cells;"
    "function key(r,i,num){var c=r.cells[i],v=c.getAttribute('data-v');"
    "if(v===null)v=c.textContent;if(num){v=parseFloat(v);return isNaN(v)?null:v;}"
    "return v.toLowerCase();}"
    "function sort(th,i){var num=th.getAttribute('data-type')==='number';"
    "var first=th.getAttribute('data-first')==='descending'?-1:1;"
    "var dir=th.getAttribute('aria-sort')===(first>0?'ascending':'descending')?-first:first;"
    "var body=t.tBodies[0],rows=Array.prototype.slice.call(body.rows);"
    "rows.sort(function(a,b){var x=key(a,i,num),y=key(b,i,num);"
    "if(num){if(x===null||y===null)return(x===null)-(y===null);return(x-y)*dir;}"
    "return x<y?-dir:x>y?dir:0;});"
    "rows.forEach(function(r){body.appendChild(r);});"
    "Array.prototype.forEach.call(heads,function(h){h.removeAttribute('aria-sort');});"
    "th.setAttribute('aria-sort',dir>0?'ascending':'descending');}"
    "Array.prototype.forEach.call(heads,function(th,i){th.tabIndex=0;"
    "th.addEventListener('click',function(){sort(th,i);});"
    "th.addEventListener('keydown',function(e){if(e.key==='Enter'||e.key===' '){"
    "e.preventDefault();sort(th,i);}});});})();";

// Hashed at compile time from the very constants written into the page, so an edit to kStyle or
// kScript changes the policy with it. Any byte that differs between the hashed text and the
// written text would make a browser refuse that style or script.
constexpr Sha256Base64 kStyleHash = base64(sha256(kStyle));
constexpr Sha256Base64 kScriptHash = base64(sha256(kScript));

std::string_view hashText(const Sha256Base64& hash) {
  return {hash.data(), hash.size()};
}

// default-src 'none' forbids all other loading, and the two hashes are the only inline style and
// script allowed. base-uri and form-action are set as well, because default-src does not cover
// them.
std::string contentSecurityPolicy() {
  std::string policy = "default-src 'none'; script-src 'sha256-";
  policy += hashText(kScriptHash);
  policy += "'; style-src 'sha256-";
  policy += hashText(kStyleHash);
  policy += "'; base-uri 'none'; form-action 'none'";
  return policy;
}

// The players' cell: the count, and the players in a <details> when there are any.
void appendPlayersCell(const BriefRow& row, std::string& out) {
  // data-v holds the bare count, so the script sorts by number and not by the "n/m" text shown.
  out += "<td data-v=\"";
  appendDecimal(row.players, out);
  out += "\">";
  std::string_view lines = row.playerLines();
  // With no players there is no <details>, only the count text.
  if (row.players == 0) {
    appendPlayerCount(row, out);
    out += "</td>";
    return;
  }
  out += "<details><summary>";
  appendPlayerCount(row, out);
  // The cells' end tags are left out, as HTML allows: a page of many players is half as long.
  out += "</summary><table class=\"players\"><tr><th>Score<th>Ping<th>Name";
  std::size_t shown = 0;
  // Each pass takes one newline-ended line, then drops that line and its newline from lines.
  for (std::size_t end = lines.find('\n'); end != std::string_view::npos;
       lines.remove_prefix(end + 1), end = lines.find('\n')) {
    // "score ping name": the two numbers hold no space, the name may.
    const std::string_view line = lines.substr(0, end);
    // For "7 20 Blitz", first is 1 and second is 4, which gives score "7", ping "20" and name
    // "Blitz".
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    out += "<tr><td>";
    out += line.substr(0, first);
    out += "<td>";
    out += line.substr(first + 1, second - first - 1);
    out += "<td>";
    appendHtmlName(line.substr(second + 1), out);
    ++shown;
  }
  out += "</table>";
  // Fewer lines than the count means some players were not listed. For example, 5 players with 3
  // lines adds "2 more not shown".
  if (shown < row.players) {
    out += "<p>";
    appendDecimal(row.players - shown, out);
    out += " more not shown</p>";
  }
  out += "</details></td>";
}

void appendServerRow(const BriefRow& row, std::string& out) {
  out += "<tr><td class=\"n\">";
  // A row without a ping shows "-". The script's parseFloat turns it into NaN, so that row sorts
  // last.
  if (row.ping) {
    appendPingMilliseconds(*row.ping, out);
  } else {
    out += '-';
  }
  out += "</td>";
  appendPlayersCell(row, out);
  out += "<td>";
  appendHtmlEscaped(row.map(), out);
  out += "</td><td>";
  appendHtmlEscaped(row.gameType(), out);
  out += "</td><td class=\"name\">";
  appendHtmlName(row.name(), out);
  out += "</td><td>";
  appendHtmlEscaped(row.address(), out);
  // data-v 1 or 0 lets the script sort this column, whose cells show only a lock symbol or
  // nothing.
  out += row.password ? "</td><td data-v=\"1\"><span title=\"password needed\">&#x1F512;</span>"
                      : "</td><td data-v=\"0\">";
  out += "</td></tr>\n";
}

// data-type marks the numeric columns for the script, and data-first="descending" makes the first
// click sort largest first. These headers must stay in the same order as appendServerRow's cells,
// because the script sorts by column index.
constexpr std::string_view kServersHead =
    "<table id=\"servers\">\n<thead><tr><th data-type=\"number\">Ping</th>"
    "<th data-type=\"number\" data-first=\"descending\">Players</th><th>Map</th><th>Type</th>"
    "<th>Name</th><th>Address</th><th data-first=\"descending\" title=\"password needed\">"
    "Password</th></tr></thead>\n<tbody>\n";

void appendHead(std::string_view madeAt, std::string& out) {
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  // The policy holds no double quote, since it is made of fixed text and base64 hashes, so it is
  // written into the attribute unescaped.
  out += htmlContentSecurityPolicy();
  out +=
      "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Game servers, ";
  out += madeAt;
  out += "</title>\n<style>";
  // The <style> content must be exactly kStyle, byte for byte, for its hash in the policy to
  // match.
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<h1>Game servers</h1>\n<p>Made <time datetime=\"";
  out += madeAt;
  out += "\">";
  out += madeAt;
  out += "</time> (UTC).</p>\n";
}

// The heading and table open only at the first unanswered row, so a run in which every server
// answered gets no empty section.
void appendUnanswered(const std::vector<BriefRow>& rows, std::string& out) {
  bool any = false;
  for (const BriefRow& row : rows) {
    if (row.answered) {
      continue;
    }
    if (!any) {
      out +=
          "<h2>Did not answer</h2>\n<table id=\"unanswered\">\n<thead><tr><th>Address</th>"
          "</tr></thead>\n<tbody>\n";
      any = true;
    }
    out += "<tr><td>";
    appendHtmlEscaped(row.address(), out);
    out += "</td></tr>\n";
  }
  if (any) {
    out += "</tbody>\n</table>\n";
  }
}

void appendSummaryItem(std::string_view term, std::uint64_t count, std::string& out) {
  out += "<dt>";
  out += term;
  out += "</dt><dd>";
  appendDecimal(count, out);
  out += "</dd>";
}

}  // namespace

void appendHtmlEscaped(std::string_view text, std::string& out) {
  // Each run of ordinary bytes is copied with one append; plain marks the first byte not yet
  // copied. For example, "a<b" appends "a", then "&lt;", and then "b" after the loop.
  std::size_t plain = 0;  // where the text not yet appended starts
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view reference;
    switch (text[i]) {
      case '&':
        reference = "&amp;";
        break;
      case '<':
        reference = "&lt;";
        break;
      case '>':
        reference = "&gt;";
        break;
      case '"':
        reference = "&quot;";
        break;
      case '\'':
        reference = "&#39;";
        break;
      default:
        continue;
    }
    out.append(text.data() + plain, i - plain);
    out += reference;
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

// Each colour code closes the previous span, if one is open, and opens a span whose class ends
// with the code's second character. Text between codes is escaped. "^1Red^7Fox" gives c1 around
// "Red" and c7 around "Fox", and the last span is closed after the loop.
void appendHtmlName(std::string_view name, std::string& out) {
  bool open = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!isColorCode(name, i)) {
      continue;
    }
    appendHtmlEscaped(name.substr(start, i - start), out);
    out += open ? "</span><span class=\"c" : "<span class=\"c";
    out += name[i + 1];
    out += "\">";
    open = true;
    start = i + 2;
    // Together with the loop's ++i, this steps past both bytes of the code.
    ++i;
  }
  appendHtmlEscaped(name.substr(start), out);
  if (open) {
    out += "</span>";
  }
}

std::string isoUtcTime(std::int64_t unixSeconds) {
  const auto seconds = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  // gmtime_r fills a local tm rather than shared storage. It returns null when the seconds cannot
  // be converted, and then the text is "unknown".
  if (::gmtime_r(&seconds, &utc) == nullptr) {
    return "unknown";
  }
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return {text, n};
}

std::string_view htmlContentSecurityPolicy() {
  // Built on the first call and kept for the program's life, so the returned view stays valid. A
  // function-local static is initialised only once, even when several threads call at the same
  // time.
  static const std::string kPolicy = contentSecurityPolicy();
  return kPolicy;
}

void appendHtmlPageTop(const std::vector<BriefRow>& rows, std::string_view madeAt,
                       std::string& out) {
  // Room for the longest page these rows can make, so that it is never copied to grow: pages
  // that stay unused cost nothing.
  std::size_t most = 4096;
  for (const BriefRow& row : rows) {
    // This is an estimate per row: 1024 bytes for markup, six times the size of texts (six is the
    // length of "&quot;"), and 32 per player. For example, 10 rows with texts of size 200 and 5
    // players each reserve 4096 + 10 × 2384 = 27936 bytes.
    most += 1024 + row.texts.size() * 6 + row.players * 32;
  }
  out.reserve(out.size() + most);
  appendHead(madeAt, out);
  out += kServersHead;
  // Rows that did not answer are skipped here and listed afterwards by appendUnanswered.
  for (const BriefRow& row : rows) {
    if (row.answered) {
      appendServerRow(row, out);
    }
  }
  out += "</tbody>\n</table>\n";
  appendUnanswered(rows, out);
}

void appendHtmlPageBottom(const RunSummary& summary, std::string& out) {
  out += "<h2>Summary</h2>\n<dl id=\"summary\">";
  appendSummaryItem("Answered", summary.answered, out);
  appendSummaryItem("Listed", summary.listed, out);
  appendSummaryItem("Remembered", summary.remembered, out);
  appendSummaryItem("Did not answer", summary.unanswered, out);
  out += "</dl>\n<script>";
  // The script is placed at the end of body, so the table it looks up by id already exists when it
  // runs.
  out += kScript;
  out += "</script>\n</body>\n</html>\n";
}
