#include "run/command_line.h"

#include <getopt.h>

#include <charconv>

#include "common/endpoint.h"
#include "query/engine.h"

namespace {

// Values of the long options without a short form lie past every character.
enum OptionId : int {
  kHelp = 'h',
  kJson = 256,
  kBrief,
  kColor,
  kSort,
  kNotEmpty,
  kNotFull,
  kMatch,
  kServer,
  kRetries,
  kUnanswered,
  kVersion,
};

const option kOptions[] = {
    {"json", no_argument, nullptr, kJson},
    {"brief", no_argument, nullptr, kBrief},
    {"color", optional_argument, nullptr, kColor},
    {"sort", required_argument, nullptr, kSort},
    {"not-empty", no_argument, nullptr, kNotEmpty},
    {"not-full", no_argument, nullptr, kNotFull},
    {"match", required_argument, nullptr, kMatch},
    {"server", required_argument, nullptr, kServer},
    {"retries", required_argument, nullptr, kRetries},
    {"unanswered", no_argument, nullptr, kUnanswered},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// "-" first: arguments that are not options come back in order (as 1) instead of being moved,
// whatever POSIXLY_CORRECT says. ":" next: a missing value is told apart from an unknown option.
constexpr const char* kShortOptions = "-:h";

std::string longName(int id) {
  for (const option* o = kOptions; o->name != nullptr; ++o) {
    if (o->val == id) {
      return std::string("--") + o->name;
    }
  }
  return {};
}

// The message for an argument that getopt_long did not take as a long option: it names no
// option, or the start of more than one.
std::string unknownLongOption(std::string_view argument) {
  const std::string_view name = argument.substr(0, argument.find('='));
  std::string matches;
  int count = 0;
  for (const option* o = kOptions; o->name != nullptr; ++o) {
    if (std::string_view(o->name).substr(0, name.size() - 2) == name.substr(2)) {
      matches += count++ == 0 ? "" : ", ";
      matches += "--";
      matches += o->name;
    }
  }
  if (count > 1) {
    return "ambiguous option '" + std::string(name) + "' (" + matches + ")";
  }
  return "unknown option '" + std::string(name) + "'";
}

std::string invalidValue(std::string_view value, int id, std::string_view expected) {
  return "invalid value '" + std::string(value) + "' for option '" + longName(id) + "' (" +
         std::string(expected) + ")";
}

}  // namespace

Result<CommandLine> parseCommandLine(int argc, const char* const* argv,
                                     std::string_view defaultMaster, const char* noColor) {
  using R = Result<CommandLine>;
  CommandLine line;

  // getopt_long wants writable arguments; it gets copies, and the first is only a name.
  std::vector<std::string> texts = {"serverlist"};
  for (int i = 1; i < argc; ++i) {
    texts.emplace_back(argv[i]);
  }
  std::vector<char*> args;
  args.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    args.push_back(text.data());
  }
  args.push_back(nullptr);
  const int count = static_cast<int>(texts.size());

  bool json = false;
  bool brief = false;
  std::optional<std::string> master;
  const auto takePositional = [&master](const char* text) {
    if (!master) {
      master = text;
    }
  };

  // Zero, not one: glibc then also forgets where it was inside a group of short options.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int id = getopt_long(count, args.data(), kShortOptions, kOptions, nullptr);
    if (id == -1) {
      break;
    }
    switch (id) {
      case 1:
        takePositional(optarg);
        break;
      case kHelp:
        line.action = CommandLine::Action::kHelp;
        return R::success(std::move(line));
      case kVersion:
        line.action = CommandLine::Action::kVersion;
        return R::success(std::move(line));
      case kJson:
        json = true;
        line.mode = OutputMode::kJson;
        break;
      case kBrief:
        brief = true;
        line.mode = OutputMode::kBrief;
        break;
      case kColor: {
        const std::string_view value = optarg != nullptr ? optarg : "always";
        if (value == "always") {
          line.color = ColorChoice::kAlways;
        } else if (value == "never") {
          line.color = ColorChoice::kNever;
        } else if (value == "auto") {
          line.color = ColorChoice::kAuto;
        } else {
          return R::failure(invalidValue(value, id, "expected auto, always or never"));
        }
        break;
      }
      case kSort: {
        const std::string_view value = optarg;
        if (value == "ping") {
          line.sort = SortKey::kPing;
        } else if (value == "players") {
          line.sort = SortKey::kPlayers;
        } else if (value == "name") {
          line.sort = SortKey::kName;
        } else {
          return R::failure(invalidValue(value, id, "expected ping, players or name"));
        }
        break;
      }
      case kNotEmpty:
        line.filter.notEmpty = true;
        break;
      case kNotFull:
        line.filter.notFull = true;
        break;
      case kMatch:
        line.filter.match.push_back(prepareMatch(optarg));
        break;
      case kServer: {
        const Result<EndpointText> parsed = parseEndpointText(optarg);
        if (!parsed.ok()) {
          return R::failure(invalidValue(optarg, id, parsed.error));
        }
        if (parsed.value.portNumber == 0) {
          return R::failure(invalidValue(optarg, id, "port 0 cannot be queried"));
        }
        line.servers.emplace_back(optarg);
        break;
      }
      case kRetries: {
        const std::string_view value = optarg;
        unsigned retries = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), retries);
        if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
            retries > kMostRetries) {
          return R::failure(invalidValue(
              value, id, "expected a number from 0 to " + std::to_string(kMostRetries)));
        }
        line.retries = retries;
        break;
      }
      case kUnanswered:
        line.unanswered = true;
        break;
      case ':':
        return R::failure("option '" + longName(optopt) + "' needs a value");
      default:  // '?'
        if (optopt == 0) {
          // getopt_long has moved past the argument it could not take.
          return R::failure(unknownLongOption(args[optind - 1]));
        }
        if (!longName(optopt).empty()) {
          return R::failure("option '" + longName(optopt) + "' takes no value");
        }
        return R::failure("unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'");
    }
  }
  // After "--" everything is an argument.
  for (int i = optind; i < count; ++i) {
    takePositional(args[i]);
  }

  if (json && brief) {
    return R::failure("--json and --brief cannot be used together");
  }
  if (!line.servers.empty()) {
    if (master) {
      return R::failure("a master ('" + *master + "') cannot be given with --server");
    }
  } else {
    line.master = master ? *master : std::string(defaultMaster);
  }
  if (line.color == ColorChoice::kAuto && noColor != nullptr && noColor[0] != '\0') {
    line.color = ColorChoice::kNever;
  }
  return R::success(std::move(line));
}

std::string usageText(std::string_view defaultMaster) {
  std::string text =
      "Usage: serverlist [OPTION]... [host:port]\n"
      "       serverlist [OPTION]... --server=HOST:PORT...\n"
      "\n"
      "Asks a game's master server for its list of servers, sends a status request to\n"
      "every listed server and to every server remembered in servercache.dat, and\n"
      "prints each status reply that arrives within five seconds.\n"
      "\n"
      "  host:port          the master server: a dotted IPv4 address or a host name,\n"
      "                     optionally in square brackets, then a port number or a\n"
      "                     UDP service name (default: the built-in master\n"
      "                     ";
  text += defaultMaster;
  text +=
      ")\n"
      "\n"
      "Output (default: a report of every reply, as it arrives):\n"
      "  --json             one JSON object per reply, one per line, and a summary\n"
      "                     object last\n"
      "  --brief            one line per server when the five seconds are over\n"
      "  --sort=KEY         order of the --brief lines: ping (lowest first, the\n"
      "                     default), players (most first) or name\n"
      "  --color[=WHEN]     show the names' colour codes as colours in --brief: auto\n"
      "                     (on a terminal; the default), always (also plain\n"
      "                     --color) or never; NO_COLOR set and not empty turns auto\n"
      "                     into never\n"
      "\n"
      "Filters (they choose what is printed, not what is asked or saved):\n"
      "  --not-empty        only servers with at least one player\n"
      "  --not-full         only servers with fewer players than sv_maxclients\n"
      "  --match=TEXT       only servers whose name (without colour codes) or map\n"
      "                     holds TEXT, ignoring case; repeated, all must match\n"
      "\n"
      "Servers:\n"
      "  --server=HOST:PORT query this server directly, repeatable; no list request,\n"
      "                     and servercache.dat is neither read nor written\n"
      "  --retries=N        ask a server that has not answered up to N times more,\n"
      "                     and a master whose list did not come (0 to 10; default 2)\n"
      "  --unanswered       with --brief or --json, also show the servers that were\n"
      "                     asked and never answered\n"
      "\n"
      "  -h, --help         print this text and exit\n"
      "  --version          print the version and exit\n"
      "\n"
      "Long options may be abbreviated while they stay unambiguous; -- ends the\n"
      "options.\n"
      "\n"
      "servercache.dat in the working directory holds the servers seen in the last\n"
      "24 hours; it is rewritten at the end of every run.\n"
      "\n"
      "When standard error is a terminal, a summary line ends the run: servers that\n"
      "answered, listed and remembered, those that did not answer and the requests\n"
      "sent, and replies lost to a full receive queue.\n"
      "\n"
      "Exit status: 0 after a run, also when the reader of the output went away; 1\n"
      "when the output could not be written (the run still saves the cache); 2 after\n"
      "a usage error, or when the master does not resolve, no socket can be opened,\n"
      "the list request cannot be sent or a thread cannot be started (the cause is on\n"
      "standard error).\n";
  return text;
}

std::string versionText(std::string_view version) {
  std::string text = "serverlist ";
  text += version;
  text += '\n';
  return text;
}
