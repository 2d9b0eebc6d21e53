#include "run/command_line.h"

CommandLine parseCommandLine(int argc, const char* const* argv, std::string_view defaultMaster) {
  if (argc < 2) {
    return {CommandLine::Action::kQuery, std::string(defaultMaster)};
  }
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    return {CommandLine::Action::kHelp, {}};
  }
  if (first == "--version") {
    return {CommandLine::Action::kVersion, {}};
  }
  return {CommandLine::Action::kQuery, std::string(first)};
}

std::string usageText(std::string_view defaultMaster) {
  std::string text =
      "Usage: serverlist [host:port]\n"
      "       serverlist --help | -h | --version\n"
      "\n"
      "Asks a game's master server for its list of servers, sends a status request to\n"
      "every listed server and to every server remembered in servercache.dat, and\n"
      "prints each status reply that arrives within five seconds as a report.\n"
      "\n"
      "  host:port    the master server: a dotted IPv4 address or a host name,\n"
      "               optionally in square brackets, then a port number or a UDP\n"
      "               service name; default: the built-in master ";
  text += defaultMaster;
  text +=
      "\n"
      "  -h, --help   print this text and exit\n"
      "  --version    print the version and exit\n"
      "\n"
      "servercache.dat in the working directory holds the servers seen in the last\n"
      "24 hours; it is rewritten at the end of every run.\n"
      "\n"
      "Exit status: 0 after a run; 2 when the master does not resolve, no socket can\n"
      "be opened or the list request cannot be sent (the cause is on standard error).\n";
  return text;
}

std::string versionText(std::string_view version) {
  std::string text = "serverlist ";
  text += version;
  text += '\n';
  return text;
}
