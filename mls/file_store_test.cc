/*
 * Drives MlsFileStore and its storage adapters against files in the fixture's directory. A typical
 * test writes through one handle, then judges the outcome by reading the object back, by the error
 * text, or by the set of names left on disk. Where a case needs content that the typed writers
 * would not produce, it goes through write_sealed_file with hand-built associated data, so that
 * the reader gets past the seal and meets the odd length. Checks on listing and expiry depend on
 * exact names and times, so their inputs sit right at the edges of what is accepted.
 */
#include "mls/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "base/hex.h"
#include "base/labels.h"
#include "mls/durable.h"
#include "mls/testing/store_fixture.h"

namespace talvir::mls {
namespace file_store_test {
using namespace std::chrono_literals;
using test::StoreTest;
using test_ids::gid;
using test_ids::pid;

// Thirty-two bytes is a length write_call_key accepts for both of its keys, so the one value
// serves as identity secret, call secret and public key.
const Bytes kSecret(32, 0x33);

std::string g_hex(uint8_t n) { return gid(n).to_hex(); }

// The text of a read's failure, "opened" when it did not fail.
template <class R>
std::string failure(const R& r) {
  // The success text is an ordinary string, so a comparison with an expected error fails with
  // "opened" in the output instead of touching an error that is not there.
  if (r.ok()) return "opened";
  // The two error types give their text differently, one by a method and the other by a field. The
  // choice has to be made at compile time, as neither branch would compile for both.
  if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, PersistError>)
    return r.error().text();
  else
    return r.error().message;
}

// A file written for one object and put under another object's name does
// not open: the associated data comes from the name's object.
TEST_F(StoreTest, FilesAreBoundToTheirObject) {
  // The name in `written` must be exactly the one `write` produces, or the rename has nothing to
  // move; `read` asks for the object that `moved_to` names.
  struct Case {
    const char* what;
    std::function<PersistResult<void>(MlsFileStore&)> write;
    std::string written, moved_to;
    std::function<std::string(MlsFileStore&)> read;
  };
  // Declared ahead of the table because the lambdas hold these by reference and run later, in the
  // loop.
  const Bytes g1 = gid(1).to_vec(), g2 = gid(2).to_vec();
  const Case cases[] = {
      {"identity of another group", [&](auto& s) { return s.write_contour_identity(gid(1), pid(1), kSecret); },
       "g_" + g_hex(1) + ".identity", "g_" + g_hex(2) + ".identity",
       [&](auto& s) { return failure(s.read_contour_identity(gid(2))); }},
      {"call key of another group", [&](auto& s) { return s.write_call_key(gid(1), kSecret, kSecret); },
       "g_" + g_hex(1) + ".callhpke", "g_" + g_hex(2) + ".callhpke",
       [&](auto& s) { return failure(s.read_call_key(gid(2))); }},
      {"rosters of another group",
       [&](auto& s) {
         return s.write_rosters(gid(1), Bytes{1, 2});
       },
       "g_" + g_hex(1) + ".rosters", "g_" + g_hex(2) + ".rosters",
       [&](auto& s) { return failure(s.read_rosters(gid(2))); }},
      {"join identity of another id", [&](auto& s) { return s.write_join_identity(gid(1).bytes(), pid(1), kSecret); },
       "j_" + g_hex(1) + ".identity", "j_" + g_hex(2) + ".identity",
       [&](auto& s) { return failure(s.read_join_identity(gid(2).bytes())); }},
      {"state of another group", [&](auto& s) { return s.write_group_state(g1, Bytes{7}); }, group_state_name(g1),
       group_state_name(g2), [&](auto& s) { return failure(MlsGroupStorage(s.copy()).read_state(g2)); }},
      {"epoch record of another epoch", [&](auto& s) { return s.write_group_epoch(g1, 3, Bytes{7}); },
       group_epoch_name(g1, 3), group_epoch_name(g1, 4),
       [&](auto& s) { return failure(MlsGroupStorage(s.copy()).read_epoch(g1, 4)); }},
      {"incoming record of another key",
       [&](auto& s) { return opaque_incoming(s, test::dkey(1), gid(1), pid(1), SecretBytes{1}); },
       incoming_record_name(test::dkey(1)), incoming_record_name(test::dkey(2)),
       [&](auto& s) { return failure(incoming_read(s)); }},
      {"outbound record of another key",
       [&](auto& s) { return opaque_outbound(s, test::delivery(test::dkey(1), gid(1)), Bytes{1}); },
       outbound_record_name(test::dkey(1)), outbound_record_name(test::dkey(2)),
       [&](auto& s) { return failure(outbound_read(s)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied before the store is opened, so that neither the moved file of the previous case nor
    // its records can answer this case's reads.
    std::filesystem::remove_all(dir_);
    auto store = open();
    ASSERT_TRUE(c.write(store).ok());
    // The second object has no file yet, so whatever this read reports must not be a seal failure.
    // That ties the failure after the rename to the move alone.
    EXPECT_NE(c.read(store), "seal/open failed") << "the moved file is not read before it is moved";
    rename(c.written, c.moved_to);
    EXPECT_EQ(c.read(store), "seal/open failed");
  }
}

TEST_F(StoreTest, AnotherKeyDoesNotOpen) {
  ASSERT_TRUE(open().write_contour_identity(gid(1), pid(1), kSecret).ok());
  // Same directory, same name and same group id, so the associated data matches and the key is the
  // only thing that differs.
  auto other = open(Bytes(32, 0x11));
  EXPECT_EQ(failure(other.read_contour_identity(gid(1))), "seal/open failed");
}

// The plaintext is split after sixteen bytes, and what follows is the secret. Content with nothing
// left for the secret reads as an absent identity and not as an error.
TEST_F(StoreTest, IdentityOfSixteenBytesOrLessIsAbsent) {
  auto store = open();
  ASSERT_TRUE(store.write_contour_identity(gid(1), pid(9), kSecret).ok());
  auto back = store.read_contour_identity(gid(1));
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->pid, pid(9));
  EXPECT_EQ((*back)->secret_key, SecretBytes(kSecret));

  // Label, then the raw group id: the same associated data the reader builds. With any other bytes
  // the read would fail at the seal and never reach the length check.
  Bytes aad(labels::kMlsIdentityPurpose.begin(), labels::kMlsIdentityPurpose.end());
  const GroupId g1 = gid(1);
  aad.insert(aad.end(), g1.view().begin(), g1.view().end());
  // Exactly the prefix, part of it, and nothing at all.
  for (size_t n : {size_t{16}, size_t{5}, size_t{0}}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(store.write_sealed_file("g_" + g_hex(1) + ".identity", Bytes(n, 0x44), aad).ok());
    auto r = store.read_contour_identity(gid(1));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  // One byte past the edge: 17 - 16 leaves a secret of a single byte, which counts as present.
  ASSERT_TRUE(store.write_sealed_file("g_" + g_hex(1) + ".identity", Bytes(17, 0x44), aad).ok());
  auto one = store.read_contour_identity(gid(1));
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_EQ((*one)->secret_key.size(), 1u);
}

TEST_F(StoreTest, CallKeyLengths) {
  auto store = open();
  const Bytes pub(32, 0x77);
  // Each key is checked by itself: here the secret is one byte short, and on the next line the
  // public key is one byte long while the secret is right.
  EXPECT_EQ(failure(store.write_call_key(gid(1), Bytes(31, 1), pub)), "codec: call hpke key length");
  EXPECT_EQ(failure(store.write_call_key(gid(1), kSecret, Bytes(33, 1))), "codec: call hpke key length");
  ASSERT_TRUE(store.write_call_key(gid(1), kSecret, pub).ok());
  auto back = store.read_call_key(gid(1));
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->secret_key, SecretBytes(kSecret));
  EXPECT_EQ((*back)->public_key, pub);

  Bytes aad(labels::kMlsCallKeyPurpose.begin(), labels::kMlsCallKeyPurpose.end());
  const GroupId g1 = gid(1);
  aad.insert(aad.end(), g1.view().begin(), g1.view().end());
  // Two 32-byte keys make 64, so 63 is one short. The seal opens, and the error is therefore about
  // the blob's length.
  ASSERT_TRUE(store.write_sealed_file("g_" + g_hex(1) + ".callhpke", Bytes(63, 1), aad).ok());
  EXPECT_EQ(failure(store.read_call_key(gid(1))), "codec: call hpke blob");

  // Deleting the identity takes the call key with it.
  ASSERT_TRUE(store.write_contour_identity(gid(1), pid(1), kSecret).ok());
  // The 63-byte call key file from above is still on disk, so its removal does not depend on the
  // content being readable.
  ASSERT_TRUE(store.delete_contour_identity(gid(1)).ok());
  EXPECT_TRUE(names().empty());
}

TEST_F(StoreTest, ListsStoredGroupsAndHighestEpoch) {
  auto store = open();
  const std::string g = g_hex(1);
  // For the group list, an odd number of digits (abc), non-hex (zz) and a name without the .state
  // ending must drop out. For the epochs, x9, a lone plus, -8 and a name without .epoch must.
  for (const std::string& n : std::vector<std::string>{
           "g_.state", "g_0102.state", "g_abc.state", "g_zz.state", "g_" + g + ".state", "g_0304.rosters",
           "g_" + g + ".e_3.epoch", "g_" + g + ".e_+7.epoch", "g_" + g + ".e_x9.epoch", "g_" + g + ".e_+.epoch",
           "g_" + g + ".e_-8.epoch", "g_" + g + ".e_12", "g_" + g_hex(2) + ".e_99.epoch", "kp_01.bin"}) {
    ASSERT_TRUE(store.write_sealed_file(n, Bytes{1}, {}).ok()) << n;
  }
  auto groups = store.list_stored_groups();
  ASSERT_TRUE(groups.ok());
  std::set<Bytes> listed(groups->begin(), groups->end());
  // The empty id comes from "g_.state": an empty hex part decodes to no bytes and is listed like
  // the others.
  EXPECT_EQ(listed, (std::set<Bytes>{Bytes{}, Bytes{1, 2}, gid(1).to_vec()}));

  auto high = store.highest_epoch(gid(1).view());
  ASSERT_TRUE(high.ok());
  // Of this group's names 3 and +7 parse, so 7 wins. The rejected ones carry larger numbers (8, 9,
  // 12, and 99 for another group), so accepting one by mistake would change the result.
  EXPECT_EQ(*high, std::optional<uint64_t>(7));
  auto none = store.highest_epoch(gid(3).view());
  ASSERT_TRUE(none.ok());
  // A group without epoch files gives no value, which stays distinct from epoch 0.
  EXPECT_FALSE(none->has_value());
}

TEST_F(StoreTest, DeletesAGroupsFilesOnly) {
  auto store = open();
  const Bytes g1 = gid(1).to_vec();
  ASSERT_TRUE(store.write_group_state(g1, Bytes{1}).ok());
  ASSERT_TRUE(store.write_group_epoch(g1, 4, Bytes{1}).ok());
  ASSERT_TRUE(store.write_group_epoch(g1, 5, Bytes{1}).ok());
  ASSERT_TRUE(store.write_rosters(gid(1), Bytes{1}).ok());
  ASSERT_TRUE(store.write_contour_identity(gid(1), pid(1), kSecret).ok());
  ASSERT_TRUE(store.write_group_state(gid(2).to_vec(), Bytes{1}).ok());
  ASSERT_TRUE(store.delete_group_files(g1).ok());
  // State, both epochs and rosters are gone; the group's identity is not among the files this call
  // deletes.
  EXPECT_EQ(names(), (std::set<std::string>{"g_" + g_hex(1) + ".identity", group_state_name(gid(2).to_vec())}));
  // With nothing left to delete, a repeated call still succeeds.
  EXPECT_TRUE(store.delete_group_files(g1).ok());
}

// Returns void because ASSERT_EQ needs that; a failure ends this helper but not the test that
// called it.
void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  // Whole seconds and remainder: 1'700'000'000 s plus 123 ns becomes tv_sec 1'700'000'000 and
  // tv_nsec 123. Both access and modification time get the value.
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST_F(StoreTest, KeyPackagesExpireAfterTheirAge) {
  auto store = open();
  MlsKeyPackageStorage kps(store.copy());
  // Must stay equal to the fake clock below. The 123 ns catch a clock read cut to milliseconds:
  // the cutoff would fall 123 ns early and the package that is 1 ns too old would stay.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + 123ns);
  struct Case {
    Bytes ref;
    std::chrono::system_clock::duration age;
    bool stays;
  };
  // The limit is inclusive: an age of exactly 86'400 s stays and one nanosecond more goes.
  const Case cases[] = {
      {{1}, 86'400s, true},   {{2}, 86'400s + 1ns, false},
      {{3}, 10s, true},       {{4}, -5s, true},  // modified in the future
      {{5}, 400'000s, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kps.put(c.ref, SecretBytes{9}).ok());
    set_mtime(dir_ / ("kp_" + hex_encode(c.ref) + ".bin"), now - c.age);
  }
  // Other names of the same age are not key packages.
  ASSERT_TRUE(store.write_sealed_file("kp_06.tmp", Bytes{1}, {}).ok());
  set_mtime(dir_ / "kp_06.tmp", now - 400'000s);

  // Read off a clock, to the nanosecond.
  FakeClock clock(1'700'000'000'000);
  clock.advance_ns(123ns);
  auto removed = store.expire_key_packages(86'400s, clock);
  ASSERT_TRUE(removed.ok());
  // Packages 2 and 5; the old .tmp file must not be counted either.
  EXPECT_EQ(*removed, 2u);
  for (const auto& c : cases) {
    auto got = kps.get(c.ref);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->has_value(), c.stays) << int(c.ref[0]);
  }
  EXPECT_TRUE(names().count("kp_06.tmp"));
}

// The protocol layer's group round trip through the adapter; with a
// transaction open its writes leave the directory as it was.
TEST_F(StoreTest, GroupStorageStagesWhileATransactionIsOpen) {
  auto store = open();
  MlsGroupStorage storage(store.copy());
  // The adapter works on a copy of the store, and sharing the slot is what lets it see a
  // transaction begun on the original.
  storage.store().share_transaction_slot(store);
  auto identity = protocol::SigningIdentity::generate(pid(1).to_vec());
  auto group = protocol::Group::create(gid(1).to_vec(), identity);
  ASSERT_TRUE(group.ok());

  ASSERT_TRUE(begin_mls_transaction(store).ok());
  ASSERT_TRUE(group->store(storage).ok());
  EXPECT_TRUE(names().empty());
  // Ending the transaction without a commit drops the staged state, so still no file appears.
  end_mls_transaction(store);
  EXPECT_TRUE(names().empty());

  // A copy that does not share the slot writes at once.
  ASSERT_TRUE(begin_mls_transaction(store).ok());
  MlsGroupStorage direct(store.copy());
  ASSERT_TRUE(group->store(direct).ok());
  EXPECT_EQ(names(), std::set<std::string>{group_state_name(gid(1).to_vec())});
  end_mls_transaction(store);

  // No transaction is open now, so this reads the file that `direct` wrote; ending the second
  // transaction did not take it back.
  auto loaded = protocol::Group::load(storage, gid(1).to_vec(), identity);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->epoch(), group->epoch());
  EXPECT_EQ(loaded->epoch_authenticator(), group->epoch_authenticator());

  // No file name is made from a group id that is not 16 bytes.
  auto bad = storage.write_state(Bytes(8, 1), SecretBytes{1});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "codec: group id length");
}

TEST_F(StoreTest, CreatesItsDirectory) {
  // Two missing levels, so parents have to be made as well.
  auto nested = dir_ / "a" / "b";
  auto s = MlsFileStore::create(nested, test::test_key());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  // The directory exists by now, which leaves the key as the reason for the refusal.
  auto bad = MlsFileStore::create(nested, Bytes(31, 0));
  EXPECT_FALSE(bad.ok());
}

}  // namespace file_store_test
}  // namespace talvir::mls
