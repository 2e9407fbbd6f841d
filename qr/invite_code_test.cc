/*
 * Checks the code alphabet and the registry's limit, expiry and timer thread. Time comes from a
 * FakeClock moved by hand, and most registries get a one-hour sweep interval so that the timer
 * stays out of the way and sweep_now runs at a chosen moment. The last test instead uses a 5 ms
 * interval to exercise the real thread.
 */
#include "qr/invite_code.h"
#include "qr/qr_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace talvir::qr {
namespace invite_code_test {
using namespace std::chrono_literals;

GroupId gid(uint8_t b) {
  std::array<uint8_t, 16> a{};
  a[0] = b;
  return GroupId(a);
}

TEST(InviteCode, Validation) {
  EXPECT_TRUE(validate_invite_code("ABCD1234"));
  EXPECT_TRUE(validate_invite_code("ZZZZ9999"));
  // In order: a lower-case letter, the digit 0, the letter O, one character too few, one too many,
  // and nothing at all.
  for (const char* bad : {"aBCD1234", "ABCD0234", "ABCDO234", "ABCD123", "ABCD12345", ""})
    EXPECT_FALSE(validate_invite_code(bad)) << bad;
  // Four letters of two bytes each make eight bytes, so this passes the length check and fails on
  // the alphabet.
  EXPECT_FALSE(validate_invite_code("\xd0\x90\xd0\x91\xd0\x92\xd0\x93"));  // four Cyrillic letters
  // 0 and 33 are the ends of the alphabet, 34 wraps to the first symbol, and 255 % 34 = 17 is 'I'.
  uint8_t b[] = {0, 33, 34, 255};
  EXPECT_EQ(invite_code_from_bytes(ByteView(b, 4)), "1Z1I");
}

TEST(InviteCodeRegistry, CapacityTakeAndEntities) {
  FakeClock clock;
  InviteCodeRegistry r(clock, 1h);
  std::vector<InviteCode> codes;
  for (size_t i = 0; i < kMaxLiveCodes; ++i) {
    // Every fourth code belongs to gid(1): 256 of the 1024, with 768 for gid(2).
    auto c = r.create_invite_code(gid(i % 4 == 0 ? 1 : 2));
    ASSERT_TRUE(c);
    ASSERT_TRUE(validate_invite_code(*c));
    codes.push_back(*c);
  }
  // unique compares neighbours only, so the codes must be sorted first.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(std::unique(codes.begin(), codes.end()), codes.end());
  EXPECT_FALSE(r.create_invite_code(gid(3)));
  auto e = r.take_invite_code(codes[0]);
  ASSERT_TRUE(e);
  EXPECT_FALSE(r.has_invite_code(codes[0]));
  // Taking one code has freed exactly one place.
  EXPECT_TRUE(r.create_invite_code(gid(3)));
  auto removed = r.remove_entity_codes(gid(1));
  // After sorting, codes[0] may belong to either entity; if it was one of gid(1)'s, it is added
  // back to reach 256.
  EXPECT_EQ(removed.size() + (e->entity == gid(1) ? 1 : 0), kMaxLiveCodes / 4);
  for (auto& [code, entry] : r.live_invite_codes()) EXPECT_NE(entry.entity, gid(1));
}

TEST(InviteCodeRegistry, LifetimeAndExpiry) {
  FakeClock clock;
  InviteCodeRegistry r(clock, 1h);
  auto code = *r.create_invite_code(gid(1));
  EXPECT_EQ(r.invite_code_seconds_left(code), std::chrono::nanoseconds(600s));
  clock.advance(599s);
  r.sweep_now();
  EXPECT_TRUE(r.has_invite_code(code));
  // Brings the age to exactly 600 s, the first age at which a sweep removes the code.
  clock.advance(1s);
  EXPECT_EQ(r.invite_code_seconds_left(code), std::chrono::nanoseconds(0));
  r.sweep_now();
  // Once swept, a code has no remainder at all, unlike the 0 it had just before.
  EXPECT_FALSE(r.invite_code_seconds_left(code));
  EXPECT_EQ(r.take_expired_codes(), std::vector<InviteCode>{code});
  EXPECT_TRUE(r.take_expired_codes().empty());
}

// The age is kept to the nanosecond, so the page's rounding (a fraction of a
// millisecond or more counts as a whole second) sees the true remainder.
TEST(InviteCodeRegistry, SecondsLeftKeepsSubMillisecondAge) {
  FakeClock clock;
  clock.advance_ns(123'456ns);  // a creation time between two milliseconds
  InviteCodeRegistry r(clock, 1h);
  auto code = *r.create_invite_code(gid(1));
  struct Case {
    std::chrono::nanoseconds advance;
    std::chrono::nanoseconds left;
    uint32_t page_secs;
  };
  // The advances add up. After 999 ms and 500 us the age is 999.5 ms, leaving 599.0005 s, which
  // the page shows as 599; the next step makes it 10.5 s, leaving 589.5 s, shown as 590.
  for (const Case& c : {Case{0ns, 600s, 600}, Case{999ms, 599'001ms, 600}, Case{500us, 599'000'500us, 599},
                        Case{9'500'500us, 589'500ms, 590}, Case{589'500ms, 0ns, 0}}) {
    clock.advance_ns(c.advance);
    auto left = r.invite_code_seconds_left(code);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, c.left);
    EXPECT_EQ(whole_seconds_left(*left), c.page_secs);
  }
}

TEST(InviteCodeRegistry, ClockSetBackKeepsCodes) {
  FakeClock clock;
  InviteCodeRegistry r(clock, 1h);
  auto code = *r.create_invite_code(gid(1));
  // One hour back puts the creation time in the future.
  clock.set_wall_ms(clock.wall_ms() - 3'600'000);
  r.sweep_now();
  EXPECT_TRUE(r.has_invite_code(code));
  EXPECT_EQ(r.invite_code_seconds_left(code), std::chrono::nanoseconds(600s));
}

TEST(InviteCodeRegistry, TimerThreadSweepsAndStopsPromptly) {
  FakeClock clock;
  auto start = std::chrono::steady_clock::now();
  {
    InviteCodeRegistry r(clock, 5ms);
    auto code = *r.create_invite_code(gid(1));
    clock.advance(601s);
    // The fake clock has jumped, but the timer thread waits in real time: poll for up to 400
    // sleeps of 5 ms, about 2 s.
    for (int i = 0; i < 400 && r.has_invite_code(code); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(r.has_invite_code(code));
    EXPECT_EQ(r.take_expired_codes().size(), 1u);
  }
  // Measured after the registry's scope has closed, so the time to stop and join the thread counts
  // too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace invite_code_test
}  // namespace talvir::qr
