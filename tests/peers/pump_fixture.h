#pragma once
// A peer bench for the pending-operation pump: members of one group over the
// loopback relay, a recorder of failure events, and the few moves the tests
// make: queue messages while the core counts as offline, bring it back, run
// one pump pass inside a receiver-like trace, and read dialogs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/chat/handlers.h"
#include "core/receiver/handlers.h"
#include "failure_event/trace.h"
#include "tests/peers/peers.h"

namespace talvir::tests {

class RecordedEvents : public failure_event::EventSink {
 public:
  bool submit(failure_event::FailureEvent e) override {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::move(e));
    return true;
  }
  void submit_direct(failure_event::FailureEvent e) override { submit(std::move(e)); }
  std::vector<failure_event::FailureEvent> take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<failure_event::FailureEvent> events_;
};

class PumpBench : public ::testing::Test {
 protected:
  explicit PumpBench(size_t members = 3) : members_(members) {}

  void SetUp() override {
    old_sink_ = failure_event::testing::replace_installed(events_);
    PeerBench::Options o;
    o.members = members_;
    o.root = root_;
    auto made = PeerBench::create(o);
    ASSERT_TRUE(made.ok()) << made.error();
    bench_ = std::move(made).value();
  }
  void TearDown() override {
    bench_.reset();
    failure_event::testing::replace_installed(old_sink_);
  }

  PeerBench& bench() { return *bench_; }
  TestRelay& relay() { return bench_->relay(); }
  core::TalvirBridge& core(size_t i) { return bench_->core(i); }
  const ParticipantId& pid(size_t i) { return bench_->member(i).pid; }
  const std::string& mailbox(size_t i) { return bench_->member(i).mailbox; }
  const GroupId& group() { return bench_->group(); }
  chat::DialogKey key(size_t i, size_t j) { return chat::DialogKey::of(group(), pid(i), pid(j)); }
  // Member i's rows of its dialog with member j, in stored order.
  std::vector<chat::ChatRow> rows(size_t i, size_t j) { return core(i).chat->dialog_rows(key(i, j), 1000); }

  // The core's connection judged down (as after a transport failure), or up.
  void set_offline(size_t i) { core(i).conn.mark_offline(core(i).clock().mono(), 0.5); }
  void set_online(size_t i) { core(i).conn.mark_online(core(i).clock().mono()); }

  // Messages written while member i counts as offline: stored Pending, nothing posted.
  void queue_texts(size_t i, size_t j, const std::vector<std::string>& texts) {
    set_offline(i);
    for (const auto& t : texts) bench_->send_text(i, j, t);
  }
  void queue_priority(size_t i, size_t j, std::string text) {
    set_offline(i);
    core::send_priority_message(core(i), group(), pid(j), std::move(text));
  }

  // One pump pass of member i, inside the trace a receiver pass opens.
  void pump(size_t i) {
    failure_event::ScopedSpan trace(failure_event::trace_begin(failure_event::FailureStage::background_tick));
    core::pump_pending(core(i));
  }

  // Where the members' folders go, set before SetUp; none: a temporary folder.
  std::optional<std::filesystem::path> root_;

  // Failure events recorded since the last call.
  std::vector<failure_event::FailureEvent> events() { return events_->take(); }
  static bool has_stage(const std::vector<failure_event::FailureEvent>& ev, failure_event::FailureStage s) {
    for (const auto& e : ev)
      if (e.stage == s) return true;
    return false;
  }

 private:
  size_t members_;
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  std::shared_ptr<failure_event::EventSink> old_sink_;
  std::unique_ptr<PeerBench> bench_;
};

}  // namespace talvir::tests
