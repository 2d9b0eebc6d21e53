#include "run/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

Result<CommandLine> parse(std::vector<const char*> argv, const char* noColor = nullptr) {
  return parseCommandLine(static_cast<int>(argv.size()), argv.data(), "192.0.2.7:27950", noColor);
}

std::string shown(const std::vector<const char*>& argv) {
  std::string text;
  for (const char* arg : argv) {
    text += std::string(" '") + arg + "'";
  }
  return text;
}

TEST(CommandLine, FindsTheActionAndTheMaster) {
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
      {{"serverlist", "-"}, Action::kQuery, "-"},  // not an option: left to fail as a master
      {{"serverlist", "--help"}, Action::kHelp, ""},
      {{"serverlist", "-h"}, Action::kHelp, ""},
      {{"serverlist", "--version"}, Action::kVersion, ""},
      {{"serverlist", "--he"}, Action::kHelp, ""},  // unambiguous abbreviations
      {{"serverlist", "--vers"}, Action::kVersion, ""},
      // Options count wherever they are; later arguments that are not options are ignored.
      {{"serverlist", "192.0.2.1:27950", "--help"}, Action::kHelp, ""},
      {{"serverlist", "192.0.2.1:27950", "192.0.2.2:27950"}, Action::kQuery, "192.0.2.1:27950"},
      {{"serverlist", "192.0.2.1:27950", "--json", "x"}, Action::kQuery, "192.0.2.1:27950"},
      {{"serverlist", "--help", "192.0.2.1:27950"}, Action::kHelp, ""},
      {{"serverlist", "--version", "--help"}, Action::kVersion, ""},
      {{"serverlist", "-help"}, Action::kHelp, ""},  // -h first, in a group of short options
      // The first of --help and --version acts before a later error is seen.
      {{"serverlist", "--help", "--verbose"}, Action::kHelp, ""},
      {{"serverlist", "--json", "--brief", "--help"}, Action::kHelp, ""},
      // "--" ends the options: what follows is the master, even with a leading '-'.
      {{"serverlist", "--", "-x:1"}, Action::kQuery, "-x:1"},
      {{"serverlist", "--", "--help"}, Action::kQuery, "--help"},
      {{"serverlist", "--"}, Action::kQuery, "192.0.2.7:27950"},
      {{"serverlist", "a:1", "--", "b:2"}, Action::kQuery, "a:1"},
  };
  for (const Case& c : cases) {
    const Result<CommandLine> line = parse(c.argv);
    ASSERT_TRUE(line.ok()) << shown(c.argv) << ": " << line.error;
    EXPECT_EQ(line.value.action, c.action) << shown(c.argv);
    EXPECT_EQ(line.value.master, c.master) << shown(c.argv);
  }
}

TEST(CommandLine, ReadsTheModesFiltersAndServers) {
  const Result<CommandLine> plain = parse({"serverlist"});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value.mode, OutputMode::kReport);
  EXPECT_EQ(plain.value.sort, SortKey::kPing);
  EXPECT_FALSE(plain.value.filter.notEmpty);
  EXPECT_FALSE(plain.value.filter.notFull);
  EXPECT_TRUE(plain.value.filter.match.empty());
  EXPECT_TRUE(plain.value.servers.empty());

  struct Case {
    std::vector<const char*> argv;
    OutputMode mode;
    SortKey sort;
  };
  const Case modes[] = {
      {{"serverlist", "--json"}, OutputMode::kJson, SortKey::kPing},
      {{"serverlist", "--js"}, OutputMode::kJson, SortKey::kPing},
      {{"serverlist", "--brief"}, OutputMode::kBrief, SortKey::kPing},
      {{"serverlist", "--brief", "--sort=players"}, OutputMode::kBrief, SortKey::kPlayers},
      {{"serverlist", "--brief", "--sort", "name"}, OutputMode::kBrief, SortKey::kName},
      {{"serverlist", "--sort=name", "--sort=ping"}, OutputMode::kReport, SortKey::kPing},
      {{"serverlist", "--so=players", "--b"}, OutputMode::kBrief, SortKey::kPlayers},
  };
  for (const Case& c : modes) {
    const Result<CommandLine> line = parse(c.argv);
    ASSERT_TRUE(line.ok()) << shown(c.argv) << ": " << line.error;
    EXPECT_EQ(line.value.mode, c.mode) << shown(c.argv);
    EXPECT_EQ(line.value.sort, c.sort) << shown(c.argv);
  }

  const Result<CommandLine> filtered =
      parse({"serverlist", "--not-empty", "--not-full", "--match=Fox", "--match", "q3dm", "m:1"});
  ASSERT_TRUE(filtered.ok()) << filtered.error;
  EXPECT_TRUE(filtered.value.filter.notEmpty);
  EXPECT_TRUE(filtered.value.filter.notFull);
  ASSERT_EQ(filtered.value.filter.match.size(), 2u);
  EXPECT_EQ(filtered.value.filter.match[0].bytesFolded, "fox");
  EXPECT_EQ(filtered.value.filter.match[1].bytesFolded, "q3dm");
  EXPECT_EQ(filtered.value.master, "m:1");
  // A value that looks like an option is still the value.
  const Result<CommandLine> dashed = parse({"serverlist", "--match", "--json"});
  ASSERT_TRUE(dashed.ok()) << dashed.error;
  EXPECT_EQ(dashed.value.mode, OutputMode::kReport);
  EXPECT_EQ(dashed.value.filter.match[0].bytesFolded, "--json");

  const Result<CommandLine> servers =
      parse({"serverlist", "--server=192.0.2.1:27960", "--server", "[game.example]:27961",
             "--server=localhost:game", "--brief"});
  ASSERT_TRUE(servers.ok()) << servers.error;
  EXPECT_EQ(
      servers.value.servers,
      (std::vector<std::string>{"192.0.2.1:27960", "[game.example]:27961", "localhost:game"}));
  EXPECT_EQ(servers.value.master, "");
  EXPECT_EQ(servers.value.mode, OutputMode::kBrief);

  EXPECT_EQ(plain.value.retries, 2u);
  EXPECT_FALSE(plain.value.unanswered);
  const Result<CommandLine> asking =
      parse({"serverlist", "--retries=0", "--retries", "10", "--unanswered"});
  ASSERT_TRUE(asking.ok()) << asking.error;
  EXPECT_EQ(asking.value.retries, 10u);
  EXPECT_TRUE(asking.value.unanswered);
  EXPECT_EQ(parse({"serverlist", "--retries=0"}).value.retries, 0u);
}

TEST(CommandLine, ColoursFollowTheLastChoiceAndNoColor) {
  struct Case {
    std::vector<const char*> argv;
    const char* noColor;
    ColorChoice color;
  };
  const Case cases[] = {
      {{"serverlist"}, nullptr, ColorChoice::kAuto},
      {{"serverlist", "--color"}, nullptr, ColorChoice::kAlways},
      {{"serverlist", "--color=always"}, nullptr, ColorChoice::kAlways},
      {{"serverlist", "--color=never"}, nullptr, ColorChoice::kNever},
      {{"serverlist", "--color=auto"}, nullptr, ColorChoice::kAuto},
      {{"serverlist", "--color=never", "--color"}, nullptr, ColorChoice::kAlways},
      {{"serverlist", "--color", "--color=auto"}, nullptr, ColorChoice::kAuto},
      {{"serverlist", "--col=never"}, nullptr, ColorChoice::kNever},
      // NO_COLOR set and not empty turns auto into never; an explicit choice of colours wins.
      {{"serverlist"}, "1", ColorChoice::kNever},
      {{"serverlist"}, "", ColorChoice::kAuto},
      {{"serverlist", "--color=auto"}, "yes", ColorChoice::kNever},
      {{"serverlist", "--color"}, "1", ColorChoice::kAlways},
      {{"serverlist", "--color=always"}, "1", ColorChoice::kAlways},
      {{"serverlist", "--color=never"}, "", ColorChoice::kNever},
  };
  for (const Case& c : cases) {
    const Result<CommandLine> line = parse(c.argv, c.noColor);
    ASSERT_TRUE(line.ok()) << shown(c.argv) << ": " << line.error;
    EXPECT_EQ(line.value.color, c.color)
        << shown(c.argv) << " NO_COLOR=" << (c.noColor != nullptr ? c.noColor : "(unset)");
  }
  EXPECT_TRUE(useColor(ColorChoice::kAlways, false));
  EXPECT_TRUE(useColor(ColorChoice::kAuto, true));
  EXPECT_FALSE(useColor(ColorChoice::kAuto, false));
  EXPECT_FALSE(useColor(ColorChoice::kNever, true));
}

TEST(CommandLine, ReportsUsageErrorsWithExactMessages) {
  struct Case {
    std::vector<const char*> argv;
    std::string error;
  };
  const Case cases[] = {
      {{"serverlist", "--verbose"}, "unknown option '--verbose'"},
      {{"serverlist", "--verbose=3"}, "unknown option '--verbose'"},
      {{"serverlist", "192.0.2.1:27950", "--verbose"}, "unknown option '--verbose'"},
      {{"serverlist", "-v"}, "unknown option '-v'"},
      {{"serverlist", "-x:1"}, "unknown option '-x'"},
      {{"serverlist", "-hv"}, ""},  // help first: no error
      {{"serverlist", "-vh"}, "unknown option '-v'"},
      {{"serverlist", "--HELP"}, "unknown option '--HELP'"},
      {{"serverlist", "--jsonx"}, "unknown option '--jsonx'"},
      {{"serverlist", "--s=1"}, "ambiguous option '--s' (--sort, --server)"},
      {{"serverlist", "--not"}, "ambiguous option '--not' (--not-empty, --not-full)"},
      {{"serverlist", "--json=yes"}, "option '--json' takes no value"},
      {{"serverlist", "--help=me"}, "option '--help' takes no value"},
      {{"serverlist", "--version="}, "option '--version' takes no value"},
      {{"serverlist", "--sort"}, "option '--sort' needs a value"},
      {{"serverlist", "--match"}, "option '--match' needs a value"},
      {{"serverlist", "--server"}, "option '--server' needs a value"},
      {{"serverlist", "--sort=size"},
       "invalid value 'size' for option '--sort' (expected ping, players or name)"},
      {{"serverlist", "--sort="},
       "invalid value '' for option '--sort' (expected ping, players or name)"},
      {{"serverlist", "--sort=Ping"},
       "invalid value 'Ping' for option '--sort' (expected ping, players or name)"},
      {{"serverlist", "--color=yes"},
       "invalid value 'yes' for option '--color' (expected auto, always or never)"},
      {{"serverlist", "--color="},
       "invalid value '' for option '--color' (expected auto, always or never)"},
      {{"serverlist", "--server=192.0.2.1"},
       "invalid value '192.0.2.1' for option '--server' (missing port (expected host:port))"},
      {{"serverlist", "--server", ""},
       "invalid value '' for option '--server' (missing port (expected host:port))"},
      {{"serverlist", "--server=192.0.2.1:99999"},
       "invalid value '192.0.2.1:99999' for option '--server' (port 99999 is out of range "
       "0-65535)"},
      {{"serverlist", "--server=192.0.2.1:0"},
       "invalid value '192.0.2.1:0' for option '--server' (port 0 cannot be queried)"},
      {{"serverlist", "--retries=11"},
       "invalid value '11' for option '--retries' (expected a number from 0 to 10)"},
      {{"serverlist", "--retries=-1"},
       "invalid value '-1' for option '--retries' (expected a number from 0 to 10)"},
      {{"serverlist", "--retries=2x"},
       "invalid value '2x' for option '--retries' (expected a number from 0 to 10)"},
      {{"serverlist", "--retries="},
       "invalid value '' for option '--retries' (expected a number from 0 to 10)"},
      {{"serverlist", "--json", "--brief"}, "--json and --brief cannot be used together"},
      {{"serverlist", "--brief", "m:1", "--json"}, "--json and --brief cannot be used together"},
      {{"serverlist", "--server=192.0.2.1:1", "m:1"},
       "a master ('m:1') cannot be given with --server"},
      {{"serverlist", "m:1", "--server=192.0.2.1:1"},
       "a master ('m:1') cannot be given with --server"},
      {{"serverlist", "--server=192.0.2.1:1", "--", ""},
       "a master ('') cannot be given with --server"},
  };
  for (const Case& c : cases) {
    const Result<CommandLine> line = parse(c.argv);
    EXPECT_EQ(line.error, c.error) << shown(c.argv);
  }
}

TEST(CommandLine, CanBeCalledAgainAfterAnError) {
  // getopt_long keeps its place between calls; each parse must start afresh.
  EXPECT_FALSE(parse({"serverlist", "-vh"}).ok());
  EXPECT_EQ(parse({"serverlist", "-hv"}).value.action, CommandLine::Action::kHelp);
  EXPECT_EQ(parse({"serverlist", "a:1"}).value.master, "a:1");
}

TEST(CommandLine, UsageListsEveryOptionAndFitsATerminal) {
  for (const char* master : {"localhost:27950", "[192.0.2.7]:game"}) {
    const std::string usage = usageText(master);
    EXPECT_NE(usage.find(master), std::string::npos) << master;
    EXPECT_EQ(usage.rfind("Usage: serverlist [OPTION]... [host:port]\n", 0), 0u);
    for (const char* option : {"--json", "--brief", "--sort=KEY", "--color[=WHEN]", "--not-empty",
                               "--not-full", "--match=TEXT", "--server=HOST:PORT", "--retries=N",
                               "--unanswered", "-h, --help", "--version", "NO_COLOR"}) {
      EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    ASSERT_FALSE(usage.empty());
    EXPECT_EQ(usage.back(), '\n');
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 79u) << line;
    }
  }
}

}  // namespace
