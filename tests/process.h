#ifndef SERVERLIST_TESTS_PROCESS_H_
#define SERVERLIST_TESTS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// Child processes for the end-to-end tests: the real binaries, run and ended by pid.

struct Finished {
  bool exited = false;  // false: killed by a signal (or by the timeout)
  int status = -1;      // exit status, or the signal number
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

// Where a run's standard output and error are captured: pipes, or one of them a pseudo-terminal
// in raw mode, so that the child sees a terminal and the bytes arrive as it wrote them.
// kBothOnTerminal gives each of the two a terminal of its own.
enum class CapturedOutput { kPipe, kTerminal, kErrorOnTerminal, kBothOnTerminal };
// The width of those terminals.
inline constexpr unsigned short kTerminalColumns = 64;

// Runs `argv` in `directory` with standard output and error captured; kills it with SIGKILL
// if it is still running after `timeout`.
Finished runProcess(const std::vector<std::string>& argv, const std::string& directory,
                    std::chrono::milliseconds timeout,
                    CapturedOutput output = CapturedOutput::kPipe);

// A started child whose standard output is readable through `out` (when asked for).
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts `argv` in `directory`. With `captureOut`, standard output goes to a pipe that the
// caller reads from `out` and closes; otherwise to /dev/null. Standard error is inherited.
Child startProcess(const std::vector<std::string>& argv, const std::string& directory,
                   bool captureOut);

// Waits for a started child for at most `timeout`, then kills it. Returns how it ended.
Finished waitProcess(Child& child, std::chrono::milliseconds timeout);

// Reads one line (without its line feed) from `fd`, waiting at most `timeout`.
std::string readLine(int fd, std::chrono::milliseconds timeout);

// The simulator's first line, "ready key=value ...", read from `fd` within `timeout`, as its
// fields; empty when the line is not that.
std::map<std::string, std::string> readReadyLine(int fd, std::chrono::milliseconds timeout);

// The masters of a ready line's fields, as HOST:PORT texts from its masters= field, master 0
// first; empty when it has none.
std::vector<std::string> readyMasters(const std::map<std::string, std::string>& ready);

// Reads from `fd` until its end, waiting at most `timeout` in all.
std::string readAll(int fd, std::chrono::milliseconds timeout);

// `argv` run as the unprivileged user nobody when the tests run as root, so that the system's
// limits for ordinary users apply; as it is otherwise.
std::vector<std::string> asNobody(std::vector<std::string> argv);

// A new empty directory under the system's temporary directory, removed with its files by
// removeDirectory.
std::string makeTempDirectory();
void removeDirectory(const std::string& path);

std::string readFile(const std::string& path);

#endif  // SERVERLIST_TESTS_PROCESS_H_
