#include "mls/protocol/group.h"

#include <gtest/gtest.h>

#include "mls/protocol/memory_storage.h"

namespace talvir::mls::protocol {
namespace {

constexpr uint64_t kNow = 1'700'000'000;
const Bytes kGroupId(16, 0x61);

struct Client {
  explicit Client(uint8_t tag) : identity(SigningIdentity::generate(Bytes(16, tag))) {}
  SigningIdentity identity;
  MemoryKeyPackageStore key_packages;
  MemoryGroupStorage storage;
  std::optional<Group> group;

  KeyPackage key_package() {
    auto kp = create_key_package(identity, kNow, key_packages);
    EXPECT_TRUE(kp.ok());
    return *kp;
  }
  // Stores the group and loads it again, as the engine does between calls.
  void reload() {
    ASSERT_TRUE(group->store(storage).ok());
    Bytes gid = group->group_id();
    group.reset();
    auto loaded = Group::load(storage, gid, identity);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    group.emplace(std::move(*loaded));
  }
};

Group created(Client& c) {
  auto g = Group::create(kGroupId, c.identity);
  EXPECT_TRUE(g.ok());
  return std::move(*g);
}

// `owner` adds `joiner`; returns the commit for the other members.
[[maybe_unused]] MlsMessage add(Client& owner, Client& joiner) {
  auto out = owner.group->commit(CommitRequest{{joiner.key_package()}, {}, false}, kNow);
  EXPECT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out->welcome.has_value());
  EXPECT_TRUE(owner.group->apply_pending_commit().ok());
  auto joined = Group::join(std::get<Welcome>(out->welcome->message), kGroupId, joiner.identity,
                            joiner.key_packages);
  EXPECT_TRUE(joined.ok()) << joined.error().message();
  joiner.group.emplace(std::move(*joined));
  return out->commit;
}

[[maybe_unused]] Bytes text(const ProcessedMessage& m) {
  const auto& app = std::get<ApplicationMessage>(m);
  return Bytes(app.plaintext.begin(), app.plaintext.end());
}

TEST(GroupTest, AddedMemberJoinsAtTheCommittersEpoch) {
  Client a(1), b(2);
  a.group.emplace(created(a));
  EXPECT_EQ(a.group->epoch(), 0u);
  auto out = a.group->commit(CommitRequest{{b.key_package()}, {}, false}, kNow);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Pending until applied: the epoch and the roster stay.
  EXPECT_TRUE(a.group->has_pending_commit());
  EXPECT_EQ(a.group->epoch(), 0u);
  EXPECT_EQ(a.group->members().size(), 1u);
  ASSERT_TRUE(a.group->apply_pending_commit().ok());
  EXPECT_EQ(a.group->epoch(), 1u);

  ASSERT_EQ(b.key_packages.size(), 1u);
  auto joined = Group::join(std::get<Welcome>(out->welcome->message), kGroupId, b.identity, b.key_packages);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  EXPECT_EQ(joined->epoch(), 1u);
  EXPECT_EQ(joined->own_leaf(), 1u);
  EXPECT_EQ(joined->epoch_authenticator(), a.group->epoch_authenticator());
  EXPECT_EQ(joined->tree(), a.group->tree());
  EXPECT_EQ(joined->find_member(Bytes(16, 1)), 0u);
  EXPECT_EQ(b.key_packages.size(), 0u);  // one join per key package
}

TEST(GroupTest, JoinRefusesWrongGroupUnknownPackageAndTampering) {
  Client a(1), b(2), c(3);
  a.group.emplace(created(a));
  auto out = a.group->commit(CommitRequest{{b.key_package()}, {}, false}, kNow);
  ASSERT_TRUE(out.ok());
  const Welcome welcome = std::get<Welcome>(out->welcome->message);

  auto wrong_group = Group::join(welcome, Bytes(16, 0x62), b.identity, b.key_packages);
  EXPECT_EQ(wrong_group.error().code, GroupErrc::kWrongGroup);
  EXPECT_EQ(b.key_packages.size(), 1u);  // a refused Welcome keeps the key package

  auto not_mine = Group::join(welcome, kGroupId, c.identity, c.key_packages);
  EXPECT_EQ(not_mine.error().code, GroupErrc::kInvalidWelcome);

  Welcome tampered = welcome;
  tampered.encrypted_group_info[5] ^= 1;
  auto bad_info = Group::join(tampered, kGroupId, b.identity, b.key_packages);
  EXPECT_FALSE(bad_info.ok());

  // Another identity holding the key package's keys is not the member added.
  auto wrong_identity = Group::join(welcome, kGroupId, c.identity, b.key_packages);
  EXPECT_EQ(wrong_identity.error().code, GroupErrc::kInvalidWelcome);

  EXPECT_TRUE(Group::join(welcome, kGroupId, b.identity, b.key_packages).ok());
}

}  // namespace
}  // namespace talvir::mls::protocol
