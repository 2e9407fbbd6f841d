#include "chat/row_attachments.h"

#include <gtest/gtest.h>

namespace talvir::chat {
namespace row_attachments_test {

ParticipantId pid(uint8_t b) { return ParticipantId(std::array<uint8_t, 16>{b}); }

class FakeParcels : public ParcelStatusSource {
 public:
  ParcelProgress parcel_status(const ParcelLookupKey& key) const override {
    asked.push_back(key);
    if (key.attachment_id.bytes()[0] == 0xee) return ParcelProgress{};  // no record
    return ParcelProgress{6, 4, 3};
  }
  mutable std::vector<ParcelLookupKey> asked;
};

ChatRow row_with(std::vector<uint8_t> ids) {
  ChatRow r;
  r.pair_lo = pid(1);
  r.pair_hi = pid(2);
  r.client_txn_id = 77;
  for (uint8_t i : ids) {
    AttachmentRef a;
    a.attachment_id = AttachmentId(std::array<uint8_t, 16>{i});
    a.kind = 1;
    a.size = 5;
    a.mime = "image/png";
    a.filename = "p.png";
    a.blurhash = "LEHV";
    a.width = 3;
    r.attachments.push_back(a);
  }
  return r;
}

TEST(RowAttachmentViews, JoinsReferenceWithParcelProgress) {
  FakeParcels parcels;
  GroupId g(std::array<uint8_t, 16>{9});
  ChatRow row = row_with({0x01, 0xee});
  auto views = row_attachment_views(&parcels, g, pid(1), row_other_participant(row, pid(1)), row);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0],
            (RowAttachmentView{row.attachments[0].attachment_id, 1, 5, "image/png", "p.png", "LEHV", 6, 4, 3}));
  EXPECT_EQ(views[1].transfer, kParcelStateUnavailable);
  EXPECT_EQ(views[1].parts_total, 0u);
  EXPECT_EQ(views[1].parts_stored, 0u);
  ASSERT_EQ(parcels.asked.size(), 2u);
  EXPECT_EQ(parcels.asked[0].group_id, g);
  EXPECT_EQ(parcels.asked[0].own, pid(1));
  EXPECT_EQ(parcels.asked[0].other, pid(2));
  EXPECT_EQ(parcels.asked[0].client_txn_id, 77u);
}

TEST(RowAttachmentViews, NoAttachmentsOrNoParcelStore) {
  FakeParcels parcels;
  EXPECT_TRUE(row_attachment_views(&parcels, GroupId(), pid(1), pid(2), row_with({})).empty());
  EXPECT_TRUE(parcels.asked.empty());
  auto views = row_attachment_views(nullptr, GroupId(), pid(1), pid(2), row_with({0x01}));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].transfer, kParcelStateUnavailable);
}

TEST(RowAttachmentViews, OtherParticipant) {
  ChatRow row = row_with({});
  EXPECT_EQ(row_other_participant(row, pid(1)), pid(2));
  EXPECT_EQ(row_other_participant(row, pid(2)), pid(1));
  EXPECT_EQ(row_other_participant(row, pid(3)), pid(1));
}

}  // namespace row_attachments_test
}  // namespace talvir::chat
