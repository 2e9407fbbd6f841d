/*
 * Renders the core's current state as JSON text for a harness: one function gives the interface
 * state, the other the members of the active group. Both only read.
 */
#include "core/harness_output.h"

#include "base/json.h"
#include "core/bridge.h"

namespace talvir::core {
namespace {
// Indexed by the screen's code, so the order must match the enumeration: code 0 prints "Main", and
// codes above 9 have no entry.
constexpr const char* kScreens[] = {"Main", "CreateGroup", "EditGroup", "JoinGroup", "JoinChannel",
                                    "GroupFeedOwner", "GroupFeedMember", "Chat", "ChannelChat", "Settings"};
// Same rule as for the screens, with codes 0 to 19.
constexpr const char* kOverlays[] = {"None", "About", "Legal", "ConsentInfo", "IosScreenNotice", "GroupsList",
                                     "MembershipList", "ChannelsList", "RemoveGroupConfirm", "LeaveGroupConfirm",
                                     "RemoveChannelConfirm", "LeaveChannelConfirm", "InviteCode", "OwnerRestriction",
                                     "PriorityList", "PersonalMute", "SelfProfileEdit", "SelfAvatarEdit",
                                     "RemoveParticipantConfirm", "NoNetwork"};
}  // namespace

// The interface block; replaced by the page state record once the view exists.
std::string harness_state_line(TalvirBridge& b) {
  auto ui = read_ui(b);
  JsonWriter w;
  w.begin_object();
  w.field("screen", kScreens[state::code_of(ui.screen)]);
  w.key("previous_screen");
  // The key is already written, so an absent screen needs an explicit null.
  if (ui.previous_screen) w.value(kScreens[state::code_of(*ui.previous_screen)]);
  else w.null();
  w.field("overlay", kOverlays[state::code_of(ui.overlay)]);
  w.field("menu_open", ui.menu_open).field("consent_given", ui.consent_given).field("locale", ui.locale);
  w.field("create_group_name", ui.create_group_name).field("create_group_size", ui.create_group_size);
  w.field("create_group_lifetime", code_of(ui.create_group_lifetime));
  w.field("groups", state::registry_counts(b.registry).groups);
  w.end_object();
  return w.take();
}

std::string harness_participants_line(TalvirBridge& b) {
  JsonWriter w;
  w.begin_array();
  // Copies the value; the lock ends with this statement and is not held while the engine is asked.
  // With no active entity the result is an empty array.
  auto active = *b.active_entity.lock();
  if (active) {
    auto members = b.mls->with([&](mls::MlsEngine& e) { return e.group_members(*active); });
    for (size_t i = 0; i < members.size(); ++i) {
      w.begin_object();
      // Slots count from 1, so the first roster entry is slot 1.
      w.field("slot", i + 1).field("id", members[i].to_uuid_text());
      w.end_object();
    }
  }
  w.end_array();
  return w.take();
}

}  // namespace talvir::core
