// Counting the reports a client printed, exactly, in each output's own form.

#include "scale_bench/printed.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "common/unique_fd.h"
#include "scale_bench/files.h"

namespace scale_bench {
namespace {

// The brief table's rows in a run's output: one line per server after a heading line. A row
// cannot span lines, since the table shows every control character as '?', and serverlist
// writes nothing else to stdout in this mode, so the count is exact: every line feed, less the
// heading's when the first line is the heading.
std::uint64_t countBriefRows(const std::string& path) {
  std::uint64_t lines = countInFile(path, "\n", "");
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char start[512];
  ssize_t n = file.valid() ? ::read(file.get(), start, sizeof start) : -1;
  std::string_view first(start, n > 0 ? static_cast<std::size_t>(n) : 0);
  first = first.substr(0, first.find('\n'));
  std::size_t text = first.find_first_not_of(' ');  // the ping column is right-aligned
  bool heading = text != std::string_view::npos && first.substr(text).starts_with("PING  PLAYERS");
  return heading && lines > 0 ? lines - 1 : lines;
}

}  // namespace

std::uint64_t countPrinted(const std::string& path, Client client, Mode mode) {
  if (client == Client::kBaseline) {
    return countInFile(path, "\xFF\xFF\xFF\xFFstatusResponse", "");
  }
  switch (mode) {
    case Mode::kJson:
      return countInFile(path, "\n{\"address\":", "\n");
    case Mode::kBrief:
      return countBriefRows(path);
    case Mode::kHtml:
      // Each server's row is a line of its own, the only one that opens with its ping's cell.
      return countInFile(path, "\n<tr><td class=\"n\">", "\n");
    case Mode::kCsv:
      // A record of a server that answered ends in its answered field; no text holds CR or LF.
      return countInFile(path, ",yes\r\n", "");
    default:
      return countInFile(path, "\nsv_hostname: ", "\n");
  }
}

}  // namespace scale_bench
