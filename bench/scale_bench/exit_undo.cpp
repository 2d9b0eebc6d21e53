// What the bench undoes on every way out: net.core.rmem_max, and the directory of the run.

#include "scale_bench/exit_undo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"
#include "common/write_fully.h"
#include "scale_bench/files.h"
#include "scale_bench/text.h"

namespace scale_bench {
namespace {

constexpr const char* kRmemMaxPath = "/proc/sys/net/core/rmem_max";

// The bench's one piece of process-wide state: a signal handler reaches nothing else. The
// machine's value is read just before each run changes it (others may change it between runs
// on a shared machine); `changed` is set before a new value is written and cleared only after
// the old value is back, so a signal in between at worst writes the old value once more, and
// `original` is only written while `changed` is clear.
struct ExitUndo {
  char original[32] = {};  // the machine's rmem_max as text, with its line feed
  std::size_t originalLength = 0;
  volatile sig_atomic_t changed = 0;
  char runDirectory[64] = {};  // set while a run that is not kept is in progress
  volatile sig_atomic_t runDirectorySet = 0;
};
ExitUndo exitUndo;

Status captureRmemMax() {
  std::optional<std::uint64_t> value = readRmemMax();
  if (!value) {
    return Status::failure(std::string("cannot read ") + kRmemMaxPath + ": " + errnoText());
  }
  std::string text = std::to_string(*value) + "\n";
  std::memcpy(exitUndo.original, text.data(), text.size());
  exitUndo.originalLength = text.size();
  return Status::success();
}

void putBackRmemMaxAtExit() {
  putBackRmemMax();
}

// Async-signal-safe: open, getdents64, unlinkat, lseek, rmdir and close only (opendir and
// std::filesystem allocate). A run directory holds plain files only.
void removeRunDirectoryNow() {
  if (exitUndo.runDirectorySet == 0) {
    return;
  }
  const int savedErrno = errno;
  int directory = ::open(exitUndo.runDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    // Removing entries while listing may hide some from the listing: list again until a pass
    // removes nothing.
    alignas(8) char entries[4096];
    for (int passes = 0; passes < 8; ++passes) {
      bool removed = false;
      for (int reads = 0; reads < 256; ++reads) {
        long n = syscall(SYS_getdents64, directory, entries, sizeof entries);
        if (n <= 0) {
          break;
        }
        for (long at = 0; at < n;) {
          // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
          unsigned short length = 0;
          std::memcpy(&length, entries + at + 16, sizeof length);
          const char* name = entries + at + 19;
          bool dots = name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
          if (!dots && unlinkat(directory, name, 0) == 0) {
            removed = true;
          }
          at += length > 0 ? length : n;
        }
      }
      if (!removed || lseek(directory, 0, SEEK_SET) != 0) {
        break;
      }
    }
    ::close(directory);
  }
  rmdir(exitUndo.runDirectory);
  errno = savedErrno;
}

// Puts the machine's value back and removes the run in progress, then dies of the same
// signal, so that whoever started the bench sees how it ended. The signal is blocked while its
// handler runs: raise() takes effect on return, with the default action.
void onEndingSignal(int signal) {
  putBackRmemMax();
  removeRunDirectoryNow();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

// Signals that end the bench by default and can be caught, including those of a fault and of
// abort() (which std::terminate calls for an exception that nothing catches).
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGABRT, SIGSEGV,   SIGBUS,  SIGFPE,
                                  SIGILL,  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

}  // namespace

std::optional<std::uint64_t> readRmemMax() {
  std::string text;
  if (!readFile(kRmemMaxPath, text)) {
    return std::nullopt;
  }
  text.erase(std::min(text.find('\n'), text.size()));
  return parseUnsigned(text);
}

std::string rmemMaxBeforeLastRun() {
  if (exitUndo.originalLength == 0) {
    return "";
  }
  return std::string(exitUndo.original, exitUndo.originalLength - 1);
}

bool putBackRmemMax() {
  if (exitUndo.changed == 0) {
    return true;
  }
  const int savedErrno = errno;
  bool done = false;
  int fd = ::open(kRmemMaxPath, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::write(fd, exitUndo.original, exitUndo.originalLength);
    done = n == static_cast<ssize_t>(exitUndo.originalLength);
    ::close(fd);
  }
  if (done) {
    exitUndo.changed = 0;
  }
  errno = savedErrno;
  return done;
}

Status installExitUndo() {
  struct sigaction action {};
  action.sa_handler = onEndingSignal;
  sigfillset(&action.sa_mask);  // one handler at a time
  for (int signal : kEndingSignals) {
    if (sigaction(signal, &action, nullptr) != 0) {
      return Status::failure("sigaction " + std::string(strsignal(signal)) + ": " + errnoText());
    }
  }
  if (std::atexit(putBackRmemMaxAtExit) != 0) {
    return Status::failure("atexit: cannot register the put-back of net.core.rmem_max");
  }
  return Status::success();
}

RunDirectoryMark::RunDirectoryMark(const std::string& path) {
  if (path.size() < sizeof exitUndo.runDirectory) {
    std::memcpy(exitUndo.runDirectory, path.c_str(), path.size() + 1);
    exitUndo.runDirectorySet = 1;
  }
}

RunDirectoryMark::~RunDirectoryMark() {
  exitUndo.runDirectorySet = 0;
}

RmemMaxScope::~RmemMaxScope() {
  if (engaged) {
    putBackRmemMax();
  }
}

Status RmemMaxScope::set(std::uint64_t wanted) {
  value = wanted;
  if (exitUndo.changed != 0) {
    return Status::failure("net.core.rmem_max still holds an earlier run's value");
  }
  if (Status captured = captureRmemMax(); !captured.ok()) {
    return captured;
  }
  exitUndo.changed = 1;  // from here on every way out writes the old value back
  engaged = true;
  UniqueFd file(::open(kRmemMaxPath, O_WRONLY | O_CLOEXEC));
  std::string text = std::to_string(value) + "\n";
  if (!file.valid() || !writeFully(file.get(), text)) {
    Status failed = Status::failure("cannot set net.core.rmem_max to " + std::to_string(value) +
                                    ": " + errnoText());
    putBackRmemMax();
    return failed;
  }
  file.reset();
  if (readRmemMax() != value) {
    return Status::failure("net.core.rmem_max did not take the value " + std::to_string(value));
  }
  return Status::success();
}

std::optional<std::string> RmemMaxScope::changedByOthers() const {
  std::optional<std::uint64_t> now = readRmemMax();
  if (now == value) {
    return std::nullopt;
  }
  return "net.core.rmem_max was changed during the run by another process (found " +
         (now ? std::to_string(*now) : std::string("?")) + ", set " + std::to_string(value) + ")";
}

Status RmemMaxScope::putBack() {
  engaged = false;
  if (!putBackRmemMax()) {
    return Status::failure(std::string("cannot put net.core.rmem_max back to ") +
                           std::string(exitUndo.original, exitUndo.originalLength - 1) + ": " +
                           errnoText());
  }
  return Status::success();
}

}  // namespace scale_bench
