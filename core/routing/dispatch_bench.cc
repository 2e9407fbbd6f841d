/*
 * Measures dispatch_action on a core built without its threads and filled with 100 entities, once
 * for a menu toggle and once for opening and closing the groups list. Each iteration drains the
 * wake channel at its end, so rings from earlier iterations don't pile up.
 */
#include <benchmark/benchmark.h>

#include "core/bridge/bridge.h"
#include "core/bridge/state/registry.h"
#include "core/routing/routing.h"

namespace talvir::core {
namespace dispatch_bench {

BridgeRef core_with_entities(int n) {
  BridgeOptions o;
  o.start_threads = false;
  auto b = new_bridge_state(o);
  for (int i = 0; i < n; ++i) {
    std::array<uint8_t, 16> id{};
    // Two bytes of the index keep ids distinct for up to 65536 entities: index 300 gives bytes 44
    // and 1.
    id[0] = static_cast<uint8_t>(i);
    id[1] = static_cast<uint8_t>(i >> 8);
    state::EntityRecord r;
    r.name = "Group " + std::to_string(i);
    r.my_role = i % 3 == 0 ? state::EntityRole::Member : state::EntityRole::Owner;
    state::registry_insert(b->registry, GroupId(id), r);
  }
  return b;
}

// A navigation action on an in-memory core: routing, the transition and the
// (empty) persistence steps.
void BM_DispatchNavigation(benchmark::State& st) {
  auto b = core_with_entities(100);
  for (auto _ : st) {
    dispatch_action(*b, act::ToggleMenu{});
    b->wake_channel->drain();
  }
}
BENCHMARK(BM_DispatchNavigation);

void BM_DispatchListOverlay(benchmark::State& st) {
  auto b = core_with_entities(100);
  for (auto _ : st) {
    dispatch_action(*b, act::OpenGroupsList{});
    dispatch_action(*b, act::CloseOverlay{});
    b->wake_channel->drain();
  }
}
BENCHMARK(BM_DispatchListOverlay);

}  // namespace dispatch_bench
}  // namespace talvir::core
