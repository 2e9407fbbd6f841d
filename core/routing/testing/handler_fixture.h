/*
 * Gives each handler test its own bridge, built through new_bridge_state with a MemoryEngine
 * factory and no threads, so that work happens on the test's own calls. The helpers write to the
 * registry, the rosters, the UI state and the chat store directly, bypassing the handlers. Clock
 * and random source are members declared before the bridge, which borrows them and is released
 * first.
 */
#pragma once
// Test support for the action handlers: an in-memory core on a fake clock
// with helpers that place entities, rosters and chat rows directly.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/test_ids.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/routing/routing.h"
#include "mls/testing/memory_engine.h"

namespace talvir::core::handler_testing {

inline GroupId gid(uint8_t n) { return test_ids::tagged<GroupId>(0x51, n); }
// Ordered by n.
inline ParticipantId pid(uint8_t n) { return test_ids::tagged<ParticipantId>(0x52, n); }

class HandlerTest : public ::testing::Test {
 protected:
  // Half a second past kStartSecs: 1'700'000'000'500 ms is 1'700'000'000 whole seconds with 500 ms
  // left over.
  static constexpr int64_t kStartMs = 1'700'000'000'500;
  static constexpr uint64_t kStartSecs = 1'700'000'000;

  HandlerTest() : clock_(kStartMs) {
    BridgeOptions o;
    o.clock = &clock_;
    o.start_threads = false;
    // Rosters the tests set.
    o.make_engine = [] { return std::make_unique<mls::MemoryEngine>(); };
    b_ = new_bridge_state(o);
    // Replaces the store attached during construction with one that draws on the fake random
    // source as well as the fake clock.
    b_->chat = std::make_shared<chat::ChatStore>(clock_, rng_);
  }
  ~HandlerTest() override { b_.reset(); }

  TalvirBridge& b() { return *b_; }

  // Registers the entity with its roster; `self` is the user's participant.
  void add(const GroupId& id, state::EntityKind kind, state::EntityRole role, std::vector<ParticipantId> members,
           std::optional<ParticipantId> self, uint8_t size = 5, Lifetime lifetime = Lifetime::Unlimited) {
    state::EntityRecord r;
    r.kind = kind;
    r.my_role = role;
    r.size_limit = size;
    r.lifetime = lifetime;
    state::registry_insert(b_->registry, id, r);
    roster(id, std::move(members));
    if (self) state::local_device_set(b_->local_device, id, *self);
  }
  void owned(const GroupId& id, std::vector<ParticipantId> members, uint8_t size = 5) {
    // The first member becomes the user's own participant, so the list must not be empty.
    add(id, state::EntityKind::Group, state::EntityRole::Owner, members, members.front(), size);
  }
  void roster(const GroupId& id, std::vector<ParticipantId> members) {
    b_->mls->with([&](mls::MlsEngine& e) {
      // The cast relies on the factory set in the constructor; another engine type there would
      // make it invalid.
      static_cast<mls::MemoryEngine&>(e).set_members(id, std::move(members));
      return 0;
    });
  }
  // Passing nullopt leaves no entity active.
  void activate(std::optional<GroupId> id) { *b_->active_entity.lock() = id; }
  void open(const GroupId& g, uint8_t slot) { state::set_open_dialog(b_->dialog, g, slot); }
  state::UiState ui() { return read_ui(*b_); }
  void set_ui(state::Screen s, state::Overlay o = state::Overlay::None) {
    auto ui = b_->ui.lock();
    ui->screen = s;
    ui->overlay = o;
  }

  std::vector<chat::ChatRow> rows(const GroupId& g, const ParticipantId& a, const ParticipantId& c) {
    // SIZE_MAX as the limit asks for the whole dialog.
    return b_->chat->dialog_rows(chat::DialogKey::of(g, a, c), SIZE_MAX);
  }
  MessageId append(const GroupId& g, const ParticipantId& from, const ParticipantId& to, uint64_t txn,
                   chat::MessageKind kind, std::string text = "m") {
    auto r = b_->chat->append_with_kind(chat::DialogKey::of(g, from, to), from, std::move(text), txn, kind);
    EXPECT_TRUE(r.ok());
    // A failed append marks the test as failed but lets it run on with a default id.
    return r.ok() ? r.value() : MessageId{};
  }

  FakeClock clock_;
  FakeRng rng_{7};
  BridgeRef b_;
};

}  // namespace talvir::core::handler_testing
