/*
 * Tests the HTML page writer. Escaping and colour spans are checked input by input, and isoUtcTime
 * is checked on fixed instants. Whole pages built from rows made by rowOf are searched for
 * expected fragments. The policy test hashes again the <style> and <script> contents found in the
 * page and looks for those hashes in the policy, so any difference between the written text and
 * its hash fails.
 */
#include "output/html_page.h"

#include <gtest/gtest.h>

#include <string>

#include "common/sha256.h"
#include "protocol/datagram.h"

namespace {

using namespace std::chrono_literals;

// Builds a row the way the program does: a status datagram with the info line and player lines is
// parsed, made into a row, and given its players' text by setPlayersText.
BriefRow rowOf(const std::string& address, std::optional<std::chrono::nanoseconds> ping,
               const std::string& info, const std::string& players) {
  const std::string datagram = "\xFF\xFF\xFF\xFFstatusResponse\n" + info + "\n" + players;
  const StatusView view = parseStatusView(datagram, splitDatagram(datagram)->endIndex);
  BriefRow row = makeBriefRow(address, ping, view);
  setPlayersText(row, view);
  return row;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Counts overlapping occurrences too, because each search resumes one byte after the last hit.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The text between the first `open` and the `close` after it.
std::string between(const std::string& text, std::string_view open, std::string_view close) {
  const std::size_t start = text.find(open);
  if (start == std::string::npos) {
    return {};
  }
  const std::size_t from = start + open.size();
  // If close is missing, the length npos - from is larger than what remains, so substr takes the
  // rest of the text.
  return text.substr(from, text.find(close, from) - from);
}

std::string hashOf(const std::string& text) {
  const Sha256Base64 hash = base64(sha256(text));
  return {hash.data(), hash.size()};
}

TEST(HtmlPage, EscapesEveryCharacterThatCouldMakeMarkup) {
  const struct {
    std::string_view text;
    std::string_view html;
  } cases[] = {
      {"plain", "plain"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"\" onmouseover='x' a=\"", "&quot; onmouseover=&#39;x&#39; a=&quot;"},
      {"&amp; &lt;", "&amp;amp; &amp;lt;"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendHtmlEscaped(c.text, out);
    EXPECT_EQ(out, c.html) << c.text;
  }
}

TEST(HtmlPage, ShowsColourCodesAsSpans) {
  const struct {
    std::string_view name;
    std::string_view html;
  } cases[] = {
      {"plain", "plain"},
      {"^1Red^7Fox", "<span class=\"c1\">Red</span><span class=\"c7\">Fox</span>"},
      {"a^^1b^", "a^<span class=\"c1\">b^</span>"},
      {"^9<b>", "<span class=\"c9\">&lt;b&gt;</span>"},
      {"^1", "<span class=\"c1\"></span>"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendHtmlName(c.name, out);
    EXPECT_EQ(out, c.html) << c.name;
  }
}

TEST(HtmlPage, WritesTimesInIso8601Utc) {
  // Covers the epoch, a later instant and a leap day.
  EXPECT_EQ(isoUtcTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(isoUtcTime(1'700'000'000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(isoUtcTime(951'782'400), "2000-02-29T00:00:00Z");
}

// The policy names the page's own style and script by the hashes of the very texts it writes,
// and nothing else may load.
TEST(HtmlPage, AllowsOnlyItsOwnStyleAndScript) {
  std::string page;
  // A page with no rows still carries the head, style and script, so the policy can be checked
  // alone.
  appendHtmlPageTop({}, "2025-01-02T03:04:05Z", page);
  appendHtmlPageBottom({}, page);
  const std::string policy = std::string(htmlContentSecurityPolicy());
  EXPECT_EQ(between(page, "http-equiv=\"Content-Security-Policy\" content=\"", "\""), policy);
  EXPECT_EQ(policy.rfind("default-src 'none'; ", 0), 0u) << policy;
  EXPECT_NE(
      policy.find("script-src 'sha256-" + hashOf(between(page, "<script>", "</script>")) + "'"),
      std::string::npos)
      << policy;
  EXPECT_NE(policy.find("style-src 'sha256-" + hashOf(between(page, "<style>", "</style>")) + "'"),
            std::string::npos)
      << policy;
  EXPECT_EQ(count(page, "<script"), 1u);
  EXPECT_EQ(count(page, "<style"), 1u);
  EXPECT_EQ(count(page, " style="), 0u);  // an attribute would need 'unsafe-inline'
  // With no src= or href=, the page loads nothing from outside itself.
  EXPECT_EQ(count(page, "src="), 0u);
  EXPECT_EQ(count(page, "href="), 0u);
}

TEST(HtmlPage, WritesTheRowsTheirPlayersAndTheSummary) {
  // One row packs markup into every text field and player name. The second has no ping, no maximum
  // and no players. The third never answered.
  std::vector<BriefRow> rows = {
      rowOf("192.0.2.7:27960", 12'500'000ns,
            "\\sv_hostname\\^1<script>alert(1)</script>\\mapname\\<img src=x onerror=alert(2)>"
            "\\g_gametype\\\"'\\sv_maxclients\\16\\g_needpass\\1",
            "7 20 \"^2</td><b>x\"\n-1 999 \"Blitz\"\n"),
      rowOf("192.0.2.8:27960", std::nullopt, "\\sv_hostname\\Quiet", ""),
      makeUnansweredRow("192.0.2.9:27960"),
  };
  std::string page;
  appendHtmlPageTop(rows, "2025-01-02T03:04:05Z", page);
  RunSummary summary;
  summary.answered = 2;
  summary.listed = 3;
  summary.remembered = 4;
  summary.unanswered = 1;
  appendHtmlPageBottom(summary, page);
  EXPECT_NE(page.find("<title>Game servers, 2025-01-02T03:04:05Z</title>"), std::string::npos);
  EXPECT_NE(page.find("<time datetime=\"2025-01-02T03:04:05Z\">"), std::string::npos);
  // Two player lines against sv_maxclients 16 give data-v 2 and "2/16", and the 12'500'000 ns ping
  // shows as 12.5.
  EXPECT_NE(page.find("<tr><td class=\"n\">12.5</td><td data-v=\"2\">"
                      "<details><summary>2/16</summary>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td class=\"name\"><span class=\"c1\">&lt;script&gt;alert(1)&lt;/script&gt;"
                      "</span></td><td>192.0.2.7:27960</td><td data-v=\"1\"><span title="),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>&lt;img src=x onerror=alert(2)&gt;</td><td>&quot;&#39;</td>"),
            std::string::npos);
  EXPECT_NE(page.find("<table class=\"players\"><tr><th>Score<th>Ping<th>Name<tr><td>7<td>20<td>"
                      "<span class=\"c2\">&lt;/td&gt;&lt;b&gt;x</span><tr><td>-1<td>999<td>Blitz"
                      "</table></details></td>"),
            std::string::npos)
      << page;
  // The quiet row, with no ping and no maximum, shows "-" and "0/-" and has no <details>.
  EXPECT_NE(page.find("<tr><td class=\"n\">-</td><td data-v=\"0\">0/-</td>"), std::string::npos)
      << page;
  // The server that did not answer comes after the table, in a list of its own.
  EXPECT_GT(page.find("<table id=\"unanswered\">"), page.find("192.0.2.8:27960"));
  EXPECT_NE(page.find("<tr><td>192.0.2.9:27960</td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<dt>Answered</dt><dd>2</dd><dt>Listed</dt><dd>3</dd><dt>Remembered</dt>"
                      "<dd>4</dd><dt>Did not answer</dt><dd>1</dd>"),
            std::string::npos);
  // Only the page's own script survives; no tag from the servers' texts does.
  EXPECT_EQ(count(page, "<script"), 1u);
  EXPECT_EQ(count(page, "<img"), 0u);
  EXPECT_EQ(count(page, "<b>"), 0u);
  // The page ends with the closing tag written by appendHtmlPageBottom.
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
}

}  // namespace
