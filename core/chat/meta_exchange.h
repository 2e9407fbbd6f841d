#pragma once
// Nicknames and avatars between the members of a group: each value travels
// as a meta record inside one MLS application message, encrypted once and
// posted to every addressee. The receive handlers live in meta_exchange.cc
// too (declared in the folder's handlers.h).
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "mls/engine.h"

namespace talvir::core {

class TalvirBridge;

// Encrypts the record once for the group and posts the frame to each member.
// True when the list is empty or every member's relay accepted it. The record
// is wiped on every path.
bool send_meta_record(TalvirBridge& b, const GroupId& group, Bytes record, const std::vector<ParticipantId>& members);
// The roster without the own participant, in roster order; empty when the own
// participant is unknown.
std::vector<ParticipantId> other_members(TalvirBridge& b, const GroupId& group);
bool is_group_member(mls::MlsHandle& engine, const GroupId& group, const ParticipantId& participant);

}  // namespace talvir::core
