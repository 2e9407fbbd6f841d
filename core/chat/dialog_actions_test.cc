// Marking a dialog read and deleting selected messages, on the bench.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/test_ids.h"
#include "core/routing/routing.h"
#include "parcel/owner.h"
#include "tests/peers/pump_fixture.h"

namespace talvir::core {
namespace dialog_actions_test {
using chat::MessageKind;

// Each number serves both as the bench index of a member and as that member's slot.
constexpr size_t A = 1, B = 2;

class DialogActions : public tests::PumpBench {
 protected:
  std::vector<std::string> texts(size_t i, size_t j) {
    std::vector<std::string> out;
    for (const auto& r : rows(i, j)) out.push_back(r.text);
    return out;
  }
  // Selecting and confirming go through dispatch_action, so the tests cover the route from action
  // to handler as well.
  void select(size_t i, uint32_t index) { dispatch_action(core(i), act::ToggleChatMessageSelected{index}); }
  void confirm(size_t i) { dispatch_action(core(i), act::ConfirmDeleteChatSelection{}); }
};

TEST_F(DialogActions, MarkReadActsOnlyOnTheOpenDialogsSlot) {
  bench().send_text(A, B, "one");
  bench().send_text(A, B, "two");
  bench().step(B);
  bench().open_dialog(B, A);
  const auto k = key(B, A);
  ASSERT_EQ(core(B).chat->unread_plain_count(k), 2u);
  // The open slot is 1, so neither slot 3 nor slot 0 may touch the two unread messages.
  dispatch_action(core(B), act::MarkDialogRead{3});
  dispatch_action(core(B), act::MarkDialogRead{0});
  EXPECT_EQ(core(B).chat->unread_plain_count(k), 2u);
  dispatch_action(core(B), act::MarkDialogRead{static_cast<uint8_t>(A)});
  EXPECT_EQ(core(B).chat->unread_plain_count(k), 0u);
}

// The page marks the dialog read as it draws it, which may be while nobody
// can see it: then the dialog is read once the window or page is back.
TEST_F(DialogActions, MarkReadOutOfViewWaitsForTheViewToReturn) {
  struct Case {
    const char* name;
    void (*away)(TalvirBridge&);
    void (*back)(TalvirBridge&);
  };
  const Case cases[] = {
      {"behind another window", [](TalvirBridge& c) { set_window_in_view(c, false); },
       [](TalvirBridge& c) { set_window_in_view(c, true); }},
      {"page hidden", [](TalvirBridge& c) { connection_suspend(c); }, [](TalvirBridge& c) { connection_resume(c); }},
  };
  // Both cases share one bench; the first ends with nothing unread, which is why the second can
  // again expect exactly one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench().open_dialog(B, A);
    c.away(core(B));
    bench().send_text(A, B, "unseen");
    bench().step(B);
    const auto k = key(B, A);
    ASSERT_EQ(core(B).chat->unread_plain_count(k), 1u);
    // The request is made only once, while out of view; the return alone must then complete it.
    dispatch_action(core(B), act::MarkDialogRead{static_cast<uint8_t>(A)});
    EXPECT_EQ(core(B).chat->unread_plain_count(k), 1u) << "read although nobody could see it";
    c.back(core(B));
    EXPECT_EQ(core(B).chat->unread_plain_count(k), 0u) << "read once it is seen";
  }
}

TEST_F(DialogActions, AnIndexPastTheRowsDeletesNothingAndTheSelectionEnds) {
  queue_texts(A, B, {"r0", "r1", "r2"});
  bench().open_dialog(A, B);
  select(A, 0);
  // With three rows, index 5 shows none and gets no tie. It still enters the selection, yet only
  // r0 goes on confirming.
  select(A, 5);
  ASSERT_EQ(read_ui(core(A)).chat_selection, (std::vector<uint32_t>{0, 5}));
  confirm(A);
  EXPECT_EQ(texts(A, B), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(read_ui(core(A)).chat_selection.empty());
}

// The priority row sits in the same selection as a plain one, which shows that it is skipped by
// itself and does not stop the other deletion.
TEST_F(DialogActions, APriorityMessageStaysWhenSelectedWithAnOrdinaryOne) {
  queue_priority(A, B, "urgent");
  queue_texts(A, B, {"plain"});
  bench().open_dialog(A, B);
  select(A, 0);
  select(A, 1);
  confirm(A);
  const auto left = rows(A, B);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].kind, MessageKind::Priority);
}

// Index 1 is tied to r1 when selected. After r0 goes, r1 sits at index 0, and the deletion finds
// it there by its id; going by position would have removed r2.
TEST_F(DialogActions, ARowRemovedAfterTheSelectionShiftsNothing) {
  queue_texts(A, B, {"r0", "r1", "r2"});
  bench().open_dialog(A, B);
  select(A, 1);
  // Row 0 goes meanwhile (say a cancelled attachment): "r2" now sits at index 1.
  ASSERT_TRUE(core(A).chat->remove_message(key(A, B), rows(A, B).at(0).id));
  confirm(A);
  EXPECT_EQ(texts(A, B), std::vector<std::string>{"r2"});
}

TEST_F(DialogActions, WithoutAnOpenDialogOnlyTheSelectionEnds) {
  queue_texts(A, B, {"r0"});
  bench().open_dialog(A, B);
  select(A, 0);
  // Closes the dialog through its state directly, leaving the selection in place for confirm to
  // end.
  state::close_dialog(core(A).dialog);
  confirm(A);
  EXPECT_EQ(texts(A, B), std::vector<std::string>{"r0"});
  EXPECT_TRUE(read_ui(core(A)).chat_selection.empty());
}

// One row carries two attachments, one with a sender's grant and one with a recipient's, so a
// single deletion runs through both branches of release_attachment_parcels.
TEST_F(DialogActions, DeletingARowRevokesOnlyTheSendersParcelAndDiscardsBoth) {
  auto& a = core(A);
  ASSERT_TRUE(a.parcels);
  const AttachmentId sent = test_ids::aid(1), got = test_ids::aid(2);
  const uint64_t txn = 77;
  auto ref = [](const AttachmentId& id) {
    chat::AttachmentRef r;
    r.attachment_id = id;
    r.size = 3;
    r.filename = "f";
    return r;
  };
  ASSERT_TRUE(
      a.chat->append_with_attachments(key(A, B), pid(A), "files", txn, MessageKind::Plain, {ref(sent), ref(got)}).ok());
  const auto source = bench().member(A).data_dir / "source";
  {
    std::FILE* f = std::fopen(source.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Three bytes, matching the size given in the attachment reference and in the parcel
    // registration.
    std::fputs("abc", f);
    std::fclose(f);
  }
  // The keys differ only in the attachment. Their transaction id must equal the row's, because the
  // deletion rebuilds each key from the stored message; with another id it would not reach these
  // parcels.
  const parcel::ParcelKey sent_key(group(), pid(A), pid(B), sent, txn), got_key(group(), pid(A), pid(B), got, txn);
  ASSERT_TRUE(a.parcels->register_outgoing_parcel(sent_key, 3, source.string()).ok());
  ASSERT_TRUE(a.parcels
                  ->set_parcel_grant(sent_key, "h-sent",
                                     parcel::ParcelGrant{parcel::ParcelGrant::Kind::Sender, 0, "up", "down", "rev"})
                  .ok());
  ASSERT_TRUE(
      a.parcels
          ->register_incoming_parcels(got_key, 3, Bytes(32, 7), parcel::StreamNonce{}, 0, "h-got",
                                      parcel::ParcelGrant{parcel::ParcelGrant::Kind::Recipient, 0, "", "dl", ""})
          .ok());
  // Taken as a baseline, so the test does not depend on the revocation queue being empty at this
  // point.
  const size_t before = a.net_auth.list_revocations().size();
  bench().open_dialog(A, B);
  select(A, 0);
  confirm(A);
  EXPECT_TRUE(rows(A, B).empty());
  auto queued = a.net_auth.list_revocations();
  // Exactly one more entry, although two parcels were released.
  ASSERT_EQ(queued.size(), before + 1);
  size_t revocations_of_sent = 0;
  for (const auto& r : queued) {
    const auto* p = std::get_if<net::ParcelRevocation>(&r.target);
    // The queue can hold targets of other kinds, which do not matter here.
    if (!p) continue;
    EXPECT_NE(p->handle, "h-got");
    if (p->handle == "h-sent") {
      EXPECT_EQ(p->capability, "rev");
      ++revocations_of_sent;
    }
  }
  // Proves that the loop really met the sent parcel's entry; without this count, a queue lacking
  // it could pass the checks inside the loop.
  EXPECT_EQ(revocations_of_sent, 1u);
  // Both records must be gone, the received one too, although nothing was revoked for it.
  EXPECT_EQ(a.parcels->parcel_status(sent_key).state, parcel::kParcelStateNoRecord);
  EXPECT_EQ(a.parcels->parcel_status(got_key).state, parcel::kParcelStateNoRecord);
}

}  // namespace dialog_actions_test
}  // namespace talvir::core
