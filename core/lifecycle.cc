// Membership and removal of a client without a relay path yet: whatever
// needs other members stops.
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

void request_entity_removal(TalvirBridge&, EntityList, uint32_t) {}
void confirm_entity_removal(TalvirBridge&) {}
void request_remove_participant(TalvirBridge&, uint8_t) {}
void confirm_remove_participant(TalvirBridge& b) { apply_ui_event(b, state::ui::CloseAllOverlays{}); }
void request_leave_group(TalvirBridge&, uint32_t) {}
void confirm_leave_group(TalvirBridge&) {}
void set_participant_block(TalvirBridge&, const act::SetParticipantBlock&) {}
// STAND-INS until leaving and removal are built.
void cascade_ui(TalvirBridge&, const GroupId&, const std::vector<ParticipantId>&) {}
void cascade_terminated_entity(TalvirBridge&, const GroupId&) {}
void expire_entities(TalvirBridge&) {}

}  // namespace talvir::core
