/*
 * Runs parcels through two owners on separate temporary folders: the sender registers and seals a
 * source file, the test hands its key material to the recipient, sealed parts are carried over one
 * by one, and the recipient verifies and reads them back. The fixture supplies these steps, and
 * the tests disturb one at a time, with changed bytes, lost files, refused parts, stale
 * generations or keys that do not bind. Building the owners anew on the same folders stands for a
 * restart, so what is checked after it comes from disk. Disk cost is measured as the difference of
 * sync counters read around a call, which is why setup stays outside the two readings.
 */
#include "parcel/owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "parcel/frame.h"
#include "parcel/testing/test_support.h"

namespace talvir::parcel {
namespace owner_test {

namespace fsys = std::filesystem;
using testing::make_owner;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using Kind = ParcelError::Kind;

const GroupId kGroup = test_ids::gid(3);
const ParticipantId kSender = test_ids::pid(1);
const ParticipantId kRecipient = test_ids::pid(2);
const AttachmentId kAttachment = test_ids::aid(9);
constexpr uint64_t kTxn = 77;

// The sender keys the record with itself first, the recipient with itself
// first: the same record address either way.
const ParcelKey kSenderKey(kGroup, kSender, kRecipient, kAttachment, kTxn);
const ParcelKey kRecipientKey(kGroup, kRecipient, kSender, kAttachment, kTxn);

// The capability can be chosen so that a test can tell a renewed grant from the first one.
ParcelGrant recipient_grant(std::string download = "cap-download") {
  return ParcelGrant{ParcelGrant::Kind::Recipient, 1'900'000'000, "", std::move(download), ""};
}
ParcelGrant sender_grant() { return ParcelGrant{ParcelGrant::Kind::Sender, 1'900'000'000, "up", "down", "rev"}; }

// For results expected to have failed: it reads the error without asking ok() first.
Kind kind_of(const Result<void, ParcelError>& r) { return r.error().kind; }

// A raw byte, not the enum, so that it can also be compared with kParcelStateNoRecord; states are
// cast to uint8_t at the comparison.
uint8_t state_of(const ParcelOwner& o, const ParcelKey& k) { return o.parcel_status(k).state; }

class OwnerTest : public ::testing::Test {
 protected:
  // The path is the same on each call, so a second call in a test overwrites the source of the
  // first.
  fsys::path write_source(const Bytes& content) {
    fsys::path p = sender_dir_.path() / "source.bin";
    write_bytes(p, content);
    return p;
  }
  // Rebuilds the place of a part file from the outside: group folder, then the attachment id in
  // hex, then the part's name. `root` selects the sender's or the recipient's folder.
  fsys::path part_path(const fsys::path& root, uint64_t n) const {
    return parcel_group_dir(root, kGroup) / kAttachment.to_hex() / part_file_name(n);
  }
  // Registers and seals `content` on the sender and registers the
  // descriptor on the recipient.
  void send(const Bytes& content, const std::string& handle = "h-1") {
    const fsys::path src = write_source(content);
    ASSERT_TRUE(sender_->register_outgoing_parcel(kSenderKey, content.size(), src.string()).ok());
    ASSERT_TRUE(sender_->seal_source_parts(kSenderKey, src.string()).ok());
    // Read after the seal, because a seal that finds traces of an earlier attempt replaces the key
    // and nonce that the registration drew.
    auto km = sender_->parcel_key_material(kSenderKey);
    ASSERT_TRUE(km);
    ASSERT_TRUE(recipient_
                    ->register_incoming_parcels(kRecipientKey, content.size(), km->dek, km->stream_nonce, 0, handle,
                                                recipient_grant())
                    .ok());
  }
  void transfer_all() {
    const auto parts = sender_->parcel_status(kSenderKey).part_count;
    for (uint64_t n = 0; n < parts; ++n) {
      auto sealed = sender_->read_sealed_part(kSenderKey, n);
      ASSERT_TRUE(sealed.ok());
      // Stored without asking for the frames to be opened, so just the length is checked here and
      // wrong content is left for verify_parcel to find.
      ASSERT_TRUE(recipient_->store_fetched_part(kRecipientKey, n, *sealed).ok());
    }
  }
  // What the recipient reads of the parcel once it is registered with the
  // sender's key material as it is now and every part went across and was
  // verified.
  Bytes received(uint64_t size) {
    // Fetched on each call and not passed in, since a repeated seal may have changed it since the
    // test last looked.
    auto km = sender_->parcel_key_material(kSenderKey);
    // A plain return, as the ASSERT macros work only in functions that return void. The caller's
    // comparison then fails on the empty result.
    if (!km) return {};
    EXPECT_TRUE(
        recipient_
            ->register_incoming_parcels(kRecipientKey, size, km->dek, km->stream_nonce, 0, "h-1", recipient_grant())
            .ok());
    transfer_all();
    EXPECT_TRUE(recipient_->verify_parcel(kRecipientKey).ok());
    auto got = recipient_->read_plain_range(kRecipientKey, 0, size);
    return got.ok() ? Bytes(got->begin(), got->end()) : Bytes{};
  }
  // Each new owner is built before the assignment destroys the old one, so for a moment two of
  // them stand on the same folder. State that lived in memory alone is lost here.
  void reopen() {
    sender_ = make_owner(sender_dir_.path());
    recipient_ = make_owner(recipient_dir_.path());
  }

  // The folders are declared before the owners, so the owners are destroyed first and never
  // outlive the folders they work in.
  TempDir sender_dir_, recipient_dir_;
  std::unique_ptr<ParcelOwner> sender_ = make_owner(sender_dir_.path());
  std::unique_ptr<ParcelOwner> recipient_ = make_owner(recipient_dir_.path());
};

// part_sizes are the sizes of the sealed files: the plain bytes of the part plus 16 for each frame
// in it.
struct SizeCase {
  uint64_t size;
  std::vector<uint64_t> part_sizes;
};

class RoundTrip : public OwnerTest, public ::testing::WithParamInterface<SizeCase> {};

// Follows the record through its states: Preparing and Uploading at the sender, then Announced,
// Downloading and Ready at the recipient.
TEST_P(RoundTrip, SealTransferVerifyAndRead) {
  const Bytes content = pattern_bytes(GetParam().size, 5);
  const fsys::path src = write_source(content);
  ASSERT_TRUE(sender_->register_outgoing_parcel(kSenderKey, content.size(), src.string()).ok());
  EXPECT_EQ(state_of(*sender_, kSenderKey), uint8_t(ParcelState::Preparing));
  EXPECT_EQ(sender_->preparing_source_path(kSenderKey), src.string());
  ASSERT_TRUE(sender_->seal_source_parts(kSenderKey, src.string()).ok());
  const ParcelStatus sent = sender_->parcel_status(kSenderKey);
  EXPECT_EQ(sent.state, uint8_t(ParcelState::Uploading));
  EXPECT_EQ(sender_->preparing_source_path(kSenderKey), std::nullopt);
  // The path is gone from the record itself; the check before this one alone could also pass
  // because the state is no longer Preparing.
  EXPECT_EQ(sender_->find_parcel(kSenderKey)->source_path, std::nullopt);
  const auto& sizes = GetParam().part_sizes;
  ASSERT_EQ(sent.part_count, sizes.size());
  EXPECT_EQ(sent.stored_part_count, sizes.size());
  for (size_t n = 0; n < sizes.size(); ++n) EXPECT_EQ(fsys::file_size(part_path(sender_dir_.path(), n)), sizes[n]);
  // The index equal to the part count is the first one out of range, and is refused before the
  // store is opened.
  EXPECT_EQ(sender_->read_sealed_part(kSenderKey, sizes.size()).error().kind, Kind::PartMissing);

  auto km = sender_->parcel_key_material(kSenderKey);
  ASSERT_TRUE(km);
  ASSERT_TRUE(recipient_
                  ->register_incoming_parcels(kRecipientKey, content.size(), km->dek, km->stream_nonce, 0, "h-1",
                                              recipient_grant())
                  .ok());
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Announced));
  for (uint64_t n = 0; n < sizes.size(); ++n) {
    Bytes sealed = *sender_->read_sealed_part(kSenderKey, n);
    ASSERT_EQ(sealed.size(), sizes[n]);
    // One byte too many and one too few. Both must be refused before the right bytes are stored,
    // so that a file at the part's path could have come only from a refused attempt.
    Bytes longer = sealed;
    longer.push_back(0);
    Bytes shorter(sealed.begin(), sealed.end() - 1);
    for (const Bytes* wrong : {&longer, &shorter}) {
      EXPECT_EQ(kind_of(recipient_->store_fetched_part(kRecipientKey, n, *wrong)), Kind::Integrity);
      EXPECT_FALSE(fsys::exists(part_path(recipient_dir_.path(), n)));
    }
    ASSERT_TRUE(recipient_->store_fetched_part(kRecipientKey, n, sealed).ok());
    // Holds after the last part too: having all parts is not enough for Ready, which takes the
    // verification.
    EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Downloading));
  }
  // One index past the end gives PartMissing, where a wrong length gave Integrity, so callers can
  // tell the two apart.
  EXPECT_EQ(kind_of(recipient_->store_fetched_part(kRecipientKey, sizes.size(), Bytes(16))), Kind::PartMissing);
  EXPECT_EQ(recipient_->stored_parts(kRecipientKey)->size(), sizes.size());
  ASSERT_TRUE(recipient_->verify_parcel(kRecipientKey).ok());
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Ready));
  // Storing again keeps Ready.
  ASSERT_TRUE(recipient_->store_fetched_part(kRecipientKey, 0, *sender_->read_sealed_part(kSenderKey, 0)).ok());
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Ready));

  const uint64_t size = content.size();
  auto whole = recipient_->read_plain_range(kRecipientKey, 0, size);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(Bytes(whole->begin(), whole->end()), content);
  // Bytes 65'535 and 65'536 are the last of frame 0 and the first of frame 1, so the read has to
  // join two frames. The empty parcel has no such bytes and skips this.
  if (size >= 65'537) {
    auto boundary = recipient_->read_plain_range(kRecipientKey, 65'535, 2);
    ASSERT_TRUE(boundary.ok());
    EXPECT_EQ(Bytes(boundary->begin(), boundary->end()), Bytes(content.begin() + 65'535, content.begin() + 65'537));
  }
  // Reading nothing at the very end is allowed and gives an empty result; one byte from there is
  // refused.
  EXPECT_TRUE(recipient_->read_plain_range(kRecipientKey, size, 0)->empty());
  EXPECT_EQ(recipient_->read_plain_range(kRecipientKey, size, 1).error().kind, Kind::PartMissing);
  // 1 + UINT64_MAX wraps to 0, so a bounds check that simply added offset and length would let
  // this range through.
  EXPECT_EQ(recipient_->read_plain_range(kRecipientKey, 1, UINT64_MAX).error().kind, Kind::PartMissing);

  // Everything survives a restart.
  reopen();
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Ready));
  auto again = recipient_->read_plain_range(kRecipientKey, 0, size);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Bytes(again->begin(), again->end()), content);
}

// An empty file still has one frame, which seals to 16 bytes. 1'048'577 bytes fill the 16 frames
// of part 0, 1'048'576 + 16 * 16 = 1'048'832, and leave one byte for part 1, 1 + 16 = 17. 200'000
// bytes need four frames of up to 65'536, all in one part.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(SizeCase{0, {16}}, SizeCase{1'048'577, {1'048'832, 17}},
                                           SizeCase{200'000, {200'000 + 4 * 16}}));

TEST_F(OwnerTest, AChangedByteOrAMissingPartFailsVerifyAndKeepsTheState) {
  // One byte more than a full part, so part 1 is a single frame of 17 sealed bytes and a change
  // anywhere in it spoils that frame.
  send(pattern_bytes(1'048'577, 1));
  transfer_all();
  const fsys::path part1 = part_path(recipient_dir_.path(), 1);
  Bytes good = read_bytes(part1);
  Bytes bad = good;
  bad[3] ^= 0x40;
  write_bytes(part1, bad);
  EXPECT_EQ(kind_of(recipient_->verify_parcel(kRecipientKey)), Kind::Integrity);
  // A failed verification leaves the record in Downloading, so the faulty part can be fetched and
  // stored again.
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Downloading));
  // Offset 1'048'576 is the one plain byte of part 1. The read opens the frame itself, so it finds
  // the change without relying on an earlier verification.
  EXPECT_EQ(recipient_->read_plain_range(kRecipientKey, 1'048'576, 1).error().kind, Kind::Integrity);
  fsys::remove(part1);
  EXPECT_EQ(kind_of(recipient_->verify_parcel(kRecipientKey)), Kind::PartMissing);
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Downloading));
  // A part with the right size and the wrong content is stored, and found out.
  ASSERT_TRUE(recipient_->store_fetched_part(kRecipientKey, 1, bad).ok());
  EXPECT_EQ(kind_of(recipient_->verify_parcel(kRecipientKey)), Kind::Integrity);
}

// A fetched part costs its own file sync alone (its folder is synced once,
// before the record claims the parts); the manifest is written only by the
// part that moves the record from Announced on.
TEST_F(OwnerTest, FetchedPartsWriteTheManifestOnlyWhenTheStateMoves) {
  // Three full parts and 9 bytes, so four parts: the first moves the state, and three more show
  // that the cost does not come back.
  send(pattern_bytes(3 * 1'048'576 + 9, 2));
  const auto parts = sender_->parcel_status(kSenderKey).part_count;
  ASSERT_EQ(parts, 4u);
  const fsys::path manifest = recipient_dir_.path() / "parcel" / kRecipientKey.group_id().to_hex() / "MANIFEST";
  for (uint64_t n = 0; n < parts; ++n) {
    SCOPED_TRACE(n);
    auto sealed = sender_->read_sealed_part(kSenderKey, n);
    ASSERT_TRUE(sealed.ok());
    const Bytes manifest_before = read_bytes(manifest);
    // Read after the sealed part was fetched and the manifest copied, so that the difference
    // covers the one store_fetched_part call.
    const auto before = talvir::testing::sync_counts();
    ASSERT_TRUE(recipient_->store_fetched_part(kRecipientKey, n, *sealed).ok());
    const auto after = talvir::testing::sync_counts();
    EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Downloading));
    // The fsync count includes folder syncs: for part 0 it is the part file, the manifest and the
    // manifest's folder, 3 in all; for a later part it is the part file alone.
    EXPECT_EQ(after.fsyncs - before.fsyncs, n == 0 ? 3u : 1u) << "the part, and the manifest once";
    EXPECT_EQ(after.folder_syncs - before.folder_syncs, n == 0 ? 1u : 0u) << "the manifest's folder once";
    // Equality is expected for n > 0 and its opposite for n == 0: the first part must change the
    // manifest and the others must leave it byte for byte.
    EXPECT_EQ(read_bytes(manifest) == manifest_before, n > 0);
  }
  reopen();
  // The state on disk is right although the last three parts wrote no manifest, because the first
  // had already recorded Downloading.
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Downloading));
  const auto before = talvir::testing::sync_counts();
  ASSERT_TRUE(recipient_->verify_parcel(kRecipientKey).ok());
  const auto after = talvir::testing::sync_counts();
  // Two folders: that of the parts, whose entries must be durable before a record claims them, and
  // that of the manifest. With the manifest file itself this makes the 3 fsyncs checked next.
  EXPECT_EQ(after.folder_syncs - before.folder_syncs, 2u) << "the parts' folder before the manifest says Ready";
  EXPECT_EQ(after.fsyncs - before.fsyncs, 3u);
}

// Sealing syncs each part's bytes and the parts' folder once, before the
// manifest says Uploading, whose upload reads the part files alone.
TEST_F(OwnerTest, SealingSyncsEachPartAndThePartsFolderOnce) {
  const Bytes content = pattern_bytes(3 * 1'048'576 + 9, 3);
  const fsys::path src = write_source(content);
  ASSERT_TRUE(sender_->register_outgoing_parcel(kSenderKey, content.size(), src.string()).ok());
  // Taken after the registration, which saves the manifest too and would otherwise be counted as
  // part of the seal.
  const auto before = talvir::testing::sync_counts();
  ASSERT_TRUE(sender_->seal_source_parts(kSenderKey, src.string()).ok());
  const auto after = talvir::testing::sync_counts();
  // Each part file and the manifest come into place by one rename, and no key was redrawn: a first
  // seal finds no files and no handle, so it saves the manifest once, at its end.
  EXPECT_EQ(after.renames - before.renames, 4u + 1u) << "four parts and the manifest";
  EXPECT_EQ(after.fsyncs - before.fsyncs, 4u + 1u + 2u) << "four parts, their folder, the manifest and its folder";
  // The parts' folder is synced once after all four writes have ended, not once per part; the
  // other sync is for the manifest's folder.
  EXPECT_EQ(after.folder_syncs - before.folder_syncs, 2u);
  EXPECT_EQ(sender_->parcel_status(kSenderKey).state, uint8_t(ParcelState::Uploading));
}

// Frames are read several at a time, yet the first fault in frame order is
// the one reported: a short part does not hide a changed frame before it.
TEST_F(OwnerTest, VerifyReportsTheFirstFaultInFrameOrder) {
  constexpr uint64_t F = kFrameSealedSize;
  struct Case {
    const char* name;
    uint64_t keep;     // bytes of part 0 left
    uint64_t changed;  // offset in part 0 of a changed byte, or past `keep` for none
    Kind expected;
  };
  // `3 * F + 100` keeps frames 0 to 2 whole and 100 bytes of frame 3. In the first row the change
  // at F + 7 lies in frame 1, before the cut, so Integrity wins. In the fourth row the change
  // would lie in frame 6, beyond the cut at 5 * F + 1, so the short frame 5 is the first fault.
  const Case cases[] = {
      {"frame 1 changed, frame 3 short", 3 * F + 100, F + 7, Kind::Integrity},
      {"frame 3 short", 3 * F + 100, kPartSealedSize, Kind::PartMissing},
      {"frame 4 changed, frame 5 short", 5 * F + 1, 4 * F + 7, Kind::Integrity},
      {"frame 6 changed, frame 5 short", 5 * F + 1, 6 * F + 7, Kind::PartMissing},
      {"frame 0 changed", kPartSealedSize, 7, Kind::Integrity},
  };
  send(pattern_bytes(2 * 1'048'576 + 5, 4));
  transfer_all();
  const fsys::path part0 = part_path(recipient_dir_.path(), 0);
  // Each case starts from these bytes, so the faults of one case do not carry over to the next.
  const Bytes good = read_bytes(part0);
  for (const Case& c : cases) {
    Bytes bytes(good.begin(), good.begin() + c.keep);
    // An offset past the kept bytes means no change at all; without the test the write would run
    // off the end of the buffer.
    if (c.changed < bytes.size()) bytes[c.changed] ^= 0x10;
    write_bytes(part0, bytes);
    EXPECT_EQ(kind_of(recipient_->verify_parcel(kRecipientKey)), c.expected) << c.name;
  }
  write_bytes(part0, good);
  // With the good bytes back the same record verifies, so the failed attempts left nothing behind
  // that blocks a later one.
  ASSERT_TRUE(recipient_->verify_parcel(kRecipientKey).ok());
}

// Ranges whose frames straddle a read of several frames or a part boundary.
TEST_F(OwnerTest, PlainRangesAcrossReadsAndParts) {
  constexpr uint64_t P = kFramePlainSize;
  const Bytes content = pattern_bytes(2 * 1'048'576 + 5, 6);
  send(content);
  transfer_all();
  // The content is 32 * P + 5 bytes, 16 frames to a part. {3 * P - 1, 2} takes one byte each of
  // frames 2 and 3; {4 * P - 3, 3 * P} touches frames 3 to 6; {15 * P + 9, 2 * P} crosses from
  // part 0 into part 1 at 16 * P; {31 * P, P + 5} goes from part 1 into the short last frame and
  // stops exactly at the end.
  const std::pair<uint64_t, uint64_t> ranges[] = {
      {0, content.size()}, {3 * P - 1, 2}, {4 * P - 3, 3 * P}, {15 * P + 9, 2 * P}, {31 * P, P + 5}, {32 * P, 5},
  };
  for (const auto& [offset, length] : ranges) {
    auto got = recipient_->read_plain_range(kRecipientKey, offset, length);
    ASSERT_TRUE(got.ok()) << offset;
    EXPECT_EQ(Bytes(got->begin(), got->end()), Bytes(content.begin() + offset, content.begin() + offset + length))
        << offset;
  }
}

TEST_F(OwnerTest, SealingReadsOnlyThePlainSizeAndAShrunkFileFails) {
  const Bytes content = pattern_bytes(70'000, 2);
  const fsys::path src = write_source(content);
  ASSERT_TRUE(sender_->register_outgoing_parcel(kSenderKey, content.size(), src.string()).ok());
  // One byte short of the registered 70'000: the read of the part meets the end of the file before
  // it has all it asked for, which counts as unreadable.
  write_bytes(src, Bytes(content.begin(), content.end() - 1));
  EXPECT_EQ(kind_of(sender_->seal_source_parts(kSenderKey, src.string())), Kind::SourceUnreadable);
  // The state moves to Uploading in the last step of a seal, so a failure before that leaves the
  // record as it was.
  EXPECT_EQ(state_of(*sender_, kSenderKey), uint8_t(ParcelState::Preparing));
  EXPECT_EQ(kind_of(sender_->seal_source_parts(kSenderKey, (src.string() + ".gone"))), Kind::SourceUnreadable);
  // The source path is kept as well, as it is dropped only together with the move to Uploading;
  // the seal can therefore be tried again.
  EXPECT_EQ(sender_->preparing_source_path(kSenderKey), src.string());

  // The opposite case: the file is now 71'000 bytes, but the layout comes from the registered
  // size, so the seal reads 70'000 and leaves the appended bytes alone.
  Bytes grown = content;
  grown.insert(grown.end(), 1000, 0xEE);
  write_bytes(src, grown);
  ASSERT_TRUE(sender_->seal_source_parts(kSenderKey, src.string()).ok());
  auto km = sender_->parcel_key_material(kSenderKey);
  ASSERT_TRUE(recipient_
                  ->register_incoming_parcels(kRecipientKey, content.size(), km->dek, km->stream_nonce, 0, "h-1",
                                              recipient_grant())
                  .ok());
  transfer_all();
  ASSERT_TRUE(recipient_->verify_parcel(kRecipientKey).ok());
  auto got = recipient_->read_plain_range(kRecipientKey, 0, content.size());
  EXPECT_EQ(Bytes(got->begin(), got->end()), content);
}

// Takes what an overlapped seal sends, refusing part `refuse` (none when
// past the last).
class RecordingSink final : public SealedPartSink {
 public:
  RecordingSink(bool needs_every_part, uint64_t refuse) : needs_every_(needs_every_part), refuse_(refuse) {}
  void send(uint64_t part, ByteView sealed) override {
    // The bytes are copied because the view points into one of three buffers that the seal fills
    // in turn: part 3 would overwrite what was kept of part 0.
    sent.emplace_back(part, Bytes(sealed.begin(), sealed.end()));
    // Once false, ok_ stays false. The refused part has already been recorded above, so it counts
    // among the parts sent.
    ok_ = ok_ && part != refuse_;
  }
  // Nothing is ever in flight here, so the number of parts allowed to remain is ignored and the
  // answer is at once whether a part was refused.
  bool settle(size_t) override { return ok_; }
  bool needs_every_part() const override { return needs_every_; }
  std::vector<std::pair<uint64_t, Bytes>> sent;

 private:
  bool needs_every_;
  uint64_t refuse_;
  bool ok_ = true;
};

struct SinkCase {
  const char* name;
  bool needs_every_part;
  uint64_t refuse;  // the part the sink refuses; 9: none
  bool uploading;   // the record after the seal
  uint64_t sent;    // parts handed to the sink
};

class SealToASink : public OwnerTest, public ::testing::WithParamInterface<SinkCase> {};

TEST_P(SealToASink, EachPartGoesAsSealedUntilOneIsRefused) {
  const SinkCase& c = GetParam();
  // The extra 11 bytes make a short fourth part, so a refusal of part 1 leaves two parts that must
  // not be sent.
  const Bytes content = pattern_bytes(3 * kFramesPerPart * kFramePlainSize + 11, 6);  // four parts
  const fsys::path src = write_source(content);
  ASSERT_TRUE(sender_->register_outgoing_parcel(kSenderKey, content.size(), src.string()).ok());
  RecordingSink sink(c.needs_every_part, c.refuse);
  auto sealed = sender_->seal_source_parts(kSenderKey, src.string(), &sink);
  // After part 1 is refused, the seal learns of it from settle() before part 2. A sink that needs
  // all parts ends the seal there; for the other the seal stops sending and goes on writing to
  // disk.
  EXPECT_EQ(sealed.ok(), c.uploading);
  if (!sealed.ok()) {
    EXPECT_EQ(sealed.error(), ParcelError::io(ECANCELED));
  }
  EXPECT_EQ(state_of(*sender_, kSenderKey), uint8_t(c.uploading ? ParcelState::Uploading : ParcelState::Preparing));
  // Two parts for either kind of refusal: part 0, and part 1 itself, which was handed over before
  // its refusal could be seen. It is an ASSERT because the loop below indexes the list.
  ASSERT_EQ(sink.sent.size(), c.sent);
  for (uint64_t n = 0; n < c.sent; ++n) {
    EXPECT_EQ(sink.sent[n].first, n);
    if (c.uploading) {
      // The sink and the disk must hold the same sealed bytes, since a part sent early and one
      // uploaded later from its file belong to the same parcel.
      EXPECT_EQ(sink.sent[n].second, *sender_->read_sealed_part(kSenderKey, n)) << n;
    }
  }
  if (c.uploading) {
    // All four part files are there even when the sink stopped taking parts at the second, so the
    // upload can be done from disk.
    EXPECT_EQ(sender_->parcel_status(kSenderKey).stored_part_count, 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Seal, SealToASink,
                         ::testing::Values(SinkCase{"all_taken", true, 9, true, 4},
                                           SinkCase{"refused_while_holding_nothing", false, 1, true, 2},
                                           SinkCase{"refused_while_holding_earlier_parts", true, 1, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A seal after one cut short (its part files left, or a relay parcel that may
// hold its parts) takes fresh key material first: the file, changed since,
// is never sealed again under a nonce it used. A first seal keeps the key
// the registration drew.
TEST_F(OwnerTest, ASealAfterAnEarlierAttemptTakesFreshKeyMaterial) {
  const Bytes content = pattern_bytes(2 * kFramesPerPart * kFramePlainSize, 8);
  const fsys::path src = write_source(content);
  ASSERT_TRUE(sender_->register_outgoing_parcel(kSenderKey, content.size(), src.string()).ok());
  const auto drawn = *sender_->parcel_key_material(kSenderKey);
  // Refuses part 0 and needs all parts, so the seal stops before part 1. The write of part 0 was
  // already started, and its file is what the next seal finds.
  RecordingSink refusing(true, 0);
  ASSERT_FALSE(sender_->seal_source_parts(kSenderKey, src.string(), &refusing).ok());
  const auto first = *sender_->parcel_key_material(kSenderKey);
  // At that first seal there were neither files nor a handle, so nothing could have been sealed
  // under the drawn key and it was kept.
  EXPECT_EQ(first.dek, drawn.dek);
  EXPECT_EQ(first.stream_nonce, drawn.stream_nonce);

  // A changed plaintext under the old key and nonce would use the same frame nonces for two
  // different contents, which an AEAD must not do.
  Bytes changed = content;
  changed[5] ^= 0xff;
  write_bytes(src, changed);
  // Part files of the first attempt are there.
  ASSERT_TRUE(sender_->seal_source_parts(kSenderKey, src.string()).ok());
  const auto second = *sender_->parcel_key_material(kSenderKey);
  EXPECT_NE(second.dek, first.dek);
  EXPECT_NE(second.stream_nonce, first.stream_nonce);

  // A relay parcel alone counts too, here with the folder emptied.
  ASSERT_TRUE(sender_->set_parcel_state(kSenderKey, ParcelState::Preparing).ok());
  ASSERT_TRUE(sender_->set_parcel_grant(kSenderKey, "h-1", sender_grant()).ok());
  // With the folder gone the store holds no files, so the handle set above is the one remaining
  // sign of an earlier attempt.
  fsys::remove_all(part_path(sender_dir_.path(), 0).parent_path());
  // The sink needs all parts, and this matters: for one that does not, a handle without files
  // would leave the key as it is.
  RecordingSink holding(true, 9);
  ASSERT_TRUE(sender_->seal_source_parts(kSenderKey, src.string(), &holding).ok());
  const auto third = *sender_->parcel_key_material(kSenderKey);
  EXPECT_NE(third.dek, second.dek);

  // What was sealed last opens under the key the record holds now.
  EXPECT_EQ(received(changed.size()), changed);
}

// A part stored with its frames opened first is refused whole when one does
// not open; the verification still opens every part it was not told was
// opened so, and finds an opened part missing.
TEST_F(OwnerTest, APartOpenedBeforeItIsStoredIsNotReadAgainByTheVerification) {
  send(pattern_bytes(2 * kFramesPerPart * kFramePlainSize + 9, 4));  // three parts
  std::vector<Bytes> parts;
  for (uint64_t n = 0; n < 3; ++n) parts.push_back(*sender_->read_sealed_part(kSenderKey, n));
  Bytes bad = parts[1];
  bad[100] ^= 1;
  // The last argument asks for the frames to be opened before the part is stored. The changed byte
  // then fails at once, and the next check shows that no file was left.
  EXPECT_EQ(kind_of(recipient_->store_fetched_part(kRecipientKey, 1, bad, true)), Kind::Integrity);
  EXPECT_TRUE(recipient_->stored_parts(kRecipientKey)->empty());
  // Without the opening, only the length is checked.
  ASSERT_TRUE(recipient_->store_fetched_part(kRecipientKey, 1, bad).ok());
  for (uint64_t n : {0, 2}) ASSERT_TRUE(recipient_->store_fetched_part(kRecipientKey, n, parts[n], true).ok());
  // Passed to verify_parcel as the parts already opened when they were stored. Part 1 is left out,
  // as it went in by length alone.
  const std::vector<uint64_t> opened{0, 2};
  // Part 1 is not in the list, so it is opened now and its changed byte is found.
  EXPECT_EQ(kind_of(recipient_->verify_parcel(kRecipientKey, opened)), Kind::Integrity);
  ASSERT_TRUE(recipient_->store_fetched_part(kRecipientKey, 1, parts[1], true).ok());
  fsys::remove(part_path(recipient_dir_.path(), 2));
  // Being listed spares a part the second opening but not the check that its file is there.
  EXPECT_EQ(kind_of(recipient_->verify_parcel(kRecipientKey, opened)), Kind::PartMissing);
  ASSERT_TRUE(recipient_->store_fetched_part(kRecipientKey, 2, parts[2], true).ok());
  ASSERT_TRUE(recipient_->verify_parcel(kRecipientKey, opened).ok());
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Ready));
}

TEST_F(OwnerTest, SecondRegistrationTakesNewKeyMaterialAndKeysMustBind) {
  const fsys::path src = write_source(Bytes(10, 1));
  ASSERT_TRUE(sender_->register_outgoing_parcel(kSenderKey, 10, src.string()).ok());
  // Kept as a value of its own, because the second registration replaces the key in the record.
  const SecretBytes first = sender_->parcel_key_material(kSenderKey)->dek;
  ASSERT_TRUE(sender_->register_outgoing_parcel(kSenderKey, 10, src.string()).ok());
  EXPECT_NE(sender_->parcel_key_material(kSenderKey)->dek, first);
  // The second registration took the place of the first under the same attachment id; it did not
  // add a record.
  EXPECT_EQ(sender_->pending_uploads(kGroup).size(), 1u);

  // Another message or another peer does not bind; the other order does.
  const ParcelKey other_txn(kGroup, kSender, kRecipient, kAttachment, kTxn + 1);
  const ParcelKey other_peer(kGroup, kSender, test_ids::pid(7), kAttachment, kTxn);
  // Both keys carry the right attachment id and differ in the message or the peer.
  // set_parcel_grant depends on find_parcel for this refusal, since its own loop over the records
  // compares the attachment id alone.
  for (const ParcelKey* k : {&other_txn, &other_peer}) {
    EXPECT_EQ(sender_->find_parcel(*k).error().kind, Kind::NotFound);
    EXPECT_EQ(kind_of(sender_->set_parcel_grant(*k, "h", sender_grant())), Kind::NotFound);
    EXPECT_EQ(sender_->parcel_status(*k).state, kParcelStateNoRecord);
    EXPECT_FALSE(sender_->parcel_key_material(*k));
  }
  // The recipient's key names the same two participants in the other order, and the key's lower
  // and higher peer come out the same.
  EXPECT_TRUE(sender_->find_parcel(kRecipientKey).ok());
}

TEST_F(OwnerTest, GenerationRules) {
  send(pattern_bytes(100, 3));
  // Sender: the grant, then a new generation only when higher; the state stays.
  EXPECT_EQ(kind_of(sender_->set_parcel_grant(kSenderKey, "", sender_grant())), Kind::NotFound);
  // The refused grant with an empty handle must not have set one.
  EXPECT_EQ(sender_->parcel_handle(kSenderKey), std::nullopt);
  ASSERT_TRUE(sender_->set_parcel_grant(kSenderKey, "s-1", sender_grant()).ok());
  ASSERT_TRUE(sender_->set_parcel_state(kSenderKey, ParcelState::Committed).ok());
  // The record is at generation 0, and an equal generation is refused like a lower one; the next
  // line has a higher generation but no handle.
  EXPECT_EQ(kind_of(sender_->apply_descriptor(kSenderKey, 0, "s-2", sender_grant())), Kind::NotFound);
  EXPECT_EQ(kind_of(sender_->apply_descriptor(kSenderKey, 1, "", sender_grant())), Kind::NotFound);
  EXPECT_EQ(sender_->parcel_handle(kSenderKey), "s-1");
  ParcelGrant renewed = sender_grant();
  renewed.download = "down-2";
  ASSERT_TRUE(sender_->apply_descriptor(kSenderKey, 1, "s-2", renewed).ok());
  EXPECT_EQ(sender_->parcel_handle(kSenderKey), "s-2");
  EXPECT_EQ(sender_->parcel_grant(kSenderKey), renewed);
  EXPECT_EQ(sender_->parcel_status(kSenderKey).generation, 1u);
  // apply_descriptor replaces the generation, the handle and the grant but not the state, so a
  // Committed parcel stays Committed.
  EXPECT_EQ(state_of(*sender_, kSenderKey), uint8_t(ParcelState::Committed));

  // Recipient: the same descriptor again keeps the first record.
  transfer_all();
  const SecretBytes dek = recipient_->parcel_key_material(kRecipientKey)->dek;
  ASSERT_TRUE(recipient_
                  ->register_incoming_parcels(kRecipientKey, 100, SecretBytes(32), StreamNonce{}, 0, "h-other",
                                              recipient_grant())
                  .ok());
  // The registration reported success, yet its other key and handle were not taken: a repeated
  // descriptor is accepted without effect, and the state reached so far is kept.
  EXPECT_EQ(recipient_->parcel_key_material(kRecipientKey)->dek, dek);
  EXPECT_EQ(recipient_->parcel_handle(kRecipientKey), "h-1");
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Downloading));

  // A refresh of the record's own generation changes nothing, parts kept.
  EXPECT_EQ(recipient_->refresh_from_descriptor(kRecipientKey, 0, "h-2", recipient_grant()).value(), false);
  EXPECT_EQ(recipient_->parcel_status(kRecipientKey).stored_part_count, 1u);
  // A higher one deletes the parts and starts over.
  EXPECT_EQ(recipient_->refresh_from_descriptor(kRecipientKey, 1, "h-2", recipient_grant("cap-2")).value(), true);
  ParcelStatus st = recipient_->parcel_status(kRecipientKey);
  EXPECT_EQ(st.state, uint8_t(ParcelState::Announced));
  EXPECT_EQ(st.stored_part_count, 0u);
  EXPECT_EQ(st.generation, 1u);
  EXPECT_EQ(recipient_->parcel_handle(kRecipientKey), "h-2");
  EXPECT_EQ(recipient_->parcel_grant(kRecipientKey)->download, "cap-2");
  // The refresh takes no key, so the parcel stays under the key it was registered with.
  EXPECT_EQ(recipient_->parcel_key_material(kRecipientKey)->dek, dek);

  // Ready resists Failed and Unavailable; an Unavailable record is replaced
  // by the same descriptor.
  ASSERT_TRUE(recipient_->set_parcel_state(kRecipientKey, ParcelState::Ready).ok());
  for (ParcelState s : {ParcelState::Failed, ParcelState::Unavailable}) {
    // The call succeeds even though the state is kept, so callers can't read from the result
    // whether the new state took hold.
    ASSERT_TRUE(recipient_->set_parcel_state(kRecipientKey, s).ok());
    EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Ready));
  }
  // Ready gives way to Downloading, as only Failed and Unavailable are held off. Without this step
  // the next line would leave the record Ready.
  ASSERT_TRUE(recipient_->set_parcel_state(kRecipientKey, ParcelState::Downloading).ok());
  ASSERT_TRUE(recipient_->set_parcel_state(kRecipientKey, ParcelState::Unavailable).ok());
  ASSERT_TRUE(
      recipient_
          ->register_incoming_parcels(kRecipientKey, 100, SecretBytes(32), StreamNonce{}, 0, "h-3", recipient_grant())
          .ok());
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Announced));
  // The record was replaced, not refreshed: its generation goes from 1 back to the 0 of the new
  // descriptor, and the key below is the new one too.
  EXPECT_EQ(recipient_->parcel_status(kRecipientKey).generation, 0u);
  EXPECT_EQ(recipient_->parcel_key_material(kRecipientKey)->dek, SecretBytes(32));
  EXPECT_EQ(kind_of(recipient_->set_parcel_state(ParcelKey(kGroup, kSender, kRecipient, test_ids::aid(99), kTxn),
                                                 ParcelState::Failed)),
            Kind::NotFound);
}

// Records as a restart finds them: each state once, one Announced without
// a handle.
void store_states(ParcelOwner& o) {
  // Writes the records straight through with_group and save_group, so that states can be stored
  // which would otherwise take a whole transfer to reach.
  auto r = o.with_group(kGroup, [&](std::vector<ParcelRecord>& records) -> Result<void, ParcelError> {
    for (uint8_t s = 0; s < kParcelStateCount; ++s) {
      ParcelRecord rec = testing::sample_record(s);
      rec.state = static_cast<ParcelState>(s);
      insert_record(records, rec);
    }
    ParcelRecord bare = testing::sample_record(20);
    bare.state = ParcelState::Announced;
    bare.handle.reset();
    insert_record(records, bare);
    return o.save_group(kGroup, records);
  });
  ASSERT_TRUE(r.ok());
}

TEST_F(OwnerTest, AfterReopeningThePendingListsAndReconcile) {
  store_states(*sender_);
  reopen();
  std::vector<AttachmentId> uploads;
  // Each listed key must lead back to its record, and must carry that record's peer and message,
  // or a resumed upload would not bind.
  for (const ParcelKey& k : sender_->pending_uploads(kGroup)) {
    uploads.push_back(k.attachment_id());
    const ParcelRecord r = *sender_->find_parcel(k);
    EXPECT_EQ(k.peer_lo(), r.peer_lo);
    EXPECT_EQ(k.client_txn_id(), r.client_txn_id);
  }
  auto aid = [](uint8_t n) { return testing::sample_record(n).attachment_id; };
  EXPECT_EQ(uploads, (std::vector<AttachmentId>{aid(0), aid(1), aid(2)}));  // not DescriptorAcceptedByRelay
  std::vector<AttachmentId> downloads;
  for (const PendingDownload& d : sender_->pending_downloads(kGroup)) {
    downloads.push_back(d.key.attachment_id());
    EXPECT_EQ(d.handle, *sender_->find_parcel(d.key)->handle);
    EXPECT_EQ(d.plain_size, sender_->find_parcel(d.key)->plain_size);
  }
  EXPECT_EQ(downloads, (std::vector<AttachmentId>{aid(4), aid(5)}));  // not the Announced one without handle

  // Every record listed: nothing is written.
  std::vector<AttachmentId> all;
  for (uint8_t s = 0; s < kParcelStateCount; ++s) all.push_back(aid(s));
  all.push_back(aid(20));
  // The manifest's bytes are compared before and after, which shows that a reconcile with nothing
  // to drop leaves the file unchanged.
  const fsys::path manifest = manifest_path(sender_dir_.path(), kGroup);
  const Bytes before = read_bytes(manifest);
  EXPECT_EQ(sender_->reconcile_parcels(kGroup, all).value(), 0u);
  EXPECT_EQ(read_bytes(manifest), before);

  // Two dropped, with their folders.
  const fsys::path dir3 = parcel_group_dir(sender_dir_.path(), kGroup) / aid(3).to_hex();
  fsys::create_directories(dir3);
  // Record 3 gets a folder with a part in it and record 20 has none, so the reconcile has to cope
  // with both when it drops them.
  write_bytes(dir3 / part_file_name(0), Bytes(5));
  std::vector<AttachmentId> most(all.begin(), all.end());
  std::erase(most, aid(3));
  std::erase(most, aid(20));
  EXPECT_EQ(sender_->reconcile_parcels(kGroup, most).value(), 2u);
  EXPECT_FALSE(fsys::exists(dir3));
  reopen();
  // The count comes from the manifest read after the reopening, so the two records were dropped on
  // disk and not just in memory.
  EXPECT_EQ(*sender_->load_group_manifest(kGroup), most.size());

  // An empty list empties the group.
  EXPECT_EQ(sender_->reconcile_parcels(kGroup, {}).value(), most.size());
  reopen();
  EXPECT_EQ(*sender_->load_group_manifest(kGroup), 0u);
  // An emptied group keeps its manifest with an empty list; removing the file is left to the
  // purge.
  EXPECT_TRUE(fsys::exists(manifest));
  EXPECT_TRUE(sender_->pending_uploads(kGroup).empty());
}

TEST_F(OwnerTest, LoadGroupManifestReplacesTheCacheAndAForeignManifestFails) {
  // No MANIFEST: 0, and what is cached stays.
  send(Bytes(10, 1));
  const GroupId other = test_ids::gid(4);
  // A missing manifest is not an error but a count of 0, unlike one that is there and does not
  // open.
  EXPECT_EQ(*recipient_->load_group_manifest(other), 0u);
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Announced));
  // Records written by another owner replace the cached list.
  store_states(*make_owner(recipient_dir_.path()));
  // The other owner's records are on disk, but this owner still answers from its cached list until
  // the manifest is loaded again.
  EXPECT_TRUE(recipient_->pending_uploads(kGroup).empty());
  // One record per state, the one without a handle, and the one send() registered, which the other
  // owner read from disk before adding its own: hence + 2.
  EXPECT_EQ(*recipient_->load_group_manifest(kGroup), kParcelStateCount + 2);
  EXPECT_EQ(recipient_->pending_uploads(kGroup).size(), 3u);

  // A MANIFEST copied into another group's folder opens nowhere but its own.
  fsys::create_directories(parcel_group_dir(recipient_dir_.path(), other));
  fsys::copy_file(manifest_path(recipient_dir_.path(), kGroup), manifest_path(recipient_dir_.path(), other));
  EXPECT_EQ(recipient_->load_group_manifest(other).error().kind, Kind::NotFound);
  EXPECT_TRUE(recipient_->pending_uploads(other).empty());
  const ParcelKey in_other(other, kSender, kRecipient, kAttachment, kTxn);
  // A group whose manifest does not open refuses new records too, so a registration can't
  // overwrite a list that could not be read.
  EXPECT_EQ(kind_of(recipient_->register_incoming_parcels(in_other, 1, SecretBytes(32), StreamNonce{}, 0, "h",
                                                          recipient_grant())),
            Kind::NotFound);
  // The purge does not read it, and the group starts over.
  ASSERT_TRUE(recipient_->purge_group_parcels(other).ok());
  EXPECT_FALSE(fsys::exists(parcel_group_dir(recipient_dir_.path(), other)));
  EXPECT_TRUE(
      recipient_->register_incoming_parcels(in_other, 1, SecretBytes(32), StreamNonce{}, 0, "h", recipient_grant())
          .ok());
}

TEST_F(OwnerTest, RemoveDiscardAndPurge) {
  send(pattern_bytes(2000, 4));
  transfer_all();
  const fsys::path dir = parcel_group_dir(recipient_dir_.path(), kGroup) / kAttachment.to_hex();
  const ParcelKey wrong_txn(kGroup, kRecipient, kSender, kAttachment, kTxn + 1);
  // The attachment id is right and the message is not, so the removal must leave the record and
  // its files, which the next two checks confirm.
  EXPECT_EQ(kind_of(recipient_->remove_parcel(wrong_txn)), Kind::NotFound);
  EXPECT_TRUE(fsys::exists(dir / part_file_name(0)));
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Downloading));
  ASSERT_TRUE(recipient_->discard_parcel(kRecipientKey).ok());
  EXPECT_FALSE(fsys::exists(dir));
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), kParcelStateNoRecord);
  reopen();
  EXPECT_EQ(*recipient_->load_group_manifest(kGroup), 0u);  // an empty list was written

  ASSERT_TRUE(sender_->remove_parcel(kSenderKey).ok());
  // A second removal finds no record and says so, whereas purging a group that has nothing
  // succeeds, as shown below.
  EXPECT_EQ(kind_of(sender_->remove_parcel(kSenderKey)), Kind::NotFound);

  // Purge: a group that never had a parcel, one with parcels, a data folder
  // without any "parcel" folder.
  EXPECT_TRUE(sender_->purge_group_parcels(test_ids::gid(50)).ok());
  // The sender's record was removed above, so this starts a new parcel under the same id and gives
  // the purge something to delete.
  send(pattern_bytes(10, 5));
  ASSERT_TRUE(sender_->purge_group_parcels(kGroup).ok());
  EXPECT_FALSE(fsys::exists(parcel_group_dir(sender_dir_.path(), kGroup)));
  // The purge stops at the group's own folder and leaves the shared parent, in which other groups
  // may have theirs.
  EXPECT_TRUE(fsys::exists(sender_dir_.path() / "parcel"));
  EXPECT_EQ(state_of(*sender_, kSenderKey), kParcelStateNoRecord);
  TempDir bare;
  EXPECT_TRUE(make_owner(bare.path())->purge_group_parcels(kGroup).ok());
}

TEST_F(OwnerTest, StatusOfARecordWithoutFolderCountsNoParts) {
  send(Bytes(10, 1));
  fsys::remove_all(parcel_group_dir(recipient_dir_.path(), kGroup) / kAttachment.to_hex());
  const ParcelStatus st = recipient_->parcel_status(kRecipientKey);
  // The fields in order: 10 plain bytes, one part, none stored, generation 0, and the state. The
  // part count comes from the size, so it stands without the folder.
  EXPECT_EQ(st, (ParcelStatus{10, 1, 0, 0, uint8_t(ParcelState::Announced)}));
}

// A message's descriptors cost one write of the MANIFEST, whatever their
// number; one that does not bind or is malformed is refused on its own.
TEST_F(OwnerTest, AMessagesDescriptorsAreRegisteredWithOneManifestWrite) {
  // Takes id 40 for another message first, so that the first entry of each batch meets a record it
  // does not bind to.
  ASSERT_TRUE(recipient_
                  ->register_incoming_parcels(ParcelKey(kGroup, kRecipient, kSender, test_ids::aid(40), kTxn + 1), 10,
                                              SecretBytes(32), StreamNonce{}, 0, "h-taken", recipient_grant())
                  .ok());
  // Builds a new list on each call, with ids 40 to 49; entry 3 loses its handle and so is
  // malformed.
  auto batch = [&] {
    std::vector<IncomingParcel> list;
    for (uint8_t i = 0; i < 10; ++i)
      list.push_back(
          IncomingParcel{ParcelKey(kGroup, kRecipient, kSender, test_ids::aid(static_cast<uint8_t>(40 + i)), kTxn), 100,
                         SecretBytes(32), StreamNonce{}, 0, "h-" + std::to_string(i), recipient_grant()});
    list[3].handle.clear();
    return list;
  };
  // The second round sends the same descriptors again: the good ones succeed once more, now
  // against existing records, and the cost is still one write.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto before = talvir::testing::sync_counts();
    const auto results = recipient_->register_incoming_parcels(batch());
    const auto after = talvir::testing::sync_counts();
    // The manifest is put in place by a rename, so one rename is one write of it, whether or not
    // some entries were refused.
    EXPECT_EQ(after.renames - before.renames, 1u) << "one MANIFEST for the message";
    ASSERT_EQ(results.size(), 10u);
    for (size_t i = 0; i < results.size(); ++i)
      EXPECT_EQ(results[i].ok(), i != 0 && i != 3) << "the id of another message, and an empty handle: " << i;
  }
  reopen();
  // Starts at 1 because id 40 belongs to the other message. Id 43 had no handle and must have left
  // no record.
  for (uint8_t i = 1; i < 10; ++i)
    EXPECT_EQ(state_of(*recipient_,
                       ParcelKey(kGroup, kRecipient, kSender, test_ids::aid(static_cast<uint8_t>(40 + i)), kTxn)),
              i == 3 ? kParcelStateNoRecord : uint8_t(ParcelState::Announced));
}

// A download given up keeps no parts; a Ready record keeps its state and parts.
TEST_F(OwnerTest, AFailedDownloadKeepsNoParts) {
  send(pattern_bytes(1'048'576 + 5, 4));
  auto sealed = sender_->read_sealed_part(kSenderKey, 0);
  ASSERT_TRUE(sealed.ok());
  // One of two parts is stored, so the download is under way and there is a file for fail_download
  // to delete.
  ASSERT_TRUE(recipient_->store_fetched_part(kRecipientKey, 0, *sealed).ok());
  ASSERT_TRUE(fsys::exists(part_path(recipient_dir_.path(), 0)));
  ASSERT_TRUE(recipient_->fail_download(kRecipientKey).ok());
  EXPECT_EQ(state_of(*recipient_, kRecipientKey), uint8_t(ParcelState::Failed));
  EXPECT_FALSE(fsys::exists(part_path(recipient_dir_.path(), 0)));
  reopen();
  // After the restart the record is still there, with 2 parts of which 0 are stored: the parts
  // were deleted and the descriptor was kept.
  EXPECT_EQ(recipient_->parcel_status(kRecipientKey), (ParcelStatus{1'048'581, 2, 0, 0, uint8_t(ParcelState::Failed)}));

  // A higher generation revives the Failed record. The key is unchanged, so the parts the sender
  // sealed at the start still open.
  ASSERT_TRUE(recipient_->refresh_from_descriptor(kRecipientKey, 1, "h-2", recipient_grant()).ok());
  transfer_all();
  ASSERT_TRUE(recipient_->verify_parcel(kRecipientKey).ok());
  ASSERT_TRUE(recipient_->fail_download(kRecipientKey).ok());
  // fail_download reports success on a Ready record but leaves it alone: both parts are still
  // stored, at generation 1.
  EXPECT_EQ(recipient_->parcel_status(kRecipientKey), (ParcelStatus{1'048'581, 2, 2, 1, uint8_t(ParcelState::Ready)}));
}

// The floor a download leaves free: 1 GiB, or 5 % of a file system above 20 GiB.
TEST(DownloadRoom, TheFloorIsTheLargerOfOneGibAndFivePercent) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  struct Case {
    uint64_t free_bytes, total_bytes, bytes;
    bool room;
  };
  // Of 4 GiB, 5 % is below 1 GiB, so 1 GiB must remain: 100 bytes fit into GiB + 100 exactly and
  // miss by one in GiB + 99. Of 100 GiB the floor is 5 GiB. With 50 bytes free and 100 asked, an
  // unchecked subtraction would wrap around; with nothing asked the floor still has to be met.
  const Case cases[] = {
      {GiB + 100, 4 * GiB, 100, true},       {GiB + 99, 4 * GiB, 100, false}, {5 * GiB + 100, 100 * GiB, 100, true},
      {5 * GiB + 99, 100 * GiB, 100, false}, {50, 100, 100, false},           {0, 0, 0, false},
  };
  TempDir dir;
  auto owner = make_owner(dir.path());
  for (const Case& c : cases) {
    fsys::path asked;
    // The probe holds references to variables of this round, so a new one is set in each round
    // before room_for calls it.
    owner->set_disk_space_probe([&](const fsys::path& p) -> std::optional<DiskSpace> {
      asked = p;
      return DiskSpace{c.free_bytes, c.total_bytes};
    });
    EXPECT_EQ(owner->room_for(c.bytes), c.room) << c.free_bytes << " of " << c.total_bytes;
    // The space is asked for at the owner's data folder, so the answer is about the file system
    // the parts will go to.
    EXPECT_EQ(asked, dir.path());
  }
  // A file system that cannot be asked leaves it to the write.
  owner->set_disk_space_probe([](const fsys::path&) { return std::optional<DiskSpace>(); });
  // When the probe has no answer, room_for says yes, and a full disk then shows up as a failed
  // write.
  EXPECT_TRUE(owner->room_for(1));
  // The real one answers for the folder.
  const auto real = statvfs_disk_space(dir.path());
  ASSERT_TRUE(real);
  EXPECT_LE(real->free_bytes, real->total_bytes);
  EXPECT_GT(real->total_bytes, 0u);
}

}  // namespace owner_test
}  // namespace talvir::parcel
