#ifndef SERVERLIST_OUTPUT_CSV_TABLE_H_
#define SERVERLIST_OUTPUT_CSV_TABLE_H_

#include <string>
#include <string_view>
#include <vector>

#include "output/brief_table.h"

// --csv: the --brief rows as RFC 4180 records for a spreadsheet, each ending in CR LF, after a
// header record:
//
//   address,name,map,gametype,players,max_players,ping,password,answered
//   127.1.0.3:37960,Sim Server 2,sim_canyon,2,8,16,5.1,no,yes
//   127.1.0.9:37960,,,,,,,,no
//
// The texts are the rows' (brief_table.h): each byte of the information string read as
// Latin-1, as --json reads it, and controls as '?'; the name without its colour codes. A field
// that holds a comma, a quote, CR or LF is quoted, its quotes doubled. The ping is milliseconds
// with one decimal, empty for a reply this run did not ask for; max_players is empty when the
// server sent none. A server that never answered (answered false) has its address and "no" in
// answered, and every other field empty.
//
// A text that starts with '=', '+', '-', '@', tab or CR would be taken for a formula by a
// spreadsheet, which could then run it; such a field gets a single quote before it, which makes
// the spreadsheet take it as text, and which it does not show (OWASP's advice on CSV injection).
// Only the texts get it: the numbers are written by this program.

// Appends one text field, guarded and quoted where it needs to be.
void appendCsvText(std::string_view text, std::string& out);

// Appends the header and one record per row, in the rows' order.
void appendCsvTable(const std::vector<BriefRow>& rows, std::string& out);

#endif  // SERVERLIST_OUTPUT_CSV_TABLE_H_
