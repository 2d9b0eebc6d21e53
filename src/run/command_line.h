#ifndef SERVERLIST_RUN_COMMAND_LINE_H_
#define SERVERLIST_RUN_COMMAND_LINE_H_

#include <string>
#include <string_view>

// What the command line asks for. Only the first argument is read, so that any text that is not
// one of the two options still names a master (and fails there if it is not one).
struct CommandLine {
  enum class Action { kQuery, kHelp, kVersion };
  Action action = Action::kQuery;
  std::string master;  // the master's host:port text, for kQuery
};

// "--help" or "-h" asks for the usage text, "--version" for the version; any other first
// argument is the master, and without one `defaultMaster` is.
CommandLine parseCommandLine(int argc, const char* const* argv, std::string_view defaultMaster);

// The text that --help prints, naming the built-in master.
std::string usageText(std::string_view defaultMaster);

// The line that --version prints: "serverlist 1.0.0\n".
std::string versionText(std::string_view version);

#endif  // SERVERLIST_RUN_COMMAND_LINE_H_
