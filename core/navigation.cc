// Navigation actions. Until the full navigation lands these keep the core
// consistent: the routing applies the interface events itself.
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

void navigate_back(TalvirBridge&) {}

void select_entity_by_index(TalvirBridge& b, EntityList list, uint32_t index) {
  auto id = state::entity_at(b.registry, list, index);
  if (!id) return;
  *b.active_entity.lock() = *id;
  auto ui = b.ui.lock();
  ui->menu_open = false;
  ui->overlay = state::Overlay::None;
  ui->previous_overlay = std::nullopt;
  ui->previous_screen = ui->screen;
  ui->screen = list == EntityList::Groups ? state::Screen::GroupFeedOwner
               : list == EntityList::Membership ? state::Screen::GroupFeedMember
                                                 : state::Screen::ChannelChat;
}

void open_channel_block(TalvirBridge&, uint32_t) {}
void tap_note(TalvirBridge&, uint8_t) {}
bool long_tap_participant(TalvirBridge&, uint8_t) { return true; }
void tap_participant(TalvirBridge&, uint8_t) {}
void long_tap_self_slot(TalvirBridge&, uint8_t, SlotZone) {}

}  // namespace talvir::core
