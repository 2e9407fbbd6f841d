// Marking a dialog read and deleting selected messages, on the bench.
#include <gtest/gtest.h>

#include "tests/peers/pump_fixture.h"

namespace talvir::core {
namespace {
using chat::MessageKind;

constexpr size_t A = 1, B = 2;

class DialogActions : public tests::PumpBench {
 protected:
  std::vector<std::string> texts(size_t i, size_t j) {
    std::vector<std::string> out;
    for (const auto& r : rows(i, j)) out.push_back(r.text);
    return out;
  }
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
  dispatch_action(core(B), act::MarkDialogRead{3});
  dispatch_action(core(B), act::MarkDialogRead{0});
  EXPECT_EQ(core(B).chat->unread_plain_count(k), 2u);
  dispatch_action(core(B), act::MarkDialogRead{static_cast<uint8_t>(A)});
  EXPECT_EQ(core(B).chat->unread_plain_count(k), 0u);
}

TEST_F(DialogActions, AnIndexPastTheRowsDeletesNothingAndTheSelectionEnds) {
  queue_texts(A, B, {"r0", "r1", "r2"});
  bench().open_dialog(A, B);
  select(A, 0);
  select(A, 5);
  ASSERT_EQ(read_ui(core(A)).chat_selection, (std::vector<uint32_t>{0, 5}));
  confirm(A);
  EXPECT_EQ(texts(A, B), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(read_ui(core(A)).chat_selection.empty());
}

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
  state::close_dialog(core(A).dialog);
  confirm(A);
  EXPECT_EQ(texts(A, B), std::vector<std::string>{"r0"});
  EXPECT_TRUE(read_ui(core(A)).chat_selection.empty());
}

}  // namespace
}  // namespace talvir::core
