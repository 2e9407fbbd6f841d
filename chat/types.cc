/*
 * Maps message statuses to their stored codes and back, and decides which status changes are
 * legal; nothing here holds state.
 */
#include "chat/types.h"

namespace talvir::chat {

uint8_t status_code(MessageStatus s) {
  switch (s) {
    case MessageStatus::Sending: return 0;
    case MessageStatus::Pending: return 4;
    case MessageStatus::Sent: return 1;
    case MessageStatus::Failed: return 2;
    case MessageStatus::Received: return 3;
  }
  // Only a value outside the enum gets here; it takes the code of Sending.
  return 0;
}

MessageStatus status_from_code(uint8_t code) {
  switch (code) {
    case 1: return MessageStatus::Sent;
    case 2: return MessageStatus::Failed;
    case 3: return MessageStatus::Received;
    case 4: return MessageStatus::Pending;
    default: return MessageStatus::Sending;
  }
}

bool status_move_allowed(MessageStatus from, MessageStatus to) {
  using S = MessageStatus;
  switch (from) {
    case S::Sending: return to == S::Pending || to == S::Sent || to == S::Failed;
    case S::Pending: return to == S::Sending || to == S::Sent || to == S::Failed;
    // A failed message has to pass through Sending again: Failed straight to Sent is refused.
    case S::Failed: return to == S::Sending;
    case S::Sent:
    case S::Received: return false;
  }
  return false;
}

}  // namespace talvir::chat
