#include "run/whom_to_ask.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/shown_text.h"
#include "common/unique_fd.h"

namespace {

// Servers files hold a few thousand lines; a bound keeps /dev/zero from filling the memory.
constexpr std::size_t kMostServerFileBytes = std::size_t{16} << 20;

// The text of the --server-file `name`, "-" being standard input.
Result<std::string> readServerFile(const std::string& name) {
  using R = Result<std::string>;
  UniqueFd opened;
  int fd = STDIN_FILENO;
  if (name != "-") {
    opened.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened.valid()) {
      return R::failure("cannot open the server file '" + shownText(name) +
                        "': " + std::strerror(errno));
    }
    fd = opened.get();
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return R::failure("cannot read the server file '" + shownText(name) +
                        "': " + std::strerror(errno));
    }
    if (got == 0) {
      return R::success(std::move(text));
    }
    if (text.size() + static_cast<std::size_t>(got) > kMostServerFileBytes) {
      return R::failure("the server file '" + shownText(name) + "' is larger than " +
                        std::to_string(kMostServerFileBytes >> 20) + " MiB");
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

// "master 'a.example:27950'", as the messages name it.
std::string quoted(const NamedText& named) {
  return std::string(named.what) + " '" + shownText(named.text) + "'";
}

Status portZero(const NamedText& named) {
  return Status::failure(named.place + "invalid " + quoted(named) + ": port 0 takes no datagrams");
}

// Why `named` names no endpoint whatever a look-up says, if it names none.
Status checkText(const NamedText& named) {
  if (named.text.empty()) {
    return Status::failure(named.place + "invalid " + quoted(named) + ": no host and port");
  }
  // Text that is no host:port at all is told apart from a name that does not resolve.
  const Result<EndpointText> parsed = parseEndpointText(named.text);
  if (!parsed.ok()) {
    return Status::failure(named.place + "invalid " + quoted(named) + ": " + parsed.error);
  }
  if (parsed.value.portNumber == 0) {
    return portZero(named);
  }
  return Status::success();
}

// Adds `named` to `out` once it is checked.
Status addChecked(NamedText named, std::vector<NamedText>& out) {
  if (Status checked = checkText(named); !checked.ok()) {
    return checked;
  }
  out.push_back(std::move(named));
  return Status::success();
}

// The texts of `texts`, each of them a `what`, checked; the first that names none fails them all.
Status addTexts(const std::vector<std::string>& texts, const char* what,
                std::vector<NamedText>& out) {
  for (const std::string& text : texts) {
    if (Status added = addChecked(NamedText{text, what, {}}, out); !added.ok()) {
      return added;
    }
  }
  return Status::success();
}

// The lines of the --server-file after the --server texts.
Status addServerFile(const std::string& name, std::vector<NamedText>& out) {
  const std::string shownName = name == "-" ? "(standard input)" : shownText(name);
  const Result<std::string> text = readServerFile(name);
  if (!text.ok()) {
    return Status::failure(text.error);
  }
  const Result<std::vector<ServerLine>> lines = parseServerFile(text.value, shownName);
  if (!lines.ok()) {
    return Status::failure(lines.error);
  }
  if (lines.value.empty()) {
    return Status::failure("the server file '" + shownText(name) + "' names no server");
  }
  for (const ServerLine& line : lines.value) {
    const std::string place = shownName + ':' + std::to_string(line.line) + ": ";
    if (Status added = addChecked(NamedText{line.text, "server", place}, out); !added.ok()) {
      return added;
    }
  }
  return Status::success();
}

// What the look-ups brought, by text; a text without an entry was not looked up in time.
using Answers = std::map<std::string, EndpointLookup, std::less<>>;

bool isAddress(const std::string& text) {
  const Result<EndpointText> parsed = parseEndpointText(text);
  return parsed.ok() && parsed.value.numeric();
}

// Waits for the look-ups of `names` until each has ended or `until` has passed, or until one of
// them has no address: that makes the run a usage error whatever the others bring.
void waitForAnswers(NameLookups& lookups, std::size_t names, Deadline until, Answers& answers) {
  std::vector<NameAnswer> taken;
  while (answers.size() < names && std::chrono::steady_clock::now() < until) {
    taken.clear();
    takeNameAnswers(lookups, until, taken);
    for (NameAnswer& answer : taken) {
      const bool missing = !answer.lookup.endpoint.ok() && !answer.lookup.temporaryFailure;
      answers.insert_or_assign(std::move(answer.text), std::move(answer.lookup));
      if (missing) {
        return;
      }
    }
  }
}

// Every text of `named` that is an address, and the answers of the look-ups of the others.
Answers lookUpAll(const NamedTexts& named, Deadline until, const LookUpFunction& lookUp) {
  Answers answers;
  std::vector<std::string> names;
  for (const auto* list : {&named.masters, &named.servers}) {
    for (const NamedText& one : *list) {
      if (isAddress(one.text)) {
        answers.insert_or_assign(one.text, lookUpEndpoint(one.text));
      } else if (std::find(names.begin(), names.end(), one.text) == names.end()) {
        names.push_back(one.text);
      }
    }
  }
  if (names.empty()) {
    return answers;
  }
  NameLookups lookups = startNameLookups(lookUp, std::min(names.size(), kMostLookUpsAtOnce));
  for (const std::string& name : names) {
    askForName(lookups, name);
  }
  waitForAnswers(lookups, answers.size() + names.size(), until, answers);
  return answers;
}

// The endpoints of `lookup` of the families a run asks, in the order found, or why there is none.
// A master with none of them is asked at the others: the list of either family comes over either.
Result<std::vector<Endpoint>> ofFamilies(const EndpointLookup& lookup, AddressFamilies families,
                                         const NamedText& named, bool isMaster) {
  using R = Result<std::vector<Endpoint>>;
  std::vector<Endpoint> all{lookup.endpoint.value};
  if (lookup.otherFamily) {
    all.push_back(*lookup.otherFamily);
  }
  std::vector<Endpoint> found;
  for (const Endpoint& one : all) {
    if (families == AddressFamilies::kBoth ||
        (one.family() == AF_INET6) == (families == AddressFamilies::kIpv6)) {
      found.push_back(one);
    }
  }
  if (found.empty() && isMaster) {
    return R::success(std::move(all));
  }
  if (found.empty()) {
    const char* family = families == AddressFamilies::kIpv6 ? "IPv6" : "IPv4";
    const char* option = families == AddressFamilies::kIpv6 ? "-6" : "-4";
    return R::failure(named.place + quoted(named) + " has no " + family + " address (" + option +
                      " asks " + family + " servers alone)");
  }
  return R::success(std::move(found));
}

// Adds the endpoint of each of `texts` of the families asked for to `out` (see ofFamilies), and
// for masters a name's address of the other family too, or names it in `notLookedUp` and counts
// it in `missed`. Fails on a name that does not exist, a server with no address of those
// families, or an endpoint with port 0.
Status takeEndpoints(const std::vector<NamedText>& texts, const Answers& answers,
                     AddressFamilies families, bool masters, std::vector<Endpoint>& out,
                     std::vector<std::string>& notLookedUp, std::size_t& missed) {
  for (const NamedText& named : texts) {
    const auto answer = answers.find(named.text);
    std::string unknown;
    if (answer == answers.end()) {
      unknown = named.place + "cannot look up " + quoted(named) + " in time: not asked";
    } else if (const EndpointLookup& lookup = answer->second; lookup.endpoint.ok()) {
      if (lookup.endpoint.value.port() == 0) {
        return portZero(named);
      }
      const Result<std::vector<Endpoint>> found = ofFamilies(lookup, families, named, masters);
      if (!found.ok()) {
        return Status::failure(found.error);
      }
      out.insert(out.end(), found.value.begin(),
                 masters ? found.value.end() : found.value.begin() + 1);
      continue;
    } else if (lookup.temporaryFailure) {
      unknown = named.place + "cannot look up " + quoted(named) + " for now (" +
                lookup.endpoint.error + "): not asked";
    } else {
      return Status::failure(named.place + "cannot resolve " + quoted(named) + ": " +
                             lookup.endpoint.error);
    }
    notLookedUp.push_back(std::move(unknown));
    ++missed;
  }
  return Status::success();
}

}  // namespace

Result<NamedTexts> namedTexts(const CommandLine& commandLine) {
  using R = Result<NamedTexts>;
  NamedTexts named;
  if (Status added = addTexts(commandLine.masters, "master", named.masters); !added.ok()) {
    return R::failure(added.error);
  }
  if (Status added = addTexts(commandLine.servers, "server", named.servers); !added.ok()) {
    return R::failure(added.error);
  }
  return R::success(std::move(named));
}

Status addServerFileTexts(const CommandLine& commandLine, NamedTexts& named) {
  if (commandLine.serverFile.empty()) {
    return Status::success();
  }
  return addServerFile(commandLine.serverFile, named.servers);
}

Result<WhomToAsk> lookUpNamed(const NamedTexts& named, Deadline until, const LookUpFunction& lookUp,
                              AddressFamilies families) {
  using R = Result<WhomToAsk>;
  const Answers answers = lookUpAll(named, until, lookUp);
  WhomToAsk whom;
  // A master is asked at each of its addresses: one may reach it where the other does not.
  if (Status taken = takeEndpoints(named.masters, answers, families, true, whom.masters,
                                   whom.notLookedUp, whom.mastersNotLookedUp);
      !taken.ok()) {
    return R::failure(taken.error);
  }
  if (Status taken = takeEndpoints(named.servers, answers, families, false, whom.servers,
                                   whom.notLookedUp, whom.serversNotLookedUp);
      !taken.ok()) {
    return R::failure(taken.error);
  }
  return R::success(std::move(whom));
}
