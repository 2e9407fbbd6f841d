/*
 * Checks symbol size, corner modules and refusals, then the rounding of remaining time on both
 * sides of its one-millisecond threshold.
 */
#include "qr/qr_render.h"

#include <gtest/gtest.h>

namespace talvir::qr {
namespace qr_render_test {
using namespace std::chrono_literals;

TEST(QrRender, InviteCodesFitVersionOneAtLevelH) {
  auto m = render_invite_qr("ABCD1234");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 21u);
  EXPECT_EQ(m->dark.size(), 441u);
  // The three finder patterns put dark modules in the corners.
  EXPECT_TRUE(m->dark[0]);
  // Row-major in a 21-wide grid, index 20 is the top right corner and 420 the bottom left.
  EXPECT_TRUE(m->dark[20]);
  EXPECT_TRUE(m->dark[20 * 21]);
  EXPECT_FALSE(render_invite_qr("abcd1234"));
  EXPECT_FALSE(render_qr_symbol(std::string(3000, 'x')));
}

TEST(QrRender, SecondsLeftRounding) {
  EXPECT_EQ(whole_seconds_left(599'000'500us), 599u);
  EXPECT_EQ(whole_seconds_left(599'001'000us), 600u);
  EXPECT_EQ(whole_seconds_left(0ns), 0u);
  EXPECT_EQ(whole_seconds_left(589'500ms), 590u);
}

}  // namespace qr_render_test
}  // namespace talvir::qr
