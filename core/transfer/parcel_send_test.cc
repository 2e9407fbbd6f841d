// Sending files on the bench: real cores, the loopback relay's parcel store.
// Member 1 (A) sends to 2 (B); 3 (C) is the member who must get nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/bridge/net/parcel_client.h"
#include "core/bridge/persist.h"
#include "core/chat/sending.h"
#include "core/lifecycle/cascade.h"
#include "core/transfer/handlers.h"
#include "core/transfer/parcel_send.h"
#include "parcel/frame.h"
#include "tests/peers/pump_fixture.h"
#include "tests/servers/parcel_store.h"

namespace talvir::core {
namespace parcel_send_test {
namespace fs = std::filesystem;
using chat::MessageStatus;
using parcel::ParcelState;
using tests::ParcelEndpoint;
using tests::RelayFault;

// These numbers double as peer slots: `send` passes one on as `peer_slot`, and `handle_send_files`
// takes `members[peer_slot - 1]`, so slot 1 is the first member and 0 is refused.
constexpr size_t A = 1, B = 2, C = 3;
constexpr uint64_t kMiB = 1024 * 1024;

// Each test drives A by hand: `send` stores the row and queues one record per file, and nothing is
// sealed or uploaded until a pass of the pump. The tests then compare three views that have to
// agree: A's chat row, the state of A's parcel records, and what the loopback relay holds.
class FileSend : public tests::PumpBench {
 protected:
  void SetUp() override {
    tests::PumpBench::SetUp();
    // A parameterised test's name is "Name/0": one folder, not a folder in another left behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    // The process id keeps test processes running side by side out of each other's folders. The
    // removal that follows clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("talvir-filesend-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    tests::PumpBench::TearDown();
  }

  // Writes bytes that follow from their position alone (7, 38, 69, and 30 at index 9, where 286
  // wraps), so a test can check a received file without keeping a copy of it.
  std::string file(const std::string& name, uint64_t size) {
    const fs::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    for (uint64_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 31 + 7) & 0xff));
    return p.string();
  }

  // The dialog has to be open first, since `handle_send_files` returns without an error when the
  // open dialog's slot is not `to`. With `to` equal to A this sends a note to oneself.
  void send(size_t to, std::vector<std::string> paths, bool priority = false) {
    bench().open_dialog(A, to);
    std::vector<OutgoingAttachment> files;
    for (auto& p : paths) files.push_back(OutgoingAttachment{std::move(p), std::nullopt});
    handle_send_files(core(A), static_cast<uint8_t>(to), std::move(files), priority);
  }

  // Passes of A's pump, each with the connection judged up first, until
  // nothing is left to upload (at most `limit`).
  size_t drain(size_t limit = 6) {
    size_t passes = 0;
    // The limit ends the loop when a record is put back on the list in every pass; the test's own
    // checks then fail instead of the run hanging.
    while (passes < limit && !core(A).pending.pending_sends.with([](auto& v) { return v.empty(); })) {
      // Needed before every pass: with the connection judged down, `relay_parcel` answers Retry
      // without asking the relay, and the pass would change nothing.
      set_online(A);
      pump(A);
      ++passes;
    }
    return passes;
  }

  chat::ChatRow only_row(size_t to) {
    auto r = rows(A, to);
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value. The
    // test therefore goes on with no row too, and the default row below avoids calling `front` on
    // an empty vector.
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? chat::ChatRow{} : r.front();
  }

  // The key has to be built as `own_parcel_key` builds it, own participant before peer and with
  // the message's transaction number, or the lookup finds no record. `at` throws on an index the
  // message has no file for.
  parcel::ParcelStatus status_of(size_t to, const chat::ChatRow& row, size_t i) {
    return core(A).parcels->parcel_status(
        parcel::ParcelKey(group(), pid(A), pid(to), row.attachments.at(i).attachment_id, row.client_txn_id));
  }

  bool saw_pending() {
    for (const auto& e : events())
      if (e.outcome == failure_event::FailureOutcome::pending) return true;
    return false;
  }

  // Every part of every parcel the relay holds was stored exactly once.
  void expect_each_part_stored_once() {
    auto& store = relay().parcels();
    for (const auto& h : store.handles()) {
      auto p = store.parcel(h);
      // In this helper an ASSERT returns to the test, which carries on, although the failure is
      // still recorded.
      ASSERT_TRUE(p);
      EXPECT_TRUE(p->committed) << h;
      // Checked besides the store counts below, which can only speak for parts that arrived: a
      // part never put has no count to be wrong.
      EXPECT_EQ(p->parts.size(), p->part_count) << h;
      for (const auto& [index, times] : p->part_stores) EXPECT_EQ(times, 1u) << h << " part " << index;
    }
  }

  fs::path dir_;
};

TEST_F(FileSend, ThreeFilesInOneMessageAreUploadedAndAnnouncedToThePartnerOnly) {
  set_online(A);
  // The sizes sit on the edges of the 1 MiB part: nothing at all, one byte over a part, and an
  // exact multiple, which must not gain an empty fourth part.
  send(B, {file("empty", 0), file("mib-plus-one", kMiB + 1), file("three", 3 * kMiB)});
  auto row = only_row(B);
  ASSERT_EQ(row.attachments.size(), 3u);
  EXPECT_EQ(row.attachments[1].size, kMiB + 1);
  const size_t c_before = relay().frames(mailbox(C)).size();

  drain();
  // Rows are copies, so the status is seen to change only by fetching the row again.
  row = only_row(B);
  EXPECT_EQ(row.status, MessageStatus::Sent);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(status_of(B, row, i).state, static_cast<uint8_t>(ParcelState::DescriptorAcceptedByRelay)) << i;

  auto& store = relay().parcels();
  EXPECT_EQ(store.parcels_created(), 3u);
  // 1 + 2 + 3 parts; the empty file's one part is a lone tag.
  EXPECT_EQ(store.count(ParcelEndpoint::Put), 6u);
  EXPECT_EQ(store.count(ParcelEndpoint::Commit), 3u);
  expect_each_part_stored_once();
  auto empty = store.parcel(*core(A).parcels->parcel_handle(
      parcel::ParcelKey(group(), pid(A), pid(B), row.attachments[0].attachment_id, row.client_txn_id)));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->last_part_size, parcel::kFrameTagSize);

  // Three records share one message. While a file of it is still to be uploaded,
  // `announce_parcels` returns false and `parcels_pending` lets the record go; the record that
  // completes the set posts the single frame.
  EXPECT_EQ(relay().frames(mailbox(B)).size(), 1u) << "announced once";
  EXPECT_EQ(relay().frames(mailbox(C)).size(), c_before) << "nothing for the other member";
  // Each committed parcel waits for its group's removal to be revoked.
  EXPECT_EQ(core(A).net_auth.list_revocations().size(), 3u);

  // What B reads: one message carrying the three references, whose parcels
  // it downloads, verifies and saves with the bytes A sent.
  bench().step(B);
  auto got = core(B).chat->dialog_rows(key(B, A), 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].attachments, row.attachments);
  set_online(B);
  pump(B);
  bench().open_dialog(B, A);
  const std::vector<uint64_t> sizes{0, kMiB + 1, 3 * kMiB};
  for (size_t i = 0; i < 3; ++i) {
    const auto& id = row.attachments[i].attachment_id;
    // On B's side the participants swap places, own first, while the transaction number stays A's:
    // it travels inside the announcement.
    EXPECT_EQ(core(B).parcels->parcel_status(parcel::ParcelKey(group(), pid(B), pid(A), id, row.client_txn_id)).state,
              static_cast<uint8_t>(ParcelState::Ready))
        << i;
    const fs::path out = dir_ / ("saved-" + std::to_string(i));
    handle_save_attachment(core(B), A, id.to_vec(), out.string());
    std::ifstream in(out, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fatal, because the loop below indexes `saved` up to the expected size.
    ASSERT_EQ(saved.size(), sizes[i]) << i;
    for (uint64_t k = 0; k < sizes[i]; ++k)
      if (static_cast<uint8_t>(saved[k]) != static_cast<uint8_t>((k * 31 + 7) & 0xff)) {
        ADD_FAILURE() << "file " << i << " differs at " << k;
        // One report per file is enough; without the break a shifted file could report millions of
        // differing bytes.
        break;
      }
  }
  bench().step(C);
  EXPECT_TRUE(core(C).chat->dialog_rows(key(C, A), 10).empty());
}

struct UploadFault {
  // Becomes the suffix of the test's name, so gtest accepts only letters, digits and underscores
  // here, and no two cases may share one.
  const char* name;
  ParcelEndpoint endpoint;
  RelayFault fault;
  bool after;          // the request takes effect, its reply is lost
  bool shows_pending;  // the row is Pending between the passes
};

class FileSendFaults : public FileSend, public ::testing::WithParamInterface<UploadFault> {};

TEST_P(FileSendFaults, TheSendEndsSentWithEveryPartStoredOnce) {
  const auto& c = GetParam();
  set_online(A);
  if (c.after)
    relay().parcels().inject_after(c.endpoint, c.fault);
  else
    relay().parcels().inject(c.endpoint, c.fault);
  send(B, {file("f", 3 * kMiB + 5)});
  events();

  set_online(A);
  // One pass only, so that the row is read while the fault still shows. `drain` would carry it on
  // to Sent and hide the Pending in between.
  pump(A);
  const auto first = only_row(B).status;
  const bool pending_seen = saw_pending();
  if (c.shows_pending) {
    EXPECT_EQ(first, MessageStatus::Pending);
    EXPECT_TRUE(pending_seen);
  } else {
    EXPECT_EQ(first, MessageStatus::Sent);
    EXPECT_FALSE(pending_seen);
  }
  drain();
  EXPECT_EQ(only_row(B).status, MessageStatus::Sent);
  // Holds even when the reply to the create was lost: the second try uses the same creation key,
  // made from the attachment id, and so gets the parcel that already exists.
  EXPECT_EQ(relay().parcels().parcels_created(), 1u);
  expect_each_part_stored_once();
  EXPECT_EQ(relay().frames(mailbox(B)).size(), 1u);
}

// Only the 401 is dealt with inside the call, by authenticating again, so that row is Sent after
// the first pass. The other four reach `classify` as retryable errors, which marks the row Pending
// and puts the record back on the list.
INSTANTIATE_TEST_SUITE_P(
    Relay, FileSendFaults,
    ::testing::Values(UploadFault{"unauthorized_once_on_a_part", ParcelEndpoint::Put, RelayFault::with_status(401),
                                  false, false},
                      UploadFault{"busy_with_retry_after_on_create", ParcelEndpoint::Create,
                                  RelayFault::with_status(503, std::string("1")), false, true},
                      UploadFault{"dropped_part", ParcelEndpoint::Put, RelayFault::drop(), false, true},
                      UploadFault{"part_reply_lost", ParcelEndpoint::Put, RelayFault::drop(), true, true},
                      UploadFault{"create_reply_lost", ParcelEndpoint::Create, RelayFault::drop(), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileSend, ARelayRestartAfterTwoPartsSendsOnlyTheRest) {
  set_online(A);
  send(B, {file("f", 3 * kMiB + 5)});  // four parts
  // Two passes each store one part and lose its reply.
  for (int i = 0; i < 2; ++i) {
    // One lost reply ends the pass's uploading: the first pass stops at part 0 and the second,
    // which puts only what the relay lacks, at part 1. Hence two parts stored after two passes.
    relay().parcels().inject_after(ParcelEndpoint::Put, RelayFault::drop());
    set_online(A);
    pump(A);
  }
  const auto handles = relay().parcels().handles();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(relay().parcels().parcel(handles[0])->parts.size(), 2u);
  EXPECT_EQ(only_row(B).status, MessageStatus::Pending);

  ASSERT_TRUE(relay().restart(tests::TestRelay::Tokens::Dropped));
  drain();
  EXPECT_EQ(only_row(B).status, MessageStatus::Sent);
  // One put in each of the two interrupted passes and two after the restart, for four parts in
  // all.
  EXPECT_EQ(relay().parcels().count(ParcelEndpoint::Put), 4u);
  expect_each_part_stored_once();
}

// What a seal cut short leaves: the record Preparing with its relay parcel,
// which holds parts sealed under key material the next seal no longer uses
// (here bytes of the right sizes that open under no key). The next seal
// puts every part again, so the partner gets the file whole; when one of its
// puts is lost too, the row waits Pending and the seal after it does so.
class SealCutShort : public FileSend, public ::testing::WithParamInterface<bool> {};

TEST_P(SealCutShort, ItsRelayPartsArePutAgainWhole) {
  const bool lose_a_put = GetParam();
  set_online(A);
  const std::string path = file("f", 2 * kMiB + 3);  // three parts
  send(B, {path});
  const auto row = only_row(B);
  const parcel::ParcelKey key(group(), pid(A), pid(B), row.attachments.at(0).attachment_id, row.client_txn_id);
  // No pass has run yet, so the file is not sealed and the steps below can shape the record by
  // hand.
  ASSERT_EQ(status_of(B, row, 0).state, static_cast<uint8_t>(ParcelState::Preparing));
  const std::string base = relay().base_url();
  auto body = net::parcel_create_body(2 * kMiB + 3);
  ASSERT_TRUE(body.ok());
  // Does by hand what `relay_parcel` does on first use, with the same creation key. Once the
  // handle is in the record, the next pass finds it, `created` stays false and `needs_every_part`
  // answers true.
  auto created =
      net::create_parcel_with_reauth(core(A).net_auth, base, net::parcel_creation_key(key.attachment_id(), 0), *body);
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(core(A)
                  .parcels
                  ->set_parcel_grant(key, created->handle,
                                     parcel::ParcelGrant{parcel::ParcelGrant::Kind::Sender, created->expires_unix,
                                                         created->upload, created->download, created->revoke})
                  .ok());
  // Parts 0 and 1 are full ones, so they take the full sealed size. Part 2, with the last 3 bytes,
  // is left out, which gives the store counts below something to differ by.
  for (uint64_t n = 0; n < 2; ++n)
    ASSERT_TRUE(net::put_part_with_reauth(core(A).net_auth, base, created->handle, created->upload, n,
                                          Bytes(parcel::kPartSealedSize, 0x5a))
                    .ok());

  if (lose_a_put) {
    relay().parcels().inject(ParcelEndpoint::Put, RelayFault::drop());
    set_online(A);
    pump(A);
    EXPECT_EQ(only_row(B).status, MessageStatus::Pending);
    // Staying Preparing matters: the pump then keeps `source_path` in the record, and the next
    // pass can read the file and seal it anew.
    EXPECT_EQ(status_of(B, row, 0).state, static_cast<uint8_t>(ParcelState::Preparing));
  }
  drain();
  ASSERT_EQ(only_row(B).status, MessageStatus::Sent);
  const auto stored = relay().parcels().parcel(created->handle);
  ASSERT_TRUE(stored);
  // Two stores are the filler and then the real part; part 2 had no filler and is stored once. The
  // lost put does not change this: it was dropped before taking effect, and nothing more is put
  // after a refusal.
  EXPECT_EQ(stored->part_stores.at(0), 2u);
  EXPECT_EQ(stored->part_stores.at(1), 2u);
  EXPECT_EQ(stored->part_stores.at(2), 1u);

  bench().step(B);
  set_online(B);
  pump(B);
  const parcel::ParcelKey at_b(group(), pid(B), pid(A), key.attachment_id(), key.client_txn_id());
  ASSERT_EQ(core(B).parcels->parcel_status(at_b).state, static_cast<uint8_t>(ParcelState::Ready));
  auto plain = core(B).parcels->read_plain_range(at_b, 0, 2 * kMiB + 3);
  ASSERT_TRUE(plain.ok());
  std::ifstream in(path, std::ios::binary);
  const std::string sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Bytes(sent.begin(), sent.end()), Bytes(plain->data(), plain->data() + plain->size()));
}

INSTANTIATE_TEST_SUITE_P(Relay, SealCutShort, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "and_a_put_lost" : "alone"; });

TEST_F(FileSend, AFinalRelayAnswerFailsTheMessageAndTheParcel) {
  set_online(A);
  // A 400 is not retryable, so `classify` fails the row and `work_on` then marks the parcel
  // Failed. The announcement step is never reached, which is why B's mailbox stays empty.
  relay().parcels().inject(ParcelEndpoint::Commit, RelayFault::with_status(400));
  send(B, {file("f", 10)});
  drain();
  auto row = only_row(B);
  EXPECT_EQ(row.status, MessageStatus::Failed);
  EXPECT_EQ(status_of(B, row, 0).state, static_cast<uint8_t>(ParcelState::Failed));
  EXPECT_TRUE(relay().frames(mailbox(B)).empty());
}

TEST_F(FileSend, ARetryableStepOfAPriorityFileShowsThePriorityNotice) {
  set_online(A);
  relay().parcels().inject(ParcelEndpoint::Create, RelayFault::with_status(503, std::string("1")));
  send(B, {file("f", 10)}, /*priority=*/true);
  set_online(A);
  pump(A);
  EXPECT_EQ(only_row(B).status, MessageStatus::Pending);
  // The notice comes from the priority flag carried in the queued record, not from the kind of
  // relay error.
  EXPECT_EQ(state::offline_notice(core(A).status), OfflineNotice::PriorityQueued);
  drain();
  EXPECT_EQ(only_row(B).status, MessageStatus::Sent);
}

TEST_F(FileSend, ANoteToSelfFileIsReadyAndNeverUploaded) {
  set_online(A);
  // With A as recipient the parcel is sealed without an uploader and set to Ready, and
  // `announce_parcels` only checks that state before it moves the row to Sent.
  send(A, {file("note", 70'000)});
  drain();
  auto row = only_row(A);
  EXPECT_EQ(row.status, MessageStatus::Sent);
  EXPECT_EQ(status_of(A, row, 0).state, static_cast<uint8_t>(ParcelState::Ready));
  EXPECT_EQ(relay().parcels().parcels_created(), 0u);
  EXPECT_EQ(relay().parcels().count(ParcelEndpoint::Put), 0u);
}

TEST_F(FileSend, AFileSendQueuedOfflineResumesAfterARestart) {
  set_offline(A);
  send(B, {file("f", kMiB + 1)});
  // Pending already, before any pass: `send_files` marks the row itself when the relay cannot be
  // reached.
  EXPECT_EQ(only_row(B).status, MessageStatus::Pending);
  ASSERT_TRUE(run_persist_cycle(core(A)));
  ASSERT_TRUE(bench().restart(A));
  // Rebuilt by `queue_restored_uploads` from the parcel record and its Pending row. The file was
  // never sealed, so the source path has to come back with it.
  EXPECT_EQ(core(A).pending.pending_sends.with([](auto& v) { return v.size(); }), 1u);
  drain();
  EXPECT_EQ(only_row(B).status, MessageStatus::Sent);
  EXPECT_EQ(relay().frames(mailbox(B)).size(), 1u);
  expect_each_part_stored_once();
}

TEST_F(FileSend, ARestartFailsAnOwnFileMessageWhoseParcelRecordIsGoneAndResumesTheOther) {
  set_offline(A);
  send(B, {file("kept", 10)});
  send(B, {file("lost", 20)});
  auto before = rows(A, B);
  ASSERT_EQ(before.size(), 2u);
  for (const auto& r : before) ASSERT_EQ(r.status, MessageStatus::Pending);
  const auto& lost = before.at(1);
  ASSERT_TRUE(core(A)
                  .parcels
                  ->remove_parcel(parcel::ParcelKey(group(), pid(A), pid(B), lost.attachments.at(0).attachment_id,
                                                    lost.client_txn_id))
                  .ok());
  ASSERT_TRUE(run_persist_cycle(core(A)));
  ASSERT_TRUE(bench().restart(A));
  // Only the kept file is queued again. The other has no parcel record, so its message is failed
  // as stranded.
  EXPECT_EQ(core(A).pending.pending_sends.with([](auto& v) { return v.size(); }), 1u);
  drain();
  for (const auto& r : rows(A, B))
    EXPECT_EQ(r.status, r.client_txn_id == lost.client_txn_id ? MessageStatus::Failed : MessageStatus::Sent)
        << r.client_txn_id;
  EXPECT_EQ(relay().frames(mailbox(B)).size(), 1u);
}

TEST_F(FileSend, ACommittedParcelWhoseAnnouncementWaitsIsAnnouncedAfterARestartWithoutUploadingAgain) {
  set_online(A);
  // The fault is on B's mailbox, not on the parcel endpoints: both uploads go through and only the
  // announcement is turned away.
  relay().inject_for(mailbox(B), RelayFault::with_status(503, std::string("1")));
  send(B, {file("a", 10), file("b", kMiB + 1)});
  set_online(A);
  pump(A);
  auto row = only_row(B);
  EXPECT_EQ(row.status, MessageStatus::Pending);
  EXPECT_EQ(status_of(B, row, 1).state, static_cast<uint8_t>(ParcelState::Committed));
  const size_t puts = relay().parcels().count(ParcelEndpoint::Put);
  ASSERT_TRUE(run_persist_cycle(core(A)));
  ASSERT_TRUE(bench().restart(A));
  // Two, though the pass before the restart kept only the second file's record: restoring makes
  // one record for each parcel not yet announced.
  EXPECT_EQ(core(A).pending.pending_sends.with([](auto& v) { return v.size(); }), 2u);
  drain();
  EXPECT_EQ(only_row(B).status, MessageStatus::Sent);
  EXPECT_EQ(relay().parcels().count(ParcelEndpoint::Put), puts);
  EXPECT_EQ(relay().parcels().parcels_created(), 2u);
  // The first restored record announces both files and moves the row to Sent; the second finds it
  // Sent and stops, so B gets one frame.
  EXPECT_EQ(relay().frames(mailbox(B)).size(), 1u);
}

TEST_F(FileSend, ASentFileOutlivesTheSendersRestartAndGoesWithItsGroup) {
  set_online(A);
  send(B, {file("f", kMiB + 1)});
  drain();
  const auto row = only_row(B);
  ASSERT_EQ(row.status, MessageStatus::Sent);
  const auto handle = core(A).parcels->parcel_handle(
      parcel::ParcelKey(group(), pid(A), pid(B), row.attachments.at(0).attachment_id, row.client_txn_id));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(run_persist_cycle(core(A)));
  ASSERT_TRUE(persist_snapshot_locked(core(A)));
  ASSERT_TRUE(bench().restart(A));
  set_online(A);
  pump(A);
  EXPECT_EQ(relay().parcels().count(ParcelEndpoint::Revoke), 0u);

  // B fetches after the restart, and saves what A sent without asking again.
  const size_t to_a = relay().frames(mailbox(A)).size();
  bench().step(B);
  set_online(B);
  pump(B);
  const auto& id = row.attachments[0].attachment_id;
  ASSERT_EQ(core(B).parcels->parcel_status(parcel::ParcelKey(group(), pid(B), pid(A), id, row.client_txn_id)).state,
            static_cast<uint8_t>(ParcelState::Ready));
  bench().open_dialog(B, A);
  const fs::path out = dir_ / "saved";
  handle_save_attachment(core(B), A, id.to_vec(), out.string());
  std::ifstream sent(dir_ / "f", std::ios::binary), saved(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}),
            std::string(std::istreambuf_iterator<char>(sent), {}));
  EXPECT_EQ(relay().frames(mailbox(A)).size(), to_a);

  // The group goes: so does the relay copy.
  ASSERT_TRUE(try_cascade_terminated_entity(core(A), group()));
  set_online(A);
  pump(A);
  // The commit left a revocation tied to the group. A restart alone did not send it; the group's
  // removal did, once for the one parcel.
  EXPECT_EQ(relay().parcels().count(ParcelEndpoint::Revoke), 1u);
  auto stored = relay().parcels().parcel(*handle);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->revoked);
}

TEST_F(FileSend, ACrashAfterTheAnnouncementLeftKeepsTheRowAndNeverReusesItsNumber) {
  using namespace std::chrono_literals;
  set_online(A);
  send(B, {file("a", 10)});
  // The frame enters B's mailbox while its reply is held back, which gives the parent time to kill
  // the child between the two.
  relay().inject_for(mailbox(B), RelayFault::stall_for(5s).queued_anyway());
  // The child works on its own copy of memory, so after the kill only what it wrote to disk can
  // reach the restarted A.
  pid_t child = fork();
  if (child == 0) {
    drain();
    // `_exit` ends the child at once. Returning would run the rest of the test and `TearDown`
    // there, removing the folder the parent still uses.
    _exit(3);  // the post was answered: the kill came too late
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (relay().queued(mailbox(B)) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ::kill(child, SIGKILL);
  int status = 0;
  // Waiting also makes sure the child writes nothing more before A is restarted from the same
  // storage.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  relay().cut_connections();  // the child's request shares the test's sockets
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  ASSERT_TRUE(bench().restart(A));
  set_online(A);
  ASSERT_EQ(rows(A, B).size(), 1u) << "the row of an announced file is kept";

  bench().send_text(A, B, "after");
  drain();
  bench().step(B);
  auto got = rows(B, A);
  // Two rows show both halves: the file message appears once even if it was announced again, and
  // the text was not dropped as a repeat of its number.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].attachments.size(), 1u);
  EXPECT_EQ(got[1].text, "after");
  for (const auto& row : rows(A, B)) EXPECT_EQ(row.status, MessageStatus::Sent) << row.text;
}

TEST_F(FileSend, ARefusedAnnouncementFailsTheMessageAndDropsEveryRecord) {
  set_online(A);
  relay().inject_for(mailbox(B), RelayFault::with_status(400));
  send(B, {file("a", 10), file("b", 20)});
  // The first record goes because the other file was not uploaded yet, the second because the row
  // is Failed by then; neither is put back.
  EXPECT_EQ(drain(), 1u) << "both records are done with in one pass";
  EXPECT_EQ(only_row(B).status, MessageStatus::Failed);
  EXPECT_TRUE(relay().frames(mailbox(B)).empty());
}

TEST_F(FileSend, NoFileOrMoreThanTenStoreNothing) {
  set_online(A);
  // Zero and eleven lie just outside the allowed range of 1 to 10.
  for (size_t n : {size_t{0}, size_t{11}}) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; ++i) paths.push_back(file("f" + std::to_string(i), 1));
    send(B, paths);
    EXPECT_EQ(state::last_error(core(A).status), LastError::AttachmentUnreadable) << n;
    EXPECT_TRUE(rows(A, B).empty()) << n;
  }
  // An unreadable third file: no row, no parcel, nothing queued.
  send(B, {file("a", 1), file("b", 1), (dir_ / "missing").string()});
  // `send_files` probes every file before it stores anything, so the two readable files leave no
  // trace either.
  EXPECT_TRUE(rows(A, B).empty());
  EXPECT_TRUE(core(A).pending.pending_sends.with([](auto& v) { return v.empty(); }));
}

}  // namespace parcel_send_test
}  // namespace talvir::core
