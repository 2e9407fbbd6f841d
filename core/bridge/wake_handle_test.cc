#include "core/bridge/wake_handle.h"

#include <gtest/gtest.h>

namespace talvir::core {
namespace wake_handle_test {

GroupId cell(uint8_t b) {
  std::array<uint8_t, 16> a{};
  a[0] = b;
  return GroupId(a);
}

TEST(WakeHandle, TakeResetsPendingAndCells) {
  WakeHandle h;
  h.set_pending();
  EXPECT_EQ(h.push_cells({cell(1), cell(2), cell(1)}), 0u);
  h.push_cells({cell(2), cell(3)});
  auto t = h.take_pending();
  EXPECT_TRUE(t.pending);
  EXPECT_EQ(t.woken, (std::vector<GroupId>{cell(1), cell(2), cell(3)}));
  auto again = h.take_pending();
  EXPECT_FALSE(again.pending);
  EXPECT_TRUE(again.woken.empty());
}

// A cell counts as due only while nothing but its pause's end woke it: the
// service naming it, before or after, makes it named.
TEST(WakeHandle, ACellIsDueOnlyWhenTheServiceDidNotNameIt) {
  WakeHandle h;
  h.push_cells({cell(1), cell(2)}, true);
  h.push_cells({cell(2), cell(3)});
  h.push_cells({cell(3), cell(4)}, true);
  auto t = h.take_pending();
  EXPECT_EQ(t.woken, (std::vector<GroupId>{cell(1), cell(2), cell(3), cell(4)}));
  EXPECT_EQ(t.due, (std::vector<GroupId>{cell(1), cell(4)}));
  EXPECT_TRUE(h.take_pending().due.empty());
}

TEST(WakeHandle, CommandsReachTheLoopInOrder) {
  WakeHandle h;
  auto rx = h.take_start();
  ASSERT_TRUE(rx);
  EXPECT_FALSE(h.take_start());  // handed out once
  h.update_paused({PausedEntry{cell(1), std::nullopt}});
  h.push_cells({cell(4)});
  h.remove_cell(cell(4));
  auto first = rx->try_recv();
  ASSERT_TRUE(first && std::holds_alternative<WakePaused>(*first));
  EXPECT_EQ(std::get<WakePaused>(*first).generation, 1u);
  auto second = rx->try_recv();
  ASSERT_TRUE(second && std::holds_alternative<WakeRefresh>(*second));
  auto t = h.take_pending();
  EXPECT_TRUE(t.pending);
  EXPECT_TRUE(t.woken.empty());
  h.close();
  h.refresh();  // a closed channel drops the command
  EXPECT_FALSE(rx->try_recv());
}

}  // namespace wake_handle_test
}  // namespace talvir::core
