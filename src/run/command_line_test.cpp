/*
 * Checks parseCommandLine, parseServerFile, useColor and usageText against fixed inputs, comparing
 * the resulting CommandLine fields or the exact error text. Most tests are tables: a local Case
 * array is run in a loop through the parse helper, which always supplies the same built-in master
 * and an optional NO_COLOR value. Each failure is tagged with the quoted arguments from shown, so
 * the failing row can be found. The last tests cover state kept between parses, splitting of the
 * built-in master list and the layout of the help text.
 */
#include "run/command_line.h"

#include "protocol/datagram.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

Result<CommandLine> parse(std::vector<const char*> argv, const char* noColor = nullptr) {
  return parseCommandLine(static_cast<int>(argv.size()), argv.data(), "192.0.2.7:27950", noColor);
}

// Quotes each argument so empty or space-bearing ones stay visible in failure messages:
// {"serverlist", ""} becomes " 'serverlist' ''".
std::string shown(const std::vector<const char*>& argv) {
  std::string text;
  for (const char* arg : argv) {
    text += std::string(" '") + arg + "'";
  }
  return text;
}

// Decides the action and the master list, including abbreviations, "--" and options placed after
// masters.
TEST(CommandLine, FindsTheActionAndTheMaster) {
  using Action = CommandLine::Action;
  struct Case {
    std::vector<const char*> argv;
    Action action;
    std::vector<std::string> masters;
  };
  // A row's masters matter only for kQuery, since --help and --version act as soon as they are
  // read and the rest of the line is not relied on.
  const Case cases[] = {
      {{"serverlist"}, Action::kQuery, {"192.0.2.7:27950"}},
      {{}, Action::kQuery, {"192.0.2.7:27950"}},  // started without even a program name
      {{"serverlist", "192.0.2.1:27950"}, Action::kQuery, {"192.0.2.1:27950"}},
      {{"serverlist", "[master.example]:game"}, Action::kQuery, {"[master.example]:game"}},
      {{"serverlist", ""}, Action::kQuery, {""}},
      {{"serverlist", "-"}, Action::kQuery, {"-"}},  // not an option: left to fail as a master
      {{"serverlist", "--help"}, Action::kHelp, {}},
      {{"serverlist", "-h"}, Action::kHelp, {}},
      {{"serverlist", "--version"}, Action::kVersion, {}},
      {{"serverlist", "--he"}, Action::kHelp, {}},  // unambiguous abbreviations
      {{"serverlist", "--vers"}, Action::kVersion, {}},
      // Options count wherever they are; each argument that is not an option is a master.
      {{"serverlist", "192.0.2.1:27950", "--help"}, Action::kHelp, {}},
      {{"serverlist", "192.0.2.1:27950", "192.0.2.2:27950"},
       Action::kQuery,
       {"192.0.2.1:27950", "192.0.2.2:27950"}},
      {{"serverlist", "192.0.2.1:27950", "--json", "x"}, Action::kQuery, {"192.0.2.1:27950", "x"}},
      {{"serverlist", "--help", "192.0.2.1:27950"}, Action::kHelp, {}},
      {{"serverlist", "--version", "--help"}, Action::kVersion, {}},
      {{"serverlist", "-help"}, Action::kHelp, {}},  // -h first, in a group of short options
      // The first of --help and --version acts before a later error is seen.
      {{"serverlist", "--help", "--verbose"}, Action::kHelp, {}},
      {{"serverlist", "--json", "--brief", "--help"}, Action::kHelp, {}},
      // "--" ends the options: what follows is the master, even with a leading '-'.
      {{"serverlist", "--", "-x:1"}, Action::kQuery, {"-x:1"}},
      {{"serverlist", "--", "--help"}, Action::kQuery, {"--help"}},
      {{"serverlist", "--"}, Action::kQuery, {"192.0.2.7:27950"}},
      {{"serverlist", "a:1", "--", "b:2"}, Action::kQuery, {"a:1", "b:2"}},
      // --master adds one, in the order given, and the built-in ones are left out.
      {{"serverlist", "--master=a:1", "b:2", "--master", "c:3", "d:4"},
       Action::kQuery,
       {"a:1", "b:2", "c:3", "d:4"}},
      {{"serverlist", "--master=a:1"}, Action::kQuery, {"a:1"}},
  };
  // ASSERT stops at the first row that fails to parse, because reading value from a failed Result
  // would compare meaningless fields.
  for (const Case& c : cases) {
    const Result<CommandLine> line = parse(c.argv);
    ASSERT_TRUE(line.ok()) << shown(c.argv) << ": " << line.error;
    EXPECT_EQ(line.value.action, c.action) << shown(c.argv);
    // Help and version rows list no masters, so masters are compared only when a query was asked
    // for.
    if (c.action == Action::kQuery) {
      EXPECT_EQ(line.value.masters, c.masters) << shown(c.argv);
    }
  }
}

// Checks the defaults, then the view and sort options, the filters, --server, --retries,
// --unanswered and --wait.
TEST(CommandLine, ReadsTheModesFiltersAndServers) {
  // With no options the view is the report, sorting is by ping, no filter is set and no server is
  // named: these are the values later rows change.
  const Result<CommandLine> plain = parse({"serverlist"});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value.view->name, "report");
  EXPECT_EQ(plain.value.sort, SortKey::kPing);
  EXPECT_FALSE(plain.value.filter.notEmpty);
  EXPECT_FALSE(plain.value.filter.notFull);
  EXPECT_TRUE(plain.value.filter.match.empty());
  EXPECT_TRUE(plain.value.servers.empty());

  struct Case {
    std::vector<const char*> argv;
    std::string_view view;
    SortKey sort;
  };
  // The last --sort given wins ("name" then "ping" gives kPing), and an option may come before the
  // view that takes it, as "--so=players" before "--b" shows.
  const Case modes[] = {
      {{"serverlist", "--json"}, "json", SortKey::kPing},
      {{"serverlist", "--js"}, "json", SortKey::kPing},
      {{"serverlist", "--brief"}, "brief", SortKey::kPing},
      {{"serverlist", "--brief", "--sort=players"}, "brief", SortKey::kPlayers},
      {{"serverlist", "--brief", "--sort", "name"}, "brief", SortKey::kName},
      {{"serverlist", "--brief", "--sort=name", "--sort=ping"}, "brief", SortKey::kPing},
      {{"serverlist", "--so=players", "--b"}, "brief", SortKey::kPlayers},
  };
  for (const Case& c : modes) {
    const Result<CommandLine> line = parse(c.argv);
    ASSERT_TRUE(line.ok()) << shown(c.argv) << ": " << line.error;
    EXPECT_EQ(line.value.view->name, c.view) << shown(c.argv);
    EXPECT_EQ(line.value.sort, c.sort) << shown(c.argv);
  }

  // Two --match options both stay, each stored folded, so "Fox" is kept as "fox"; the trailing
  // "m:1" is still read as the master.
  const Result<CommandLine> filtered =
      parse({"serverlist", "--not-empty", "--not-full", "--match=Fox", "--match", "q3dm", "m:1"});
  ASSERT_TRUE(filtered.ok()) << filtered.error;
  EXPECT_TRUE(filtered.value.filter.notEmpty);
  EXPECT_TRUE(filtered.value.filter.notFull);
  ASSERT_EQ(filtered.value.filter.match.size(), 2u);
  EXPECT_EQ(filtered.value.filter.match[0].bytesFolded, "fox");
  EXPECT_EQ(filtered.value.filter.match[1].bytesFolded, "q3dm");
  EXPECT_EQ(filtered.value.masters, std::vector<std::string>{"m:1"});
  // A value that looks like an option is still the value.
  const Result<CommandLine> dashed = parse({"serverlist", "--match", "--json"});
  ASSERT_TRUE(dashed.ok()) << dashed.error;
  EXPECT_EQ(dashed.value.view->name, "report");
  EXPECT_EQ(dashed.value.filter.match[0].bytesFolded, "--json");

  const Result<CommandLine> servers =
      parse({"serverlist", "--server=192.0.2.1:27960", "--server", "[game.example]:27961",
             "--server=localhost:game", "--brief"});
  ASSERT_TRUE(servers.ok()) << servers.error;
  EXPECT_EQ(
      servers.value.servers,
      (std::vector<std::string>{"192.0.2.1:27960", "[game.example]:27961", "localhost:game"}));
  EXPECT_TRUE(servers.value.masters.empty());
  EXPECT_EQ(servers.value.view->name, "brief");

  // IPv6 addresses are accepted in brackets, with either a numeric port or a service name after
  // the closing bracket.
  const Result<CommandLine> ipv6Servers =
      parse({"serverlist", "--server=[::1]:27960", "--server", "[2001:db8::7]:game"});
  ASSERT_TRUE(ipv6Servers.ok()) << ipv6Servers.error;
  EXPECT_EQ(ipv6Servers.value.servers,
            (std::vector<std::string>{"[::1]:27960", "[2001:db8::7]:game"}));

  // Without --retries the count stays unset, leaving it to the loss measured during the run.
  EXPECT_EQ(plain.value.retries, std::nullopt);  // follows the loss
  EXPECT_FALSE(plain.value.unanswered);
  EXPECT_FALSE(plain.value.wait);
  // The later --retries overrides the earlier one, 0 then 10 gives 10.
  const Result<CommandLine> asking =
      parse({"serverlist", "--retries=0", "--retries", "10", "--unanswered", "--json", "--wait"});
  ASSERT_TRUE(asking.ok()) << asking.error;
  EXPECT_EQ(asking.value.retries, 10u);
  EXPECT_TRUE(asking.value.unanswered);
  EXPECT_TRUE(asking.value.wait);
  // An explicit 0 is stored as 0, distinct from the unset default.
  EXPECT_EQ(parse({"serverlist", "--retries=0"}).value.retries, 0u);
}

// Checks -4/-6 and --game; the last --game wins and repeating one family is allowed.
TEST(CommandLine, ReadsTheFamilyAndTheGame) {
  using F = AddressFamilies;
  struct Case {
    std::vector<const char*> argv;
    F families;
    std::string game;
  };
  // In "-h6" the grouped -h acts first, so the parse stops before -6 and families stays kBoth.
  const Case cases[] = {
      {{"serverlist"}, F::kBoth, std::string(kBuiltInGame)},
      {{"serverlist", "-4"}, F::kIpv4, std::string(kBuiltInGame)},
      {{"serverlist", "--ipv4", "-4"}, F::kIpv4, std::string(kBuiltInGame)},
      {{"serverlist", "-6", "[::1]:27950"}, F::kIpv6, std::string(kBuiltInGame)},
      {{"serverlist", "--ipv6", "--game=Quake3Arena"}, F::kIpv6, "Quake3Arena"},
      {{"serverlist", "--game", "a", "--game=b"}, F::kBoth, "b"},
      {{"serverlist", "-h6"}, F::kBoth, std::string(kBuiltInGame)},
  };
  for (const Case& c : cases) {
    const Result<CommandLine> line = parse(c.argv);
    ASSERT_TRUE(line.ok()) << shown(c.argv) << ": " << line.error;
    EXPECT_EQ(line.value.families, c.families) << shown(c.argv);
    EXPECT_EQ(line.value.game, c.game) << shown(c.argv);
  }
  // -6 narrows the family but still keeps an IPv6 master named on the line.
  EXPECT_EQ(parse({"serverlist", "-6", "[::1]:27950"}).value.masters,
            std::vector<std::string>{"[::1]:27950"});
  // The built-in game, fixed when configuring the build, must itself pass the check that --game
  // values get.
  EXPECT_TRUE(isGameName(kBuiltInGame));
}

// --per-address replaces the engine's bound on the servers taken at one address from the lists.
TEST(CommandLine, ReadsTheServersTakenAtOneAddress) {
  // Without the option perAddress stays unset, so the engine's own bound applies; 1 and 200000 are
  // the accepted ends, and the last value given, here through the abbreviation "--pe", wins.
  EXPECT_EQ(parse({"serverlist"}).value.perAddress, std::nullopt);
  EXPECT_EQ(parse({"serverlist", "--per-address=1"}).value.perAddress, 1u);
  EXPECT_EQ(parse({"serverlist", "--per-address", "200000", "127.0.0.1:1"}).value.perAddress,
            200'000u);
  EXPECT_EQ(parse({"serverlist", "--per-address=5", "--pe=7"}).value.perAddress, 7u);
}

// Checks --color in its bare and valued forms, how NO_COLOR changes kAuto, and useColor.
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
    // A copy is made so --brief can be appended without changing the table, whose unmodified
    // arguments are what shown prints.
    std::vector<const char*> argv = c.argv;
    // Without --brief each row would fail with "--color needs --brief", even the rows without
    // --color, since none of them would show a colour choice.
    argv.push_back("--brief");  // the one view that takes --color
    const Result<CommandLine> line = parse(argv, c.noColor);
    ASSERT_TRUE(line.ok()) << shown(c.argv) << ": " << line.error;
    // NO_COLOR only turns kAuto into kNever and only when not empty: "" leaves kAuto, while
    // --color and --color=always keep kAlways under "1".
    EXPECT_EQ(line.value.color, c.color)
        << shown(c.argv) << " NO_COLOR=" << (c.noColor != nullptr ? c.noColor : "(unset)");
  }
  // kAlways colours even a non-terminal; kAuto colours only a terminal; kNever never does.
  EXPECT_TRUE(useColor(ColorChoice::kAlways, false));
  EXPECT_TRUE(useColor(ColorChoice::kAuto, true));
  EXPECT_FALSE(useColor(ColorChoice::kAuto, false));
  EXPECT_FALSE(useColor(ColorChoice::kNever, true));
}

// Each row gives the exact message; an empty expected error means the parse must succeed, as for
// "-hv" where -h acts before -v is seen.
TEST(CommandLine, ReportsUsageErrorsWithExactMessages) {
  struct Case {
    std::vector<const char*> argv;
    std::string error;
  };
  // Ambiguous abbreviations list every candidate ("--s" matches three options), and a short group
  // like "-x:1" fails on its first unknown letter.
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
      {{"serverlist", "--s=1"}, "ambiguous option '--s' (--sort, --server, --server-file)"},
      {{"serverlist", "--ma=1"}, "ambiguous option '--ma' (--match, --master)"},
      {{"serverlist", "--not"}, "ambiguous option '--not' (--not-empty, --not-full)"},
      {{"serverlist", "--json=yes"}, "option '--json' takes no value"},
      {{"serverlist", "--help=me"}, "option '--help' takes no value"},
      {{"serverlist", "--version="}, "option '--version' takes no value"},
      {{"serverlist", "--sort"}, "option '--sort' needs a value"},
      {{"serverlist", "--match"}, "option '--match' needs a value"},
      {{"serverlist", "--server"}, "option '--server' needs a value"},
      {{"serverlist", "-4", "-6"}, "--ipv4 and --ipv6 cannot be used together"},
      {{"serverlist", "--ipv6", "-46"}, "--ipv4 and --ipv6 cannot be used together"},
      {{"serverlist", "--ipv4=yes"}, "option '--ipv4' takes no value"},
      {{"serverlist", "--ip"}, "ambiguous option '--ip' (--ipv4, --ipv6)"},
      {{"serverlist", "--game"}, "option '--game' needs a value"},
      {{"serverlist", "--game="},
       "invalid value '' for option '--game' (expected 1 to 64 printable ASCII characters "
       "without a space)"},
      {{"serverlist", "--game=two words"},
       "invalid value 'two words' for option '--game' (expected 1 to 64 printable ASCII "
       "characters without a space)"},
      {{"serverlist", "--server=[::1]"},
       "invalid value '[::1]' for option '--server' (missing port (expected host:port))"},
      {{"serverlist", "--server=[::1]:0"},
       "invalid value '[::1]:0' for option '--server' (port 0 cannot be queried)"},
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
      {{"serverlist", "--per-address=0"},
       "invalid value '0' for option '--per-address' (expected a number from 1 to 200000)"},
      {{"serverlist", "--per-address=200001"},
       "invalid value '200001' for option '--per-address' (expected a number from 1 to 200000)"},
      {{"serverlist", "--per-address", "64k"},
       "invalid value '64k' for option '--per-address' (expected a number from 1 to 200000)"},
      {{"serverlist", "--per-address="},
       "invalid value '' for option '--per-address' (expected a number from 1 to 200000)"},
      {{"serverlist", "--per-address=-1"},
       "invalid value '-1' for option '--per-address' (expected a number from 1 to 200000)"},
      {{"serverlist", "--per-address=100", "--server=192.0.2.1:1"},
       "--per-address cannot be given with --server"},
      {{"serverlist", "--server-file=-", "--per-address=100"},
       "--per-address cannot be given with --server-file"},
      {{"serverlist", "--json", "--brief"}, "--json and --brief cannot be used together"},
      {{"serverlist", "--brief", "m:1", "--json"}, "--json and --brief cannot be used together"},
      {{"serverlist", "--server=192.0.2.1:1", "m:1"},
       "a master ('m:1') cannot be given with --server"},
      {{"serverlist", "m:1", "--server=192.0.2.1:1"},
       "a master ('m:1') cannot be given with --server"},
      {{"serverlist", "--server=192.0.2.1:1", "--", ""},
       "a master ('') cannot be given with --server"},
      {{"serverlist", "--master=m:2", "--server=192.0.2.1:1"},
       "a master ('m:2') cannot be given with --server"},
      {{"serverlist", "--server-file=-", "m:1"},
       "a master ('m:1') cannot be given with --server-file"},
      // No list request is sent to servers named directly, and -4 sends no extended one: the
      // options that shape those requests would not act.
      {{"serverlist", "--game=q3", "--server=192.0.2.1:1"}, "--game cannot be given with --server"},
      {{"serverlist", "-4", "--game=q3"}, "--game and --ipv4 cannot be used together"},
      {{"serverlist", "--server-file="},
       "invalid value '' for option '--server-file' (expected a file name, or - for standard "
       "input)"},
      {{"serverlist", "--master"}, "option '--master' needs a value"},
      {{"serverlist", "--master=a:1", "--master=a:2", "--master=a:3", "--master=a:4",
        "--master=a:5", "--master=a:6", "--master=a:7", "--master=a:8", "--master=a:9",
        "--master=a:10", "--master=a:11", "--master=a:12", "--master=a:13", "--master=a:14",
        "--master=a:15", "--master=a:16", "a:17"},
       "at most 16 masters can be asked"},
      {{"serverlist", "a:1", "b:2", "c:3", "d:4", "e:5", "f:6", "g:7", "h:8", "i:9", "j:10", "k:11",
        "l:12", "m:13", "n:14", "o:15", "p:16", "q:17"},
       "at most 16 masters can be asked"},
      // An option that the chosen view would not act on is named, with the views that do.
      {{"serverlist", "--unanswered"}, "--unanswered needs --json, --brief, --html or --csv"},
      {{"serverlist", "--sort=name"}, "--sort needs --brief, --html or --csv"},
      {{"serverlist", "--json", "--sort=name"}, "--sort needs --brief, --html or --csv"},
      {{"serverlist", "--color=never", "--json"}, "--color needs --brief"},
      {{"serverlist", "--match="},
       "invalid value '' for option '--match' (expected text to look for)"},
      {{"serverlist", "--player", ""},
       "invalid value '' for option '--player' (expected text to look for)"},
  };
  // Only error is compared, so a row also passes if parsing succeeds with an empty error, which is
  // what the "-hv" row relies on.
  for (const Case& c : cases) {
    const Result<CommandLine> line = parse(c.argv);
    EXPECT_EQ(line.error, c.error) << shown(c.argv);
  }
}

// Checks --timeout: a plain decimal number of seconds from 0.5 to 60, converted to milliseconds.
TEST(CommandLine, ReadsTheWindowInSeconds) {
  EXPECT_EQ(parse({"serverlist"}).value.window, std::chrono::seconds(5));
  struct Case {
    const char* value;
    // Every accepted window is at least 500 ms, so a zero entry can safely mark a row that must be
    // refused.
    std::chrono::milliseconds window;  // zero: refused
  };
  // Both ends are inclusive: 0.5 and 60 pass, 0.4 and 60.001 fail. "2.0005" is 2000.5 ms and comes
  // out as 2001, while comma decimals, exponents, signs, nan, inf, units and leading spaces are
  // all refused.
  const Case cases[] = {
      {"0.5", std::chrono::milliseconds(500)},
      {"1.5", std::chrono::milliseconds(1500)},
      {"60", std::chrono::seconds(60)},
      {"2.0005", std::chrono::milliseconds(2001)},
      {"0.4", {}},
      {"60.001", {}},
      {"", {}},
      {"1,5", {}},
      {"1e1", {}},
      {"-1", {}},
      {"nan", {}},
      {"inf", {}},
      {"5s", {}},
      {" 5", {}},
  };
  for (const Case& c : cases) {
    const std::string option = std::string("--timeout=") + c.value;
    const Result<CommandLine> line = parse({"serverlist", option.c_str()});
    // A refused value is echoed back unchanged inside quotes, including the empty string.
    if (c.window.count() == 0) {
      EXPECT_EQ(line.error, "invalid value '" + std::string(c.value) +
                                "' for option '--timeout' (expected seconds from 0.5 to 60)");
    } else {
      ASSERT_TRUE(line.ok()) << c.value << ": " << line.error;
      EXPECT_EQ(line.value.window, c.window) << c.value;
    }
  }
}

// Calls parseCommandLine directly, because the helper always passes a single built-in master.
TEST(CommandLine, SplitsTheBuiltInMastersAtCommas) {
  // A built-in list "a,b" becomes two masters in the order written, bracketed host included.
  const Result<CommandLine> line = parseCommandLine(
      1, std::vector<const char*>{"serverlist"}.data(), "192.0.2.7:27950,[m.example]:1", nullptr);
  ASSERT_TRUE(line.ok()) << line.error;
  EXPECT_EQ(line.value.masters, (std::vector<std::string>{"192.0.2.7:27950", "[m.example]:1"}));
}

// Checks parseServerFile: line numbers count blank and comment lines, surrounding whitespace and a
// trailing "\r" are removed, and an indented '#' still starts a comment.
TEST(CommandLine, ReadsAServerFile) {
  const Result<std::vector<ServerLine>> read = parseServerFile(
      "# mine\n192.0.2.1:27960\n\n  [game.example]:27961\r\n\t# off: 192.0.2.9:1\nlocalhost:game",
      "servers.txt");
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.value.size(), 3u);
  EXPECT_EQ(read.value[0].text, "192.0.2.1:27960");
  EXPECT_EQ(read.value[0].line, 2u);
  EXPECT_EQ(read.value[1].text, "[game.example]:27961");
  EXPECT_EQ(read.value[1].line, 4u);
  EXPECT_EQ(read.value[2].text, "localhost:game");
  EXPECT_EQ(read.value[2].line, 6u);
  // An empty file yields an empty list, not an error; deciding whether no servers is acceptable is
  // left to the caller.
  EXPECT_TRUE(parseServerFile("", "x").value.empty());

  struct Case {
    const char* text;
    const char* error;
  };
  // A line is not split at spaces: two addresses on one line are read as one text and fail with
  // "more than one ':'".
  const Case cases[] = {
      {"192.0.2.1:1\n192.0.2.2\n",
       "servers.txt:2: invalid server '192.0.2.2' (missing port (expected host:port))"},
      {"\n\n192.0.2.3:0", "servers.txt:3: invalid server '192.0.2.3:0' (port 0 cannot be queried)"},
      {"192.0.2.1:1 192.0.2.2:2",
       "servers.txt:1: invalid server '192.0.2.1:1 192.0.2.2:2' (more than one ':' (expected "
       "host:port))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseServerFile(c.text, "servers.txt").error, c.error) << c.text;
  }
}

// "-vh" fails partway through a group of short options; the next parse must not resume inside that
// group, or "-hv" and "a:1" would be read wrongly.
TEST(CommandLine, CanBeCalledAgainAfterAnError) {
  // getopt_long keeps its place between calls; each parse must start afresh.
  EXPECT_FALSE(parse({"serverlist", "-vh"}).ok());
  EXPECT_EQ(parse({"serverlist", "-hv"}).value.action, CommandLine::Action::kHelp);
  EXPECT_EQ(parse({"serverlist", "a:1"}).value.masters, std::vector<std::string>{"a:1"});
}

// Checks usageText for two different master texts, each of which must appear in the output.
TEST(CommandLine, UsageListsEveryOptionAndFitsATerminal) {
  for (const char* master : {"localhost:27950", "[192.0.2.7]:game"}) {
    const std::string usage = usageText(master);
    EXPECT_NE(usage.find(master), std::string::npos) << master;
    // rfind with position 0 only matches at the start, so this checks that the text begins with
    // the Usage line.
    EXPECT_EQ(usage.rfind("Usage: serverlist [OPTION]... [host:port]\n", 0), 0u);
    // Every option, NO_COLOR and the exit-status section must be mentioned; an option added to the
    // parser should be added here too.
    for (const char* option :
         {"--json", "--brief", "--sort=KEY", "--color[=WHEN]", "--not-empty", "--not-full",
          "--match=TEXT", "--player=TEXT", "--server=HOST:PORT", "--server-file=FILE",
          "--master=HOST:PORT", "--timeout=SECONDS", "--retries=N", "--unanswered", "-h, --help",
          "--version", "NO_COLOR", "Exit status"}) {
      EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    ASSERT_FALSE(usage.empty());
    // The text must end in a newline, so that getline reads each line whole, and no line may
    // exceed 79 characters, so it fits an 80-column terminal.
    EXPECT_EQ(usage.back(), '\n');
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 79u) << line;
    }
  }
}

}  // namespace
