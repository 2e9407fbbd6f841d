// Persistence of the in-memory core: nothing to write.
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

bool run_persist_cycle(TalvirBridge& b) { return !b.persist.data_dir.has_value() || b.persist.usable.load(); }
bool persist_snapshot_locked(TalvirBridge& b) { return !b.persist.data_dir.has_value() || b.persist.usable.load(); }

}  // namespace talvir::core
