#include "run/whom_to_ask.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
      return R::failure("cannot open the server file '" + name + "': " + std::strerror(errno));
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
      return R::failure("cannot read the server file '" + name + "': " + std::strerror(errno));
    }
    if (got == 0) {
      return R::success(std::move(text));
    }
    if (text.size() + static_cast<std::size_t>(got) > kMostServerFileBytes) {
      return R::failure("the server file '" + name + "' is larger than " +
                        std::to_string(kMostServerFileBytes >> 20) + " MiB");
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

// The endpoints of `texts`, each of them a `what`; the first that names none fails them all.
Result<std::vector<Endpoint>> usableEndpoints(const std::vector<std::string>& texts,
                                              const char* what) {
  using R = Result<std::vector<Endpoint>>;
  std::vector<Endpoint> endpoints;
  for (const std::string& text : texts) {
    Result<Endpoint> endpoint = usableEndpoint(text, what);
    if (!endpoint.ok()) {
      return R::failure(endpoint.error);
    }
    endpoints.push_back(endpoint.value);
  }
  return R::success(std::move(endpoints));
}

// The servers to ask directly: each --server, then each line of the --server-file. Their texts
// have been checked; a name that does not resolve is a usage error that says where it stands.
Result<std::vector<Endpoint>> namedServers(const CommandLine& commandLine) {
  using R = Result<std::vector<Endpoint>>;
  Result<std::vector<Endpoint>> servers = usableEndpoints(commandLine.servers, "server");
  if (!servers.ok() || commandLine.serverFile.empty()) {
    return servers;
  }
  const std::string& name = commandLine.serverFile;
  const std::string shownName = name == "-" ? "(standard input)" : name;
  const Result<std::string> text = readServerFile(name);
  if (!text.ok()) {
    return R::failure(text.error);
  }
  const Result<std::vector<ServerLine>> lines = parseServerFile(text.value, shownName);
  if (!lines.ok()) {
    return R::failure(lines.error);
  }
  if (lines.value.empty()) {
    return R::failure("the server file '" + name + "' names no server");
  }
  for (const ServerLine& line : lines.value) {
    Result<Endpoint> server = usableEndpoint(line.text, "server");
    if (!server.ok()) {
      return R::failure(shownName + ':' + std::to_string(line.line) + ": " + server.error);
    }
    servers.value.push_back(server.value);
  }
  return servers;
}

}  // namespace

Result<Endpoint> usableEndpoint(const std::string& text, const char* what) {
  const std::string quoted = std::string(what) + " '" + text + "'";
  if (text.empty()) {
    return Result<Endpoint>::failure("invalid " + quoted + ": no host and port");
  }
  // Text that is no host:port at all is told apart from a name that does not resolve.
  if (Result<EndpointText> parsed = parseEndpointText(text); !parsed.ok()) {
    return Result<Endpoint>::failure("invalid " + quoted + ": " + parsed.error);
  }
  Result<Endpoint> endpoint = resolveEndpoint(text);
  if (!endpoint.ok()) {
    return Result<Endpoint>::failure("cannot resolve " + quoted + ": " + endpoint.error);
  }
  if (endpoint.value.port() == 0) {
    return Result<Endpoint>::failure("invalid " + quoted + ": port 0 takes no datagrams");
  }
  return endpoint;
}

Result<WhomToAsk> whomToAsk(const CommandLine& commandLine) {
  using R = Result<WhomToAsk>;
  Result<std::vector<Endpoint>> masters = usableEndpoints(commandLine.masters, "master");
  if (!masters.ok()) {
    return R::failure(masters.error);
  }
  Result<std::vector<Endpoint>> servers = namedServers(commandLine);
  if (!servers.ok()) {
    return R::failure(servers.error);
  }
  return R::success(WhomToAsk{std::move(masters.value), std::move(servers.value)});
}
