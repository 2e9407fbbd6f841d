#pragma once
// Test support: an in-memory core on a fake clock with deterministic ids and
// helpers that place entities, rosters, chat rows and state blocks directly,
// so view and query tests build exactly the scene they need.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/test_ids.h"
#include "chat/persisted_row.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/routing/routing.h"
#include "mls/testing/memory_engine.h"

namespace talvir::core::testing {

using test_ids::tagged_bytes;
inline std::array<uint8_t, 16> id_bytes(uint8_t tag, uint8_t n) { return tagged_bytes(tag, n); }
inline GroupId gid(uint8_t n) { return GroupId(id_bytes(0x60, n)); }
// Participant ids order by n, so n also gives the dialog's pair order.
inline ParticipantId pid(uint8_t n) { return ParticipantId(id_bytes(0x70, n)); }

class ViewFixture {
 public:
  // 2023-11-14T22:13:20Z
  static constexpr int64_t kStartMs = 1'700'000'000'000;
  static constexpr uint64_t kStartSecs = 1'700'000'000;

  ViewFixture() : clock(kStartMs) {
    BridgeOptions o;
    o.clock = &clock;
    o.start_threads = false;
    // Rosters the tests set.
    o.make_engine = [] { return std::make_unique<mls::MemoryEngine>(); };
    b = new_bridge_state(o);
  }
  ~ViewFixture() { b.reset(); }

  TalvirBridge& core() { return *b; }

  void add(const GroupId& id, std::optional<std::string> name, state::EntityKind kind, state::EntityRole role,
           uint8_t size = 5) {
    state::EntityRecord r;
    r.name = std::move(name);
    r.kind = kind;
    r.my_role = role;
    r.size_limit = size;
    state::registry_insert(b->registry, id, std::move(r));
  }
  void owned(const GroupId& id, std::optional<std::string> name = std::nullopt, uint8_t size = 5) {
    add(id, std::move(name), state::EntityKind::Group, state::EntityRole::Owner, size);
  }
  void joined(const GroupId& id, std::optional<std::string> name = std::nullopt, uint8_t size = 5) {
    add(id, std::move(name), state::EntityKind::Group, state::EntityRole::Member, size);
  }
  void channel(const GroupId& id, std::optional<std::string> name = std::nullopt) {
    add(id, std::move(name), state::EntityKind::ChannelPlusOne, state::EntityRole::Owner, 2);
  }
  // An id in the registration order without a record.
  void orphan(const GroupId& id) { b->registry.ordered.lock()->push_back(id); }

  // The roster in slot order; `self` is the user's own participant.
  void roster(const GroupId& id, std::vector<ParticipantId> members, std::optional<ParticipantId> self) {
    b->mls->with([&](mls::MlsEngine& e) {
      static_cast<mls::MemoryEngine&>(e).set_members(id, std::move(members));
      return 0;
    });
    if (self) state::local_device_set(b->local_device, id, *self);
  }

  void activate(std::optional<GroupId> id) { *b->active_entity.lock() = id; }
  void set_screen(state::Screen s, state::Overlay o = state::Overlay::None) {
    auto ui = b->ui.lock();
    ui->screen = s;
    ui->overlay = o;
  }
  void nickname(const GroupId& g, const ParticipantId& p, std::string name) {
    b->nicknames.with([&](state::NicknameMap& m) { state::put_nickname_if_newer(m, g, p, 1, std::move(name)); });
  }

  // A received or own row; received rows start unread.
  chat::PersistedRow row(const GroupId& g, const ParticipantId& sender, const ParticipantId& to, uint8_t n,
                         std::string text, bool priority = false, bool read = false) {
    chat::PersistedRow r;
    r.id = MessageId(id_bytes(0x80, n));
    r.group_id = g;
    auto key = chat::DialogKey::of(g, sender, to);
    r.pair_lo = key.pair_lo;
    r.pair_hi = key.pair_hi;
    r.sender = sender;
    r.client_txn_id = n;
    r.kind = priority ? 1 : 0;
    r.text = std::move(text);
    r.sent_at_unix = kStartSecs - 600 + n;
    r.status = chat::status_code(chat::MessageStatus::Received);
    r.is_read = read;
    return r;
  }
  void restore(std::vector<chat::PersistedRow> rows) { b->chat->restore_rows(std::move(rows)); }

  uint64_t now_secs() const { return static_cast<uint64_t>(clock.wall_secs()); }

  FakeClock clock;
  BridgeRef b;
};

}  // namespace talvir::core::testing
