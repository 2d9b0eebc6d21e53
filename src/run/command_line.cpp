#include "run/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "common/endpoint.h"
#include "common/shown_text.h"
#include "protocol/datagram.h"
#include "query/engine.h"

namespace {

// Values of the long options without a short form lie past every character; each view but the
// default has one of its own from kFirstView on.
enum OptionId : int {
  kHelp = 'h',
  kIpv4 = '4',
  kIpv6 = '6',
  kColor = 256,
  kSort,
  kNotEmpty,
  kNotFull,
  kMatch,
  kServer,
  kServerFile,
  kMaster,
  kTimeout,
  kPlayer,
  kRetries,
  kUnanswered,
  kWait,
  kVersion,
  kGame,
  kPerAddress,
  kFirstView,
};

const option kFixedOptions[] = {
    {"color", optional_argument, nullptr, kColor},
    {"sort", required_argument, nullptr, kSort},
    {"not-empty", no_argument, nullptr, kNotEmpty},
    {"not-full", no_argument, nullptr, kNotFull},
    {"match", required_argument, nullptr, kMatch},
    {"server", required_argument, nullptr, kServer},
    {"server-file", required_argument, nullptr, kServerFile},
    {"master", required_argument, nullptr, kMaster},
    {"timeout", required_argument, nullptr, kTimeout},
    {"player", required_argument, nullptr, kPlayer},
    {"retries", required_argument, nullptr, kRetries},
    {"unanswered", no_argument, nullptr, kUnanswered},
    {"wait", no_argument, nullptr, kWait},
    {"ipv4", no_argument, nullptr, kIpv4},
    {"ipv6", no_argument, nullptr, kIpv6},
    {"game", required_argument, nullptr, kGame},
    {"per-address", required_argument, nullptr, kPerAddress},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
};

// The options getopt_long takes: the views' first, then the fixed ones, then the end mark.
std::vector<option> longOptions() {
  std::vector<option> options;
  const std::span<const View* const> all = views();
  for (std::size_t i = 1; i < all.size(); ++i) {
    options.push_back(
        option{all[i]->name.data(), no_argument, nullptr, kFirstView + static_cast<int>(i)});
  }
  options.insert(options.end(), std::begin(kFixedOptions), std::end(kFixedOptions));
  options.push_back(option{nullptr, 0, nullptr, 0});
  return options;
}

// "-" first: arguments that are not options come back in order (as 1) instead of being moved,
// whatever POSIXLY_CORRECT says. ":" next: a missing value is told apart from an unknown option.
constexpr const char* kShortOptions = "-:h46";

std::string longName(const std::vector<option>& options, int id) {
  for (const option* o = options.data(); o->name != nullptr; ++o) {
    if (o->val == id) {
      return std::string("--") + o->name;
    }
  }
  return {};
}

// The message for an argument that getopt_long did not take as a long option: it names no
// option, or the start of more than one.
std::string unknownLongOption(const std::vector<option>& options, std::string_view argument) {
  const std::string_view name = argument.substr(0, argument.find('='));
  std::string matches;
  int count = 0;
  for (const option* o = options.data(); o->name != nullptr; ++o) {
    if (std::string_view(o->name).substr(0, name.size() - 2) == name.substr(2)) {
      matches += count++ == 0 ? "" : ", ";
      matches += "--";
      matches += o->name;
    }
  }
  if (count > 1) {
    return "ambiguous option '" + shownText(name) + "' (" + matches + ")";
  }
  return "unknown option '" + shownText(name) + "'";
}

std::string invalidValue(std::string_view value, std::string_view option,
                         std::string_view expected) {
  return "invalid value '" + shownText(value) + "' for option '" + std::string(option) + "' (" +
         std::string(expected) + ")";
}

// At most one view may be chosen; the message names two, in the table's order.
std::optional<std::string> viewConflict(const std::vector<bool>& chosen) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (chosen[i]) {
      names.push_back(views()[i]->name);
    }
  }
  if (names.size() < 2) {
    return std::nullopt;
  }
  return "--" + std::string(names[0]) + " and --" + std::string(names[1]) +
         " cannot be used together";
}

// Why `text` is no server to query, or nothing when it is one.
std::optional<std::string> serverProblem(std::string_view text) {
  const Result<EndpointText> parsed = parseEndpointText(text);
  if (!parsed.ok()) {
    return parsed.error;
  }
  if (parsed.value.portNumber == 0) {
    return "port 0 cannot be queried";
  }
  return std::nullopt;
}

// Seconds with an optional decimal fraction ("1.5"), rounded to milliseconds, within the
// window's bounds.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view value) {
  double seconds = 0;
  const auto [end, error] =
      std::from_chars(value.data(), value.data() + value.size(), seconds, std::chars_format::fixed);
  if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  // Compared as seconds first: NaN and infinity are no number of milliseconds.
  constexpr double kShortest = std::chrono::duration<double>(kShortestWindow).count();
  constexpr double kLongest = std::chrono::duration<double>(kLongestWindow).count();
  if (!(seconds >= kShortest && seconds <= kLongest)) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// The comma-separated masters built in.
std::vector<std::string> splitMasters(std::string_view texts) {
  std::vector<std::string> masters;
  for (std::size_t start = 0;;) {
    const std::size_t comma = texts.find(',', start);
    masters.emplace_back(texts.substr(start, comma - start));
    if (comma == std::string_view::npos) {
      return masters;
    }
    start = comma + 1;
  }
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// getopt_long wants writable arguments; it gets copies, and the first is only a name.
struct Arguments {
  std::vector<std::string> texts;
  std::vector<char*> pointers;  // into `texts`, and a null pointer after them
  int count() const { return static_cast<int>(texts.size()); }
};

Arguments copyArguments(int argc, const char* const* argv) {
  Arguments arguments;
  arguments.texts.emplace_back("serverlist");
  for (int i = 1; i < argc; ++i) {
    arguments.texts.emplace_back(argv[i]);
  }
  arguments.pointers.reserve(arguments.texts.size() + 1);
  for (std::string& text : arguments.texts) {
    arguments.pointers.push_back(text.data());
  }
  arguments.pointers.push_back(nullptr);
  return arguments;
}

// The words an option takes as its value, each with what it means.
template <typename T>
struct Keyword {
  std::string_view word;
  T value;
};

constexpr Keyword<ColorChoice> kColorWords[] = {
    {"auto", ColorChoice::kAuto},
    {"always", ColorChoice::kAlways},
    {"never", ColorChoice::kNever},
};
constexpr Keyword<SortKey> kSortWords[] = {
    {"ping", SortKey::kPing},
    {"players", SortKey::kPlayers},
    {"name", SortKey::kName},
};

// Sets `taken` to what `value` means as one of `words`; the error, for option `option`, lists
// them all.
template <typename T, std::size_t N>
std::optional<std::string> takeKeyword(std::string_view value, const Keyword<T> (&words)[N],
                                       std::string_view option, T& taken) {
  std::string expected = "expected ";
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i].word == value) {
      taken = words[i].value;
      return std::nullopt;
    }
    expected += i == 0 ? "" : i + 1 == N ? " or " : ", ";
    expected += words[i].word;
  }
  return invalidValue(value, option, expected);
}

// --retries' count, or nothing when `value` is no number within its bounds.
std::optional<unsigned> parseRetries(std::string_view value) {
  unsigned retries = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), retries);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
      retries > kMostRetries) {
    return std::nullopt;
  }
  return retries;
}

// --per-address's count, or nothing when `value` is no number from 1 to the most servers a run
// takes from its lists.
std::optional<unsigned> parsePerAddress(std::string_view value) {
  unsigned most = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), most);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || most == 0 ||
      most > kMaxListedServers) {
    return std::nullopt;
  }
  return most;
}

// -4 or -6: one family only, so not both.
std::optional<std::string> takeFamily(CommandLine& line, AddressFamilies family) {
  if (line.families != AddressFamilies::kBoth && line.families != family) {
    return "--ipv4 and --ipv6 cannot be used together";
  }
  line.families = family;
  return std::nullopt;
}

// Takes option `id` (named `name`) with its value, if it has one, into `line`; the error when
// the value is not one it takes.
std::optional<std::string> takeOption(CommandLine& line, int id, const char* value,
                                      const std::string& name) {
  switch (id) {
    case kColor:  // alone, it means always
      return takeKeyword(value != nullptr ? value : "always", kColorWords, name, line.color);
    case kSort:
      return takeKeyword(value, kSortWords, name, line.sort);
    case kNotEmpty:
      line.filter.notEmpty = true;
      return std::nullopt;
    case kNotFull:
      line.filter.notFull = true;
      return std::nullopt;
    case kMatch:
      if (value[0] == '\0') {
        return invalidValue(value, name, "expected text to look for");
      }
      line.filter.match.push_back(prepareMatch(value));
      return std::nullopt;
    case kServer:
      if (const std::optional<std::string> problem = serverProblem(value)) {
        return invalidValue(value, name, *problem);
      }
      line.servers.emplace_back(value);
      return std::nullopt;
    case kServerFile:
      if (value[0] == '\0') {
        return invalidValue(value, name, "expected a file name, or - for standard input");
      }
      line.serverFile = value;
      return std::nullopt;
    case kMaster:
      line.masters.emplace_back(value);
      return std::nullopt;
    case kTimeout:
      if (const std::optional<std::chrono::milliseconds> window = parseSeconds(value)) {
        line.window = *window;
        return std::nullopt;
      }
      return invalidValue(value, name, "expected seconds from 0.5 to 60");
    case kPlayer:
      if (value[0] == '\0') {
        return invalidValue(value, name, "expected text to look for");
      }
      line.filter.player = prepareMatch(value);
      return std::nullopt;
    case kRetries:
      if (const std::optional<unsigned> retries = parseRetries(value)) {
        line.retries = *retries;
        return std::nullopt;
      }
      return invalidValue(value, name,
                          "expected a number from 0 to " + std::to_string(kMostRetries));
    case kUnanswered:
      line.unanswered = true;
      return std::nullopt;
    case kWait:
      line.wait = true;
      return std::nullopt;
    case kIpv4:
    case kIpv6:
      return takeFamily(line, id == kIpv4 ? AddressFamilies::kIpv4 : AddressFamilies::kIpv6);
    case kGame:
      if (!isGameName(value)) {
        return invalidValue(value, name,
                            "expected 1 to " + std::to_string(kMostGameNameBytes) +
                                " printable ASCII characters without a space");
      }
      line.game = value;
      return std::nullopt;
    case kPerAddress:
      if (const std::optional<unsigned> most = parsePerAddress(value)) {
        line.perAddress = *most;
        return std::nullopt;
      }
      return invalidValue(value, name,
                          "expected a number from 1 to " + std::to_string(kMaxListedServers));
    default:
      return "unhandled option '" + name + "'";
  }
}

// The message for what getopt_long could not take: `id` is ':' for a missing value, '?'
// otherwise.
std::string optionError(const std::vector<option>& options, int id, const Arguments& arguments) {
  if (id == ':') {
    return "option '" + longName(options, optopt) + "' needs a value";
  }
  if (optopt == 0) {
    // getopt_long has moved past the argument it could not take.
    return unknownLongOption(options, arguments.pointers[static_cast<std::size_t>(optind) - 1]);
  }
  if (!longName(options, optopt).empty()) {
    return "option '" + longName(options, optopt) + "' takes no value";
  }
  return "unknown option '" + shownText("-" + std::string(1, static_cast<char>(optopt))) + "'";
}

// The options that only some views act on, with the flag of the views that take each.
struct ViewOption {
  int id;
  bool View::*takes;
};
constexpr ViewOption kViewOptions[] = {
    {kSort, &View::takesSort},
    {kColor, &View::takesColor},
    {kUnanswered, &View::takesUnanswered},
};

// The message for the first of `given` that `view` does not act on, naming the views that do:
// "--unanswered needs --json, --brief, --html or --csv".
std::optional<std::string> optionWithoutItsView(const std::vector<int>& given, const View& view,
                                                const std::vector<option>& options) {
  for (const ViewOption& only : kViewOptions) {
    if (view.*only.takes || std::find(given.begin(), given.end(), only.id) == given.end()) {
      continue;
    }
    std::vector<std::string_view> takers;
    for (const View* other : views()) {
      if (other->*only.takes) {
        takers.push_back(other->name);
      }
    }
    std::string message = longName(options, only.id) + " needs";
    for (std::size_t i = 0; i < takers.size(); ++i) {
      message += i == 0 ? " --" : i + 1 == takers.size() ? " or --" : ", --";
      message += takers[i];
    }
    return message;
  }
  return std::nullopt;
}

// The first option of the list requests that would not act: servers named directly get no list
// request, and --game names the extended one, which --ipv4 leaves out.
std::optional<std::string> listOptionWithoutItsRequest(const CommandLine& line,
                                                       const std::vector<int>& given,
                                                       const std::vector<option>& options) {
  const auto wasGiven = [&given](int id) {
    return std::find(given.begin(), given.end(), id) != given.end();
  };
  if (line.direct()) {
    if (wasGiven(kGame)) {
      return longName(options, kGame) + " cannot be given with " +
             (line.servers.empty() ? "--server-file" : "--server");
    }
  } else if (wasGiven(kGame) && line.families == AddressFamilies::kIpv4) {
    return "--game and --ipv4 cannot be used together";
  }
  return std::nullopt;
}

// The masters once every option is read: none with servers named instead, the built-in ones
// when none was given, and not too many.
std::optional<std::string> settleMasters(CommandLine& line, std::string_view defaultMasters) {
  if (line.direct()) {
    const char* direct = line.servers.empty() ? "--server-file" : "--server";
    if (!line.masters.empty()) {
      return "a master ('" + shownText(line.masters.front()) + "') cannot be given with " + direct;
    }
    // It bounds what lists bring, and a direct run asks for none.
    if (line.perAddress) {
      return std::string("--per-address cannot be given with ") + direct;
    }
  } else if (line.masters.empty()) {
    line.masters = splitMasters(defaultMasters);
  }
  if (line.masters.size() > kMostMasters) {
    return "at most " + std::to_string(kMostMasters) + " masters can be asked";
  }
  return std::nullopt;
}

// --help up to the built-in masters, which follow.
constexpr std::string_view kUsageTop =
    "Usage: serverlist [OPTION]... [host:port]\n"
    "       serverlist [OPTION]... --server=HOST:PORT...\n"
    "       serverlist [OPTION]... --server-file=FILE\n"
    "\n"
    "Asks a game's master servers for their lists of servers, sends a status request\n"
    "to every listed server and to every server remembered in servercache.dat, and\n"
    "prints each status reply that arrives within the window (five seconds unless\n"
    "--timeout says otherwise).\n"
    "\n"
    "  host:port          a master server: a dotted IPv4 address, an IPv6 address\n"
    "                     in square brackets or a host name, then a port number or a\n"
    "                     UDP service name (default: the built-in master\n"
    "                     ";

// After the built-in masters, up to the views' options.
constexpr std::string_view kUsageMasters =
    ")\n"
    "  --master=HOST:PORT one more master, repeatable: every master is asked, and a\n"
    "                     server that several list is asked and printed once\n"
    "  --game=NAME        the game whose IPv6 servers are asked for by name\n"
    "                     (default: " SERVERLIST_DEFAULT_GAME
    "); each master gets one list request\n"
    "                     for its IPv4 servers and one for its IPv6 servers, and a\n"
    "                     server on both families is asked and printed at each\n"
    "  -4, --ipv4         IPv4 only: the first list request and IPv4 servers\n"
    "  -6, --ipv6         IPv6 only: the second list request and IPv6 servers\n"
    "  --per-address=N    take up to N servers at one IP address from the lists\n"
    "                     (1 to 200000; default 64), so that a forged list cannot\n"
    "                     aim the run at one host; more for a network of one's own\n"
    "                     whose servers share an address\n"
    "\n"
    "Output (default: a report of every reply, as it arrives):\n";

// After the views' options.
constexpr std::string_view kUsageRest =
    "  --sort=KEY         order of the --brief, --html and --csv rows: ping (lowest\n"
    "                     first, the default), players (most first) or name\n"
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
    "  --player=TEXT      only servers with a player whose name (without colour\n"
    "                     codes) holds TEXT, ignoring case; --brief shows the\n"
    "                     player's name\n"
    "\n"
    "Servers:\n"
    "  --server=HOST:PORT query this server directly, repeatable; no list request,\n"
    "                     and servercache.dat is neither read nor written; the run\n"
    "                     ends as soon as every server has answered or has had all\n"
    "                     its requests\n"
    "  --server-file=FILE the same for each server in FILE (- for standard input),\n"
    "                     one HOST:PORT per line; blank lines and lines that start\n"
    "                     with # are skipped\n"
    "  --timeout=SECONDS  the window: how long replies are read, from 0.5 to 60\n"
    "                     (default 5; a decimal fraction such as 1.5 is taken)\n"
    "  --retries=N        ask a server that has not answered up to N times more,\n"
    "                     and a master whose list did not come (0 to 10); by\n"
    "                     default the count follows the loss the run measures\n"
    "  --wait             read replies until the window closes, even once every\n"
    "                     server has answered or had all its requests\n"
    "  --unanswered       with --brief, --json, --html or --csv, also show the\n"
    "                     servers that were asked and never answered\n"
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
    "sent, replies lost to a full receive queue (when any) and how long it took.\n"
    "Each master that did not answer, and a cache not saved, is named on standard\n"
    "error in any case.\n"
    "\n"
    "SIGINT, SIGTERM or SIGHUP stops a run: the view ends with what came, the cache\n"
    "is saved, and the exit status is 128 + the signal's number; a second SIGINT\n"
    "ends it at once. A reader of the output that goes away stops it too.\n"
    "\n"
    "Exit status: 0 after a run, also when the reader of the output went away; 1\n"
    "when the output could not be written (the run still saves the cache); 2 after\n"
    "a usage error, or when no master could be looked up in time, no socket can be\n"
    "opened, no list request can be sent or a thread cannot be started (the cause\n"
    "is on standard error); 3 when a master, or a server named with --server or\n"
    "--server-file, did not answer or could not be looked up; 128 + n when stopped\n"
    "by signal n.\n";

}  // namespace

Result<CommandLine> parseCommandLine(int argc, const char* const* argv,
                                     std::string_view defaultMasters, const char* noColor) {
  using R = Result<CommandLine>;
  CommandLine line;
  Arguments arguments = copyArguments(argc, argv);
  const std::vector<option> options = longOptions();
  std::vector<bool> chosenViews(views().size());
  // Each argument that is not an option is one more master, as --master is.
  const auto takePositional = [&](const char* text) { line.masters.emplace_back(text); };
  std::vector<int> given;  // the options read, for those that only some views take

  // Zero, not one: glibc then also forgets where it was inside a group of short options.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int id = getopt_long(arguments.count(), arguments.pointers.data(), kShortOptions,
                               options.data(), nullptr);
    if (id == -1) {
      break;
    }
    if (id == 1) {
      takePositional(optarg);
      continue;
    }
    if (id == kHelp || id == kVersion) {
      line.action = id == kHelp ? CommandLine::Action::kHelp : CommandLine::Action::kVersion;
      return R::success(std::move(line));
    }
    if (id > kFirstView && id < kFirstView + static_cast<int>(views().size())) {
      const auto index = static_cast<std::size_t>(id - kFirstView);
      chosenViews[index] = true;
      line.view = views()[index];
      continue;
    }
    if (id == ':' || id == '?') {
      return R::failure(optionError(options, id, arguments));
    }
    if (std::optional<std::string> error = takeOption(line, id, optarg, longName(options, id))) {
      return R::failure(std::move(*error));
    }
    given.push_back(id);
  }
  // After "--" everything is an argument.
  for (int i = optind; i < arguments.count(); ++i) {
    takePositional(arguments.pointers[static_cast<std::size_t>(i)]);
  }
  if (std::optional<std::string> conflict = viewConflict(chosenViews)) {
    return R::failure(std::move(*conflict));
  }
  if (std::optional<std::string> unused = optionWithoutItsView(given, *line.view, options)) {
    return R::failure(std::move(*unused));
  }
  if (std::optional<std::string> unused = listOptionWithoutItsRequest(line, given, options)) {
    return R::failure(std::move(*unused));
  }
  if (std::optional<std::string> error = settleMasters(line, defaultMasters)) {
    return R::failure(std::move(*error));
  }
  if (line.color == ColorChoice::kAuto && noColor != nullptr && noColor[0] != '\0') {
    line.color = ColorChoice::kNever;
  }
  return R::success(std::move(line));
}

Result<std::vector<ServerLine>> parseServerFile(std::string_view text, std::string_view name) {
  using R = Result<std::vector<ServerLine>>;
  std::vector<ServerLine> servers;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view server = trimmed(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (server.empty() || server.front() == '#') {
      continue;
    }
    if (const std::optional<std::string> problem = serverProblem(server)) {
      return R::failure(std::string(name) + ':' + std::to_string(number) + ": invalid server '" +
                        shownText(server) + "' (" + *problem + ")");
    }
    servers.push_back(ServerLine{std::string(server), number});
  }
  return R::success(std::move(servers));
}

std::string usageText(std::string_view defaultMasters) {
  std::string text(kUsageTop);
  text += defaultMasters;
  text += kUsageMasters;
  for (const View* view : views()) {
    if (!view->help.empty()) {
      text += "  ";
      text += view->help;
    }
  }
  text += kUsageRest;
  return text;
}

std::string versionText(std::string_view version) {
  std::string text = "serverlist ";
  text += version;
  text += '\n';
  return text;
}
