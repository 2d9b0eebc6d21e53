#ifndef SERVERLIST_RUN_COMMAND_LINE_H_
#define SERVERLIST_RUN_COMMAND_LINE_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/endpoint.h"
#include "common/result.h"
#include "output/brief_table.h"
#include "output/filter.h"
#include "run/views.h"

// --color: colours only ever apply to the --brief table.
enum class ColorChoice { kAuto, kAlways, kNever };

// How long replies are read: --timeout, in seconds with a decimal fraction, within these.
inline constexpr std::chrono::milliseconds kDefaultWindow{5'000};
inline constexpr std::chrono::milliseconds kShortestWindow{500};
inline constexpr std::chrono::milliseconds kLongestWindow{60'000};

// The game whose list is asked for by name, as its masters know it: set when configuring the
// build (SERVERLIST_DEFAULT_GAME).
inline constexpr std::string_view kBuiltInGame = SERVERLIST_DEFAULT_GAME;

// Masters one run asks at most: each keeps a table of the servers it listed.
inline constexpr std::size_t kMostMasters = 16;

// What the command line asks for.
struct CommandLine {
  enum class Action { kQuery, kHelp, kVersion };
  Action action = Action::kQuery;
  // The masters' host:port texts: each --master and each argument that is not an option,
  // in the order given, or else the built-in ones. Empty when servers are queried directly.
  std::vector<std::string> masters;
  // --server texts in the order given (each checked to be host:port); when there are any, or a
  // --server-file, no master is asked and no cache is read or written.
  std::vector<std::string> servers;
  std::string serverFile;           // --server-file, "-" for standard input; read by the caller
  const View* view = &kReportView;  // --json, --brief: the views' options
  // Already with NO_COLOR applied: kAuto only when colours depend on the output being a
  // terminal.
  ColorChoice color = ColorChoice::kAuto;
  SortKey sort = SortKey::kPing;  // for --brief; the other views print in order of arrival
  ViewFilter filter;
  // --retries: requests more for a server or master that has not answered; without it the
  // count follows the loss that the run measures.
  std::optional<unsigned> retries;
  bool unanswered = false;  // --unanswered: --brief and --json also show who never answered
  bool wait = false;        // --wait: replies are read until the window closes
  std::chrono::milliseconds window = kDefaultWindow;  // --timeout
  // -4/--ipv4 and -6/--ipv6: the one family asked, if either is given: its list request alone,
  // the cache's servers of that family, and only its addresses of the masters and servers named.
  AddressFamilies families = AddressFamilies::kBoth;
  std::string game{kBuiltInGame};  // --game: the name the extended list request carries
  // --per-address: the servers taken from the lists at one IP address, instead of the engine's
  // own bound (kMostServersPerAddress).
  std::optional<unsigned> perAddress;
  bool direct() const { return !servers.empty() || !serverFile.empty(); }
};

// Reads the options in the GNU style with getopt_long: long options may be abbreviated while
// unambiguous, take their value as --opt=value or (where a value is required) as the next
// argument, and may come before or after the master. "--" ends the options. Each argument that
// is not an option names a master, as --master does. An option that the chosen view does not
// act on (View::takesSort and the like) is an error, so that none is silently ignored. The built-in
// `defaultMasters` may name several, separated by commas. --help and --version act as
// soon as they are read, so an error after them is not reported.
//
// Colours: --color alone means always, --color=auto|always|never as ls and grep take it; the
// last one given counts. `noColor` is the NO_COLOR environment variable (null when unset): when
// it is set and not empty, auto becomes never, while an explicit --color or --color=always still
// gives colours.
//
// The error is the message only ("unknown option '--verbose'"); the caller adds the program's
// name and the hint at --help.
Result<CommandLine> parseCommandLine(int argc, const char* const* argv,
                                     std::string_view defaultMasters, const char* noColor);

// One server of a --server-file, with its line's number for the messages about it.
struct ServerLine {
  std::string text;
  std::size_t line = 0;
};

// The servers of a --server-file's `text`: one host:port per line, checked as --server checks
// it; blank lines and lines that start with '#' are skipped, and a line may end in "\r\n". The
// error names `name` and the line: "servers.txt:3: invalid server 'a.example' (missing port
// (expected host:port))".
Result<std::vector<ServerLine>> parseServerFile(std::string_view text, std::string_view name);

// Whether the --brief table is coloured, for an output that is or is not a terminal.
inline bool useColor(ColorChoice choice, bool outputIsTerminal) {
  return choice == ColorChoice::kAlways || (choice == ColorChoice::kAuto && outputIsTerminal);
}

// The text that --help prints, naming the built-in masters.
std::string usageText(std::string_view defaultMasters);

// The line that --version prints: "serverlist 1.0.0\n".
std::string versionText(std::string_view version);

#endif  // SERVERLIST_RUN_COMMAND_LINE_H_
