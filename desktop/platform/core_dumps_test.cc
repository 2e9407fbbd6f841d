#include "desktop/platform/core_dumps.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace talvir::desktop {
namespace core_dumps_test {

// What a child sees, as exit bits: 1 dumpable, 2 a soft core limit above
// zero, 4 a hard one. The child first allows dumps as far as its hard limit.
int child_view(bool forbid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit start;
    ::getrlimit(RLIMIT_CORE, &start);
    start.rlim_cur = start.rlim_max;
    ::setrlimit(RLIMIT_CORE, &start);
    if (forbid && !forbid_core_dumps()) ::_exit(64);
    int bits = 0;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) bits |= 1;
    struct rlimit now;
    ::getrlimit(RLIMIT_CORE, &now);
    if (now.rlim_cur != 0) bits |= 2;
    if (now.rlim_max != 0) bits |= 4;
    ::_exit(bits);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CoreDumps, AfterTheCallTheProcessIsNotDumpableAndItsCoreLimitsAreZero) {
  struct rlimit mine;
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &mine), 0);
  int before = child_view(false);
  EXPECT_EQ(before & 1, 1);  // a fresh process may be dumped and traced
  EXPECT_EQ(before & 6, mine.rlim_max != 0 ? 6 : 0);
  EXPECT_EQ(child_view(true), 0);
}

}  // namespace core_dumps_test
}  // namespace talvir::desktop
