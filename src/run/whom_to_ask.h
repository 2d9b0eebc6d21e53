#ifndef SERVERLIST_RUN_WHOM_TO_ASK_H_
#define SERVERLIST_RUN_WHOM_TO_ASK_H_

#include <cstddef>
#include <string>
#include <vector>

#include "cache/name_lookups.h"
#include "common/clock.h"
#include "common/endpoint.h"
#include "common/result.h"
#include "run/command_line.h"

// A master or a server as the user wrote it, with what it is ("master" or "server") and where
// it stands, for the messages about it: empty for the command line, "servers.txt:3: " for a line
// of the server file.
struct NamedText {
  std::string text;
  const char* what = "server";
  std::string place;
};

// Whom the command line names: its masters, or the servers named instead of them with --server
// and in the --server-file, in order.
struct NamedTexts {
  std::vector<NamedText> masters;
  std::vector<NamedText> servers;
};

// The masters and --server texts of the command line, each checked as no look-up could make an
// endpoint of it. The error is a usage error's message: a text that is no host:port.
Result<NamedTexts> namedTexts(const CommandLine& commandLine);

// Adds the servers of the --server-file, if there is one, after those of the command line. The
// error is about the file, not the command line: it cannot be read, holds a bad line (named by
// its number) or names no server.
Status addServerFileTexts(const CommandLine& commandLine, NamedTexts& named);

// Whom a run asks first, as far as their names could be looked up.
struct WhomToAsk {
  std::vector<Endpoint> masters;
  std::vector<Endpoint> servers;
  // One message for each master or server that is not asked because its name was not looked up
  // by the time given, or because the resolver could not look it up for now.
  std::vector<std::string> notLookedUp;
  std::size_t mastersNotLookedUp = 0;
  std::size_t serversNotLookedUp = 0;
};

// Names looked up at once, at most: every master the command line may name, and a server
// file's names in as many rounds.
inline constexpr std::size_t kMostLookUpsAtOnce = 16;

// Looks every name up at once (NameLookups), and waits for them until `until` at the latest:
// an address needs no look-up. Only addresses of `families` are taken (-4, -6): a name's of the
// other family is left out, but for a master that has none of `families`, which is asked where
// it is. The error is a usage error's message: a name that does not exist, a server with no
// address of `families`, or an endpoint with port 0. A name whose look-up has not ended by `until`,
// or that the resolver could not look up for now, is named in `notLookedUp` and left out. Throws
// std::system_error when no thread can be started.
Result<WhomToAsk> lookUpNamed(const NamedTexts& named, Deadline until,
                              const LookUpFunction& lookUp = lookUpBothFamilies,
                              AddressFamilies families = AddressFamilies::kBoth);

#endif  // SERVERLIST_RUN_WHOM_TO_ASK_H_
