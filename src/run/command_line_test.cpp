#include "run/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

CommandLine parse(std::vector<const char*> argv, const char* defaultMaster = "192.0.2.7:27950") {
  return parseCommandLine(static_cast<int>(argv.size()), argv.data(), defaultMaster);
}

TEST(CommandLine, ReadsOnlyTheFirstArgument) {
  using Action = CommandLine::Action;
  struct Case {
    std::vector<const char*> argv;
    Action action;
    std::string master;
  };
  const Case cases[] = {
      {{"serverlist"}, Action::kQuery, "192.0.2.7:27950"},
      {{}, Action::kQuery, "192.0.2.7:27950"},  // started without even a program name
      {{"serverlist", "192.0.2.1:27950"}, Action::kQuery, "192.0.2.1:27950"},
      {{"serverlist", "[master.example]:game"}, Action::kQuery, "[master.example]:game"},
      {{"serverlist", ""}, Action::kQuery, ""},
      {{"serverlist", "--help"}, Action::kHelp, ""},
      {{"serverlist", "-h"}, Action::kHelp, ""},
      {{"serverlist", "--version"}, Action::kVersion, ""},
      // Later arguments are ignored, options among them too.
      {{"serverlist", "192.0.2.1:27950", "--help"}, Action::kQuery, "192.0.2.1:27950"},
      {{"serverlist", "--help", "192.0.2.1:27950"}, Action::kHelp, ""},
      {{"serverlist", "--version", "--help"}, Action::kVersion, ""},
      // Only the exact spellings are options; anything else is left to fail as a master.
      {{"serverlist", "-help"}, Action::kQuery, "-help"},
      {{"serverlist", "--HELP"}, Action::kQuery, "--HELP"},
      {{"serverlist", "-v"}, Action::kQuery, "-v"},
      {{"serverlist", "--version="}, Action::kQuery, "--version="},
      {{"serverlist", "--"}, Action::kQuery, "--"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.argv.size() > 1 ? c.argv[1] : "(none)";
    const CommandLine line = parse(c.argv);
    EXPECT_EQ(line.action, c.action) << shown;
    EXPECT_EQ(line.master, c.master) << shown;
  }
}

TEST(CommandLine, UsageNamesTheBuiltInMasterAndFitsATerminal) {
  for (const char* master : {"localhost:27950", "[192.0.2.7]:game"}) {
    const std::string usage = usageText(master);
    EXPECT_NE(usage.find(master), std::string::npos) << master;
    EXPECT_EQ(usage.rfind("Usage: serverlist [host:port]\n", 0), 0u);
    ASSERT_FALSE(usage.empty());
    EXPECT_EQ(usage.back(), '\n');
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 79u) << line;
    }
  }
}

}  // namespace
