// Counting the reports a client printed, exactly, in each output's own form.

#ifndef SERVERLIST_BENCH_SCALE_BENCH_PRINTED_H_
#define SERVERLIST_BENCH_SCALE_BENCH_PRINTED_H_

#include <cstdint>
#include <string>

#include "scale_bench/scenarios.h"

namespace scale_bench {

// The reports a client printed to the file at `path`, counted exactly in each output's own form:
// - a report holds one "sv_hostname: " line (every simulated server sends the key), and the
//   baseline writes each reply as it came, from its "\xFF\xFF\xFF\xFFstatusResponse" header;
// - --json writes each reply as one line that begins {"address": and its summary line has no
//   address; inside a string every quote and line feed is escaped, so a line feed followed by
//   {"address": begins a reply's object and nothing else;
// - --brief writes one line per server after a heading line (see countBriefRows);
// - --html writes each server's row as a line that opens with the ping's cell, and --csv ends
//   the record of each server that answered with ",yes" and CR LF.
std::uint64_t countPrinted(const std::string& path, Client client, Mode mode);

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_PRINTED_H_
