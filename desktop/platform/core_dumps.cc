#include "desktop/platform/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace talvir::desktop {

bool forbid_core_dumps() {
  // The limit first: it also covers a kernel set to dump non-dumpable
  // processes for root (fs.suid_dumpable=2); the hard limit keeps any library
  // from raising it again.
  struct rlimit none = {0, 0};
  bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
  bool hidden = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return limited && hidden;
}

}  // namespace talvir::desktop
