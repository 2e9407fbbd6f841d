#include "tests/peers/peers.h"
#include "core/bridge/mailboxes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "chat/store.h"
#include "core/bridge/shared.h"
#include "core/bridge/state/local_device.h"
#include "core/bridge/state/registry.h"
#include "core/bridge/view.h"
#include "tests/servers/mailbox_check.h"

namespace talvir::tests {
namespace peers_test {

TEST(PeerBench, MembersShareOneGroupAndKeepItAcrossARestart) {
  auto made = PeerBench::create({});
  ASSERT_TRUE(made.ok()) << made.error();
  PeerBench& bench = **made;
  ASSERT_EQ(bench.size(), 3u);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(core::is_mailbox_name(bench.member(i).mailbox));
    auto rec = core::entity_record(bench.core(i), bench.group());
    ASSERT_TRUE(rec) << i;
    EXPECT_EQ(rec->my_role, i == 1 ? core::state::EntityRole::Owner : core::state::EntityRole::Member);
    // Everyone names everyone's mailbox the same.
    for (size_t j = 1; j <= 3; ++j)
      EXPECT_EQ(core::lookup_member_mailbox(bench.core(i), bench.group(), bench.member(j).pid),
                bench.member(j).mailbox);
  }
  // Distinct folders, keys and mailboxes.
  EXPECT_NE(bench.member(1).key_hex, bench.member(2).key_hex);
  EXPECT_NE(bench.member(2).mailbox, bench.member(3).mailbox);

  bench.send_text(2, 2, "a note to myself");
  ASSERT_TRUE(bench.restart(2));
  auto& b = bench.core(2);
  EXPECT_EQ(core::state::local_device_pid(b.local_device, bench.group()), bench.member(2).pid);
  EXPECT_TRUE(core::entity_record(b, bench.group()));
  EXPECT_EQ(core::current_members(b, bench.group()).size(), 3u);
  auto rows = b.chat->dialog_rows(chat::DialogKey::of(bench.group(), bench.member(2).pid, bench.member(2).pid), 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "a note to myself");
  bench.step(2);  // a pass on the test's thread with nothing to do
}

// The device clock a day behind, and a relay that refuses a proof stamped
// more than five minutes off its own clock: the member's inbox is reached all
// the same, its proofs stamped by the clock the relay's replies tell.
TEST(PeerBench, AClockADayBehindStillReachesTheInbox) {
  using namespace std::chrono_literals;
  auto made = PeerBench::create({.members = 2});
  ASSERT_TRUE(made.ok()) << made.error();
  PeerBench& bench = **made;
  const int64_t real_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  bench.clock().set_wall_ms(real_ms - 86'400'000);
  bench.relay().set_mailbox_check([](const MailboxStatement& st) {
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    return verify_mailbox_proof(st) && st.issued_at && *st.issued_at + 300 >= now && *st.issued_at <= now + 300;
  });
  bench.send_text(1, 2, "on time");
  const auto key = chat::DialogKey::of(bench.group(), bench.member(2).pid, bench.member(1).pid);
  // A refused proof holds its mailbox back a second or two before the next try.
  for (int pass = 0; pass < 4 && bench.core(2).chat->dialog_rows(key, 10).empty(); ++pass) {
    bench.step(2);
    bench.clock().advance(5s);
  }
  auto rows = bench.core(2).chat->dialog_rows(key, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "on time");
}

// Proofs stamped by the relay's clock and refused for their time all the
// same: the device's clock is wrong beyond what the client can mend, and the
// member is told so until a token comes again. Another refusal says nothing
// of the clock.
TEST(PeerBench, AClockTheRelayStillRefusesIsSaid) {
  using namespace std::chrono_literals;
  struct Case {
    std::string body;
    std::optional<core::LastError> shown;
  } cases[] = {
      {"issued_at is too far from the relay clock", core::LastError::ClockWrong},
      {"unknown mailbox", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto made = PeerBench::create({.members = 2});
    ASSERT_TRUE(made.ok()) << made.error();
    PeerBench& bench = **made;
    bench.send_text(1, 2, "late");
    bench.relay().revoke_all_tokens();
    bench.relay().inject(RelayEndpoint::Token, RelayFault::with_status(401, std::nullopt, c.body), 1000);
    for (int pass = 0; pass < 3; ++pass) {
      bench.step(2);
      bench.clock().advance(5s);
    }
    EXPECT_GT(bench.relay().count(RelayEndpoint::Token), 0u);
    EXPECT_EQ(core::build_view_state(bench.core(2)).last_error, c.shown);
    const auto key = chat::DialogKey::of(bench.group(), bench.member(2).pid, bench.member(1).pid);
    EXPECT_TRUE(bench.core(2).chat->dialog_rows(key, 10).empty());

    bench.relay().clear_faults();
    for (int pass = 0; pass < 8 && bench.core(2).chat->dialog_rows(key, 10).empty(); ++pass) {
      bench.clock().advance(70s);
      bench.relay().expire_leases();
      bench.step(2);
    }
    EXPECT_EQ(bench.core(2).chat->dialog_rows(key, 10).size(), 1u);
    EXPECT_EQ(core::build_view_state(bench.core(2)).last_error, std::nullopt);
  }
}

TEST(PeerBench, MembersJoinedByCodeShareTheRosterAndTalk) {
  using namespace std::chrono_literals;
  for (auto hold : {0ms, 2000ms}) {
    auto made =
        PeerBench::create({.members = 3, .stepped_clock = true, .join_by_code = true, .spares = 1, .relay_hold = hold});
    ASSERT_TRUE(made.ok()) << made.error();
    PeerBench& bench = **made;
    ASSERT_EQ(bench.size(), 4u);
    for (size_t i = 2; i <= 3; ++i) {
      auto rec = core::entity_record(bench.core(i), bench.group());
      ASSERT_TRUE(rec) << i;
      EXPECT_EQ(rec->my_role, core::state::EntityRole::Member);
      EXPECT_EQ(rec->size_limit, 3);
      EXPECT_EQ(core::lookup_member_mailbox(bench.core(1), bench.group(), bench.member(i).pid),
                bench.member(i).mailbox);
    }
    // The spare belongs to nothing.
    EXPECT_TRUE(core::state::local_device_entries(bench.core(4).local_device).empty());
    bench.send_text(3, 2, "to the second");
    bench.step(2);
    auto rows = bench.core(2).chat->dialog_rows(
        chat::DialogKey::of(bench.group(), bench.member(2).pid, bench.member(3).pid), 10);
    ASSERT_EQ(rows.size(), 1u) << hold.count();
    EXPECT_EQ(rows[0].text, "to the second");
  }
}

}  // namespace peers_test
}  // namespace talvir::tests
