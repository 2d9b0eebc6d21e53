// The command run under the simulator, and the signals that end the run.

#ifndef SERVERLIST_TOOLS_SIMNET_CHILD_H_
#define SERVERLIST_TOOLS_SIMNET_CHILD_H_

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace simnet {

// The command after "--": its pid once started (-1 before, or when it could not be started),
// and its wait status once reaped.
struct Child {
  pid_t pid = -1;
  bool running = false;
  int status = 0;
};

// Signals are read from a signalfd, so they are blocked here and unblocked again in the child.
sigset_t handledSignals();

// The exit status that passes a wait status on: the code, or 128 + the signal.
int exitCodeOf(int status);

// Starts `command` from PATH with the handled signals unblocked and at their defaults. On
// failure it says why on standard error.
bool spawnCommand(Child& child, std::vector<std::string>& command);

// Reaps the child if it has ended (`options` as for waitpid); true once it is no longer running.
bool reapChild(Child& child, int options);

// Asks the command to stop, then insists after a grace period. Only our own child, by pid.
void stopChild(Child& child);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_CHILD_H_
