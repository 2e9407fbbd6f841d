#include "chat/row_attachments.h"

namespace talvir::chat {

std::vector<RowAttachmentView> row_attachment_views(const ParcelStatusSource* parcels, const GroupId& group,
                                                    const ParticipantId& own, const ParticipantId& other,
                                                    const ChatRow& row) {
  std::vector<RowAttachmentView> out;
  out.reserve(row.attachments.size());
  for (const auto& a : row.attachments) {
    RowAttachmentView v{a.attachment_id, a.kind, a.size, a.mime, a.filename, a.blurhash};
    ParcelProgress p;
    if (parcels) p = parcels->parcel_status(ParcelLookupKey{group, own, other, a.attachment_id, row.client_txn_id});
    if (p.state == kParcelStateNoRecord) {
      v.transfer = kParcelStateUnavailable;
      v.parts_total = 0;
      v.parts_stored = 0;
    } else {
      v.transfer = p.state;
      v.parts_total = p.parts_total;
      v.parts_stored = p.parts_stored;
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace talvir::chat
