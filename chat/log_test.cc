// The chat log files: manifest, segments with torn tails, rollover,
// compaction, the legacy feed, and a store round trip through the files.
#include "chat/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/endian.h"
#include "base/labels.h"
#include "chat/store.h"
#include "chat/testing/log_frames.h"
#include "sealer/sealer.h"

namespace talvir::chat {
namespace log_test {
namespace fsys = std::filesystem;

// Two keys that differ in every byte's lowest bit. Files are written under the first, and opening
// them with the second must give nothing, so a test can tell a refused key from a missing file.
const Bytes kKey(32, 0x5a);
const Bytes kOtherKey(32, 0x5b);
// The nonzero bytes at both ends make the hex form, 0abc...01, show byte order and leading zeros
// in the path checks below.
const GroupId G(std::array<uint8_t, 16>{0x0a, 0xbc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});

// The array's other fifteen bytes are zero, so two ids are equal exactly when their first bytes
// are.
ParticipantId pid(uint8_t b) { return ParticipantId(std::array<uint8_t, 16>{b}); }

// The two ids make records with different n unequal, so a comparison of record lists also catches
// a wrong order or a wrong loss. The cast wraps 255 + 1 to 0.
FeedRecord read_rec(uint8_t n) { return feed::Read{pid(n), pid(static_cast<uint8_t>(n + 1))}; }

// Gives each test its own folder and helpers that write files behind the log's back. The helpers
// seal with the same key ids and associated data as the log, so a test can change one thing and
// know that a refusal comes from that alone.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    base = fsys::temp_directory_path() / ("chat_log_test_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An aborted run skips TearDown, and process ids are reused, so a folder of the same name may
    // still hold old segments.
    fsys::remove_all(base);
    fsys::create_directories(base);
  }
  void TearDown() override { fsys::remove_all(base); }

  ChatLogState created() {
    auto st = create_chat_log(base, kKey, G);
    EXPECT_TRUE(st.ok());
    return std::move(st).value();
  }
  // Throws when the segment is missing, so a check on a size of 0 also proves that the file
  // exists.
  uint64_t file_size(uint64_t seg) { return fsys::file_size(segment_path(base, G, seg)); }
  Bytes file(const fsys::path& p) { return *read_file(p); }
  // Replaces the whole file with a plain stream, so a test can leave bytes that no append would
  // write, such as half a frame.
  void put(const fsys::path& p, ByteView b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // Seals any text as a proper manifest, so a read that then fails does so over the JSON and not
  // over the key or the associated data. It makes the folder itself, since its callers need not
  // have created a log.
  void seal_manifest_json(const std::string& json) {
    sealer::Sealer s;
    s.add_key(sealer::KEY_ID_CHAT_MANIFEST, kKey);
    auto blob = s.seal(sealer::KEY_ID_CHAT_MANIFEST, as_bytes(json), chat_manifest_aad(G));
    fsys::create_directories(chat_log_dir(base, G));
    put(chat_manifest_path(base, G), *blob);
  }
  // One frame sealed by hand.
  Bytes frame(ByteView dek, uint64_t seq, std::string_view json, const GroupId& group = G) {
    // The sequence number goes in twice: in the clear in the 12-byte header (8 for seq, 4 for len)
    // and in the associated data of the seal. A frame opens only if the two agree, which the tests
    // use by changing the header alone.
    sealer::Sealer s;
    s.add_key(sealer::KEY_ID_CHAT_RECORD, dek);
    auto blob = s.seal(sealer::KEY_ID_CHAT_RECORD, as_bytes(json), chat_record_aad(group, seq));
    ByteWriter w;
    w.u64le(seq).u32le(static_cast<uint32_t>(blob->size())).bytes(*blob);
    return w.take();
  }

  fsys::path base;
};

TEST(ChatLogNames, PathsLabelsAndAssociatedData) {
  fsys::path b = "/data";
  EXPECT_EQ(chat_log_dir(b, G), "/data/chat/0abc0000000000000000000000000001");
  EXPECT_EQ(chat_manifest_path(b, G), "/data/chat/0abc0000000000000000000000000001/MANIFEST");
  // Segment numbers are decimal and not padded, so sorting file names as text would put seg_10
  // before seg_2.
  EXPECT_EQ(segment_path(b, G, 10), "/data/chat/0abc0000000000000000000000000001/seg_10.log");
  EXPECT_EQ(legacy_feed_path(b, G), "/data/chat/feed_0abc0000000000000000000000000001.bin");
  EXPECT_EQ(chat_manifest_aad(G).size(), 40u);
  EXPECT_EQ(legacy_feed_aad(G).size(), 36u);
  Bytes rec = chat_record_aad(G, 0x0102);
  // 19 bytes of label, 16 of group id and 8 of sequence number make 43. The number therefore
  // starts at index 35, low byte first: 0x0102 gives 0x02, then 0x01. A change in this layout
  // would make stored records unreadable.
  ASSERT_EQ(rec.size(), 43u);
  EXPECT_EQ(rec[35], 0x02);
  EXPECT_EQ(rec[36], 0x01);
  EXPECT_EQ(to_string(ByteView(rec).first(19)), labels::kChatRecordPurpose);
  for (auto l : {labels::kChatFeedPurpose, labels::kChatManifestPurpose, labels::kChatRecordPurpose}) {
    EXPECT_TRUE(l.ends_with(':'));
    EXPECT_TRUE(l.starts_with("talvir-chat-"));
  }
}

TEST_F(LogTest, CreateAndReadManifest) {
  ChatLogState st = created();
  EXPECT_EQ(st.segments, (std::vector<uint64_t>{0}));
  EXPECT_EQ(st.next_seq, 0u);
  EXPECT_EQ(st.dek.size(), 32u);
  // The manifest is written under a temporary name first; a finished write must leave nothing
  // under that name.
  EXPECT_FALSE(fsys::exists(chat_log_dir(base, G) / "MANIFEST.tmp"));
  auto back = read_chat_manifest(base, kKey, G);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->segments, st.segments);
  EXPECT_EQ(back->dek, st.dek);
  EXPECT_FALSE(read_chat_manifest(base, kOtherKey, G));
  // The group id is part of the path, so this looks in another folder, where there is no manifest.
  EXPECT_FALSE(read_chat_manifest(base, kKey, GroupId()));
  // An existing manifest is never replaced by a new key.
  auto again = create_chat_log(base, kKey, G);
  // The refusal is what matters, but the key on disk is compared as well: an error returned after
  // the file was replaced would lose the history just the same.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(read_chat_manifest(base, kKey, G)->dek, st.dek);
}

TEST_F(LogTest, ManifestForms) {
  std::string dek = "[";
  // Spells the record key as a JSON array of 32 numbers, each 7; the length matters, as the case
  // with a key of two numbers must fail.
  for (int i = 0; i < 32; ++i) dek += (i ? ",7" : "7");
  dek += "]";
  struct Case {
    std::string json;
    bool loads;
  };
  // The accepted forms are an object with its fields in any order, unknown fields ignored and
  // trailing space allowed, and a plain array in the order version, dek, segments, next_seq.
  // Refused are another version, a repeated or missing field, a short key, a negative segment
  // number and text after the end.
  const Case cases[] = {
      {R"({"version":2,"dek":)" + dek + R"(,"segments":[3,1],"next_seq":9})", true},
      {R"({"next_seq":9,"later":{},"segments":[3,1],"dek":)" + dek + R"(,"version":2} )", true},
      {"[2," + dek + ",[3,1],9]", true},
      {R"({"version":1,"dek":)" + dek + R"(,"segments":[3,1],"next_seq":9})", false},
      {R"({"version":3,"dek":)" + dek + R"(,"segments":[3,1],"next_seq":9})", false},
      {R"({"version":2,"version":2,"dek":)" + dek + R"(,"segments":[3,1],"next_seq":9})", false},
      {R"({"version":2,"dek":)" + dek + R"(,"segments":[3,1]})", false},
      {R"({"version":2,"dek":[1,2],"segments":[3,1],"next_seq":9})", false},
      {R"({"version":2,"dek":)" + dek + R"(,"segments":[3,-1],"next_seq":9})", false},
      {R"({"version":2,"dek":)" + dek + R"(,"segments":[3,1],"next_seq":9}x)", false},
  };
  for (const auto& c : cases) {
    seal_manifest_json(c.json);
    auto st = read_chat_manifest(base, kKey, G);
    EXPECT_EQ(st.has_value(), c.loads) << c.json;
    if (st) {
      // The newest segment here is 3, the largest number, although it is listed first; code that
      // takes the last entry for the newest would append to the wrong file.
      EXPECT_EQ(st->segments, (std::vector<uint64_t>{3, 1}));  // manifest order, not sorted
      EXPECT_EQ(st->next_seq, 9u);
      EXPECT_EQ(st->bytes, 0u);
    }
    // No segment file exists in this test, yet the load succeeds whenever the manifest does:
    // missing segments are reported in the result and do not make the load fail.
    EXPECT_EQ(load_chat_log(base, kKey, G).has_value(), c.loads) << c.json;
  }
}

// The state is built by hand and no log is on disk, so an append that wrote anything would have to
// create the chat folder. An empty list returns 0 before any of that.
TEST_F(LogTest, AppendEmptyTouchesNothing) {
  ChatLogState st;
  st.dek = SecretBytes(ByteView(kKey));
  st.segments = {0};
  auto n = append_chat_records(base, kKey, G, st, {});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(fsys::exists(base / "chat"));
}

TEST_F(LogTest, AppendAndLoadRoundTrip) {
  ChatLogState st = created();
  std::vector<FeedRecord> a = {read_rec(1), feed::PurgePlain{}, feed::AckTxn{pid(3), 4}};
  auto n = append_chat_records(base, kKey, G, st, a);
  ASSERT_TRUE(n.ok());
  // The count returned covers the frame headers too, so for a new segment it equals the file size.
  EXPECT_EQ(*n, file_size(0));
  EXPECT_EQ(st.bytes, *n);
  EXPECT_EQ(st.next_seq, 3u);
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(5)}).ok());

  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  a.push_back(read_rec(5));
  EXPECT_EQ(loaded->records, a);
  // The highest sequence number read is 3, so the load goes on at 4. The manifest was last written
  // at the first append, so the frames themselves must supply the rest; going by the manifest
  // alone would use a number twice.
  EXPECT_EQ(loaded->state.next_seq, 4u);  // the stored manifest still says 0
  EXPECT_EQ(loaded->state.bytes, file_size(0));
  EXPECT_EQ(loaded->state.dek, st.dek);
  // The wrong data key opens nothing.
  EXPECT_FALSE(load_chat_log(base, kOtherKey, G));
}

// A torn tail is cut by the next append, never by the load: opening writes nothing.
TEST_F(LogTest, ShortNewestSegmentIsCutByTheNextAppend) {
  ChatLogState st = created();
  // Eleven bytes are one short of a frame header, so not even a length can be read from them.
  put(segment_path(base, G, 0), Bytes(11, 1));
  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->records.empty());
  EXPECT_FALSE(loaded->damaged());
  EXPECT_EQ(loaded->state.bytes, 0u);
  EXPECT_EQ(file_size(0), 11u);
  // With no frame read, the highest number counts as 0, which gives max(0, 0 + 1) = 1. Number 0 is
  // skipped, which does no harm, since numbers need only rise.
  EXPECT_EQ(loaded->state.next_seq, 1u);  // max(manifest 0, 0 + 1)

  ASSERT_TRUE(append_chat_records(base, kKey, G, loaded->state, {read_rec(1)}).ok());
  // Equal sizes show that the 11 stray bytes went before the new frame was written; behind them it
  // would start at the wrong offset.
  EXPECT_EQ(file_size(0), loaded->state.bytes);
  auto again = load_chat_log(base, kKey, G);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->records, (std::vector<FeedRecord>{read_rec(1)}));
  EXPECT_FALSE(again->state.cut_before_append);
}

TEST_F(LogTest, TornTailCutOnlyInNewestSegment) {
  ChatLogState st = created();
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(1), read_rec(2)}).ok());
  // Close segment 0 by hand and start segment 2.
  st.segments.push_back(st.next_seq);
  st.bytes = 0;
  ASSERT_TRUE(write_chat_manifest(base, kKey, G, st).ok());
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(3)}).ok());
  const uint64_t whole0 = file_size(0), whole2 = file_size(2);

  // A frame whose length reaches past the end of each file.
  ByteWriter torn;
  // 12 bytes of header and 20 of body make 32 bytes, while the length claims 1000.
  torn.u64le(99).u32le(1000).bytes(Bytes(20, 0));
  for (uint64_t seg : {0u, 2u}) {
    Bytes b = file(segment_path(base, G, seg));
    b.insert(b.end(), torn.view().begin(), torn.view().end());
    put(segment_path(base, G, seg), b);
  }
  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records, (std::vector<FeedRecord>{read_rec(1), read_rec(2), read_rec(3)}));
  // Segment 0 still ends with record 1, the one before segment 2 starts, so nothing the manifest
  // tells of is missing and its stray tail is no damage.
  EXPECT_FALSE(loaded->damaged());
  EXPECT_EQ(file_size(2), whole2 + 32);  // the load wrote nothing
  EXPECT_EQ(loaded->state.bytes, whole2);
  EXPECT_EQ(loaded->state.cut_before_append, whole2);
  // The torn header claims number 99, but a frame that was never opened does not count: the last
  // sound record is 2, so the next is 3.
  EXPECT_EQ(loaded->state.next_seq, 3u);

  const uint64_t before = loaded->state.bytes;
  auto n = append_chat_records(base, kKey, G, loaded->state, {read_rec(4)});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(file_size(2), before + *n);  // newest: cut back, then appended
  // Appends go only to the newest segment, so a tail on an older one is in nobody's way and needs
  // no cut.
  EXPECT_EQ(file_size(0), whole0 + 32);  // older: left alone
  auto again = load_chat_log(base, kKey, G);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->records.back(), read_rec(4));
}

// A whole frame that does not open, with a sound one behind it, is damage:
// it alone is lost, the segment is reported and the file is left as it is.
TEST_F(LogTest, WholeFrameThatDoesNotOpenIsSkipped) {
  ChatLogState st = created();
  std::string good = write_feed_record_json(read_rec(1));
  struct Case {
    const char* what;
    Bytes bad;
  };
  GroupId other_group(std::array<uint8_t, 16>{9});
  Bytes altered = frame(st.dek, 1, good);
  // Byte 20 is past the 12-byte header, so the frame keeps its sequence number and length and only
  // its sealed part is wrong.
  altered[20] ^= 1;
  Bytes wrong_seq = frame(st.dek, 7, good);
  // The number is little-endian, so changing the first byte turns 7 into 1. The frame then looks
  // right in its place but was sealed for another one, which is how a moved or copied frame shows
  // itself.
  wrong_seq[0] = 1;  // header says 1, sealed for 7
  const Case cases[] = {
      {"other dek", frame(kOtherKey, 1, good)},
      {"other group", frame(st.dek, 1, good, other_group)},
      {"other seq", wrong_seq},
      {"altered byte", altered},
  };
  for (const auto& c : cases) {
    Bytes seg = frame(st.dek, 0, good);
    seg.insert(seg.end(), c.bad.begin(), c.bad.end());
    Bytes after = frame(st.dek, 2, good);
    seg.insert(seg.end(), after.begin(), after.end());
    put(segment_path(base, G, 0), seg);
    auto loaded = load_chat_log(base, kKey, G);
    ASSERT_TRUE(loaded) << c.what;
    EXPECT_EQ(loaded->records.size(), 2u) << c.what;
    EXPECT_EQ(loaded->damaged_segments, (std::vector<uint64_t>{0})) << c.what;
    // The whole file counts, bad frame included, because the next append goes behind the sound
    // frame at the end. Cutting at the damage would throw away frame 2.
    EXPECT_EQ(loaded->state.bytes, seg.size()) << c.what;
    EXPECT_FALSE(loaded->state.cut_before_append) << c.what;
    EXPECT_EQ(file(segment_path(base, G, 0)), seg) << c.what;
  }
}

using testing::frame_offsets;

// One flipped byte in one of twelve frames, wherever it is: every other frame
// is read, and loading leaves the file as it was.
TEST_F(LogTest, OneFlippedByteLosesOnlyItsFrame) {
  // The cases cover each part of a frame. A flip in the sequence number breaks the associated
  // data; a flip in the length is harder, as the loader can no longer step to the next frame by it
  // and must find that frame another way.
  struct Case {
    const char* what;
    size_t frame;
    size_t byte;   // within the frame: 0-7 seq, 8-11 len, then the sealed record
    bool damaged;  // false: the last frame, which reads as a torn tail
  } cases[] = {
      {"first, record", 0, 40, true}, {"middle, record", 5, 60, true}, {"last, record", 11, 50, false},
      {"middle, seq", 6, 0, true},    {"middle, len low", 4, 8, true}, {"middle, len high", 7, 11, true},
      {"first, nonce", 0, 12, true},  {"middle, tag", 8, 100, true},
  };
  for (const auto& c : cases) {
    fsys::remove_all(chat_log_dir(base, G));
    ChatLogState st = created();
    std::vector<FeedRecord> recs;
    for (uint8_t i = 0; i < 12; ++i) recs.push_back(read_rec(static_cast<uint8_t>(10 * i)));
    // The last in an append of its own, after the first that the MANIFEST
    // counts: a tail it does not count can be an append cut short.
    ASSERT_TRUE(append_chat_records(base, kKey, G, st, {recs.begin(), recs.end() - 1}).ok());
    ASSERT_TRUE(append_chat_records(base, kKey, G, st, {recs.back()}).ok());
    Bytes seg = file(segment_path(base, G, 0));
    auto offsets = frame_offsets(seg);
    ASSERT_EQ(offsets.size(), 12u);
    const size_t end = c.frame + 1 < offsets.size() ? offsets[c.frame + 1] : seg.size();
    // Guards the table itself: an offset beyond the frame would flip a byte in its neighbour, and
    // the test would then expect the wrong record to be lost.
    ASSERT_LT(offsets[c.frame] + c.byte, end) << c.what;
    // In the low length byte this moves the length by 64; in the high byte it changes it by 2^30,
    // far past the end of the file.
    seg[offsets[c.frame] + c.byte] ^= 0x40;
    put(segment_path(base, G, 0), seg);

    auto loaded = load_chat_log(base, kKey, G);
    ASSERT_TRUE(loaded) << c.what;
    std::vector<FeedRecord> expected = recs;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(c.frame));
    EXPECT_EQ(loaded->records, expected) << c.what;
    // The manifest counts records 0 to 10 from the first append. Losing one of those is damage,
    // while record 11 came later and may be an append that never finished.
    EXPECT_EQ(loaded->damaged(), c.damaged) << c.what;
    EXPECT_EQ(file(segment_path(base, G, 0)), seg) << c.what;
    // A second start reads the same.
    auto again = load_chat_log(base, kKey, G);
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(again->records, expected) << c.what;
  }
}

// A damaged frame stays where it is; later appends behind it are read.
TEST_F(LogTest, AppendsBehindDamageAreRead) {
  ChatLogState st = created();
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(1), read_rec(2), read_rec(3)}).ok());
  Bytes seg = file(segment_path(base, G, 0));
  // Offset 30 is 18 bytes into the sealed part of the second frame, so its header stays readable.
  seg[frame_offsets(seg)[1] + 30] ^= 1;
  put(segment_path(base, G, 0), seg);
  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(append_chat_records(base, kKey, G, loaded->state, {read_rec(4)}).ok());
  auto again = load_chat_log(base, kKey, G);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->records, (std::vector<FeedRecord>{read_rec(1), read_rec(3), read_rec(4)}));
  EXPECT_EQ(again->damaged_segments, (std::vector<uint64_t>{0}));
}

TEST_F(LogTest, UndecodableRecordIsSkippedAlone) {
  ChatLogState st = created();
  Bytes seg = frame(st.dek, 0, write_feed_record_json(read_rec(1)));
  // This frame opens with the right key and number, but its JSON names no known record. Had its 50
  // counted, next_seq would be 51 and not 4.
  Bytes junk = frame(st.dek, 50, R"({"NoSuchVariant":{}})");
  Bytes last = frame(st.dek, 3, write_feed_record_json(read_rec(2)));
  seg.insert(seg.end(), junk.begin(), junk.end());
  seg.insert(seg.end(), last.begin(), last.end());
  put(segment_path(base, G, 0), seg);
  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records, (std::vector<FeedRecord>{read_rec(1), read_rec(2)}));
  EXPECT_EQ(loaded->state.next_seq, 4u);  // 50 did not count
  EXPECT_EQ(loaded->state.bytes, seg.size());
}

// The newest segment is listed before its first append makes it; an older
// one that is gone held records, and is reported.
TEST_F(LogTest, MissingOlderSegmentIsReported) {
  ChatLogState st = created();
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(1)}).ok());
  // Segment 0 ends with record 0, just before segment 1, so it is complete. Segment 5 starts
  // beyond the stored next_seq of 2, so the manifest tells of no record in it and its absence is
  // no loss.
  st.segments = {0, 1, 5};
  st.next_seq = 2;
  ASSERT_TRUE(write_chat_manifest(base, kKey, G, st).ok());
  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records.size(), 1u);
  EXPECT_EQ(loaded->damaged_segments, (std::vector<uint64_t>{1}));
  EXPECT_EQ(loaded->state.bytes, 0u);  // the newest, 5, is missing
  EXPECT_EQ(loaded->state.next_seq, 2u);
}

// Segments held against what the MANIFEST tells of them: an older one must
// end with the record before the next segment's number, the newest must hold
// every number below the stored next_seq. Deleted, emptied or cut to half,
// either is damage, left as it is; only a tail the MANIFEST does not count
// is taken for an append cut short. Segments without a MANIFEST are seen.
TEST_F(LogTest, ASegmentShorterThanTheManifestTellsIsDamage) {
  enum class Way { deleted, zero, half };
  struct Case {
    bool older;
    Way way;
  } cases[] = {{true, Way::deleted},  {true, Way::zero},  {true, Way::half},
               {false, Way::deleted}, {false, Way::zero}, {false, Way::half}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.older << " " << static_cast<int>(c.way));
    fsys::remove_all(chat_log_dir(base, G));
    ChatLogState st = created();
    // Records 0 to 3 go to segment 0 and 4 to 7 to segment 4. The first append to segment 4 also
    // brings the stored next_seq to 8, which is what lets a load notice that the newest segment is
    // short.
    ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(1), read_rec(2), read_rec(3), read_rec(4)}).ok());
    // A rollover, then the newest segment's own records.
    const uint64_t newest = st.next_seq;
    st.segments.push_back(newest);
    st.bytes = 0;
    ASSERT_TRUE(write_chat_manifest(base, kKey, G, st).ok());
    ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(5), read_rec(6), read_rec(7), read_rec(8)}).ok());
    const uint64_t n = c.older ? 0 : newest;
    const fsys::path seg = segment_path(base, G, n);
    const Bytes good = file(seg);
    if (c.way == Way::deleted)
      fsys::remove(seg);
    else
      put(seg, Bytes(good.begin(), good.begin() + (c.way == Way::zero ? 0 : good.size() / 2)));
    const auto manifest = file(chat_manifest_path(base, G));
    auto loaded = load_chat_log(base, kKey, G);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->damaged_segments, (std::vector<uint64_t>{n}));
    // A cut is noted only for an unfinished append. Here counted records are missing, so what
    // remains must not be trimmed.
    EXPECT_FALSE(loaded->state.cut_before_append);
    // The untouched segment gives 4 records and a halved one 2 more.
    EXPECT_EQ(loaded->records.size(), c.way == Way::half ? 6u : 4u);
    // What is left stays, and the next append goes behind it.
    ASSERT_TRUE(append_chat_records(base, kKey, G, loaded->state, {read_rec(9)}).ok());
    if (c.way != Way::deleted) {
      const Bytes now = file(seg);
      const size_t kept = c.way == Way::zero ? 0 : good.size() / 2;
      EXPECT_TRUE(c.older ? now == Bytes(good.begin(), good.begin() + kept)
                          : std::equal(good.begin(), good.begin() + kept, now.begin()));
    }
    // The append takes number 8, which the stored count does not cover yet, and leaves the
    // manifest as it was.
    EXPECT_EQ(file(chat_manifest_path(base, G)), manifest);
    EXPECT_FALSE(chat_segments_without_manifest(base, G));
    fsys::remove(chat_manifest_path(base, G));
    EXPECT_TRUE(chat_segments_without_manifest(base, G));
  }

  // A tail past what the MANIFEST counts reads as a torn append.
  fsys::remove_all(chat_log_dir(base, G));
  ChatLogState st = created();
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(1)}).ok());
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(2), read_rec(3)}).ok());
  const Bytes whole = file(segment_path(base, G, 0));
  const auto offsets = frame_offsets(whole);
  // The first append made the manifest count one record; the other two are beyond it. The cut
  // falls 20 bytes into the third frame, so the second is still read and the file is to be trimmed
  // to where the third begins.
  put(segment_path(base, G, 0), Bytes(whole.begin(), whole.begin() + offsets[2] + 20));
  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->damaged());
  EXPECT_EQ(loaded->state.cut_before_append, offsets[2]);
  // A folder with no segment, as a first MANIFEST write cut short leaves it.
  fsys::remove_all(chat_log_dir(base, G));
  fsys::create_directories(chat_log_dir(base, G));
  EXPECT_FALSE(chat_segments_without_manifest(base, G));
}

// A segment's first append makes its folder entry durable and has the
// MANIFEST count its records (its rename synced in the folder once more);
// later appends to it sync no folder.
TEST_F(LogTest, NewSegmentSyncsItsFolderOnce) {
  ChatLogState st = created();
  // The counter is a running total and creating the log has already added to it, so only
  // differences between two readings mean anything.
  auto folder_syncs = [] { return talvir::testing::sync_counts().folder_syncs; };
  uint64_t before = folder_syncs();
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(1)}).ok());
  EXPECT_EQ(folder_syncs() - before, 2u);
  EXPECT_EQ(read_chat_manifest(base, kKey, G)->next_seq, 1u);
  before = folder_syncs();
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(2)}).ok());
  EXPECT_EQ(folder_syncs() - before, 0u);
}

TEST_F(LogTest, RolloverAtExactlyOneMebibyte) {
  ChatLogState probe = created();
  auto one = append_chat_records(base, kKey, G, probe, {read_rec(1)});
  ASSERT_TRUE(one.ok());
  const uint64_t frame_len = *one;  // every read_rec frame has this size

  ChatLogState below = probe;
  // The size is set by hand to avoid writing a megabyte. The file really holds one frame, which
  // works because the append goes by the state's size when it decides on a rollover.
  below.bytes = kSegmentRolloverBytes - frame_len - 1;
  ASSERT_TRUE(append_chat_records(base, kKey, G, below, {read_rec(1)}).ok());
  EXPECT_EQ(below.bytes, kSegmentRolloverBytes - 1);
  EXPECT_EQ(below.segments, (std::vector<uint64_t>{0}));

  ChatLogState at = below;
  // This append brings the count to exactly the limit, and that is enough: one byte less, as
  // above, keeps the segment open. Three records are written by then, so the new segment is number
  // 3.
  at.bytes = kSegmentRolloverBytes - frame_len;
  ASSERT_TRUE(append_chat_records(base, kKey, G, at, {read_rec(1)}).ok());
  EXPECT_EQ(at.segments, (std::vector<uint64_t>{0, at.next_seq}));
  EXPECT_EQ(at.bytes, 0u);
  EXPECT_EQ(read_chat_manifest(base, kKey, G)->segments, at.segments);
  // The crossing append went wholly into the old segment.
  EXPECT_EQ(file_size(0), 3 * frame_len);
  ASSERT_TRUE(append_chat_records(base, kKey, G, at, {read_rec(2)}).ok());
  EXPECT_EQ(file_size(at.segments[1]), frame_len);
  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records.size(), 4u);
}

TEST_F(LogTest, FailedRolloverManifestKeepsAppendingToListedSegment) {
  ChatLogState st = created();
  // A folder where the manifest's temporary file must go makes its write fail.
  fsys::create_directories(chat_log_dir(base, G) / "MANIFEST.tmp");
  // Any append now crosses the limit and wants a new manifest.
  st.bytes = kSegmentRolloverBytes - 1;
  auto n = append_chat_records(base, kKey, G, st, {read_rec(1)});
  // The records are already in the old segment, so the failed rollover is no failed append. The
  // state must keep segment 0 as the newest, since a load reads only listed segments and would
  // miss records put in an unlisted one.
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(st.segments, (std::vector<uint64_t>{0}));
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(2)}).ok());
  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records, (std::vector<FeedRecord>{read_rec(1), read_rec(2)}));
  // Once the manifest can be written the rollover happens.
  fsys::remove(chat_log_dir(base, G) / "MANIFEST.tmp");
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(3)}).ok());
  EXPECT_EQ(st.segments.size(), 2u);
}

TEST_F(LogTest, CompactionAtNineSegments) {
  ChatLogState st = created();
  // Eight segments listed, each with one record.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(static_cast<uint8_t>(i))}).ok());
    if (i < 7) {
      st.segments.push_back(st.next_seq);
      st.bytes = 0;
    }
  }
  ASSERT_TRUE(write_chat_manifest(base, kKey, G, st).ok());
  EXPECT_EQ(st.segments.size(), 8u);
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(20)}).ok());
  EXPECT_FALSE(st.needs_compaction());
  // Records 8 and 9 both go to segment 7; the second one crosses the limit and lists segment 10,
  // the ninth.
  st.bytes = kSegmentRolloverBytes;  // the next append lists the ninth
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(21)}).ok());
  ASSERT_TRUE(st.needs_compaction());
  // The compacted segment takes next_seq, 10, as its number. That is also the number of the still
  // empty newest segment, so the loop below must not expect this one to be gone.
  const uint64_t start = st.next_seq;

  PersistedRow row;
  row.group_id = G;
  row.text = "kept";
  std::vector<PersistedRow> rows = {row, row};
  rows[1].text = "also kept";
  std::vector<uint64_t> old = st.segments;
  ASSERT_TRUE(compact_chat_log(base, kKey, G, st, rows).ok());
  EXPECT_EQ(st.segments, (std::vector<uint64_t>{start}));
  EXPECT_EQ(st.next_seq, start + 2);
  EXPECT_EQ(st.bytes, file_size(start));
  for (uint64_t n : old)
    if (n != start) {
      EXPECT_FALSE(fsys::exists(segment_path(base, G, n))) << n;
    }
  EXPECT_FALSE(fsys::exists(chat_log_dir(base, G) / ("seg_" + std::to_string(start) + ".tmp")));
  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  // The ten old records have given way to one record for each row, in the order of the rows.
  EXPECT_EQ(loaded->records, (std::vector<FeedRecord>{feed::Msg{rows[0]}, feed::Msg{rows[1]}}));
  EXPECT_EQ(loaded->state.segments, st.segments);
  EXPECT_EQ(loaded->state.next_seq, start + 2);
}

TEST_F(LogTest, CompactionWithoutRowsLeavesOneEmptySegment) {
  ChatLogState st = created();
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(1)}).ok());
  ASSERT_TRUE(compact_chat_log(base, kKey, G, st, {}).ok());
  // One record was written, so next_seq is 1 and names the new segment. With no rows to number, it
  // holds nothing, but the file must exist.
  EXPECT_EQ(st.segments, (std::vector<uint64_t>{1}));
  EXPECT_EQ(file_size(1), 0u);
  EXPECT_FALSE(fsys::exists(segment_path(base, G, 0)));
  EXPECT_EQ(read_chat_manifest(base, kKey, G)->segments, (std::vector<uint64_t>{1}));
}

TEST_F(LogTest, FailedCompactionManifestKeepsTheOldLog) {
  ChatLogState st = created();
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(1), read_rec(2)}).ok());
  fsys::create_directories(chat_log_dir(base, G) / "MANIFEST.tmp");
  PersistedRow row;
  row.group_id = G;
  EXPECT_FALSE(compact_chat_log(base, kKey, G, st, {row}).ok());
  // The manifest decides which segments count, so until the new one is stored the state must go on
  // naming the old segment, and the old files must stay.
  EXPECT_EQ(st.segments, (std::vector<uint64_t>{0}));
  // The new segment would have been number 2. It is taken away again after the failure, so that no
  // file stays behind that no manifest lists.
  EXPECT_FALSE(fsys::exists(segment_path(base, G, 2)));
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(3)}).ok());
  fsys::remove(chat_log_dir(base, G) / "MANIFEST.tmp");
  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records, (std::vector<FeedRecord>{read_rec(1), read_rec(2), read_rec(3)}));
}

// A manifest or a compacted segment whose folder entry could not be synced is
// not durable: the write fails, and a failed compaction keeps the old log.
TEST_F(LogTest, FailedFolderSyncFailsManifestAndCompaction) {
  using talvir::testing::FaultKind;
  using talvir::testing::WriteStep;
  ChatLogState st = created();
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(1)}).ok());
  auto fail_dir_sync = [] {
    // Returns the injector that was set before. Each use puts it back straight after the one call
    // under test, so the checks and the load that follow run without faults.
    return talvir::testing::set_write_fault_injector([](WriteStep s) -> std::optional<FaultKind> {
      return s == WriteStep::kDirSync ? std::optional(FaultKind::kFail) : std::nullopt;
    });
  };
  auto old = fail_dir_sync();
  auto m = write_chat_manifest(base, kKey, G, st);
  talvir::testing::set_write_fault_injector(old);
  EXPECT_FALSE(m.ok());

  old = fail_dir_sync();
  auto c = compact_chat_log(base, kKey, G, st, {});
  talvir::testing::set_write_fault_injector(old);
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(st.segments, (std::vector<uint64_t>{0}));
  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records, (std::vector<FeedRecord>{read_rec(1)}));
}

TEST_F(LogTest, RemoveChatFiles) {
  // Nothing has been created yet, so this covers a group that never had a chat.
  EXPECT_TRUE(remove_chat_files(base, G).ok());
  ChatLogState st = created();
  ASSERT_TRUE(append_chat_records(base, kKey, G, st, {read_rec(1)}).ok());
  // Three bytes that could not be a sealed feed: removal goes by the path and does not open the
  // file.
  put(legacy_feed_path(base, G), Bytes{1, 2, 3});
  EXPECT_TRUE(remove_chat_files(base, G).ok());
  EXPECT_FALSE(fsys::exists(chat_log_dir(base, G)));
  EXPECT_FALSE(fsys::exists(legacy_feed_path(base, G)));
  // The parent folder is shared by all groups and must outlive the removal of one.
  EXPECT_TRUE(fsys::exists(base / "chat"));
}

TEST_F(LogTest, LegacyFeed) {
  PersistedRow row;
  row.group_id = G;
  row.text = "old";
  row.status = 4;
  auto write_feed = [&](const std::string& json, ByteView key) {
    sealer::Sealer s;
    // The feed is sealed directly with the data key, whereas log records use the log's own key
    // from the manifest.
    s.add_key(sealer::KEY_ID_CHAT_FEED, key);
    fsys::create_directories(base / "chat");
    put(legacy_feed_path(base, G), *s.seal(sealer::KEY_ID_CHAT_FEED, as_bytes(json), legacy_feed_aad(G)));
  };
  EXPECT_FALSE(read_legacy_feed(base, kKey, G));
  write_feed(persisted_rows_json({row, row}), kKey);
  auto rows = read_legacy_feed(base, kKey, G);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<PersistedRow>{row, row}));
  EXPECT_FALSE(read_legacy_feed(base, kOtherKey, G));
  std::string one_bad = persisted_rows_json({row});
  // Puts a second, incomplete row just before the closing bracket. The text stays valid JSON, yet
  // one bad row makes the whole feed unreadable: a migration gets all rows or none.
  one_bad.insert(one_bad.size() - 1, R"(,{"id":1})");
  write_feed(one_bad, kKey);
  EXPECT_FALSE(read_legacy_feed(base, kKey, G));
  write_feed(persisted_rows_json({row}), kOtherKey);
  EXPECT_FALSE(read_legacy_feed(base, kKey, G));
}

// The persist cycle and start-up as the core drives them.
TEST_F(LogTest, StoreSurvivesARestartThroughTheLog) {
  FakeClock clock;
  FakeRng rng(3);
  ChatStore store(clock, rng);
  const ParticipantId me = pid(1), peer = pid(2);
  const DialogKey d = DialogKey::of(G, me, peer);
  ChatLogState st = created();
  // Taking the journal empties it, so after a failed append the records must go back into the
  // store, or those changes would never reach the disk.
  auto persist = [&] {
    auto j = store.take_journal(G);
    auto r = append_chat_records(base, kKey, G, st, j);
    if (!r.ok()) store.requeue_journal(G, std::move(j));
    return r.ok();
  };
  MessageId a = *store.append_plain(d, me, "one", 1);
  ASSERT_TRUE(store.set_status(d, a, MessageStatus::Sent));
  ASSERT_TRUE(persist());
  MessageId b = *store.append_with_kind(d, me, "two", 2, MessageKind::Priority);
  ASSERT_TRUE(store.set_status(d, b, MessageStatus::Pending));
  ASSERT_TRUE(store.acknowledge_priority_by_txn(G, me, 2));
  ASSERT_TRUE(persist());
  ASSERT_TRUE(store.remove_message(d, a));
  ASSERT_TRUE(persist());
  // The journal has been written out by now, and the rows already lack the removed message, so the
  // compacted log holds "two" alone. "three" then comes as an ordinary record behind it, and the
  // load has to read both kinds together.
  ASSERT_TRUE(compact_chat_log(base, kKey, G, st, store.persisted_rows_of_group(G)).ok());
  ASSERT_TRUE(store.append_plain(d, me, "three", 3).ok());
  ASSERT_TRUE(persist());

  auto loaded = load_chat_log(base, kKey, G);
  ASSERT_TRUE(loaded);
  ChatStore after(clock, rng);
  // Only the records are moved out; the state beside them stays valid and is checked at the end.
  after.apply_feed_records(G, std::move(loaded->records));
  // The unread counts are worked out from the rows, so this has to follow the replay.
  after.recount_unread();
  EXPECT_EQ(after.dialog_rows(d, 100), store.dialog_rows(d, 100));
  EXPECT_EQ(after.unread_counts_by_group(), store.unread_counts_by_group());
  EXPECT_EQ(loaded->state.next_seq, st.next_seq);
}

}  // namespace log_test
}  // namespace talvir::chat
