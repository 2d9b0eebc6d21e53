#ifndef SERVERLIST_RUN_WHOM_TO_ASK_H_
#define SERVERLIST_RUN_WHOM_TO_ASK_H_

#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/result.h"
#include "run/command_line.h"

// Whom a run asks first: the masters the command line names, or the servers named instead of
// them with --server and in the --server-file.
struct WhomToAsk {
  std::vector<Endpoint> masters;
  std::vector<Endpoint> servers;
};

// Resolves every text the command line gave and reads the server file. The error is a usage
// error's message: a text that names no usable endpoint, a name that does not resolve, a server
// file that cannot be read, holds a bad line (named by its number) or names no server.
Result<WhomToAsk> whomToAsk(const CommandLine& commandLine);

// The endpoint that `text` names, or the message that says why it names none. `what` is
// "master" or "server".
Result<Endpoint> usableEndpoint(const std::string& text, const char* what);

#endif  // SERVERLIST_RUN_WHOM_TO_ASK_H_
