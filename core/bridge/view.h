#pragma once
// The view state: everything the page draws, read from the core's parts one
// after the other (never under one lock across the whole build), as a plain
// owned record that may outlive every lock and cross threads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/conn.h"
#include "core/bridge/records/page_state_fields.h"
#include "core/bridge/state/codes.h"
#include "core/bridge/state/join.h"
#include "core/bridge/state/ui_state.h"

namespace talvir::core {

class TalvirBridge;

// The core's overlays with PrioritySend inserted at 15; only the view
// produces PrioritySend.
enum class ViewOverlay : uint8_t {
  None = 0,
  About = 1,
  Legal = 2,
  ConsentInfo = 3,
  IosScreenNotice = 4,
  GroupsList = 5,
  MembershipList = 6,
  ChannelsList = 7,
  RemoveGroupConfirm = 8,
  LeaveGroupConfirm = 9,
  RemoveChannelConfirm = 10,
  LeaveChannelConfirm = 11,
  InviteCode = 12,
  OwnerRestriction = 13,
  PriorityList = 14,
  PrioritySend = 15,
  PersonalMute = 16,
  SelfProfileEdit = 17,
  SelfAvatarEdit = 18,
  RemoveParticipantConfirm = 19,
  NoNetwork = 20,
};

constexpr ViewOverlay view_overlay_of(state::Overlay o) {
  const uint8_t c = state::code_of(o);
  return static_cast<ViewOverlay>(c < 15 ? c : c + 1);
}

struct PriorityMonitorRow {
  uint32_t sender_slot = 0;
  std::vector<uint32_t> recipient_slots;  // ascending, no repeats
  bool operator==(const PriorityMonitorRow&) const = default;
};

// The types the view gives the kinds of the page state's fields: the core's
// codes, which the page record turns into names.
namespace view_types {
using namespace records::field_types;
using Screen = state::Screen;
using Overlay = ViewOverlay;
using OptOverlay = std::optional<ViewOverlay>;
using OptEntityList = std::optional<EntityList>;
using Lifetime = core::Lifetime;
using MonitorRows = std::vector<PriorityMonitorRow>;
using JoinKind = state::JoinKind;
using OptLastError = std::optional<LastError>;
using OptOfflineNotice = std::optional<OfflineNotice>;
using Connection = ConnectionState;

// What a field holds before it is filled: its type's zero, but a lifetime
// starts unlimited.
template <class T>
T start() {
  return T{};
}
template <>
inline Lifetime start<Lifetime>() {
  return Lifetime::Unlimited;
}
}  // namespace view_types

// The page state's fields (core/bridge/records/page_state_fields.h), then what the
// program keeps for itself.
struct ViewState {
#define TALVIR_VIEW_FIELD(kind, name) view_types::kind name = view_types::start<view_types::kind>();
  TALVIR_PAGE_STATE_FIELDS(TALVIR_VIEW_FIELD)
#undef TALVIR_VIEW_FIELD
  // Kept inside the program (the notification thread reads them).
  uint64_t received_regular_total = 0;
  uint64_t received_priority_total = 0;
  uint32_t unread_regular_total = 0;
  uint32_t unread_priority_total = 0;

  bool operator==(const ViewState&) const = default;
};

// Never fails. With an active entity it prunes the priority monitor events
// of every group that are 24 hours old; everything else is only read.
ViewState build_view_state(TalvirBridge& b);

// Whether the core was opened over a persistent store that is still usable.
bool persistence_active(const TalvirBridge& b);

}  // namespace talvir::core
