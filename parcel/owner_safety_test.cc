// Peer text and planted links against the owner: what a crafted descriptor or
// a link in the parcel folders must not reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include "parcel/owner.h"
#include "parcel/testing/test_support.h"

namespace talvir::parcel {
namespace owner_safety_test {

namespace fsys = std::filesystem;
using testing::make_owner;
using testing::TempDir;
using testing::write_bytes;
using Kind = ParcelError::Kind;

const GroupId kGroup = test_ids::gid(3);
const ParticipantId kSelf = test_ids::pid(1);
const ParticipantId kPeer = test_ids::pid(2);
const AttachmentId kAttachment = test_ids::aid(9);
constexpr uint64_t kTxn = 77;
const ParcelKey kKey(kGroup, kSelf, kPeer, kAttachment, kTxn);

// The defaults make a descriptor that registers, so a table row names just the field it varies.
// The default plain_size of 1000 also selects the rows that go on to the refresh check.
struct Descriptor {
  uint64_t plain_size = 1000;
  uint64_t generation = 0;
  std::string handle = "h-1";
  std::string download = "cap";
};

Result<void, ParcelError> register_in(ParcelOwner& o, const ParcelKey& k, const Descriptor& d) {
  return o.register_incoming_parcels(k, d.plain_size, SecretBytes(32), StreamNonce{}, d.generation, d.handle,
                                     ParcelGrant{ParcelGrant::Kind::Recipient, 1, "", d.download, ""});
}

// What is already held under the attachment id before the descriptor comes.
enum class Held { Nothing, Outgoing, OtherPeer, OtherTxn, SentAndFailed };

// `held` says what to store under the attachment id first; `accepted` is the outcome expected of
// the registration and, where it runs, of the refresh too.
struct Case {
  const char* name;
  Descriptor descriptor;
  Held held;
  bool accepted;
};

// Limits are probed on both sides: 512 characters of handle pass and 513 fail, 2'000'000'000 bytes
// pass and one more fails. Rows with a held record use generation 5, above the 0 of that record,
// so their refusal can't be put down to a stale generation.
const Case kCases[] = {
    {"plain descriptor", {}, Held::Nothing, true},
    {"empty handle", {.handle = ""}, Held::Nothing, false},
    {"handle with a slash", {.handle = "a/b"}, Held::Nothing, false},
    {"handle dot", {.handle = "."}, Held::Nothing, false},
    {"handle dot dot", {.handle = ".."}, Held::Nothing, false},
    {"handle with a query", {.handle = "h?x=1"}, Held::Nothing, false},
    {"handle with a control byte", {.handle = "h\x01"}, Held::Nothing, false},
    {"handle of 512 unreserved", {.handle = std::string(512, 'a')}, Held::Nothing, true},
    {"handle of 513", {.handle = std::string(513, 'a')}, Held::Nothing, false},
    {"handle of every unreserved kind", {.handle = "Az09-._~"}, Held::Nothing, true},
    {"empty capability", {.download = ""}, Held::Nothing, false},
    {"capability with a line break", {.download = "cap\r\nX-Other: 1"}, Held::Nothing, false},
    {"capability with DEL", {.download = "cap\x7f"}, Held::Nothing, false},
    {"capability with spaces and slashes", {.download = "a b/c=="}, Held::Nothing, true},
    {"size at the limit", {.plain_size = 2'000'000'000}, Held::Nothing, true},
    {"size above the limit", {.plain_size = 2'000'000'001}, Held::Nothing, false},
    {"size of 2^64 - 1", {.plain_size = UINT64_MAX}, Held::Nothing, false},
    {"id of an outgoing record", {.generation = 5}, Held::Outgoing, false},
    {"id of a sent parcel that failed", {.generation = 5}, Held::SentAndFailed, false},
    {"id of another dialog's record", {.generation = 5}, Held::OtherPeer, false},
    {"id of another message's record", {.generation = 5}, Held::OtherTxn, false},
};

class DescriptorSafety : public ::testing::TestWithParam<Case> {};

TEST_P(DescriptorSafety, RegistrationAndRefresh) {
  const Case& c = GetParam();
  TempDir dir;
  auto owner = make_owner(dir.path());
  std::optional<ParcelRecord> before;
  switch (c.held) {
    case Held::Nothing: break;
    case Held::Outgoing:
    case Held::SentAndFailed: {
      ASSERT_TRUE(owner->register_outgoing_parcel(kKey, 10, "/nowhere").ok());
      if (c.held == Held::SentAndFailed) {
        ASSERT_TRUE(owner->set_parcel_grant(kKey, "s", ParcelGrant{ParcelGrant::Kind::Sender, 1, "u", "d", "r"}).ok());
        // Nothing holds Unavailable off here, since set_parcel_state keeps an earlier state only
        // when that is Ready. An incoming record in this state would give way to a new
        // registration; a sent one must not.
        ASSERT_TRUE(owner->set_parcel_state(kKey, ParcelState::Unavailable).ok());
      }
      break;
    }
    case Held::OtherPeer:
      // Same attachment id, other peer: the held record belongs to participant 7, while the
      // descriptor under test comes with participant 2.
      ASSERT_TRUE(register_in(*owner, ParcelKey(kGroup, kSelf, test_ids::pid(7), kAttachment, kTxn), {}).ok());
      break;
    case Held::OtherTxn:
      ASSERT_TRUE(register_in(*owner, ParcelKey(kGroup, kSelf, kPeer, kAttachment, kTxn + 1), {}).ok());
      break;
  }
  // A copy by value of the one record held, taken before the attempt, so that a change made in
  // place shows up in the comparison below.
  if (c.held != Held::Nothing)
    before =
        owner
            ->with_group(kGroup,
                         [](std::vector<ParcelRecord>& r) -> Result<ParcelRecord, ParcelError> { return r.front(); })
            .value();

  auto r = register_in(*owner, kKey, c.descriptor);
  EXPECT_EQ(r.ok(), c.accepted) << c.name;
  if (!c.accepted) {
    // One kind for all refusals, whether the text, the size or the binding was at fault.
    EXPECT_EQ(r.error().kind, Kind::NotFound) << c.name;
    auto now = owner->with_group(
        kGroup, [](std::vector<ParcelRecord>& recs) -> Result<std::vector<ParcelRecord>, ParcelError> { return recs; });
    if (before) {
      // The count shows that nothing was added beside the held record. It is an ASSERT because
      // front() on an empty list is undefined.
      ASSERT_EQ(now->size(), 1u) << c.name;
      EXPECT_EQ(now->front(), *before) << c.name;
    } else {
      // With nothing stored before, the group may answer with an error or with an empty list;
      // either shows that the refused descriptor left no record.
      EXPECT_TRUE(!now.ok() || now->empty()) << c.name;
    }
  }

  // The refresh holds the same text to the same rules.
  if (c.held == Held::Nothing && c.descriptor.plain_size == 1000) {
    // A second folder and owner, so that the refresh meets a record made from the default
    // descriptor and not what the registration above left.
    TempDir other;
    auto o = make_owner(other.path());
    ASSERT_TRUE(register_in(*o, kKey, {}).ok());
    // Generation 1 is above the registered 0, so a refusal can come from the handle or the
    // capability alone.
    auto refreshed = o->refresh_from_descriptor(
        kKey, 1, c.descriptor.handle, ParcelGrant{ParcelGrant::Kind::Recipient, 1, "", c.descriptor.download, ""});
    EXPECT_EQ(refreshed.ok(), c.accepted) << c.name;
    EXPECT_EQ(o->parcel_handle(kKey), c.accepted ? c.descriptor.handle : "h-1") << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DescriptorSafety, ::testing::ValuesIn(kCases));

// Links planted in the parcel folders are removed themselves; what they
// point at stays.
TEST(LinkSafety, RemovalAndPurgeDoNotFollowLinks) {
  TempDir dir, outside;
  const fsys::path victim = outside.path() / "keep";
  fsys::create_directories(victim);
  write_bytes(victim / "precious", Bytes(3, 7));
  // Named like a real part, so that a removal that goes through the link and deletes part files by
  // name would be caught as well.
  write_bytes(victim / part_file_name(0), Bytes(3, 7));

  auto owner = make_owner(dir.path());
  ASSERT_TRUE(register_in(*owner, kKey, {}).ok());
  const fsys::path group_dir = parcel_group_dir(dir.path(), kGroup);
  const fsys::path parcel_dir = group_dir / kAttachment.to_hex();
  // The parcel's own folder swapped for a link to the victim.
  fsys::remove_all(parcel_dir);
  fsys::create_directory_symlink(victim, parcel_dir);
  ASSERT_TRUE(owner->remove_parcel(kKey).ok());
  // symlink_status looks at the link itself. A plain exists(parcel_dir) would follow it and stay
  // true as long as the victim is there.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(parcel_dir)));
  EXPECT_TRUE(fsys::exists(victim / "precious"));

  // Reconcile and purge with links inside the group's folder.
  ASSERT_TRUE(register_in(*owner, kKey, {}).ok());
  fsys::remove_all(parcel_dir);
  fsys::create_directory_symlink(victim, parcel_dir);
  fsys::create_directory_symlink(victim, group_dir / "elsewhere");
  ASSERT_EQ(::symlink((victim / "precious").c_str(), (group_dir / "file-link").c_str()), 0);
  // An empty list drops the group's single record, hence 1: the count is of records, and the two
  // other links in the folder add nothing to it.
  EXPECT_EQ(owner->reconcile_parcels(kGroup, {}).value(), 1u);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(parcel_dir)));
  ASSERT_TRUE(owner->purge_group_parcels(kGroup).ok());
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(group_dir)));
  EXPECT_TRUE(fsys::exists(victim / "precious"));
  EXPECT_TRUE(fsys::exists(victim / part_file_name(0)));

  // A group folder that is itself a link goes as a link.
  fsys::create_directory_symlink(victim, group_dir);
  // The purge before this one freed the name group_dir, so the link could take its place; this
  // purge must remove it without emptying the victim.
  ASSERT_TRUE(owner->purge_group_parcels(kGroup).ok());
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(group_dir)));
  EXPECT_TRUE(fsys::exists(victim / "precious"));
}

}  // namespace owner_safety_test
}  // namespace talvir::parcel
