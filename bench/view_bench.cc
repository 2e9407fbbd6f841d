// The page reads its state after every action and every 2 s: the view and
// its serialization for a core with 100 entities of 10 members each, the
// active one with a priority selection, monitor events and unread rows.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include "core/bridge/records/app_state.h"
#include "core/bridge/view.h"
#include "core/bridge/view_records.h"
#include "core/routing/testing/view_fixture.h"

namespace talvir::core {
namespace view_bench {

using testing::gid;
using testing::pid;

struct Scene : testing::ViewFixture {
  Scene() {
    std::vector<chat::PersistedRow> rows;
    for (uint8_t g = 1; g <= 100; ++g) {
      if (g % 3 == 0)
        joined(gid(g), g % 2 ? std::optional<std::string>("Joined group") : std::nullopt);
      else if (g % 7 == 0)
        channel(gid(g));
      else
        owned(gid(g), g % 2 ? std::optional<std::string>("Group with a name") : std::nullopt, 10);
      std::vector<ParticipantId> members;
      for (uint8_t m = 1; m <= 10; ++m) members.push_back(pid(m));
      roster(gid(g), members, pid(1));
      rows.push_back(row(gid(g), pid(2), pid(1), g, "unread", g % 5 == 0));
    }
    restore(std::move(rows));
    activate(gid(1));
    set_screen(state::Screen::GroupFeedOwner);
    b->priority.with([&](state::PriorityState& s) {
      s.recipients[gid(1)] = {pid(2), pid(5), pid(9)};
      s.compose_drafts[gid(1)] = "draft";
      for (uint8_t m = 2; m <= 10; ++m) state::record_monitor_event(s, gid(1), pid(m), pid(1), m, kStartSecs - m);
    });
    state::set_open_dialog(b->dialog, gid(1), 2);
  }
};

void BM_BuildView(benchmark::State& st) {
  Scene s;
  for (auto _ : st) benchmark::DoNotOptimize(build_view_state(s.core()));
}
BENCHMARK(BM_BuildView)->Repetitions(talvir::bench::repetitions(5))->ReportAggregatesOnly(true);

void BM_BuildAndSerialize(benchmark::State& st) {
  Scene s;
  for (auto _ : st)
    benchmark::DoNotOptimize(records::serialize_app_state(records::build_ui_state(build_view_state(s.core()))));
}
BENCHMARK(BM_BuildAndSerialize)->Repetitions(talvir::bench::repetitions(5))->ReportAggregatesOnly(true);

}  // namespace view_bench
}  // namespace talvir::core
