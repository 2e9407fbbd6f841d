/*
 * Tests the re-entry gate and its stored configuration on three levels. The gate's step function
 * runs alone over lists of clicks; the range check and the refusals run without a store; the
 * fixture tests save a scenario in a data folder, open that folder again and check what is held
 * back until reentry_resume. core_ is the open core, and a test that reopens the folder resets it
 * first.
 */
#include "core/bridge/reentry.h"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>

#include "base/fs.h"
#include "core/bridge/engine_slot.h"
#include "core/bridge/persist.h"
#include "core/bridge/snapshot/snapshot_file.h"
#include "core/bridge/view.h"
#include "core/routing/routing.h"
#include "core/routing/testing/persist_fixture.h"
#include "mls/file_store.h"

namespace talvir::core {
namespace reentry_test {
using namespace persist_testing;
using namespace std::chrono_literals;

// A view built by hand, so that the gate's steps run without a bridge. The step does not look at
// enabled, only at configured and the values.
ReentryConfigView scenario(uint8_t start, std::vector<uint8_t> numbers, uint8_t end) {
  ReentryConfigView v;
  v.enabled = true;
  v.configured = true;
  v.start_clicks = start;
  v.numbers = SecretBytes(ByteView(numbers));
  v.end_clicks = end;
  return v;
}

// "p" is a plain click, a number is a row; the answers as "L" (still locked) or "o".
std::string run_clicks(ReentryGate& g, const ReentryConfigView& v, const std::vector<int>& clicks) {
  std::string out;
  // One letter per click, so the expected text also fixes the click at which the gate opens, not
  // just that it does.
  for (int c : clicks) out += reentry_gate_step(g, c > 0, static_cast<uint8_t>(c > 0 ? c : 0), v) ? 'L' : 'o';
  return out;
}

struct GateCase {
  const char* name;
  uint8_t start;
  std::vector<uint8_t> numbers;
  uint8_t end;
  std::vector<int> clicks;  // 0 = plain
  const char* answers;
};

// With the wrong second number, 5 matches and 8 resets, so 0 0 5 7 0 has to follow in full and the
// ninth click opens. With a plain click among the numbers, the third click resets without being
// counted, the fourth and fifth are the two start clicks, and the eighth opens.
TEST(ReentryGate, Steps) {
  const GateCase cases[] = {
      {"the whole sequence", 2, {5, 7}, 1, {0, 0, 5, 7, 0}, "LLLLo"},
      {"a wrong second number starts over", 2, {5, 7}, 1, {0, 0, 5, 8, 0, 0, 5, 7, 0}, "LLLLLLLLo"},
      {"a number among start clicks", 2, {5, 7}, 1, {0, 5, 0, 0, 5, 7, 0}, "LLLLLLo"},
      {"a plain click among numbers; the reset click is not counted",
       2,
       {5, 7},
       1,
       {0, 0, 0, 0, 0, 5, 7, 0},
       "LLLLLLLo"},
      {"one start click, then a second plain", 1, {3}, 1, {0, 0, 0, 3, 0}, "LLLLo"},
      {"two end clicks", 1, {3}, 2, {0, 3, 0, 0}, "LLLo"},
      {"a number among end clicks", 1, {3}, 2, {0, 3, 0, 3, 0, 3, 0, 0}, "LLLLLLLo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReentryGate g;
    g.locked = true;
    EXPECT_EQ(run_clicks(g, scenario(c.start, c.numbers, c.end), c.clicks), c.answers);
    EXPECT_FALSE(g.locked);
  }
}

TEST(ReentryGate, OpenAndUnconfiguredGates) {
  ReentryGate open;
  EXPECT_EQ(run_clicks(open, scenario(1, {3}, 1), {0, 3, 0}), "ooo");
  EXPECT_FALSE(open.locked);
  // A locked gate without a scenario accepts no sequence, not even one that would be right for the
  // view above.
  ReentryGate locked;
  locked.locked = true;
  EXPECT_EQ(run_clicks(locked, ReentryConfigView{}, {0, 3, 0, 0, 0}), "LLLLL");
}

TEST(ReentryConfig, RangeChecks) {
  EXPECT_TRUE(reentry_values_valid(1, Bytes{1}, 1));
  EXPECT_TRUE(reentry_values_valid(3, Bytes(10, 100), 3));
  // Each row breaks one rule by one step: start clicks 0 and 4, end clicks 0 and 4, no numbers,
  // eleven numbers, and the numbers 0 and 101.
  const std::tuple<uint8_t, Bytes, uint8_t> refused[] = {
      {0, {1}, 1}, {4, {1}, 1}, {1, {1}, 0}, {1, {1}, 4}, {1, {}, 1}, {1, Bytes(11, 1), 1}, {1, {0}, 1}, {1, {101}, 1},
  };
  for (const auto& [s, n, e] : refused) EXPECT_FALSE(reentry_values_valid(s, n, e));
}

TEST(ReentryConfig, InMemoryCoreHasNowhereToStoreIt) {
  BridgeOptions o;
  o.start_threads = false;
  auto b = new_bridge_state(o);
  EXPECT_EQ(reentry_save(*b, 1, {4}, 1).error(), ReentrySaveError::Unavailable);
  // The range check runs first, so a bad scenario gives Invalid even here.
  EXPECT_EQ(reentry_save(*b, 0, {4}, 1).error(), ReentrySaveError::Invalid);
  EXPECT_FALSE(reentry_config_read(*b).configured);
  EXPECT_EQ(reentry_save_error_text(ReentrySaveError::Unavailable), "unavailable");
  EXPECT_EQ(reentry_save_error_text(ReentrySaveError::WriteFailed), "write_failed");
}

class ReentryTest : public PersistTest {
 protected:
  BridgeOptions threaded() {
    BridgeOptions o = options();
    o.start_threads = true;
    return o;
  }
  BridgeRef open_threaded() {
    Bytes k = test_key();
    return open_persistent_bridge(dir_, k, threaded());
  }
  // Wakes the receiver and waits until a further round has ended. The count is read before the
  // ring, so a round that ends before the wait begins is still seen; false means that none ended
  // in time.
  bool receiver_runs(TalvirBridge& core, std::chrono::milliseconds wait) {
    const uint64_t before = [&] {
      std::lock_guard<std::mutex> g(core.receiver_pulse.mu);
      return core.receiver_pulse.ended;
    }();
    ring_wake(core);
    std::unique_lock<std::mutex> g(core.receiver_pulse.mu);
    return core.receiver_pulse.cv.wait_for(g, wait, [&] { return core.receiver_pulse.ended > before; });
  }
  // Reads the file itself, not the core's memory. A failed load, a missing snapshot and a snapshot
  // without a scenario give the same nullopt.
  std::optional<snapshot::ReentryConfigDto> stored_reentry() {
    auto s = snapshot::load_bridge_snapshot(dir_, test_key());
    if (!s.ok() || !s->has_value()) return std::nullopt;
    return (*s)->reentry;
  }
};

TEST_F(ReentryTest, SaveEnableAndRead) {
  start();
  EXPECT_EQ(reentry_set_enabled(b(), true).error(), ReentrySaveError::Invalid);
  // Disabling without a scenario is still a real save: it writes a snapshot though there is
  // nothing to turn off.
  auto off = reentry_set_enabled(b(), false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->configured);
  EXPECT_TRUE(std::filesystem::exists(snapshot_path()));
  EXPECT_EQ(reentry_save(b(), 2, {1, 2}, 0).error(), ReentrySaveError::Invalid);
  auto saved = reentry_save(b(), 2, {9, 4}, 1);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->enabled && saved->configured);
  EXPECT_EQ(saved->numbers, (SecretBytes{9, 4}));
  EXPECT_EQ(stored_reentry(), (snapshot::ReentryConfigDto{true, 2, Bytes{9, 4}, 1}));
  // Disabling keeps the scenario, in memory and in the file, so enabling it again needs no new
  // numbers.
  auto disabled = reentry_set_enabled(b(), false);
  ASSERT_TRUE(disabled.ok());
  EXPECT_FALSE(disabled->enabled);
  EXPECT_TRUE(disabled->configured);
  EXPECT_EQ(stored_reentry()->enabled, false);
  EXPECT_EQ(reentry_config_read(b()), *disabled);
}

TEST_F(ReentryTest, AFailedWriteKeepsTheOldConfiguration) {
  start();
  ASSERT_TRUE(reentry_save(b(), 1, {3}, 1).ok());
  namespace ft = talvir::testing;
  // Fails the write of the temporary file, before the stored snapshot is replaced.
  auto old = ft::set_write_fault_injector([](ft::WriteStep s) -> std::optional<ft::FaultKind> {
    if (s == ft::WriteStep::kTempWrite) return ft::FaultKind::kFail;
    return std::nullopt;
  });
  EXPECT_EQ(reentry_save(b(), 2, {7, 7}, 2).error(), ReentrySaveError::WriteFailed);
  ft::set_write_fault_injector(std::move(old));
  EXPECT_EQ(reentry_config_read(b()).numbers, (SecretBytes{3}));
  EXPECT_EQ(stored_reentry()->numbers, (Bytes{3}));
}

TEST_F(ReentryTest, AStoredScenarioLocksTheNextStart) {
  start();
  dispatch_action(b(), act::SubmitCreateGroup{});
  ASSERT_EQ(state::registry_counts(b().registry).groups, 1u);
  // Restored by appending: a second restore would show twice.
  state::lock_membership_outbox(b().registry)->push_back(state::PendingTermination{GroupId{}, {}, Bytes{1}});
  ASSERT_TRUE(reentry_save(b(), 1, {12, 3}, 1).ok());
  core_.reset();

  core_ = open_threaded();
  ASSERT_TRUE(persistence_active(b()));
  // Persistence is active but the core is not running: the groups, the engine's state and the
  // receiver are held back until the resume.
  EXPECT_FALSE(b().running.load());
  EXPECT_TRUE(reentry_gate_state(b()));
  EXPECT_EQ(state::registry_counts(b().registry).groups, 0u);
  EXPECT_TRUE(b().mls->with([](mls::MlsEngine& e) { return e.group_ids(); }).empty());
  EXPECT_TRUE(b().parked_receiver.lock()->get() != nullptr);
  EXPECT_FALSE(receiver_runs(b(), 100ms));

  EXPECT_TRUE(reentry_gate_click(b(), false, 0));
  EXPECT_TRUE(reentry_gate_click(b(), true, 12));
  EXPECT_TRUE(reentry_gate_click(b(), true, 4));  // wrong: starts over
  EXPECT_TRUE(reentry_gate_click(b(), false, 0));
  EXPECT_TRUE(reentry_gate_click(b(), true, 12));
  EXPECT_TRUE(reentry_gate_click(b(), true, 3));
  EXPECT_FALSE(reentry_gate_click(b(), false, 0));
  EXPECT_FALSE(reentry_gate_state(b()));

  // Two resumes at once and a third afterwards: the outbox must end with one entry, where a
  // restore run twice would leave two.
  std::thread admission([&] { reentry_resume(core_); });
  std::thread unlock([&] { reentry_resume(core_); });
  admission.join();
  unlock.join();
  reentry_resume(core_);
  EXPECT_TRUE(b().running.load());
  EXPECT_EQ(b().parked_receiver.lock()->get(), nullptr);
  EXPECT_EQ(state::registry_counts(b().registry).groups, 1u);
  EXPECT_EQ(b().mls->with([](mls::MlsEngine& e) { return e.group_ids(); }).size(), 1u);
  EXPECT_EQ(state::lock_membership_outbox(b().registry)->size(), 1u);
  EXPECT_TRUE(reentry_config_read(b()).enabled);
  EXPECT_TRUE(receiver_runs(b(), 5s));
}

// Start clicks of 0 are out of range, so restore_reentry_config refuses them; the gate is locked
// all the same and, with no scenario, none of the clicks opens it.
TEST_F(ReentryTest, AStoredScenarioOutOfRangeLocksWithoutOne) {
  snapshot::BridgeStateSnapshot s;
  s.reentry = snapshot::ReentryConfigDto{true, 0, Bytes{1}, 1};
  ASSERT_TRUE(snapshot::save_bridge_snapshot(dir_, test_key(), snapshot::write_bridge_snapshot_json(s)).ok());
  start();
  EXPECT_FALSE(b().running.load());
  EXPECT_TRUE(reentry_gate_state(b()));
  EXPECT_FALSE(reentry_config_read(b()).configured);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(reentry_gate_click(b(), i % 2 == 0, 1));
}

TEST_F(ReentryTest, ResumeOnARunningCoreDoesNothing) {
  start();
  ASSERT_TRUE(b().running.load());
  // The stored snapshot now holds the same entry as memory; a resume that restored again would
  // append it and give two.
  state::lock_membership_outbox(b().registry)->push_back(state::PendingTermination{GroupId{}, {}, Bytes{1}});
  ASSERT_TRUE(persist_snapshot_locked(b()));
  reentry_resume(core_);
  EXPECT_EQ(state::lock_membership_outbox(b().registry)->size(), 1u);
}

TEST_F(ReentryTest, AnEngineThatDoesNotOpenKeepsTheCoreStopped) {
  start();
  dispatch_action(b(), act::SubmitCreateGroup{});
  ASSERT_TRUE(reentry_save(b(), 1, {2}, 1).ok());
  const GroupId g = b().active_entity.lock()->value();
  core_.reset();
  auto path = dir_ / mls::group_state_name(g.to_vec());
  Bytes sealed = read_all(path);
  // One flipped bit in the sealed group state is enough to keep the engine from opening.
  sealed[0] ^= 1;
  write_all(path, sealed);
  start();
  ASSERT_FALSE(b().running.load());
  reentry_resume(core_);
  EXPECT_FALSE(b().running.load());
  EXPECT_FALSE(persistence_active(b()));
}

}  // namespace reentry_test
}  // namespace talvir::core
