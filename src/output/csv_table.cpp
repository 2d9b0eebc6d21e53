/*
 * Writes the brief rows as CSV records: appendCsvTable emits the header, then for each row either
 * a full record through appendAnsweredRecord or the address with eight empty fields. Every text
 * field passes through appendCsvText, which guards and quotes it; the numbers are appended bare.
 */
#include "output/csv_table.h"

#include "output/color_codes.h"
#include "output/text.h"

namespace {

constexpr std::string_view kHeader =
    "address,name,map,gametype,players,max_players,ping,password,answered\r\n";

bool startsFormula(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

// `name` is a scratch buffer reused across rows, so stripping colour codes allocates only while it
// grows.
void appendAnsweredRecord(const BriefRow& row, std::string& name, std::string& out) {
  appendCsvText(row.address(), out);
  out += ',';
  name.clear();
  appendWithoutColorCodes(row.name(), name);
  appendCsvText(name, out);
  out += ',';
  appendCsvText(row.map(), out);
  out += ',';
  appendCsvText(row.gameType(), out);
  out += ',';
  appendDecimal(row.players, out);
  out += ',';
  if (row.maximum) {
    appendDecimal(*row.maximum, out);
  }
  out += ',';
  if (row.ping) {
    appendPingMilliseconds(*row.ping, out);
  }
  out += row.password ? ",yes,yes\r\n" : ",no,yes\r\n";
}

}  // namespace

void appendCsvText(std::string_view text, std::string& out) {
  // The guard's single quote goes inside the opening double quote: "=a,b" is written as "'=a,b"
  // wrapped in double quotes.
  const bool guard = startsFormula(text);
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quote) {
    out += '"';
  }
  if (guard) {
    out += '\'';
  }
  if (!quote) {
    out += text;
    return;
  }
  // Each quote is copied with the bytes before it, then written once more, doubling it: a"b
  // becomes "a""b".
  for (std::size_t quoteAt = text.find('"'); quoteAt != std::string_view::npos;
       quoteAt = text.find('"')) {
    out.append(text.data(), quoteAt + 1);
    out += '"';
    text.remove_prefix(quoteAt + 1);
  }
  out += text;
  out += '"';
}

void appendCsvTable(const std::vector<BriefRow>& rows, std::string& out) {
  out.reserve(out.size() + kHeader.size() + rows.size() * 96);
  out += kHeader;
  std::string name;
  for (const BriefRow& row : rows) {
    if (row.answered) {
      appendAnsweredRecord(row, name, out);
    } else {
      appendCsvText(row.address(), out);
      out += ",,,,,,,,no\r\n";
    }
  }
}
