// Lifetimes end on each device's own clock: no message tells a member that a
// group expired, so every device runs the sweep itself, whether or not an
// invitation code is live.
#include "core/bridge/bridge.h"
#include "core/lifecycle/cascade.h"
#include "core/lifecycle/handlers.h"

namespace talvir::core {

void expire_entities(TalvirBridge& b, int64_t now_wall_ns) {
  const state::UnixTime now = now_wall_ns < 0 ? state::UnixTime{}
                                              : state::UnixTime{static_cast<uint64_t>(now_wall_ns / 1'000'000'000),
                                                                static_cast<uint32_t>(now_wall_ns % 1'000'000'000)};
  b.blocks.with([&](state::BlockMap& m) { state::drop_expired_blocks(m, now.secs); });
  std::vector<GroupId> due;
  b.registry.expires_at.with([&](std::map<GroupId, state::UnixTime>& m) {
    for (const auto& [g, at] : m)
      if (at <= now) due.push_back(g);
  });
  for (const auto& g : due) {
    const bool active = *b.active_entity.lock() == g;
    if (try_cascade_terminated_entity(b, g) && active) apply_ui_event(b, state::ui::GoHome{});
  }
}

void expire_entities(TalvirBridge& b) { expire_entities(b, b.clock().wall_ns()); }

}  // namespace talvir::core
