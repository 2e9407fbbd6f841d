/*
 * Runs one engine through the base interface, then through the calls tests use to steer it, and
 * checks the layout of random ids. The contract walks one group from absent to created to deleted,
 * so its steps depend on their order.
 */
#include "mls/testing/memory_engine.h"

#include <gtest/gtest.h>

namespace talvir::mls {
namespace memory_engine_test {

// The contract every engine keeps, run here against the memory engine.
void engine_contract(MlsEngine& e) {
  GroupId g(random_id());
  ParticipantId me(random_id());
  EXPECT_TRUE(e.group_members(g).empty());
  EXPECT_FALSE(e.contour_pid(g));
  auto r = e.run_command(CreateGroup{g, me});
  ASSERT_TRUE(std::holds_alternative<GroupCreated>(r));
  EXPECT_EQ(e.group_members(g), std::vector<ParticipantId>{me});
  EXPECT_EQ(e.contour_pid(g), me);
  // The group from the first create still exists, so the same command now yields a failure value
  // in the result variant.
  auto again = e.run_command(CreateGroup{g, me});
  ASSERT_TRUE(std::holds_alternative<CommandFailed>(again));
  EXPECT_EQ(std::get<CommandFailed>(again).kind, 7);
  auto ids = e.group_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), g), ids.end());
  ASSERT_TRUE(std::holds_alternative<GroupDeleted>(e.run_command(DeleteGroup{g})));
  EXPECT_TRUE(e.group_members(g).empty());
}

TEST(MemoryEngine, Contract) {
  MemoryEngine e;
  engine_contract(e);
}

TEST(MemoryEngine, TestControls) {
  MemoryEngine e;
  GroupId g(random_id());
  ParticipantId a(random_id()), b(random_id());
  e.set_members(g, {a, b});
  EXPECT_EQ(e.group_members(g).size(), 2u);
  EXPECT_EQ(e.contour_pid(g), a);
  EXPECT_TRUE(e.member_mailbox(g, b));
  // The planted error is spent by one call: the same ack succeeds straight after.
  e.fail_next(MlsError::provider("incoming ack: seal/open failed"));
  auto r = e.incoming_ack(std::string(64, 'a'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(mls_error_text(r.error()), "incoming ack: seal/open failed");
  EXPECT_TRUE(e.incoming_ack(std::string(64, 'a')).ok());
  auto clock = std::make_shared<const std::function<uint64_t()>>([] { return uint64_t{42}; });
  e.set_clock(clock);
  EXPECT_EQ(e.now_unix(), 42u);
}

TEST(MlsIds, RandomIdLayout) {
  for (int i = 0; i < 64; ++i) {
    auto id = random_id();
    // The UUID version 4 layout. A random id would pass both checks by chance once in 64 (1/16 x
    // 1/4), so one draw would prove little.
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] >> 6, 2);
  }
  EXPECT_EQ(fmt::format("{}", GroupId(random_id())), "GroupId(<redacted>)");
}

}  // namespace memory_engine_test
}  // namespace talvir::mls
