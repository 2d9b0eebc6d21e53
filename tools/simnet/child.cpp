// The command run under the simulator, and the signals that end the run.

#include "simnet/child.h"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>  // environ, with _GNU_SOURCE as g++ and clang++ define it

#include <cstdio>
#include <cstring>

#include "shared/clock.h"

namespace simnet {

// How long stopChild waits after SIGTERM before it sends SIGKILL.
constexpr Nanos kChildGrace = 2 * kSecond;

// A normal exit gives its own code and death by a signal gives 128 plus the signal number
// (SIGTERM, 15, gives 143). Any other status gives 1.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return 1;
}

// spawnCommand resets these signals to their default actions in the child.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

bool spawnCommand(Child& child, std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& arg : command) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t handled = handledSignals();
  // The child starts with an empty mask and default actions for the handled signals, so the
  // parent's mask and its handlers for these signals do not carry over.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &handled);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp searches PATH for argv[0].
  int error = posix_spawnp(&child.pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "simnet: cannot run %s: %s\n", argv[0], std::strerror(error));
    child.pid = -1;
    return false;
  }
  child.running = true;
  return true;
}

// Returns true once the child is reaped, or if it was not running. With WNOHANG it returns false
// while the child still runs.
bool reapChild(Child& child, int options) {
  if (!child.running) {
    return true;
  }
  int status = 0;
  if (waitpid(child.pid, &status, options) == child.pid) {
    child.running = false;
    child.status = status;
    return true;
  }
  return false;
}

void stopChild(Child& child) {
  if (!child.running) {
    return;
  }
  kill(child.pid, SIGTERM);
  Nanos giveUpAt = monotonicNow() + kChildGrace;
  // Polls every 10 ms, limited by the grace deadline and by 1000 tries.
  for (int tries = 0; tries < 1000 && monotonicNow() < giveUpAt; ++tries) {
    if (reapChild(child, WNOHANG)) {
      return;
    }
    timespec pause{0, 10 * kMillisecond};
    nanosleep(&pause, nullptr);
  }
  // SIGKILL cannot be caught, so the blocking wait that follows ends.
  kill(child.pid, SIGKILL);
  reapChild(child, 0);
}

}  // namespace simnet
