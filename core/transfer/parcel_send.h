#pragma once
// The sending side of attachments: the pump's upload steps, the message that
// announces uploaded parcels to the dialog partner, and the end of a send.
#include <optional>

#include "base/ids.h"
#include "chat/store.h"
#include "core/bridge/state/pending.h"
#include "mls/engine.h"
#include "parcel/owner.h"
#include "parcel/types.h"

namespace talvir::core {

class TalvirBridge;

// True when the message and all its descriptors reached the partner's
// mailbox (for a note to oneself: once every file is Ready and the row Sent).
bool announce_parcels(TalvirBridge& b, const state::PendingSend& r, const chat::ChatRow& m, parcel::ParcelOwner& owner);
// True when the record is done with and the pump drops it.
bool parcels_pending(TalvirBridge& b, const state::PendingSend& r, parcel::ParcelOwner& owner, bool announced);
// The message Failed, reported, and its group marked for the next persist cycle.
void fail_parcel_send(TalvirBridge& b, const GroupId& group, const chat::DialogKey& dialog, const MessageId& id);
// The dialog's other participant while it is still a member of the group.
std::optional<ParticipantId> dialog_peer_if_member(mls::MlsEngine& engine, const GroupId& group,
                                                   const chat::DialogKey& dialog, const ParticipantId& own);

}  // namespace talvir::core
