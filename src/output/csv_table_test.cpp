/*
 * Tests the CSV writer. appendCsvText is checked one field at a time against a table of texts and
 * their expected fields. appendCsvTable is checked on whole rows built by rowOf and
 * makeUnansweredRow, and on an empty row list, which still gives the header line.
 */
#include "output/csv_table.h"

#include <gtest/gtest.h>

#include <string>

#include "output/brief_rows_for_tests.h"

namespace {

using namespace std::chrono_literals;

// Wraps appendCsvText so that each case starts from an empty string and the expected field can be
// compared whole.
std::string field(std::string_view text) {
  std::string out;
  appendCsvText(text, out);
  return out;
}

// Quoted only where RFC 4180 needs it, and a text a spreadsheet would take for a formula kept
// as text.
TEST(CsvTable, QuotesAndGuardsTheTexts) {
  const struct {
    std::string_view text;
    std::string_view field;
  } cases[] = {
      {"", ""},
      {"Sim Server 2", "Sim Server 2"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"=1+1", "'=1+1"},
      {"+1", "'+1"},
      {"-=Clan=- Server", "'-=Clan=- Server"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a\rb", "\"a\rb\""},  // a lone carriage return ends a line to some readers
      {"a=1", "a=1"},        // only the first character makes a formula
      {"'quoted'", "'quoted'"},
  };
  for (const auto& c : cases) {
    // The text is streamed on failure so that the failing case names itself.
    EXPECT_EQ(field(c.text), c.field) << c.text;
  }
}

TEST(CsvTable, WritesAHeaderAndARecordPerRowInCrLfLines) {
  // The name of the first row holds a comma and quotes, and loses its colour codes. The second
  // row's name starts with "=" once its codes are gone. The third row has a Latin-1 byte and an
  // escape control byte. The fourth row never answered.
  std::vector<BriefRow> rows = {
      rowOf("192.0.2.7:27960", 12'500'000ns,
            "\\sv_hostname\\^1Red^7Fox, \"the\" =best\\mapname\\q3dm17\\g_gametype\\4"
            "\\sv_maxclients\\16\\g_needpass\\1",
            3),
      rowOf("192.0.2.8:27960", std::nullopt, "\\sv_hostname\\^1=cmd|' /C calc'!A0\\mapname\\dock",
            0),
      rowOf("192.0.2.9:27960", 5'000'000ns, "\\sv_hostname\\Caf\xE9\x1b[2J\\g_needpass\\0", 1),
      makeUnansweredRow("192.0.2.10:27960"),
  };
  std::string out;
  appendCsvTable(rows, out);
  // The first ping, 12'500'000 ns, prints as 12.5, and a missing ping is an empty field.
  // g_needpass 1 gives yes; 0 or no key gives no. Latin-1 é becomes UTF-8, and the control byte
  // becomes "?".
  EXPECT_EQ(out,
            "address,name,map,gametype,players,max_players,ping,password,answered\r\n"
            "192.0.2.7:27960,\"RedFox, \"\"the\"\" =best\",q3dm17,4,3,16,12.5,yes,yes\r\n"
            "192.0.2.8:27960,'=cmd|' /C calc'!A0,dock,,0,,,no,yes\r\n"
            "192.0.2.9:27960,Caf\xC3\xA9?[2J,,,1,,5.0,no,yes\r\n"
            "192.0.2.10:27960,,,,,,,,no\r\n");
  // Clearing first shows that an empty row list still writes the header and no records.
  out.clear();
  appendCsvTable({}, out);
  EXPECT_EQ(out, "address,name,map,gametype,players,max_players,ping,password,answered\r\n");
}

}  // namespace
