#pragma once
// The result of a persist cycle, apart from the cycle itself so that the
// receiver's handlers can name it without the core's state.
#include <set>

#include "base/ids.h"

namespace talvir::core {

// What a persist cycle left unwritten: the groups whose records went back to
// their journal for the next cycle. Each of the others has on disk every
// record it was marked dirty for before the cycle began, so a caller judges
// only the groups its own work touched: one damaged chat log holds up no
// other group's sends or acknowledgements.
struct PersistCycle {
  std::set<GroupId> failed;
  // Those of them whose failed append could not be taken back: their log
  // may hold the records, and a start would read them.
  std::set<GroupId> left_behind;
  // A write of one of them found no room on the disk.
  bool no_space = false;
  bool durable(const GroupId& g) const { return !failed.contains(g); }
  // True when nothing failed.
  explicit operator bool() const { return failed.empty(); }
};

}  // namespace talvir::core
