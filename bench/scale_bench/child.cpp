// Running a child: pinned, at a real-time priority or as another user, ending with the bench.

#include "scale_bench/child.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "scale_bench/files.h"

namespace scale_bench {
namespace {

// What the child tells the parent through a close-on-exec pipe before exec; an empty pipe means
// exec succeeded with every setting applied.
enum ChildStep : int {
  kStepAffinity = 1,  // not fatal
  kStepScheduler,     // not fatal
  kStepDirectory,
  kStepRedirect,
  kStepCredentials,
  kStepStillRoot,
  kStepParentGone,
  kStepExec,
};

struct ChildReport {
  int step = 0;
  int error = 0;
};

const char* stepText(int step) {
  switch (step) {
    case kStepAffinity:
      return "cannot pin to its CPU";
    case kStepScheduler:
      return "real-time priority refused";
    case kStepDirectory:
      return "cannot enter its directory";
    case kStepRedirect:
      return "cannot redirect its output";
    case kStepCredentials:
      return "cannot drop its privileges (setgroups, setgid, setuid)";
    case kStepStillRoot:
      return "could become root again after dropping its privileges";
    case kStepParentGone:
      return "cannot be tied to the bench's lifetime";
    default:
      return "cannot be executed";
  }
}

// Between fork and exec: only async-signal-safe calls.
void reportStep(int pipe, int step) {
  ChildReport report{step, errno};
  if (::write(pipe, &report, sizeof report) < 0) {
    // Nothing else can be done about it here.
  }
}

[[noreturn]] void runChild(const Launch& launch, char* const* argv, int pipe) {
  if (launch.cpu >= 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(launch.cpu, &cpus);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
      reportStep(pipe, kStepAffinity);
    }
  }
  if (launch.fifoPriority > 0) {
    sched_param param{};
    param.sched_priority = launch.fifoPriority;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
      reportStep(pipe, kStepScheduler);
    }
  }
  if (!launch.directory.empty() && chdir(launch.directory.c_str()) != 0) {
    reportStep(pipe, kStepDirectory);
    _exit(127);
  }
  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[] = {launch.in, launch.out, launch.err};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0 && dup2(sources[i], targets[i]) < 0) {
      reportStep(pipe, kStepRedirect);
      _exit(127);
    }
  }
  if (launch.dropTo) {
    // Supplementary groups first and the user last: each step needs the privilege that the
    // next one gives up.
    if (setgroups(0, nullptr) != 0 || setgid(launch.dropTo->gid) != 0 ||
        setuid(launch.dropTo->uid) != 0) {
      reportStep(pipe, kStepCredentials);
      _exit(127);
    }
    if (setuid(0) == 0 || geteuid() == 0 || getegid() == 0) {
      errno = EPERM;
      reportStep(pipe, kStepStillRoot);
      _exit(127);
    }
  }
  // Ends with the bench, however the bench ends (SIGKILL too); set after the change of
  // credentials, which clears it. A bench already gone by now has a new parent.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launch.parent) {
    reportStep(pipe, kStepParentGone);
    _exit(127);
  }
  execv(argv[0], argv);
  reportStep(pipe, kStepExec);
  _exit(127);
}

}  // namespace

Credentials lookUpNobody() {
  Credentials nobody;
  if (const passwd* entry = getpwnam("nobody"); entry != nullptr && entry->pw_uid != 0) {
    nobody.uid = entry->pw_uid;
    nobody.gid = entry->pw_gid;
    nobody.name = "nobody (uid " + std::to_string(entry->pw_uid) + ", gid " +
                  std::to_string(entry->pw_gid) + ")";
  }
  return nobody;
}

Started startChild(Launch launch) {
  Started started;
  launch.parent = getpid();
  std::vector<char*> argv;
  for (const std::string& arg : launch.argv) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    started.error = "pipe: " + errnoText();
    return started;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  pid_t pid = fork();
  if (pid < 0) {
    started.error = "fork: " + errnoText();
    return started;
  }
  if (pid == 0) {
    runChild(launch, argv.data(), writeEnd.get());
  }
  writeEnd.reset();
  // Bounded: the child writes a few reports at most, then exec or _exit closes the pipe.
  for (int reads = 0; reads < 16; ++reads) {
    ChildReport report;
    ssize_t n = ::read(readEnd.get(), &report, sizeof report);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n != static_cast<ssize_t>(sizeof report)) {
      break;
    }
    std::string text =
        launch.argv[0] + ": " + stepText(report.step) + " (" + errnoText(report.error) + ")";
    if (report.step >= kStepDirectory) {
      started.error = text;
    } else {
      started.notes.push_back(text);
    }
  }
  if (!started.error.empty()) {
    waitpid(pid, nullptr, 0);
    return started;
  }
  started.pid = pid;
  return started;
}

bool reapBefore(pid_t pid, Nanos deadline, int& status, rusage& usage) {
  for (int polls = 0; polls < 1'000'000; ++polls) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid || (done < 0 && errno != EINTR)) {
      return done == pid;
    }
    if (monotonicNow() >= deadline) {
      break;
    }
    timespec pause{0, static_cast<long>(kMillisecond)};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  for (int waits = 0; waits < 100 && wait4(pid, &status, 0, &usage) < 0 && errno == EINTR;
       ++waits) {
  }
  return false;
}

UniqueFd openPidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  }
  return "ended oddly";
}

}  // namespace scale_bench
