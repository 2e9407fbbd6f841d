#include "mls/durable.h"

#include "mls/testing/store_fixture.h"

#include <functional>

#include "base/fs.h"
#include "base/labels.h"

namespace talvir::mls {
namespace durable_test {
using test::dkey;
using test::StoreTest;
using test_ids::gid;
using test_ids::pid;

const SecretBytes kPlain{'h', 'i'};

std::string failure(const PersistResult<void>& r) { return r.ok() ? "ok" : r.error().text(); }

// A record file as a crash or an older writer may have left it.
void put_incoming(MlsFileStore& s, const std::string& name_key, const DurableIncoming& r) {
  ASSERT_TRUE(
      s.write_sealed_file(incoming_record_name(name_key), write_durable_incoming(r), incoming_record_aad(name_key))
          .ok());
}
void put_outbound(MlsFileStore& s, const std::string& name_key, const DurableOutbound& r) {
  ASSERT_TRUE(
      s.write_sealed_file(outbound_record_name(name_key), write_durable_outbound(r), outbound_record_aad(name_key))
          .ok());
}

DurableIncoming incoming(const std::string& key) {
  DurableIncoming r;
  r.delivery_key = key;
  r.group_id = gid(1).to_vec();
  r.sender_pid = pid(2).to_vec();
  r.plaintext = kPlain;
  return r;
}

TEST_F(StoreTest, CommitWritesTheStagedFilesAndKeepsTheMessage) {
  auto store = open();
  MlsGroupStorage storage(store.copy());
  storage.store().share_transaction_slot(store);
  const Bytes g = gid(1).to_vec();
  ASSERT_TRUE(store.write_group_epoch(g, 1, Bytes{1}).ok());

  ASSERT_TRUE(begin_mls_transaction(store).ok());
  ASSERT_TRUE(storage.write_epoch(g, 2, SecretBytes{2}).ok());
  ASSERT_TRUE(storage.write_state(g, SecretBytes{3}).ok());
  ASSERT_TRUE(storage.delete_epoch(g, 1).ok());
  EXPECT_TRUE(names().count(group_epoch_name(g, 1))) << "a removal waits for the commit";
  ASSERT_TRUE(commit_incoming(store, dkey(1), gid(1), pid(2), kPlain).ok());

  EXPECT_EQ(names(),
            (std::set<std::string>{group_state_name(g), group_epoch_name(g, 2), incoming_record_name(dkey(1))}));
  auto state = storage.read_state(g);
  ASSERT_TRUE(state.ok() && state->has_value());
  EXPECT_EQ(**state, SecretBytes{3});
  auto records = incoming_read(store);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  DurableIncoming want = incoming(dkey(1));
  EXPECT_EQ(records->front(), want);
  EXPECT_FALSE(store.transaction_open());

  ASSERT_TRUE(incoming_ack(store, dkey(1)).ok());
  ASSERT_TRUE(incoming_ack(store, dkey(1)).ok()) << "acknowledging twice is fine";
  EXPECT_FALSE(names().count(incoming_record_name(dkey(1))));
}

TEST_F(StoreTest, TransactionRules) {
  auto store = open();
  EXPECT_EQ(failure(commit_incoming(store, dkey(1), gid(1), pid(2), kPlain)), "disk io: MLS transaction absent");
  EXPECT_EQ(failure(commit_outbound(store, test::delivery(dkey(1), gid(1)), Bytes{1})),
            "disk io: MLS transaction absent");
  EXPECT_TRUE(names().empty());

  ASSERT_TRUE(begin_mls_transaction(store).ok());
  EXPECT_EQ(failure(begin_mls_transaction(store)), "disk io: nested MLS transaction");
  MlsFileStore copy = store.copy();
  copy.share_transaction_slot(store);
  EXPECT_EQ(failure(begin_mls_transaction(copy)), "disk io: nested MLS transaction") << "copies share the slot";
  EXPECT_TRUE(begin_mls_transaction(*std::make_unique<MlsFileStore>(store.copy())).ok()) << "a plain copy does not";

  EXPECT_EQ(failure(opaque_incoming(store, dkey(1), gid(1), pid(2), kPlain)),
            "disk io: opaque incoming during MLS transaction");
  EXPECT_EQ(failure(opaque_outbound(store, test::delivery(dkey(1), gid(1)), Bytes{1})),
            "disk io: opaque outbound during MLS transaction");

  // Staged, then discarded: nothing reaches the disk.
  ASSERT_TRUE(copy.write_group_state(gid(1).to_vec(), Bytes{1}).ok());
  end_mls_transaction(store);
  ASSERT_TRUE(begin_mls_transaction(store).ok());
  ASSERT_TRUE(commit_incoming(store, dkey(1), gid(1), pid(2), kPlain).ok());
  EXPECT_EQ(names(), std::set<std::string>{incoming_record_name(dkey(1))});
}

TEST_F(StoreTest, DeliveryKeysAreCheckedBeforeAnyNameIsBuilt) {
  auto store = open();
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "/", std::string("../x")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failure(opaque_incoming(store, bad, gid(1), pid(2), kPlain)),
              "codec: invalid durable incoming delivery key");
    EXPECT_EQ(failure(opaque_outbound(store, test::delivery(bad, gid(1)), Bytes{})),
              "codec: invalid durable outbound delivery key");
    EXPECT_EQ(failure(incoming_ack(store, bad)), "codec: invalid durable incoming delivery key");
    EXPECT_EQ(failure(outbound_retire(store, bad)), "codec: invalid durable outbound delivery key");
    EXPECT_EQ(failure(outbound_progress(store, bad, {})), "codec: invalid durable outbound delivery key");
    ASSERT_TRUE(begin_mls_transaction(store).ok());
    EXPECT_EQ(failure(commit_incoming(store, bad, gid(1), pid(2), kPlain)),
              "codec: invalid durable incoming delivery key");
    EXPECT_FALSE(store.transaction_open());
  }
  EXPECT_TRUE(names().empty());
  const std::string upper(64, 'F');
  EXPECT_EQ(failure(opaque_incoming(store, upper, gid(1), pid(2), kPlain)), "ok");
}

// Recovery replays a pending redo list, and stops at a record that is not
// what its name says, which incoming_read still returns as stored.
TEST_F(StoreTest, RecoveryReplaysAndStopsAtAnInvalidRecord) {
  auto store = open();
  auto pending = incoming(dkey(1));
  pending.writes.push_back(StagedWrite{group_state_name(gid(1).to_vec()), gid(1).to_vec(), SecretBytes{7}});
  put_incoming(store, dkey(1), pending);
  ASSERT_TRUE(recover_incoming(store).ok());
  auto state = MlsGroupStorage(store.copy()).read_state(gid(1).to_vec());
  ASSERT_TRUE(state.ok() && state->has_value());
  EXPECT_EQ(**state, SecretBytes{7});
  auto after = incoming_read(store);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_TRUE(after->front().writes.empty());

  std::string upper_key = dkey(2);
  upper_key[0] = 'A';
  struct Case {
    const char* what;
    uint16_t version;
    std::string content_key;
  };
  const Case cases[] = {
      {"another key inside", 1, dkey(3)},
      {"the key in another case", 1, upper_key},
      {"version 2", 2, dkey(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = incoming(c.content_key);
    bad.version = c.version;
    put_incoming(store, dkey(2), bad);
    EXPECT_EQ(failure(recover_incoming(store)), "codec: invalid incoming record");
    auto read = incoming_read(store);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), 2u);
    EXPECT_TRUE(std::find(read->begin(), read->end(), bad) != read->end());

    DurableOutbound out;
    out.version = c.version;
    out.delivery_key = c.content_key;
    put_outbound(store, dkey(2), out);
    EXPECT_EQ(failure(recover_outbound(store)), "codec: invalid outbound record");
    auto read_out = outbound_read(store);
    ASSERT_TRUE(read_out.ok());
    EXPECT_EQ(read_out->size(), 1u);
  }
}

TEST_F(StoreTest, UnreadableRecordFailsTheRead) {
  auto store = open();
  ASSERT_TRUE(
      store.write_sealed_file(incoming_record_name(dkey(1)), as_bytes("{}"), incoming_record_aad(dkey(1))).ok());
  auto r = incoming_read(store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, PersistError::Kind::Codec);
  EXPECT_NE(r.error().text().find("missing field `version`"), std::string::npos) << r.error().text();
  EXPECT_EQ(recover_incoming(store).error(), r.error());
}

TEST_F(StoreTest, OutboundProgressAndRetirement) {
  auto store = open();
  auto d = test::delivery(dkey(1), gid(1));
  d.sequence = 4;
  d.expires_at = 9;
  d.grant = {1, 2};
  d.recipients = {"p_a", "p_b"};
  ASSERT_TRUE(opaque_outbound(store, d, Bytes{5}).ok());
  const OutboundRetry retry{2, true, 1000, false, true, true, false};
  ASSERT_TRUE(outbound_progress(store, dkey(1), retry).ok());
  auto read = outbound_read(store);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 1u);
  const DurableOutbound& r = read->front();
  EXPECT_EQ(r.retry, retry);
  EXPECT_EQ(r.recipients, (std::vector<RecipientPair>{{"p_a", false}, {"p_b", false}}));
  EXPECT_EQ(r.ciphertext, Bytes{5});
  EXPECT_EQ(r.grant, (Bytes{1, 2}));
  EXPECT_EQ(r.sequence, 4u);
  EXPECT_EQ(r.expires_at, 9u);

  EXPECT_EQ(failure(outbound_progress(store, dkey(2), retry)), "codec: outbound transaction absent");
  EXPECT_EQ(failure(outbound_retire(store, dkey(2))), "ok") << "retiring an absent key succeeds";

  // A record whose redo list is pending stays as it is.
  DurableOutbound pending = r;
  pending.delivery_key = dkey(3);
  pending.writes.push_back(StagedWrite{"x", {}, SecretBytes{1}});
  put_outbound(store, dkey(3), pending);
  EXPECT_EQ(failure(outbound_progress(store, dkey(3), {})), "codec: outbound REDO still active");
  EXPECT_EQ(failure(outbound_retire(store, dkey(3))), "codec: outbound REDO still active");
  EXPECT_TRUE(names().count(outbound_record_name(dkey(3))));

  ASSERT_TRUE(outbound_retire(store, dkey(1)).ok());
  EXPECT_FALSE(names().count(outbound_record_name(dkey(1))));
}

// A new delivery state is one frame added to the record's file and flushed:
// no new file, rename or folder sync. What a crash cut short of it is read
// as the state before, and the next state writes the file anew.
TEST_F(StoreTest, OutboundProgressIsAppendedOnceFlushed) {
  auto store = open();
  ASSERT_TRUE(opaque_outbound(store, test::delivery(dkey(1), gid(1)), Bytes{5}).ok());
  const std::filesystem::path file = dir_ / outbound_record_name(dkey(1));
  const auto read_retry = [&] {
    auto r = outbound_read_one(store, dkey(1));
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? (*r)->retry : OutboundRetry{};
  };
  OutboundRetry retry;
  for (uint8_t attempt = 1; attempt <= 3; ++attempt) {
    retry.attempts = attempt;
    retry.not_before_millis = 1000u * attempt;
    retry.accepted = attempt == 3;
    const auto before = talvir::testing::sync_counts();
    ASSERT_EQ(failure(outbound_progress(store, dkey(1), retry)), "ok");
    const auto after = talvir::testing::sync_counts();
    EXPECT_EQ(after.fsyncs - before.fsyncs, 1u);
    EXPECT_EQ(after.renames - before.renames, 0u);
    EXPECT_EQ(read_retry(), retry);
  }
  EXPECT_EQ(names(), (std::set<std::string>{outbound_record_name(dkey(1))}));

  // The last state torn off by a crash: the one before it holds.
  const auto whole = std::filesystem::file_size(file);
  std::filesystem::resize_file(file, whole - 5);
  OutboundRetry second = retry;
  second.attempts = 2;
  second.not_before_millis = 2000;
  second.accepted = false;
  EXPECT_EQ(read_retry(), second);
  // The next state is not appended behind the torn one.
  retry.attempts = 3;
  retry.rejected = true;
  ASSERT_EQ(failure(outbound_progress(store, dkey(1), retry)), "ok");
  EXPECT_EQ(read_retry(), retry);
  EXPECT_LT(std::filesystem::file_size(file), whole);

  // A record of the older form (one sealed blob) takes its states too.
  DurableOutbound old;
  old.delivery_key = dkey(2);
  old.group_id = gid(1).to_vec();
  old.ciphertext = {7};
  put_outbound(store, dkey(2), old);
  ASSERT_EQ(failure(outbound_progress(store, dkey(2), retry)), "ok");
  ASSERT_EQ(failure(outbound_progress(store, dkey(2), second)), "ok");
  auto r = outbound_read_one(store, dkey(2));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->retry, second);
  EXPECT_EQ((*r)->ciphertext, Bytes{7});

  // A state frame of one file does not take in another.
  Bytes one = *read_file(file), two = *read_file(dir_ / outbound_record_name(dkey(2)));
  two.insert(two.end(), one.end() - 42, one.end());
  ASSERT_TRUE(write_file_atomic(dir_ / outbound_record_name(dkey(2)), two).ok());
  r = outbound_read_one(store, dkey(2));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->retry, second);
}

TEST_F(StoreTest, CommitOutboundKeepsThePayload) {
  auto store = open();
  ASSERT_TRUE(begin_mls_transaction(store).ok());
  ASSERT_TRUE(store.write_group_state(gid(1).to_vec(), Bytes{1}).ok());
  auto d = test::delivery(dkey(1), gid(1));
  d.recipients = {"p_a"};
  ASSERT_TRUE(commit_outbound(store, d, Bytes{9, 9}).ok());
  auto read = outbound_read(store);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().ciphertext, (Bytes{9, 9}));
  EXPECT_TRUE(read->front().writes.empty());
  EXPECT_TRUE(names().count(group_state_name(gid(1).to_vec())));
}

TEST_F(StoreTest, PurgeRemovesOneGroupsRecords) {
  auto store = open();
  ASSERT_TRUE(opaque_incoming(store, dkey(1), gid(1), pid(2), kPlain).ok());
  ASSERT_TRUE(opaque_incoming(store, dkey(2), gid(2), pid(2), kPlain).ok());
  ASSERT_TRUE(opaque_outbound(store, test::delivery(dkey(3), gid(1)), Bytes{}).ok());
  ASSERT_TRUE(opaque_outbound(store, test::delivery(dkey(4), gid(2)), Bytes{}).ok());
  ASSERT_TRUE(purge_durable(store, gid(1)).ok());
  EXPECT_EQ(names(), (std::set<std::string>{incoming_record_name(dkey(2)), outbound_record_name(dkey(4))}));
  ASSERT_TRUE(purge_durable(store, gid(3)).ok());
  EXPECT_EQ(names().size(), 2u);
}

// ---- a receiver pass's batch

std::vector<DurableIncoming> batch_records(size_t n, size_t size) {
  std::vector<DurableIncoming> out;
  for (size_t i = 0; i < n; ++i) {
    auto r = incoming(dkey(static_cast<uint8_t>(i)));
    r.plaintext = SecretBytes(Bytes(size, static_cast<uint8_t>('a' + i % 26)));
    out.push_back(std::move(r));
  }
  return out;
}

StagedWrite state_write(uint8_t v) {
  return StagedWrite{group_state_name(gid(1).to_vec()), gid(1).to_vec(), SecretBytes{v}};
}

SecretBytes state_now(MlsFileStore& s) {
  auto st = MlsGroupStorage(s.copy()).read_state(gid(1).to_vec());
  return st.ok() && st->has_value() ? **st : SecretBytes{};
}

// A batch as the version before this one wrote it: one sealed blob of
// "IB01" and length-prefixed JSON records, the first carrying the redo list.
void put_old_batch(MlsFileStore& s, uint64_t seq, const std::vector<DurableIncoming>& records,
                   const std::vector<StagedWrite>& writes) {
  DurableIncoming carrier;
  carrier.writes = writes;
  SecretBytes body(as_bytes("IB01"));
  auto put = [&](const DurableIncoming& r) {
    SecretBytes text = write_durable_incoming(r);
    const uint8_t n[4] = {uint8_t(text.size() >> 24), uint8_t(text.size() >> 16), uint8_t(text.size() >> 8),
                          uint8_t(text.size())};
    body.append(ByteView(n, 4));
    body.append(text.view());
  };
  put(carrier);
  for (const auto& r : records) put(r);
  const std::string name = incoming_batch_name(seq);
  Bytes aad(labels::kMlsIncomingBatchPurpose.begin(), labels::kMlsIncomingBatchPurpose.end());
  aad.push_back(0x00);
  aad.push_back(0x01);
  aad.insert(aad.end(), name.begin(), name.end());
  ASSERT_TRUE(s.write_sealed_file(name, body, aad).ok());
}

TEST_F(StoreTest, BatchIsWrittenOnceAndItsDoneListIsNotReplayed) {
  auto store = open();
  const auto records = batch_records(64, 1024);
  IncomingBatch batch;
  batch.records = records;
  batch.writes.push_back(state_write(3));
  const auto before = talvir::testing::sync_counts();
  ASSERT_EQ(failure(commit_incoming_batch(store, 7, batch)), "ok");
  const auto after = talvir::testing::sync_counts();
  // Each plaintext once, with a few dozen bytes around it; the JSON form
  // written twice took about seven times the plaintexts.
  EXPECT_LT(after.bytes_written - before.bytes_written, 64u * 1024 * 6 / 5);
  EXPECT_EQ(after.renames - before.renames, 3u)
      << "the batch, the state and the group's claim on the batch, no second write of the batch";
  EXPECT_EQ(after.folder_syncs - before.folder_syncs, 2u)
      << "one for the batch before anything it redoes, one for the state and the claim together";
  EXPECT_EQ(state_now(store), SecretBytes{3});

  // A later pass moves the state on; the batch's list, done, must not take it back.
  ASSERT_TRUE(MlsGroupStorage(store.copy()).write_state(gid(1).to_vec(), SecretBytes{9}).ok());
  auto reopened = open();
  ASSERT_EQ(failure(recover_incoming_batches(reopened)), "ok");
  EXPECT_EQ(state_now(reopened), SecretBytes{9});
  auto read = read_incoming_batch(reopened, 7);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, records);
}

TEST_F(StoreTest, BatchWhoseDoneMarkDidNotLandReplaysItsList) {
  const std::string name = incoming_batch_name(7);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"the mark cut by a byte", [](Bytes& f) { f.pop_back(); }},
      // The mark: a 4-byte length, then nonce, "redo done" and tag.
      {"only the mark's length", [](Bytes& f) { f.resize(f.size() - (12 + 9 + 16)); }},
      {"no mark at all", [](Bytes& f) { f.resize(f.size() - (4 + 12 + 9 + 16)); }},
      {"a flipped mark", [](Bytes& f) { f.back() ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = open();
    IncomingBatch batch;
    batch.records = batch_records(2, 40);
    batch.writes.push_back(state_write(3));
    ASSERT_EQ(failure(commit_incoming_batch(store, 7, batch)), "ok");
    auto file = store.read_file(name);
    ASSERT_TRUE(file.ok() && file->has_value());
    c.damage(**file);
    ASSERT_TRUE(store.write_file(name, **file).ok());
    // The crash came before the state went back: the replay writes it again.
    ASSERT_TRUE(MlsGroupStorage(store.copy()).write_state(gid(1).to_vec(), SecretBytes{1}).ok());
    ASSERT_EQ(failure(recover_incoming_batches(store)), "ok");
    EXPECT_EQ(state_now(store), SecretBytes{3});
    auto read = read_incoming_batch(store, 7);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, batch.records);
    // Written anew without its list: a later state stays.
    ASSERT_TRUE(MlsGroupStorage(store.copy()).write_state(gid(1).to_vec(), SecretBytes{9}).ok());
    ASSERT_EQ(failure(recover_incoming_batches(store)), "ok");
    EXPECT_EQ(state_now(store), SecretBytes{9});
  }
}

TEST_F(StoreTest, BatchOfThePreviousFormIsReadAndReplayed) {
  auto store = open();
  const auto records = batch_records(3, 100);
  put_old_batch(store, 4, records, {state_write(5)});
  auto read = read_incoming_batch(store, 4);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, records);
  ASSERT_EQ(failure(recover_incoming_batches(store)), "ok");
  EXPECT_EQ(state_now(store), SecretBytes{5});
  auto file = store.read_file(incoming_batch_name(4));
  ASSERT_TRUE(file.ok() && file->has_value());
  EXPECT_EQ(to_string(ByteView(**file).first(4)), "IB02") << "kept in this form from then on";
  read = read_incoming_batch(store, 4);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, records);

  // One without a list (the relay had acknowledged part of its pass) is read
  // as it is and not written again.
  put_old_batch(store, 5, records, {});
  ASSERT_EQ(failure(recover_incoming_batches(store)), "ok");
  read = read_incoming_batch(store, 5);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, records);
  EXPECT_EQ(state_now(store), SecretBytes{5});
}

// A state written with its group's claim list counts on it: the list gone
// is lost, unless a batch whose redo list is still to be replayed writes it
// again. A state of the older form counts on no list.
TEST_F(StoreTest, AStateWithoutItsClaimListIsDamageUnlessARedoWritesIt) {
  auto store = open();
  auto lost = [&]() -> std::string {
    auto l = claim_list_lost(store, gid(1).to_vec());
    return l.ok() ? (*l ? "lost" : "kept") : "error: " + l.error().text();
  };
  IncomingBatch batch;
  batch.records = batch_records(1, 10);
  batch.writes.push_back(state_write(1));
  auto prev = testing::set_durable_point_hook([](testing::DurablePoint p) {
    if (p == testing::DurablePoint::kBeforeRewrite) throw talvir::testing::SimulatedCrash{};
  });
  EXPECT_THROW((void)commit_incoming_batch(store, 1, batch), talvir::testing::SimulatedCrash);
  testing::set_durable_point_hook(prev);
  const std::string list = group_claims_name(gid(1).to_vec());
  ASSERT_TRUE(store.remove_file(list).ok());
  EXPECT_EQ(lost(), "kept") << "the redo list writes it again";
  ASSERT_EQ(failure(recover_incoming_batches(store)), "ok");
  EXPECT_EQ(lost(), "kept");
  ASSERT_TRUE(store.remove_file(list).ok());
  EXPECT_EQ(lost(), "lost");
  ASSERT_TRUE(store.write_sealed_file(group_state_name(gid(1).to_vec()), SecretBytes{2}, gid(1).to_vec()).ok());
  EXPECT_EQ(lost(), "kept");
}

// A group state written by a batch claims it until the batch goes: a batch
// file removed behind the claim's back is named as lost, one acknowledged
// takes its claim with it, and a store from before the claims has none.
TEST_F(StoreTest, AGroupStateClaimsItsBatchUntilTheBatchGoes) {
  auto store = open();
  auto lost = [&]() -> std::string {
    auto l = lost_incoming_batch(store);
    if (!l.ok()) return "error: " + l.error().text();
    return l->value_or("none");
  };
  put_old_batch(store, 2, batch_records(1, 10), {state_write(1)});
  ASSERT_EQ(failure(recover_incoming_batches(store)), "ok");
  EXPECT_EQ(lost(), "none") << "an older batch claims nothing";

  for (uint64_t seq : {7u, 8u}) {
    IncomingBatch batch;
    batch.records = batch_records(2, 10);
    batch.writes.push_back(state_write(static_cast<uint8_t>(seq)));
    ASSERT_EQ(failure(commit_incoming_batch(store, seq, batch)), "ok");
  }
  EXPECT_EQ(lost(), "none");
  const std::string seven = incoming_batch_name(7);
  const Bytes kept = **store.read_file(seven);
  ASSERT_TRUE(store.remove_file(seven).ok());
  EXPECT_EQ(lost(), seven);
  ASSERT_TRUE(store.write_file(seven, kept).ok());

  // Acknowledged: 7 first, then 8, and nothing claims anything.
  ASSERT_EQ(failure(rewrite_incoming_batch(store, 7, {})), "ok");
  EXPECT_EQ(lost(), "none");
  const std::string eight = incoming_batch_name(8);
  const Bytes kept8 = **store.read_file(eight);
  ASSERT_TRUE(store.remove_file(eight).ok());
  EXPECT_EQ(lost(), eight) << "8 is still claimed";
  ASSERT_TRUE(store.write_file(eight, kept8).ok());
  ASSERT_EQ(failure(rewrite_incoming_batch(store, 8, {})), "ok");
  EXPECT_EQ(lost(), "none");
  auto names = store.list_names();
  ASSERT_TRUE(names.ok());
  // The list stays, claiming nothing: the group's states count on it.
  for (const auto& n : *names) {
    if (!n.ends_with(".batches")) continue;
    auto claims = store.read_sealed_file(n, group_claims_aad(n));
    ASSERT_TRUE(claims.ok() && *claims) << n;
    EXPECT_EQ((*claims)->size(), 0u) << n;
  }

  // Claimed by a group whose state is gone: the group was removed.
  IncomingBatch batch;
  batch.records = batch_records(1, 10);
  batch.writes.push_back(state_write(4));
  ASSERT_EQ(failure(commit_incoming_batch(store, 9, batch)), "ok");
  ASSERT_TRUE(store.remove_file(incoming_batch_name(9)).ok());
  EXPECT_EQ(lost(), incoming_batch_name(9));
  ASSERT_TRUE(store.remove_file(group_state_name(gid(1).to_vec())).ok());
  EXPECT_EQ(lost(), "none");
}

// A claim list put back from before its batches were acknowledged names
// batches consumed since: the ledger counts them consumed, in any order of
// acknowledgement, while a batch not yet acknowledged, or taken after the
// ledger was written, is still lost when its file is. Numbers carry on
// after every batch has gone. Without the ledger (a store from before it)
// every claim off disk is lost; a ledger that does not read names itself.
TEST_F(StoreTest, AnOlderClaimListNamingConsumedBatchesHolds) {
  auto store = open();
  auto lost = [&]() -> std::string {
    std::string unreadable;
    auto l = lost_incoming_batch(store, &unreadable);
    if (!l.ok()) return "error in " + unreadable;
    return l->value_or("none");
  };
  auto commit = [&](uint64_t seq) {
    IncomingBatch batch;
    batch.records = batch_records(1, 10);
    batch.writes.push_back(state_write(static_cast<uint8_t>(seq)));
    ASSERT_EQ(failure(commit_incoming_batch(store, seq, batch)), "ok");
  };
  // Off disk for one look, then back.
  auto lost_without = [&](uint64_t seq) {
    const std::string name = incoming_batch_name(seq);
    const Bytes kept = **store.read_file(name);
    EXPECT_TRUE(store.remove_file(name).ok());
    std::string l = lost();
    EXPECT_TRUE(store.write_file(name, kept).ok());
    return l;
  };
  const std::string list = group_claims_name(gid(1).to_vec());
  auto next = [&]() -> uint64_t {
    auto n = next_incoming_batch_seq(store);
    return n.ok() ? *n : 0;
  };
  EXPECT_EQ(next(), 1u);

  commit(7);
  commit(8);
  const Bytes older = **store.read_file(list);  // names 7 and 8
  ASSERT_EQ(failure(rewrite_incoming_batch(store, 8, {})), "ok");
  ASSERT_TRUE(store.write_file(list, older).ok());
  EXPECT_EQ(lost(), "none") << "8 went acknowledged";
  EXPECT_EQ(lost_without(7), incoming_batch_name(7)) << "7 is not acknowledged yet";
  EXPECT_EQ(next(), 9u);
  commit(9);
  EXPECT_EQ(lost_without(9), incoming_batch_name(9)) << "taken after the ledger was written";
  ASSERT_EQ(failure(rewrite_incoming_batch(store, 7, {})), "ok");
  ASSERT_EQ(failure(rewrite_incoming_batch(store, 9, {})), "ok");
  ASSERT_TRUE(store.write_file(list, older).ok());
  EXPECT_EQ(lost(), "none");
  EXPECT_EQ(next(), 10u) << "every batch gone, the numbers carry on";
  // The ledger is not kept growing by claims it counts consumed.
  commit(10);
  ASSERT_EQ(failure(rewrite_incoming_batch(store, 10, {})), "ok");
  EXPECT_EQ(lost(), "none");
  EXPECT_EQ(next(), 11u);

  const std::string ledger = "batches.consumed";
  const Bytes good = **store.read_file(ledger);
  Bytes bad = good;
  bad[bad.size() / 2] ^= 1;
  ASSERT_TRUE(store.write_file(ledger, bad).ok());
  EXPECT_EQ(lost(), "error in " + ledger);
  ASSERT_TRUE(store.remove_file(ledger).ok());
  EXPECT_EQ(lost(), incoming_batch_name(7)) << "as a store from before the ledger";
  EXPECT_EQ(next(), 1u);
}

}  // namespace durable_test
}  // namespace talvir::mls
