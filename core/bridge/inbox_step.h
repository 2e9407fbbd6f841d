#pragma once
// The outcome of fetching one inbox item, which the inbox and the subsystems
// it hands items to share: nothing fetched, an item handled (to be
// acknowledged), an item left on the relay for redelivery, or a failed fetch.
#include <optional>
#include <string>
#include <variant>

#include "core/bridge/state/pending.h"

namespace talvir::core {

namespace inbox_step {
struct Idle {};
struct Item {
  state::InboxAck ack;
};
struct Hold {};
struct Failed {};
}  // namespace inbox_step
using InboxStep = std::variant<inbox_step::Idle, inbox_step::Item, inbox_step::Hold, inbox_step::Failed>;

// An item read ahead of its turn whose group's visit ended before it was
// handled (the item before it was held back): the relay has leased it to
// this device, and the group's next visit handles it before reading again.
struct ReadAhead {
  std::string base_url;
  SecretBytes token;
  Bytes body;
  std::optional<std::string> cursor;
};

}  // namespace talvir::core
