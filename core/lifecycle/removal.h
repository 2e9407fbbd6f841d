#pragma once
// The road membership frames share: a frame posted to some members' relay
// mailboxes, and what did not get through queued for the pending pump.
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"

namespace talvir::core {

class TalvirBridge;

// The mailboxes of these members in their order; a member the engine has no
// mailbox for is left out.
std::vector<std::string> member_mailboxes(TalvirBridge& b, const GroupId& group,
                                          const std::vector<ParticipantId>& members);
// Posts the frame to each mailbox in turn, each with a device token; gives
// the mailboxes it did not reach (all of them without a relay address).
std::vector<std::string> post_frame_to_mailboxes(TalvirBridge& b, const std::vector<std::string>& mailboxes,
                                                 ByteView frame);
// Appends an entry for the pending pump; an empty list queues nothing.
void queue_membership_frame(TalvirBridge& b, const GroupId& group, std::vector<std::string> undelivered, Bytes frame);
// Posts the frame to each mailbox, then queues it for the ones it did not
// reach. One call, so that the post always reads the frame before it is moved.
void post_then_queue_membership_frame(TalvirBridge& b, const GroupId& group, const std::vector<std::string>& mailboxes,
                                      Bytes frame);
// Every member but the user, in member order.
std::vector<ParticipantId> others_of(const std::vector<ParticipantId>& members,
                                     const std::optional<ParticipantId>& own);

}  // namespace talvir::core
