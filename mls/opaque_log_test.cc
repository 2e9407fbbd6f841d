#include "mls/opaque_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/test_ids.h"
#include "mls/testing/store_fixture.h"

namespace talvir::mls {
namespace {

using test::dkey;
using InLog = OpaqueLog<DurableIncoming>;
using OutLog = OpaqueLog<DurableOutbound>;

GroupId gid(uint8_t n) { return test_ids::tagged<GroupId>(0x31, n); }

DurableOutbound outbound(uint8_t n, const GroupId& g, size_t payload = 40) {
  OutboundDelivery d = test::delivery(dkey(n), g);
  d.sequence = n;
  d.expires_at = 1000 + n;
  d.recipients = {"p_b"};
  d.retry.attempts = 1;
  return outbound_record_of(d, Bytes(payload, n));
}

DurableIncoming incoming(uint8_t n, const GroupId& g) {
  DurableIncoming r;
  r.delivery_key = dkey(n);
  r.group_id = g.to_vec();
  r.sender_pid = Bytes(16, 0x44);
  r.plaintext = SecretBytes(Bytes(30, n));
  return r;
}

std::vector<std::string> keys_of(const std::vector<DurableOutbound>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.delivery_key);
  return out;
}

struct Counted {
  uint64_t fsyncs = 0, renames = 0;
};
template <class F>
Counted counted(F&& f) {
  const auto before = talvir::testing::sync_counts();
  f();
  const auto after = talvir::testing::sync_counts();
  return {after.fsyncs - before.fsyncs, after.renames - before.renames};
}

class OpaqueLogTest : public test::StoreTest {
 protected:
  OutLog reload_out(MlsFileStore& store) {
    auto l = OutLog::load(store);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().text());
    return l.ok() ? std::move(l).value() : OutLog();
  }
  std::filesystem::path out_file() const { return dir_ / OutLog::file_name(); }
};

// What a signal costs once the log is there: a record or a removal one flush,
// an acceptance none, and never a rename; what was flushed reads back after
// a reopen in the order written, with its latest state.
TEST_F(OpaqueLogTest, WritesAreOneFlushEachAndReadBackAsWritten) {
  auto store = open();
  OutLog log = reload_out(store);
  EXPECT_EQ(counted([&] { ASSERT_TRUE(log.prepare(store).ok()); }).renames, 1u);
  EXPECT_TRUE(std::filesystem::exists(out_file()));
  const uint64_t empty = std::filesystem::file_size(out_file());

  Counted c = counted([&] {
    for (uint8_t n : {3, 1, 2}) ASSERT_TRUE(log.put(store, outbound(n, gid(1))).ok());
  });
  EXPECT_EQ(c.fsyncs, 3u);
  EXPECT_EQ(c.renames, 0u);

  OutboundRetry sent;
  sent.attempts = 1;
  sent.accepted = true;
  OutboundRetry later;
  later.attempts = 2;
  later.not_before_millis = 77;
  EXPECT_EQ(counted([&] { ASSERT_TRUE(log.progress(store, dkey(1), sent, false).ok()); }).fsyncs, 0u);
  EXPECT_EQ(counted([&] { ASSERT_TRUE(log.progress(store, dkey(2), later, true).ok()); }).fsyncs, 1u);
  c = counted([&] { ASSERT_TRUE(log.remove(store, {dkey(3), dkey(9)}).value_or(false)); });
  EXPECT_EQ(c.fsyncs, 1u);
  EXPECT_EQ(c.renames, 0u);

  OutLog again = reload_out(store);
  EXPECT_EQ(keys_of(again.records()), (std::vector<std::string>{dkey(1), dkey(2)}));
  EXPECT_EQ(again.find(dkey(1))->retry, sent);
  EXPECT_EQ(again.find(dkey(2))->retry, later);
  EXPECT_EQ(again.find(dkey(2))->ciphertext, outbound(2, gid(1)).ciphertext);
  EXPECT_FALSE(again.find(dkey(3)));
  EXPECT_EQ(again.size(), std::filesystem::file_size(out_file()));

  // The last record's removal leaves the file as it was made.
  EXPECT_EQ(counted([&] { ASSERT_TRUE(again.remove(store, {dkey(1), dkey(2)}).value_or(false)); }).fsyncs, 1u);
  EXPECT_EQ(std::filesystem::file_size(out_file()), empty);
  EXPECT_TRUE(reload_out(store).records().empty());
}

// A crash in the middle of an append leaves part of a frame: the log reads
// as before it, and the next write goes where the torn frame began.
TEST_F(OpaqueLogTest, ATornAppendReadsAsTheStateBeforeIt) {
  auto store = open();
  OutLog log = reload_out(store);
  ASSERT_TRUE(log.put(store, outbound(1, gid(1))).ok());
  const uint64_t sound = std::filesystem::file_size(out_file());
  OutboundRetry sent;
  sent.attempts = 1;
  sent.accepted = true;
  ASSERT_TRUE(log.progress(store, dkey(1), sent, true).ok());
  const uint64_t whole = std::filesystem::file_size(out_file());
  // Into the length, just past it, and one byte short of the end.
  for (uint64_t keep : {sound + 2, sound + 4, whole - 1}) {
    SCOPED_TRACE(keep);
    ASSERT_EQ(std::filesystem::file_size(out_file()), whole);
    std::filesystem::resize_file(out_file(), keep);
    OutLog torn = reload_out(store);
    ASSERT_TRUE(torn.find(dkey(1)));
    EXPECT_EQ(torn.find(dkey(1))->retry, outbound(1, gid(1)).retry);
    EXPECT_EQ(torn.size(), sound);
    ASSERT_TRUE(torn.put(store, outbound(2, gid(1))).ok());
    OutLog after = reload_out(store);
    EXPECT_EQ(keys_of(after.records()), (std::vector<std::string>{dkey(1), dkey(2)}));
    // Back to the first record alone for the next case.
    ASSERT_TRUE(after.remove(store, {dkey(2)}).ok());
    std::filesystem::resize_file(out_file(), sound);
    ASSERT_TRUE(reload_out(store).progress(store, dkey(1), sent, true).ok());
  }
}

// A frame is bound to its log and its place: one copied into another
// store's log, or moved within its own, does not read.
TEST_F(OpaqueLogTest, AFrameOutOfPlaceDoesNotRead) {
  auto store = open();
  InLog log = InLog::load(store).value();
  ASSERT_TRUE(log.put(store, incoming(1, gid(1))).ok());
  const std::filesystem::path file = dir_ / InLog::file_name();
  const uint64_t one = std::filesystem::file_size(file);
  ASSERT_TRUE(log.put(store, incoming(2, gid(1))).ok());
  Bytes bytes = talvir::read_file(file).value();
  const Bytes second(bytes.begin() + static_cast<long>(one), bytes.end());

  // The second frame repeated at the end: the repeat does not open.
  Bytes repeated = bytes;
  repeated.insert(repeated.end(), second.begin(), second.end());
  ASSERT_TRUE(talvir::write_file_atomic(file, repeated).ok());
  auto reread = InLog::load(store);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->records().size(), 2u);
  EXPECT_EQ(reread->size(), bytes.size());

  // Another log made afresh (another header) takes none of this one's frames.
  std::filesystem::remove(file);
  InLog other = InLog::load(store).value();
  ASSERT_TRUE(other.put(store, incoming(3, gid(1))).ok());
  Bytes foreign = talvir::read_file(file).value();
  foreign.resize(one);
  foreign.insert(foreign.end(), second.begin(), second.end());
  ASSERT_TRUE(talvir::write_file_atomic(file, foreign).ok());
  auto mixed = InLog::load(store);
  ASSERT_TRUE(mixed.ok());
  ASSERT_EQ(mixed->records().size(), 1u);
  EXPECT_EQ(mixed->records()[0].delivery_key, dkey(3));

  // A header that does not open is damage, not a crash.
  Bytes damaged = talvir::read_file(file).value();
  damaged[10] ^= 1;
  ASSERT_TRUE(talvir::write_file_atomic(file, damaged).ok());
  EXPECT_FALSE(InLog::load(store).ok());
}

// Records removed out of order leave dead frames; past the size bound a
// log mostly dead is written anew with only what it holds.
TEST_F(OpaqueLogTest, AMostlyDeadLogIsWrittenAnewSmaller) {
  auto store = open();
  OutLog log = reload_out(store);
  ASSERT_TRUE(log.put(store, outbound(0, gid(2), 1000)).ok());
  uint64_t largest = 0;
  for (int round = 0; round < 200; ++round) {
    const uint8_t n = static_cast<uint8_t>(1 + round % 100);
    ASSERT_TRUE(log.put(store, outbound(n, gid(1), 1000)).ok());
    ASSERT_TRUE(log.remove(store, {dkey(n)}).ok());
    largest = std::max<uint64_t>(largest, std::filesystem::file_size(out_file()));
  }
  EXPECT_LT(largest, 80u * 1024);
  EXPECT_LT(std::filesystem::file_size(out_file()), 70u * 1024);
  OutLog again = reload_out(store);
  EXPECT_EQ(keys_of(again.records()), (std::vector<std::string>{dkey(0)}));
  EXPECT_EQ(again.find(dkey(0))->ciphertext, outbound(0, gid(2), 1000).ciphertext);
}

TEST_F(OpaqueLogTest, PurgeTakesTheGroupsRecordsOnly) {
  auto store = open();
  InLog log = InLog::load(store).value();
  for (uint8_t n : {1, 2, 3}) ASSERT_TRUE(log.put(store, incoming(n, gid(n == 2 ? 2 : 1))).ok());
  ASSERT_TRUE(log.purge(store, gid(1)).ok());
  auto again = InLog::load(store);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->records().size(), 1u);
  EXPECT_EQ(again->records()[0].delivery_key, dkey(2));
}

}  // namespace
}  // namespace talvir::mls
