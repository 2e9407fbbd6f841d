/*
 * Checks the stored form of a MANIFEST and how ParcelOwner behaves on top of it. The first tests
 * pin the associated data, the field order, the round trip and the refusals, mostly on JSON built
 * by hand so that a single member can be dropped or altered. put_manifest seals such text
 * properly, which lets a test get past the seal and reach the later checks. The ParcelOwnerTest
 * cases share one temporary folder and build owners on it, to tell what comes from memory from
 * what comes from the file, and they inject write faults to see what a failed save reports.
 */
#include "parcel/manifest.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/labels.h"
#include "parcel/owner.h"
#include "parcel/testing/test_support.h"
#include "sealer/sealer.h"

namespace talvir::parcel {
namespace manifest_test {

namespace fsys = std::filesystem;
using testing::read_bytes;
using testing::sample_record;
using testing::TempDir;
using testing::write_bytes;

// The bytes run from 0x40 to 0x5F, all different.
const SecretBytes kKey = [] {
  SecretBytes k(32);
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(0x40 + i);
  return k;
}();
const GroupId kGroup = test_ids::gid(1);
const GroupId kOtherGroup = test_ids::gid(2);

// Seals any plaintext as the MANIFEST of `group` in `root`.
void put_manifest(const fsys::path& root, const GroupId& group, std::string_view json, ByteView key = kKey) {
  sealer::Sealer s;
  s.add_key(sealer::KEY_ID_PARCEL_MANIFEST, key);
  auto blob = s.seal(sealer::KEY_ID_PARCEL_MANIFEST, as_bytes(json), manifest_aad(group));
  // ASSERT_TRUE returns from this helper alone, not from the calling test. It keeps `*blob` from
  // being read after a failed seal.
  ASSERT_TRUE(blob.ok());
  fsys::create_directories(parcel_group_dir(root, group));
  write_bytes(manifest_path(root, group), *blob);
}

// bytes_json(3, 7) gives "[7,7,7]": the comma goes in front of each number but the first.
std::string bytes_json(size_t n, uint8_t v) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(v);
  return s + "]";
}

// A record in the stored form with the named member left out.
std::string record_json(std::string_view without = "") {
  // This has to be the same id as the "attachment_id" array below, 0xAB being 171, because the
  // decoder refuses a locator that is not that id in hex.
  const AttachmentId a = test_ids::aid(0xAB);
  // The last member is one the decoder does not know. As the unaltered record must decode, each
  // test that uses it also shows that unknown members are passed over.
  const std::pair<std::string, std::string> members[] = {
      {"attachment_id", "[171,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]"},
      {"binding_id", bytes_json(16, 0)},
      {"locator", "\"" + a.to_hex() + "\""},
      {"dek", bytes_json(32, 7)},
      {"stream_nonce", bytes_json(7, 3)},
      {"plain_size", "5"},
      {"peer_lo", bytes_json(16, 1)},
      {"peer_hi", bytes_json(16, 2)},
      {"client_txn_id", "44"},
      {"source_path", "\"/tmp/a\""},
      {"handle", "\"h\""},
      {"grant", R"({"Recipient":{"expires_unix":12,"download":"d"}})"},
      {"state", "\"Announced\""},
      {"generation", "3"},
      {"unknown_key", "[1,{\"x\":2}]"},
  };
  std::string s = "{";
  for (const auto& [k, v] : members) {
    if (k == without) continue;
    // The length is 1 while only the brace is there, so the commas come out right even when the
    // first member is the one left out.
    if (s.size() > 1) s += ",";
    s += "\"" + k + "\":" + v;
  }
  return s + "}";
}

std::string manifest_json(const std::string& records, std::string_view version = "1") {
  return "{\"version\":" + std::string(version) + ",\"records\":[" + records + "]}";
}

// The label is compared with a literal as well as with the constant, so an edit to the constant
// fails here instead of quietly making stored files unreadable. The sizes add up as 26 bytes of
// label and 16 of group id, 42 in all.
TEST(ParcelManifest, AssociatedDataIsTheLabelThenTheGroup) {
  const Bytes aad = manifest_aad(kGroup);
  ASSERT_EQ(aad.size(), 42u);
  EXPECT_EQ(to_string(ByteView(aad).first(26)), "talvir-parcel-manifest-v1:");
  EXPECT_EQ(to_string(ByteView(aad).first(26)), labels::kParcelManifestPurpose);
  EXPECT_TRUE(std::equal(aad.begin() + 26, aad.end(), kGroup.bytes().begin()));
}

// Looks for each fragment only after the end of the previous one, so finding them all proves their
// order. Text between the fragments, such as the rest of a byte array, is not checked.
TEST(ParcelManifest, WritesTheRecordFieldsInOrder) {
  ParcelRecord r = sample_record(1);
  r.source_path.reset();
  // The empty strings are `upload` and `revoke`, which a Recipient grant does not store; the
  // expected text below has neither.
  r.grant = ParcelGrant{ParcelGrant::Kind::Recipient, 12, "", "d", ""};
  std::string text = encode_manifest({r});
  const std::string keys[] = {"\"version\":1,\"records\":[{\"attachment_id\":[160,",
                              "\"binding_id\":",
                              "\"locator\":\"" + r.locator + "\"",
                              "\"dek\":[1,2,3,",
                              "\"stream_nonce\":[1,2,3,4,5,6,1]",
                              "\"plain_size\":70001",
                              "\"peer_lo\":[16,",
                              "\"peer_hi\":[32,",
                              "\"client_txn_id\":901",
                              "\"source_path\":null",
                              "\"handle\":\"h-1\"",
                              "\"grant\":{\"Recipient\":{\"expires_unix\":12,\"download\":\"d\"}}",
                              "\"state\":\"Uploading\"",
                              "\"generation\":1}]}"};
  size_t at = 0;
  for (const std::string& k : keys) {
    size_t found = text.find(k, at);
    ASSERT_NE(found, std::string::npos) << k << " in " << text;
    at = found + k.size();
  }
  // The last fragment includes the closing brackets, so ending at the text's size shows that
  // nothing follows the list.
  EXPECT_EQ(at, text.size());
}

// The three records cover different shapes: one as sample_record makes it, one with all optional
// fields cleared, and one with a Recipient grant.
TEST(ParcelManifest, RoundTripsEveryFieldThroughTheSealedFile) {
  TempDir tmp;
  std::vector<ParcelRecord> records = {sample_record(1), sample_record(2), sample_record(3)};
  records[1].source_path.reset();
  records[1].handle.reset();
  records[1].grant.reset();
  records[1].state = ParcelState::Unavailable;
  records[2].grant = ParcelGrant{ParcelGrant::Kind::Recipient, 99, "", "dl", ""};
  records[2].state = ParcelState::DescriptorAcceptedByRelay;
  ASSERT_TRUE(save_manifest(tmp.path(), kKey, kGroup, records).ok());
  // The temporary file must have been renamed into place, not left beside the MANIFEST.
  EXPECT_FALSE(fsys::exists(manifest_path(tmp.path(), kGroup).string() + ".tmp"));

  auto loaded = load_manifest(tmp.path(), kKey, kGroup);
  ASSERT_TRUE(loaded.ok()) << parcel_error_text(loaded.error());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, records);
  // Sealed: nonce + JSON + tag, and nothing of the records readable.
  const Bytes blob = read_bytes(manifest_path(tmp.path(), kGroup));
  // Nonce and tag together take 28 bytes, whatever the length of the JSON.
  EXPECT_EQ(blob.size(), encode_manifest(records).size() + 28);
  EXPECT_EQ(to_string(blob).find(records[0].locator), std::string::npos);

  // Saving an empty list still writes a file, so the load yields a present but empty vector,
  // unlike the missing file in the next test.
  ASSERT_TRUE(save_manifest(tmp.path(), kKey, kGroup, {}).ok());
  EXPECT_TRUE((*load_manifest(tmp.path(), kKey, kGroup))->empty());
}

TEST(ParcelManifest, NoFileIsNoRecords) {
  TempDir tmp;
  auto loaded = load_manifest(tmp.path(), kKey, kGroup);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
}

TEST(ParcelManifest, OptionalFieldsMayBeMissingOrNull) {
  // Each round drops one member and expects exactly that one to be empty while the other two keep
  // their values.
  for (std::string_view missing : {"source_path", "handle", "grant"}) {
    auto m = decode_manifest(as_bytes(manifest_json(record_json(missing))));
    ASSERT_TRUE(m.ok()) << missing << ": " << m.error().to_string();
    const ParcelRecord& r = m->records.at(0);
    EXPECT_EQ(r.source_path.has_value(), missing != "source_path");
    EXPECT_EQ(r.handle.has_value(), missing != "handle");
    EXPECT_EQ(r.grant.has_value(), missing != "grant");
  }
  // The values are found together with their quotes, so the search for "h" cannot stop inside the
  // key "handle", where another letter follows the h.
  std::string all_null = record_json();
  for (std::string_view k : {"\"/tmp/a\"", "\"h\"", R"({"Recipient":{"expires_unix":12,"download":"d"}})"})
    all_null.replace(all_null.find(k), k.size(), "null");
  auto m = decode_manifest(as_bytes(manifest_json(all_null)));
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  const ParcelRecord& r = m->records.at(0);
  EXPECT_FALSE(r.source_path || r.handle || r.grant);
  EXPECT_EQ(r.state, ParcelState::Announced);
  EXPECT_EQ(r.generation, 3u);
}

// Each case is the valid record or manifest with one thing wrong, and each must make the whole
// decode fail.
TEST(ParcelManifest, RefusesRecordsItCannotTrust) {
  const AttachmentId a = test_ids::aid(0xAB);
  struct Case {
    std::string name;
    std::string json;
  };
  std::vector<Case> cases;
  for (const char* required : {"attachment_id", "binding_id", "locator", "dek", "stream_nonce", "plain_size", "peer_lo",
                               "peer_hi", "client_txn_id", "state", "generation"})
    cases.push_back({std::string("without ") + required, manifest_json(record_json(required))});
  // Replaces the first match. If `from` does not occur, std::string::replace throws on the npos
  // position, so a stale search text fails the test rather than leaving the record unaltered.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string j = record_json();
    j.replace(j.find(from), from.size(), to);
    return manifest_json(j);
  };
  // Only the letter case differs from the right locator, which shows that the comparison is exact
  // and not by value.
  cases.push_back({"locator in upper case", replaced(a.to_hex(), "AB000000000000000000000000000000")});
  cases.push_back({"locator of another id", replaced(a.to_hex(), test_ids::aid(8).to_hex())});
  cases.push_back({"locator climbing out", replaced(a.to_hex(), "../../x")});
  cases.push_back({"dek too short", replaced(bytes_json(32, 7), bytes_json(31, 7))});
  cases.push_back({"unknown state", replaced("\"Announced\"", "\"Lost\"")});
  cases.push_back({"unknown grant", replaced("\"Recipient\"", "\"Thief\"")});
  // The comma goes with the member, so the text stays valid JSON and the refusal comes from the
  // missing field.
  cases.push_back({"grant without download", replaced(",\"download\":\"d\"", "")});
  cases.push_back({"version missing", "{\"records\":[]}"});
  cases.push_back({"not JSON", "{\"version\":1,"});
  // The unaltered record has to decode first; otherwise every case below could be refused for a
  // reason it does not name.
  ASSERT_TRUE(decode_manifest(as_bytes(manifest_json(record_json()))).ok());
  for (const Case& c : cases) EXPECT_FALSE(decode_manifest(as_bytes(c.json)).ok()) << c.name;
}

// Each call of owner() makes a new object with nothing loaded, over the same folder and key. A
// test keeps one owner to exercise its memory and asks for another to force a read from the file.
class ParcelOwnerTest : public ::testing::Test {
 protected:
  ParcelOwner owner() const {
    return ParcelOwner(tmp.path(), kKey, std::make_shared<LocalParcelStoreFactory>(tmp.path()));
  }
  // `swapped` passes the two peers the other way round, which must name the same parcel.
  ParcelKey key_of(const ParcelRecord& r, bool swapped = false) const {
    return swapped ? ParcelKey(kGroup, r.peer_hi, r.peer_lo, r.attachment_id, r.client_txn_id)
                   : ParcelKey(kGroup, r.peer_lo, r.peer_hi, r.attachment_id, r.client_txn_id);
  }
  TempDir tmp;
};

TEST_F(ParcelOwnerTest, FindsTheRecordTheKeyBindsTo) {
  ParcelOwner o = owner();
  const ParcelRecord r = sample_record(1);
  EXPECT_EQ(o.find_parcel(key_of(r)).error().kind, ParcelError::Kind::NotFound);  // no MANIFEST yet

  // The save happens inside the callback that edits the list, the pattern callers of with_group
  // follow so that memory and file change together.
  ASSERT_TRUE(o.with_group(kGroup, [&](std::vector<ParcelRecord>& records) {
                 insert_record(records, r);
                 insert_record(records, sample_record(2));
                 return o.save_group(kGroup, records);
               }).ok());
  // Reads the file without going through the owner, which proves that the records, in order of
  // insertion, reached the disk.
  ASSERT_EQ(*load_manifest(tmp.path(), kKey, kGroup), (std::vector<ParcelRecord>{r, sample_record(2)}));

  for (bool swapped : {false, true}) {
    auto found = o.find_parcel(key_of(r, swapped));
    ASSERT_TRUE(found.ok()) << swapped;
    EXPECT_EQ(*found, r);
  }
  // Each key differs from the record's own in one part: transaction id, one peer, attachment id or
  // group.
  const ParcelKey wrong[] = {
      ParcelKey(kGroup, r.peer_lo, r.peer_hi, r.attachment_id, r.client_txn_id + 1),
      ParcelKey(kGroup, r.peer_lo, test_ids::pid(99), r.attachment_id, r.client_txn_id),
      ParcelKey(kGroup, r.peer_lo, r.peer_hi, test_ids::aid(99), r.client_txn_id),
      ParcelKey(kOtherGroup, r.peer_lo, r.peer_hi, r.attachment_id, r.client_txn_id),
  };
  for (const ParcelKey& k : wrong) EXPECT_EQ(o.find_parcel(k).error().kind, ParcelError::Kind::NotFound);

  // A fresh owner reads the same from the file; the copy is the caller's.
  auto copy = *owner().find_parcel(key_of(r));
  // Altering the returned record must not reach any owner's list.
  copy.state = ParcelState::Failed;
  EXPECT_EQ(o.find_parcel(key_of(r))->state, r.state);
}

// The record with the same attachment id is overwritten at index 0, the list stays at two entries,
// and its neighbour is untouched.
TEST_F(ParcelOwnerTest, InsertReplacesInPlace) {
  std::vector<ParcelRecord> records = {sample_record(1), sample_record(2)};
  ParcelRecord later = sample_record(1);
  later.generation = 7;
  insert_record(records, later);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].generation, 7u);
  EXPECT_EQ(records[1], sample_record(2));
}

TEST_F(ParcelOwnerTest, UnreadableManifestFailsEveryUseAndIsNotCached) {
  const ParcelRecord r = sample_record(1);
  const std::string good = encode_manifest({r});
  SecretBytes other_key = kKey;
  // Flips one bit of the last byte, 0x5F to 0x5E, so the length is still accepted and only opening
  // the seal can fail.
  other_key[31] ^= 1;
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"moved from another group",
       [&] {
         // The bytes are properly sealed, but for the other group. Copied here unchanged, they
         // meet different associated data and do not open.
         put_manifest(tmp.path(), kOtherGroup, good);
         fsys::copy_file(manifest_path(tmp.path(), kOtherGroup), manifest_path(tmp.path(), kGroup),
                         fsys::copy_options::overwrite_existing);
       }},
      {"version 2",
       [&] {
         std::string v2 = good;
         // The text `"version":1` is 11 characters long. The altered text is sealed with the right
         // key and group, so only the version comparison can refuse it.
         v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
         put_manifest(tmp.path(), kGroup, v2);
       }},
      {"another key", [&] { put_manifest(tmp.path(), kGroup, good, other_key); }},
      {"without generation", [&] { put_manifest(tmp.path(), kGroup, manifest_json(record_json("generation"))); }},
      {"too short", [&] { write_bytes(manifest_path(tmp.path(), kGroup), Bytes(11, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case copies a file into this group's folder without creating it, and the last one
    // writes there directly, so the folder must exist beforehand.
    fsys::create_directories(parcel_group_dir(tmp.path(), kGroup));
    c.spoil();
    ParcelOwner o = owner();
    // The second use catches a failure remembered as an empty list, which would make the group
    // look usable from then on.
    for (int use = 0; use < 2; ++use) {
      EXPECT_EQ(o.find_parcel(key_of(r)).error().kind, ParcelError::Kind::NotFound);
      bool ran = false;
      auto w = o.with_group(kGroup, [&](std::vector<ParcelRecord>&) -> Result<void, ParcelError> {
        ran = true;
        return {};
      });
      EXPECT_EQ(w.error().kind, ParcelError::Kind::NotFound);
      // The callback must not run on an unreadable MANIFEST: a save from inside it would replace
      // the file with a list that lacks the stored records.
      EXPECT_FALSE(ran);
    }
    // Nothing was cached: the same owner reads a good file once it is there.
    put_manifest(tmp.path(), kGroup, good);
    EXPECT_TRUE(o.find_parcel(key_of(r)).ok());
  }
}

TEST_F(ParcelOwnerTest, FileFailuresAreIoAndKeepThePreviousManifest) {
  using talvir::testing::FaultKind;
  using talvir::testing::WriteStep;
  ASSERT_TRUE(save_manifest(tmp.path(), kKey, kGroup, {sample_record(1)}).ok());
  // Makes the sync of the temporary file fail, a step that comes before the new file takes the old
  // one's place.
  auto old = talvir::testing::set_write_fault_injector([](WriteStep s) -> std::optional<FaultKind> {
    return s == WriteStep::kTempSync ? std::optional(FaultKind::kFail) : std::nullopt;
  });
  auto failed = save_manifest(tmp.path(), kKey, kGroup, {sample_record(2)});
  // Restored ahead of the assertions, because a failing ASSERT leaves the test at once and the
  // fault would stay set for later tests.
  talvir::testing::set_write_fault_injector(old);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ParcelError::Kind::Io);
  EXPECT_EQ(*load_manifest(tmp.path(), kKey, kGroup), std::vector<ParcelRecord>{sample_record(1)});

  // A MANIFEST that is a folder cannot be read: Io with the kind's text only.
  fsys::remove(manifest_path(tmp.path(), kGroup));
  // A folder in the file's place makes the read fail with something other than ENOENT, so it must
  // not pass for a group without a MANIFEST.
  fsys::create_directories(manifest_path(tmp.path(), kGroup));
  auto io = load_manifest(tmp.path(), kKey, kGroup);
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error(), (ParcelError{ParcelError::Kind::Io, "is a directory", 0}));
  EXPECT_EQ(owner().find_parcel(key_of(sample_record(1))).error().kind, ParcelError::Kind::Io);
}

// A MANIFEST whose folder entry could not be synced is not durable.
TEST_F(ParcelOwnerTest, FailedFolderSyncFailsTheSave) {
  using talvir::testing::FaultKind;
  using talvir::testing::WriteStep;
  auto old = talvir::testing::set_write_fault_injector([](WriteStep s) -> std::optional<FaultKind> {
    return s == WriteStep::kDirSync ? std::optional(FaultKind::kFail) : std::nullopt;
  });
  // Only the reported failure is checked, not which list the file holds afterwards.
  auto failed = save_manifest(tmp.path(), kKey, kGroup, {sample_record(2)});
  talvir::testing::set_write_fault_injector(old);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ParcelError::Kind::Io);
}

}  // namespace manifest_test
}  // namespace talvir::parcel
