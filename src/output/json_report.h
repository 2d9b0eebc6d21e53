#ifndef SERVERLIST_OUTPUT_JSON_REPORT_H_
#define SERVERLIST_OUTPUT_JSON_REPORT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "output/run_summary.h"
#include "protocol/status_view.h"

// JSON Lines for scripts: one object per status reply, each on one line that ends in a line
// feed, and one summary object at the end. Every line is valid JSON (RFC 8259) and valid UTF-8
// whatever bytes a server sent:
// - The information string's bytes are Latin-1, each byte the code point of its value, as the
//   report prints them.
// - The lines after it (player names and other lines) are UTF-8 where the bytes form valid
//   sequences; each byte that is not part of one (stray, cut or overlong sequences, encoded
//   surrogates) stands for the Latin-1 code point of its value.
// - Escaped: the quote and the backslash, every control (U+0000-U+001F, DEL and U+0080-U+009F,
//   as \b \f \n \r \t or \u00XX), and U+2028 and U+2029, which some JavaScript parsers take for
//   line ends. No other character is escaped.

// Appends `bytes` as a JSON string, each byte read as Latin-1.
void appendJsonStringLatin1(std::string_view bytes, std::string& out);

// Appends the object of one status reply and its line feed:
//   {"address":"192.0.2.7:27950","ping":23.4,"info":{"sv_hostname":"x",...},
//    "players":[{"score":5,"ping":20,"name":"^1Red","name_plain":"Red"}],"lines":["..."]}
// "ping" is milliseconds with one decimal, or null when this run sent the server no request.
// "info" holds the pairs in the order sent; when a key occurs more than once, the first
// occurrence wins and the later ones are left out, so that no object has a duplicate name.
// "name_plain" is the name without its colour codes, removed from the bytes before decoding.
// "lines" holds the lines that are not player lines, as they are.
void appendJsonReport(std::string_view address, std::optional<std::chrono::nanoseconds> ping,
                      const StatusView& view, std::string& out);

// Appends the object of a server that was asked `requests` times and never answered, and its
// line feed: {"address":"192.0.2.7:27950","answered":false,"requests":3}
void appendJsonUnanswered(std::string_view address, unsigned requests, std::string& out);

// Appends the last line of a --json run. It has no "address", so `jq 'select(.address)'` keeps
// the servers only:
//   {"summary":{"answered":3,"listed":5,"remembered":2,"master_answered":true,"dropped":0,
//    "cache_saved":true,"unanswered":4,"requests":13,"replies_not_printed":0,
//    "masters":[{"address":"192.0.2.7:27950","answered":true,"listed":5}]}}
// "master_answered" says whether any master answered; "listed" counts each server once, however
// many masters listed it; "replies_not_printed" counts the replies past what their sender may
// have printed.
void appendJsonSummary(const RunSummary& summary, std::string& out);

#endif  // SERVERLIST_OUTPUT_JSON_REPORT_H_
