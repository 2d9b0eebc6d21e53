/*
 * Starts the binaries under test with posix_spawn in a chosen directory, with standard input from
 * /dev/null, and collects what they write through pipes or raw pseudo-terminals. runProcess covers
 * a whole run: it opens one capture pair per stream, spawns, closes the child's ends, reads both
 * streams until each closes or the deadline passes, then reaps the child through reap, which kills
 * it with SIGKILL at the deadline. startProcess and waitProcess split a run in two for children
 * that keep running, whose output the caller reads with readLine, readReadyLine or readAll. The
 * remaining helpers make and remove temporary directories, read files, and drop root through
 * setpriv.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Declared here so that spawn can hand the test's own environment to each child.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into the strings of `argv`, so `argv` must outlive the result. The const_cast
// only fits the char* type that posix_spawn takes, and the trailing null is the end mark that exec
// needs.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) {
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// A negative `outFd` sends standard output to /dev/null, and a negative `errFd` leaves standard
// error inherited. The dup2 actions run in the child, so the originals opened with O_CLOEXEC close
// at exec while the copies on 1 and 2 stay open.
pid_t spawn(const std::vector<std::string>& argv, const std::string& directory, int outFd,
            int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (errFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  }
  // Non-portable extension: the child changes into `directory` before exec, and the test process
  // keeps its own working directory.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = -1;
  std::vector<char*> args = argvPointers(argv);
  // posix_spawn takes args[0] as a path and does no PATH search, so argv[0] must name the file
  // itself.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return pid;
}

// A pseudo-terminal pair: out[0] is the side the test reads, out[1] the terminal the child gets.
void openTerminal(int out[2]) {
  out[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0) {
    throw std::runtime_error("posix_openpt");
  }
  // O_NOCTTY keeps the test process from taking this terminal as its controlling terminal.
  out[1] = open(ptsname(out[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode{};
  if (out[1] < 0 || tcgetattr(out[1], &mode) != 0) {
    throw std::runtime_error("open the terminal");
  }
  // No line feed to CR LF, no echo: the bytes come through as written.
  cfmakeraw(&mode);
  if (tcsetattr(out[1], TCSANOW, &mode) != 0) {
    throw std::runtime_error("tcsetattr");
  }
  // A child that asks for its window size sees kTerminalColumns (64) columns and 24 rows.
  winsize size{};
  size.ws_row = 24;
  size.ws_col = kTerminalColumns;
  if (ioctl(out[1], TIOCSWINSZ, &size) != 0) {
    throw std::runtime_error("TIOCSWINSZ");
  }
}

// Rounds up by one millisecond so that poll does not wake just before the deadline and spin. With
// 0.4 ms left, duration_cast gives 0 and the function returns 1. Past the deadline it returns 0,
// so poll returns at once and the caller's clock check ends its loop.
int remainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// Polls waitpid every 2 ms instead of blocking, so that it can act at `end`. Past `end` it sends
// SIGKILL and then waits without a limit. A killed child reports exited false and its signal
// number, for example 9. `elapsed` runs from `start`, so it includes the time spent reading
// output.
Finished reap(pid_t pid, Clock::time_point start, Clock::time_point end) {
  Finished finished;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      break;
    }
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  finished.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  finished.exited = WIFEXITED(status);
  finished.status = finished.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return finished;
}

}  // namespace

Finished runProcess(const std::vector<std::string>& argv, const std::string& directory,
                    std::chrono::milliseconds timeout, CapturedOutput output) {
  int out[2];
  int err[2];
  if (output == CapturedOutput::kTerminal || output == CapturedOutput::kBothOnTerminal) {
    openTerminal(out);
  } else if (pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  if (output == CapturedOutput::kErrorOnTerminal || output == CapturedOutput::kBothOnTerminal) {
    openTerminal(err);
  } else if (pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + timeout;
  pid_t pid = spawn(argv, directory, out[1], err[1]);
  // The parent's copies of the write ends must be closed. Otherwise read never sees end of file on
  // a pipe once the child exits, and the loop would run until the timeout.
  close(out[1]);
  close(err[1]);

  std::string captured[2];
  // Index 0 is standard output and index 1 standard error, in both `fds` and `captured`.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && Clock::now() < end) {
    if (poll(fds, 2, remainingMs(end)) <= 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[65536];
      // Both streams are drained as data comes, so a child writing a lot to one of them never
      // blocks on a full pipe while the other is still open.
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        captured[i].append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // A terminal reads EIO rather than end of file once the child has closed it.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Reaping comes after reading. If the deadline cut the reading short, reap finds the child still
  // running and kills it, and the ends still open are closed below.
  Finished finished = reap(pid, start, end);
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) {
      close(fd.fd);
    }
  }
  finished.out = std::move(captured[0]);
  finished.err = std::move(captured[1]);
  return finished;
}

// Without `captureOut`, `out` stays {-1, -1}, so spawn sends standard output to /dev/null.
// Standard error always gets -1 and is inherited. The caller owns `child.out` and must close it.
Child startProcess(const std::vector<std::string>& argv, const std::string& directory,
                   bool captureOut) {
  Child child;
  int out[2] = {-1, -1};
  if (captureOut && pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  child.pid = spawn(argv, directory, out[1], -1);
  if (captureOut) {
    close(out[1]);
    child.out = out[0];
  }
  return child;
}

// The deadline counts from this call. `pid` is reset to -1 so that a later stop() sees no child to
// wait for. `child.out` is left open for the caller.
Finished waitProcess(Child& child, std::chrono::milliseconds timeout) {
  const Clock::time_point start = Clock::now();
  Finished finished = reap(child.pid, start, start + timeout);
  child.pid = -1;
  return finished;
}

// Reads one byte at a time so it never takes bytes past the line feed, which stay for the next
// read. It returns what it has at a line feed, end of file, a read error or the deadline, and the
// caller cannot tell these apart.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point end = Clock::now() + timeout;
  std::string line;
  while (Clock::now() < end) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, remainingMs(end)) <= 0) {
      continue;
    }
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0 || c == '\n') {
      break;
    }
    line.push_back(c);
  }
  return line;
}

// Each word after "ready" is split at its first '='. A word without '=' maps to an empty value,
// and a repeated key keeps its last value. For example, "ready master=h:1 x" gives {master: "h:1",
// x: ""}. A ready line with no fields also returns an empty map, just as a failed read does.
std::map<std::string, std::string> readReadyLine(int fd, std::chrono::milliseconds timeout) {
  std::istringstream ready(readLine(fd, timeout));
  std::string word;
  std::map<std::string, std::string> fields;
  if (!(ready >> word) || word != "ready") {
    return fields;
  }
  for (std::string field; ready >> field;) {
    const std::size_t equals = field.find('=');
    fields[field.substr(0, equals)] = equals == std::string::npos ? "" : field.substr(equals + 1);
  }
  return fields;
}

// Splits the value at commas, so "a:1,b:2" gives {"a:1", "b:2"}. An empty value gives no entries.
std::vector<std::string> readyMasters(const std::map<std::string, std::string>& ready) {
  std::vector<std::string> masters;
  const auto field = ready.find("masters");
  if (field == ready.end()) {
    return masters;
  }
  std::istringstream list(field->second);
  for (std::string master; std::getline(list, master, ',');) {
    masters.push_back(master);
  }
  return masters;
}

// The timeout bounds the whole call, not each read. It stops at end of file, at a read error or at
// the deadline, and returns everything read so far.
std::string readAll(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point end = Clock::now() + timeout;
  std::string text;
  char buffer[65536];
  while (Clock::now() < end) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, remainingMs(end)) <= 0) {
      continue;
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Changes `argv` only when the effective user is root. "--" makes setpriv stop reading options, so
// the test's own argv reaches the program unchanged.
std::vector<std::string> asNobody(std::vector<std::string> argv) {
  if (geteuid() == 0) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  return argv;
}

// mkdtemp fills in the XXXXXX in place in `pattern`'s buffer, which is why the string itself is
// returned.
std::string makeTempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "serverlist-test-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp");
  }
  return pattern;
}

// Errors are ignored so that cleanup can neither throw nor fail a test.
void removeDirectory(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// A file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
