#pragma once
// The attachment entries of a dialog row as the page shows them: each
// reference joined with its transfer progress from the parcel store.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "chat/store.h"

namespace talvir::chat {

// ParcelState codes this module speaks of; the parcel store owns the rest.
inline constexpr uint8_t kParcelStateUnavailable = 9;
inline constexpr uint8_t kParcelStateNoRecord = 10;

struct ParcelLookupKey {
  GroupId group_id;
  ParticipantId own;
  ParticipantId other;
  AttachmentId attachment_id;
  uint64_t client_txn_id = 0;
};

struct ParcelProgress {
  uint8_t state = kParcelStateNoRecord;
  uint64_t parts_total = 0;
  uint64_t parts_stored = 0;
};

// What this module needs of the parcel store; the core adapts its store.
class ParcelStatusSource {
 public:
  virtual ~ParcelStatusSource() = default;
  virtual ParcelProgress parcel_status(const ParcelLookupKey& key) const = 0;
};

struct RowAttachmentView {
  AttachmentId attachment_id;
  uint8_t kind = 0;
  uint64_t size = 0;
  std::string mime;
  std::string filename;
  std::optional<std::string> blurhash;
  uint8_t transfer = kParcelStateUnavailable;
  uint64_t parts_total = 0;
  uint64_t parts_stored = 0;
  bool operator==(const RowAttachmentView&) const = default;
};

// The participant a row's parcels are keyed by: pair_hi when pair_lo is
// oneself, otherwise pair_lo.
inline const ParticipantId& row_other_participant(const ChatRow& row, const ParticipantId& own) {
  return row.pair_lo == own ? row.pair_hi : row.pair_lo;
}

// `parcels` may be null (a core without a parcel store).
std::vector<RowAttachmentView> row_attachment_views(const ParcelStatusSource* parcels, const GroupId& group,
                                                    const ParticipantId& own, const ParticipantId& other,
                                                    const ChatRow& row);

}  // namespace talvir::chat
