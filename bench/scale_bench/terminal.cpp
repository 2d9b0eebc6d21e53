// The clients' standard error on a pseudo-terminal, and the figures they print there.

#include "scale_bench/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <regex>

#include "scale_bench/files.h"
#include "scale_bench/text.h"

namespace scale_bench {
namespace {

constexpr std::size_t kMostTerminalBytes = std::size_t{1} << 20;

}  // namespace

Result<Terminal> openTerminal() {
  Terminal terminal;
  terminal.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.master.valid()) {
    return Result<Terminal>::failure("posix_openpt: " + errnoText());
  }
  char name[128];
  if (grantpt(terminal.master.get()) != 0 || unlockpt(terminal.master.get()) != 0 ||
      ptsname_r(terminal.master.get(), name, sizeof name) != 0) {
    return Result<Terminal>::failure("cannot unlock the pseudo-terminal: " + errnoText());
  }
  terminal.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.slave.valid()) {
    return Result<Terminal>::failure(std::string("open ") + name + ": " + errnoText());
  }
  // The bytes as the client wrote them: no line feed turned into CR LF on the way.
  termios modes{};
  if (tcgetattr(terminal.slave.get(), &modes) == 0) {
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(terminal.slave.get(), TCSANOW, &modes);
  }
  int flags = fcntl(terminal.master.get(), F_GETFL);
  if (flags < 0 || fcntl(terminal.master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Result<Terminal>::failure("cannot make the pseudo-terminal non-blocking: " +
                                     errnoText());
  }
  return Result<Terminal>::success(std::move(terminal));
}

void drainTerminal(int master, std::string& text) {
  char chunk[4096];
  for (int reads = 0; reads < kMaxReads; ++reads) {
    ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    std::size_t room = kMostTerminalBytes - std::min(text.size(), kMostTerminalBytes);
    text.append(chunk, std::min(room, static_cast<std::size_t>(n)));
  }
}

void drainTerminalToEnd(int master, std::string& text) {
  constexpr int kQuietMs = 30;
  for (int polls = 0; polls < 100; ++polls) {
    pollfd readable{master, POLLIN, 0};
    int ready = poll(&readable, 1, kQuietMs);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0 || (readable.revents & POLLIN) == 0) {
      return;
    }
    drainTerminal(master, text);
  }
}

std::optional<std::uint64_t> clientDropCount(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  std::size_t start = text.find_last_of('\n');
  std::string_view last = text.substr(start == std::string_view::npos ? 0 : start + 1);
  // On a terminal the live count goes before the summary in the same line, each time after a
  // carriage return, and the summary after the sequence that clears the line.
  if (const std::size_t back = last.find_last_of('\r'); back != std::string_view::npos) {
    last.remove_prefix(back + 1);
  }
  if (last.starts_with("\x1B[K")) {
    last.remove_prefix(3);
  }
  std::string lastLine(last);
  static const std::regex kDrops("([0-9]+) repl(y|ies) lost to a full queue");
  std::smatch match;
  if (!std::regex_search(lastLine, match, kDrops)) {
    // The summary line leaves the count out when it is zero.
    if (lastLine.rfind("serverlist: ", 0) == 0 &&
        lastLine.find(" answered (") != std::string::npos) {
      return 0;
    }
    return std::nullopt;
  }
  return parseUnsigned(match.str(1));
}

std::optional<std::uint64_t> baselinePeakQueueBytes(std::string_view text) {
  constexpr std::string_view kKey = "baseline peak_queue_bytes=";
  std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view digits = text.substr(at + kKey.size());
  return parseUnsigned(digits.substr(0, digits.find_first_of("\r\n")));
}

}  // namespace scale_bench
