// Running a child: pinned, at a real-time priority or as another user, ending with the bench.

#ifndef SERVERLIST_BENCH_SCALE_BENCH_CHILD_H_
#define SERVERLIST_BENCH_SCALE_BENCH_CHILD_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "shared/clock.h"

namespace scale_bench {

// Who an unprivileged client runs as.
struct Credentials {
  uid_t uid = 65534;
  gid_t gid = 65534;
  std::string name = "uid/gid 65534";
};

// Looked up before fork, since getpwnam may not be called between fork and exec. A system
// without the user (or with a nobody that is root) gets the traditional 65534.
Credentials lookUpNobody();

struct Launch {
  std::vector<std::string> argv;
  std::string directory;  // empty: the bench's own
  int in = -1;
  int out = -1;
  int err = -1;
  int cpu = -1;
  int fifoPriority = 0;               // 0: normal scheduling
  std::optional<Credentials> dropTo;  // the user to become before exec; none: stay as we are
  pid_t parent = -1;                  // set by startChild
};

struct Started {
  pid_t pid = -1;
  std::string error;               // set when it did not start
  std::vector<std::string> notes;  // settings that could not be applied
};

// Forks and execs `launch`; the pid, or why it did not start. Affinity and priority are
// applied where the machine allows, and the notes say where it did not.
Started startChild(Launch launch);

// Waits for `pid` until `deadline`, then kills it. True when it ended by itself.
bool reapBefore(pid_t pid, Nanos deadline, int& status, rusage& usage);

// A pidfd becomes readable when the process exits, so the sampling loop wakes at once.
UniqueFd openPidfd(pid_t pid);

// A wait status as text: how the child ended.
std::string describeStatus(int status);

}  // namespace scale_bench

#endif  // SERVERLIST_BENCH_SCALE_BENCH_CHILD_H_
