/*
 * Keeps, for each thread, the ranks of the locks it holds, so that taking one out of order ends in
 * fatal() rather than a possible deadlock.
 */
#include "base/locked.h"

#include <string>
#include <vector>

namespace talvir::lock_rank {
namespace {
thread_local std::vector<int> held;
}

bool checking_enabled() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

void acquire(int rank, std::string_view name) {
  if (rank == 0 || !checking_enabled()) return;
  // While holding 10 and 20, asking for 15 or 20 is fatal and asking for 30 passes.
  for (int r : held) {
    if (r >= rank) {
      fatal("lock order violated: " + std::string(name) + " (rank " + std::to_string(rank) +
            ") taken while holding rank " + std::to_string(r));
    }
  }
  held.push_back(rank);
}

void release(int rank) {
  if (rank == 0 || !checking_enabled()) return;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (*it == rank) {
      // A reverse iterator's base() lies one past its element, so it is stepped on first to erase
      // the match itself.
      held.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace talvir::lock_rank
