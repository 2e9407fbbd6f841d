// Receiving on the bench: real cores over their own folders and one loopback
// relay. Member 1 (A) owns the group, 2 (B) and 3 (C) are members.
#include "core/receiver/inbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "base/rng.h"
#include "chat/log.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/persist.h"
#include "core/bridge/shared.h"
#include "core/bridge/state/priority.h"
#include "core/bridge/view.h"
#include "core/chat/handlers.h"
#include "core/chat/sending.h"
#include "core/lifecycle/handlers.h"
#include "core/receiver/handlers.h"
#include "core/routing/handlers.h"
#include "core/routing/routing.h"
#include "mls/durable.h"
#include "mls/engine.h"
#include "tests/peers/peers.h"

namespace talvir::core {
namespace inbox_test {
using namespace std::chrono_literals;
using tests::PeerBench;
using tests::RelayEndpoint;
using tests::RelayFault;

constexpr size_t A = 1, B = 2, C = 3;

class Receiving : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = PeerBench::create({});
    ASSERT_TRUE(made.ok()) << made.error();
    bench_ = std::move(made).value();
  }

  PeerBench& bench() { return *bench_; }
  GroupId group() { return bench_->group(); }
  ParticipantId pid(size_t i) { return bench_->member(i).pid; }
  const std::string& mailbox(size_t i) { return bench_->member(i).mailbox; }
  // What member i holds of its dialog with member j.
  std::vector<chat::ChatRow> rows(size_t i, size_t j) {
    return bench_->core(i).chat->dialog_rows(chat::DialogKey::of(group(), pid(i), pid(j)), SIZE_MAX);
  }
  size_t on_relay(size_t j) { return bench_->relay().queued(mailbox(j)); }

  // Runs member i's pass in a child process that dies where `arm` says, then
  // reopens member i from its folder here. The child's end is reported.
  void crash_in_child(size_t i, const std::function<void()>& arm, const std::function<void(pid_t)>& watch) {
    pid_t child = fork();
    if (child == 0) {
      arm();
      bench_->step(i);
      _exit(3);  // the crash point was never reached
    }
    watch(child);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    bench_->relay().cut_connections();
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    ASSERT_TRUE(bench_->restart(i));
  }

  std::unique_ptr<PeerBench> bench_;
};

TEST_F(Receiving, AMessageArrivesUnreadAndIsAcknowledgedAfterBothWrites) {
  bench().send_text(A, B, "hello");
  ASSERT_EQ(on_relay(B), 1u);
  ASSERT_EQ(on_relay(C), 1u) << "the same frame goes to every member";
  bench().step(B);
  auto got = rows(B, A);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "hello");
  EXPECT_EQ(got[0].sender, pid(A));
  EXPECT_EQ(got[0].status, chat::MessageStatus::Received);
  EXPECT_FALSE(got[0].is_read);
  EXPECT_EQ(on_relay(B), 0u) << "acknowledged in the pass";
  EXPECT_EQ(bench().relay().count(RelayEndpoint::Ack), 1u);

  // What was acknowledged is on disk: chat log and snapshot.
  ASSERT_TRUE(bench().restart(B));
  ASSERT_EQ(rows(B, A).size(), 1u);
  EXPECT_EQ(rows(B, A)[0].text, "hello");

  // C opens it, finds it addressed to B, and stores nothing.
  bench().step(C);
  EXPECT_TRUE(rows(C, A).empty());
  EXPECT_EQ(on_relay(C), 0u);
  EXPECT_EQ(chat_received_total(bench().core(C)), 0u);
  auto left = bench().core(C).mls->with([](mls::MlsEngine& e) { return e.incoming_read(); });
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty()) << "no durable record stays behind";
}

// The pass keeps each plaintext and the group state that opened it in
// memory and commits them together at its end. A kill before that commit
// leaves the old state on disk, which opens the item again; a kill after it
// leaves the plaintext in its durable record, and the item is handled from
// there: its state has moved past it, so a second decryption would fail.
TEST_F(Receiving, ACrashAfterDecryptionIsHandledFromTheStoredPlaintext) {
  struct Case {
    const char* name;
    bool committed;  // killed after the pass's commit, else right after decryption
  } cases[] = {{"before the commit", false}, {"after the commit", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench().send_text(A, B, c.name);
    crash_in_child(
        B,
        [&] {
          if (c.committed) {
            mls::testing::set_durable_point_hook([](mls::testing::DurablePoint p) {
              if (p == mls::testing::DurablePoint::kBeforeRewrite) ::raise(SIGKILL);
            });
          } else {
            testing::set_inbox_point_hook([](std::string_view point) {
              if (point == "inbox.decrypted") ::raise(SIGKILL);
            });
          }
        },
        [](pid_t) {});
    const size_t before = rows(B, A).size();
    auto records = bench().core(B).mls->with([](mls::MlsEngine& e) { return e.incoming_read(); });
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), c.committed ? 1u : 0u) << "the plaintext waits in its durable record once committed";
    EXPECT_EQ(on_relay(B), 1u) << "nothing acknowledged";

    bench().relay().expire_leases();
    bench().step(B);
    auto got = rows(B, A);
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().text, c.name);
    EXPECT_EQ(on_relay(B), 0u);
    records = bench().core(B).mls->with([](mls::MlsEngine& e) { return e.incoming_read(); });
    ASSERT_TRUE(records.ok());
    EXPECT_TRUE(records->empty());
  }
}

TEST_F(Receiving, ACrashBeforeTheRelayAcknowledgementLeavesOneRow) {
  bench().send_text(A, B, "once");
  bench().relay().hold_next_ack();
  crash_in_child(
      B, [] {},
      [&](pid_t child) {
        ASSERT_TRUE(bench().relay().wait_ack_held(20s)) << "the child never acknowledged";
        ::kill(child, SIGKILL);
      });
  bench().relay().release_held_ack(false);
  ASSERT_EQ(on_relay(B), 1u) << "the acknowledgement never took effect";
  ASSERT_EQ(rows(B, A).size(), 1u) << "persisted before the acknowledgement";

  bench().relay().expire_leases();
  EXPECT_EQ(bench().step(B), 1u);
  EXPECT_EQ(bench().relay().fetch_counts(mailbox(B)), std::vector<size_t>{}) << "acknowledged";
  EXPECT_EQ(rows(B, A).size(), 1u);
  EXPECT_EQ(on_relay(B), 0u) << "the copy already consumed is acknowledged and dropped";
}

// A kill anywhere between the handling of an item and the end of the pass
// that persists it: the item comes again and gives exactly one row. The
// record of the plaintext is what makes that possible until the chat log
// holds the message; after that the copy already stored answers.
TEST_F(Receiving, AKillBeforeThePassEndsLosesNothing) {
  struct Case {
    const char* name;
    const char* point;  // a crash point; none: killed while the next fetch is held
    bool stored;        // the chat log held the message when the process died
  } cases[] = {
      {"during the next fetch", nullptr, false},
      {"after the handlers", "inbox.handled", false},
      {"after the records went", "inbox.settled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench().send_text(A, B, c.name);
    if (!c.point) {
      // The first read hands out the item, the second waits at the relay
      // (and hands out nothing when it ends, after the kill).
      bench().relay().inject(RelayEndpoint::Inbox, RelayFault::stall_for(0ms));
      bench().relay().inject(RelayEndpoint::Inbox, RelayFault::with_status(204).after(3s));
    }
    const size_t reads = bench().relay().count(RelayEndpoint::Inbox);
    crash_in_child(
        B,
        [&] {
          if (!c.point) return;
          testing::set_inbox_point_hook([point = std::string(c.point)](std::string_view p) {
            if (p == point) ::raise(SIGKILL);
          });
        },
        [&](pid_t child) {
          if (c.point) return;
          auto until = std::chrono::steady_clock::now() + 20s;
          while (bench().relay().count(RelayEndpoint::Inbox) < reads + 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
          ::kill(child, SIGKILL);
        });
    const size_t before = rows(B, A).size();
    EXPECT_EQ(on_relay(B), 1u) << "nothing acknowledged";

    bench().relay().expire_leases();
    bench().step(B);
    auto got = rows(B, A);
    ASSERT_EQ(got.size(), before + (c.stored ? 0 : 1));
    EXPECT_EQ(got.back().text, c.name);
    EXPECT_EQ(on_relay(B), 0u);
    auto records = bench().core(B).mls->with([](mls::MlsEngine& e) { return e.incoming_read(); });
    ASSERT_TRUE(records.ok());
    EXPECT_TRUE(records->empty());
    ASSERT_TRUE(bench().restart(B));
    EXPECT_EQ(rows(B, A).size(), got.size()) << "on disk as shown";
  }
}

TEST_F(Receiving, AnUnwritableChatLogSendsNoAcknowledgementAndTheRedeliveryGivesOneRow) {
  // A first message gives B its chat log.
  bench().send_text(A, B, "first");
  bench().step(B);
  ASSERT_EQ(rows(B, A).size(), 1u);
  const auto dir = chat::chat_manifest_path(bench().member(B).data_dir, group()).parent_path();
  const auto aside = dir.string() + ".aside";
  std::filesystem::rename(dir, aside);
  { std::ofstream(dir.string()) << "not a folder"; }

  bench().send_text(A, B, "second");
  const size_t acks = bench().relay().count(RelayEndpoint::Ack);
  bench().step(B);
  EXPECT_EQ(bench().relay().count(RelayEndpoint::Ack), acks) << "nothing acknowledged";
  EXPECT_EQ(on_relay(B), 1u);

  std::filesystem::remove(dir);
  std::filesystem::rename(aside, dir);
  bench().relay().expire_leases();
  bench().step(B);
  EXPECT_EQ(on_relay(B), 0u);
  ASSERT_EQ(rows(B, A).size(), 2u);
  ASSERT_TRUE(bench().restart(B));
  auto got = rows(B, A);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text, "second");
}

void put_file(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Flips one byte in the middle of a file; gives what it held.
Bytes damage_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  const Bytes good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes bad = good;
  if (!bad.empty()) bad[bad.size() / 2] ^= 1;
  put_file(p, bad);
  return good;
}

std::vector<std::string> texts(const std::vector<chat::ChatRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.text);
  return out;
}

// A second group, y, whose chat MANIFEST at B does not read after B's
// restart: from then on every record of y at B waits in memory.
class AnotherGroupDamaged : public Receiving {
 protected:
  void SetUp() override {
    Receiving::SetUp();
    if (HasFatalFailure()) return;
    auto added = bench().add_group();
    ASSERT_TRUE(added.ok()) << added.error();
    y_ = *added;
    bench().send_text_in(y_, A, B, "y0");
    bench().step(B);
    ASSERT_EQ(texts(y_rows()), std::vector<std::string>{"y0"});
    manifest_ = chat::chat_manifest_path(bench().member(B).data_dir, y_);
    good_ = damage_file(manifest_);
    ASSERT_TRUE(bench().restart(B));
  }
  std::vector<chat::ChatRow> y_rows() {
    return bench().core(B).chat->dialog_rows(chat::DialogKey::of(y_, bench().seat(y_, B).pid, bench().seat(y_, A).pid),
                                             SIZE_MAX);
  }
  std::string y_mailbox(size_t i) { return bench().seat(y_, i).mailbox; }
  void repair() { put_file(manifest_, good_); }

  GroupId y_;
  std::filesystem::path manifest_;
  Bytes good_;
};

// The bench's group is not held up by y: its items are acknowledged in the
// pass that stores them, and an acknowledgement the relay refused once goes
// at the next pass. y's item stays on the relay with its durable record
// until y's log writes again.
TEST_F(AnotherGroupDamaged, HoldsOnlyItsOwnItems) {
  bench().send_text_in(y_, A, B, "y1");
  bench().send_text(A, B, "x1");
  const size_t acks = bench().relay().count(RelayEndpoint::Ack);
  bench().step(B);
  EXPECT_EQ(on_relay(B), 0u) << "acknowledged";
  EXPECT_EQ(bench().relay().count(RelayEndpoint::Ack), acks + 1) << "the bench group's item only";
  EXPECT_EQ(bench().relay().queued(y_mailbox(B)), 1u) << "held";
  EXPECT_EQ(texts(rows(B, A)), std::vector<std::string>{"x1"});
  EXPECT_EQ(texts(y_rows()), std::vector<std::string>{"y1"}) << "shown, not yet on disk";

  bench().send_text(A, B, "x2");
  bench().relay().inject(RelayEndpoint::Ack, RelayFault::with_status(503));
  bench().step(B);
  EXPECT_EQ(on_relay(B), 1u) << "refused for now";
  bench().step(B);
  EXPECT_EQ(on_relay(B), 0u) << "the queued acknowledgement went";
  EXPECT_EQ(bench().relay().queued(y_mailbox(B)), 1u);

  repair();
  bench().relay().expire_leases();
  bench().step(B);
  EXPECT_EQ(bench().relay().queued(y_mailbox(B)), 0u) << "taken once its log writes";
  ASSERT_TRUE(bench().restart(B));
  EXPECT_EQ(texts(y_rows()), (std::vector<std::string>{"y0", "y1"}));
  EXPECT_EQ(texts(rows(B, A)), (std::vector<std::string>{"x1", "x2"}));
}

// The relay moves y's message into the bench group's inbox. It opens as y's
// and is stored in y, so y's log holds it up, whichever inbox carried it.
TEST_F(AnotherGroupDamaged, HoldsItsMessageInAnotherGroupsInbox) {
  bench().send_text_in(y_, A, B, "moved");
  const auto frames = bench().relay().frames(y_mailbox(B));
  ASSERT_EQ(frames.size(), 1u);
  bench().relay().replace_frames(y_mailbox(B), {});
  bench().relay().push_front(mailbox(B), frames[0]);
  bench().step(B);
  EXPECT_EQ(texts(y_rows()), std::vector<std::string>{"moved"});
  EXPECT_EQ(on_relay(B), 1u) << "held";

  repair();
  bench().relay().expire_leases();
  bench().step(B);
  EXPECT_EQ(on_relay(B), 0u);
  ASSERT_TRUE(bench().restart(B));
  EXPECT_EQ(texts(y_rows()), (std::vector<std::string>{"y0", "moved"}));
}

TEST_F(Receiving, AForgedItemAheadOfARealOneDelaysNothing) {
  bench().send_text(A, B, "real");
  Bytes junk(40);
  OsRng::instance().fill(junk);
  const Bytes forged = messaging::encode_application_frame({group(), junk});
  bench().relay().push_front(mailbox(B), forged);
  ASSERT_EQ(on_relay(B), 2u);
  bench().step(B);
  EXPECT_EQ(on_relay(B), 0u) << "both acknowledged in one pass";
  ASSERT_EQ(rows(B, A).size(), 1u);
  EXPECT_EQ(rows(B, A)[0].text, "real");
  EXPECT_EQ(bench().relay().fetches_of(forged), 1u);
}

TEST_F(Receiving, AMessageOfALaterEpochWaitsForItsCommitForABoundedTime) {
  // A moves one epoch on; B has not seen the commit yet.
  auto advance = [&] {
    auto c = bench().core(A).mls->with([&](mls::MlsEngine& e) { return mls::commit_pending_proposals(e, group()); });
    EXPECT_TRUE(c);
    return messaging::encode_commit_frame({group(), c.value_or(Bytes{})});
  };
  const Bytes commit = advance();
  bench().send_text(A, B, "ahead");
  EXPECT_EQ(bench().step(B), 0u) << "held on the relay";
  EXPECT_EQ(on_relay(B), 1u);
  EXPECT_TRUE(rows(B, A).empty());

  bench().relay().push_front(mailbox(B), commit);
  bench().relay().expire_leases();
  bench().step(B);  // the commit, then the message
  ASSERT_EQ(rows(B, A).size(), 1u);
  EXPECT_EQ(on_relay(B), 0u);

  // A commit that never comes: the message is given up after the bound.
  (void)advance();
  bench().send_text(A, B, "orphan");
  bench().step(B);
  EXPECT_EQ(on_relay(B), 1u);
  bench().clock().advance(std::chrono::duration_cast<std::chrono::milliseconds>(kFutureEpochHold) + 1s);
  bench().relay().expire_leases();
  bench().step(B);
  EXPECT_EQ(on_relay(B), 0u) << "acknowledged and dropped";
  EXPECT_EQ(rows(B, A).size(), 1u);
}

TEST_F(Receiving, SeventyItemsGiveSixtyFourAcknowledgementsAndTheRestNextPass) {
  for (int i = 0; i < 70; ++i) bench().send_text(A, B, "m" + std::to_string(i));
  ASSERT_EQ(on_relay(B), 70u);
  bench().step(B);
  EXPECT_EQ(rows(B, A).size(), 64u);
  EXPECT_EQ(on_relay(B), 6u);
  bench().step(B);
  EXPECT_EQ(rows(B, A).size(), 70u);
  EXPECT_EQ(on_relay(B), 0u);
}

TEST_F(Receiving, ARetryableAcknowledgementIsQueuedAndSentFirstNextPass) {
  bench().send_text(A, B, "later");
  bench().relay().inject(RelayEndpoint::Ack, RelayFault::with_status(503));
  bench().step(B);
  EXPECT_EQ(on_relay(B), 1u) << "refused for now";
  const auto frame = bench().frames_for(B).at(0);
  bench().step(B);
  EXPECT_EQ(on_relay(B), 0u);
  EXPECT_EQ(bench().relay().fetches_of(frame), 1u) << "sent again, not fetched again";
  EXPECT_EQ(rows(B, A).size(), 1u);
}

// A pass's acknowledgements go several at a time: those refused for now,
// whichever they are, are queued and sent first by the next pass, and no
// item is read twice.
TEST_F(Receiving, AcknowledgementsRefusedForNowAmongManyAreSentNextPass) {
  for (int i = 0; i < 9; ++i) bench().send_text(A, B, "m" + std::to_string(i));
  const auto frames = bench().frames_for(B);
  bench().relay().inject(RelayEndpoint::Ack, RelayFault::with_status(503), 3);
  EXPECT_EQ(bench().step(B), 9u);
  EXPECT_EQ(on_relay(B), 3u) << "refused for now";
  bench().step(B);
  EXPECT_EQ(on_relay(B), 0u);
  for (const auto& f : frames) EXPECT_EQ(bench().relay().fetches_of(f), 1u) << "sent again, not fetched again";
  EXPECT_EQ(rows(B, A).size(), 9u);
}

// The item after a held one is read while the held one is opened: it is kept
// and handled by the next pass, though the relay still leases it, and the
// held message follows once its lease ends.
TEST_F(Receiving, AnItemReadAheadOfAHeldOneIsHandledByTheNextPass) {
  auto c = bench().core(A).mls->with([&](mls::MlsEngine& e) { return mls::commit_pending_proposals(e, group()); });
  ASSERT_TRUE(c);
  const Bytes commit = messaging::encode_commit_frame({group(), *c});
  bench().send_text(A, B, "ahead");
  ASSERT_EQ(on_relay(B), 1u);
  const Bytes ahead = bench().frames_for(B).at(0);
  bench().relay().replace_frames(mailbox(B), {ahead, commit});
  EXPECT_EQ(bench().step(B), 0u) << "the message waits for its commit";
  EXPECT_EQ(bench().step(B), 1u) << "the commit, with no lease ended";
  EXPECT_EQ(on_relay(B), 1u);
  bench().relay().expire_leases();
  EXPECT_EQ(bench().step(B), 1u);
  ASSERT_EQ(rows(B, A).size(), 1u);
  EXPECT_EQ(rows(B, A).back().text, "ahead");
  EXPECT_EQ(on_relay(B), 0u);
  EXPECT_EQ(bench().relay().fetches_of(commit), 1u) << "read once";
}

// The wake service names a cell whose items are all leased to an earlier
// read: a visit that reads nothing pauses the cell, or the service names it
// again at once and the wake loop asks again at once, until the lease ends.
TEST_F(Receiving, ANamedCellThatReadsNothingIsPausedForTheVisitWindow) {
  TalvirBridge& b = bench().core(B);
  bench().send_text(A, B, "leased");
  const std::string base = bench().relay().base_url();
  auto token = b.net_auth.mailbox_token(base, prove_contour_mailbox(b, group()));
  ASSERT_TRUE(token.ok());
  // Read by an earlier pass that did not get to acknowledge it.
  ASSERT_EQ(net::fetch_inbox_now(base, token.value()).kind, net::InboxFetchKind::Items);
  const MonoTime now = b.clock().mono();
  struct Case {
    const char* what;
    bool named;
    std::optional<MonoTime> until;
  };
  for (const Case& c :
       {Case{"named, nothing to read", true, now + 5s}, Case{"every inbox asked for", false, std::nullopt}}) {
    InboxFlush f = c.named ? flush_inbox(b, {group()}) : flush_all_inboxes(b);
    EXPECT_TRUE(f.acks.empty()) << c.what;
    EXPECT_EQ(f.paused, (std::vector<PausedEntry>{{group(), c.until}})) << c.what;
  }
  // A named cell whose news is read, and then nothing, is not paused.
  bench().relay().expire_leases();
  InboxFlush read = flush_inbox(b, {group()});
  EXPECT_EQ(read.acks.size(), 1u);
  EXPECT_EQ(read.paused, (std::vector<PausedEntry>{{group(), std::nullopt}}));
}

// A cell that just changed (here: a read took its news, or the member wrote
// into it) is about to have more: a named visit that reads nothing pauses it
// only briefly. Once the change is a visit window old, the full pause holds.
TEST_F(Receiving, ANamedCellThatJustChangedIsPausedOnlyBriefly) {
  TalvirBridge& b = bench().core(B);
  const std::string base = bench().relay().base_url();
  auto token = b.net_auth.mailbox_token(base, prove_contour_mailbox(b, group()));
  ASSERT_TRUE(token.ok());
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a read took its news",
       [&] {
         bench().send_text(A, B, "news");
         ASSERT_EQ(flush_inbox(b, {group()}).acks.size(), 1u);
       }},
      {"the member wrote into it", [&] { bench().send_text(B, A, "written"); }},
  };
  for (const Case& c : cases) {
    c.change();
    bench().send_text(A, B, "leased");
    // Read by an earlier pass that did not get to acknowledge it.
    ASSERT_EQ(net::fetch_inbox_now(base, token.value()).kind, net::InboxFetchKind::Items) << c.what;
    InboxFlush soon = flush_inbox(b, {group()});
    EXPECT_EQ(soon.paused, (std::vector<PausedEntry>{{group(), b.clock().mono() + 500ms}})) << c.what;
    bench().clock().advance(5s);
    InboxFlush later = flush_inbox(b, {group()});
    EXPECT_EQ(later.paused, (std::vector<PausedEntry>{{group(), b.clock().mono() + 5s}})) << c.what;
    bench().relay().expire_leases();
    bench().step(B);
  }
}

// The back-off of a failed read starts from one second again once a read
// succeeds: a cut after an earlier outage must not inherit its long window.
TEST_F(Receiving, AShortCutAfterAnOutageDelaysTheNextMessageBySecondsOnly) {
  bench().step(B);  // a mailbox token, cached from here on
  const size_t tokens = bench().relay().count(RelayEndpoint::Token);
  bench().relay().set_standing(RelayEndpoint::Inbox, RelayFault::drop());
  for (int s = 0; s < 20; ++s) {
    bench().step(B);
    bench().clock().advance(1s);
  }
  bench().relay().set_standing(RelayEndpoint::Inbox, std::nullopt);
  bench().clock().advance(60s);  // past the outage's last window
  size_t reads = bench().relay().count(RelayEndpoint::Inbox);
  bench().step(B);
  ASSERT_GT(bench().relay().count(RelayEndpoint::Inbox), reads) << "the relay is back";
  ASSERT_EQ(bench().relay().count(RelayEndpoint::Token), tokens) << "no token fetch closes the window";

  bench().relay().inject(RelayEndpoint::Inbox, RelayFault::drop());
  reads = bench().relay().count(RelayEndpoint::Inbox);
  bench().step(B);
  ASSERT_EQ(bench().relay().count(RelayEndpoint::Inbox), reads + 1) << "the cut costs one read";
  bench().clock().advance(50ms);
  bench().send_text(A, B, "after the cut");
  bench().clock().advance(2s);
  bench().step(B);
  auto got = rows(B, A);
  ASSERT_EQ(got.size(), 1u) << "within 2 s of the cut's end";
  EXPECT_EQ(got[0].text, "after the cut");
}

// One answer of the relay with a far Retry-After holds the mailbox's reads a
// couple of minutes at most, and only until the relay answers well again.
TEST_F(Receiving, AFarRetryAfterOnAReadHoldsTheMailboxBrieflyAtMost) {
  struct Case {
    uint16_t status;
    bool answered_meanwhile;
  };
  bench().step(B);
  int n = 0;
  for (const Case c : {Case{429, false}, Case{503, false}, Case{429, true}, Case{503, true}}) {
    const std::string text = "after " + std::to_string(c.status) + (c.answered_meanwhile ? " and an answer" : "");
    SCOPED_TRACE(text);
    const size_t reads = bench().relay().count(RelayEndpoint::Inbox);
    bench().relay().inject(RelayEndpoint::Inbox, RelayFault::with_status(c.status, "99999999999"));
    bench().step(B);
    ASSERT_EQ(bench().relay().count(RelayEndpoint::Inbox), reads + 1);
    bench().send_text(A, B, text);
    bench().clock().advance(1s);
    bench().step(B);
    EXPECT_EQ(rows(B, A).size(), static_cast<size_t>(n)) << "the relay's wait is kept";
    if (c.answered_meanwhile) {
      // What every well answered request to the relay does.
      bench().clock().advance(1s);
      (void)bench().core(B).conn.mark_online(bench().clock().mono());
    } else {
      bench().clock().advance(std::chrono::seconds(kInboxRetryAfterCapSecs));
    }
    bench().step(B);
    auto got = rows(B, A);
    ASSERT_EQ(got.size(), static_cast<size_t>(++n));
    EXPECT_EQ(got.back().text, text);
  }
}

TEST_F(Receiving, TheOpenDialogReadsWhatArrivesUnlessSuspended) {
  bench().open_dialog(B, A);
  bench().send_text(A, B, "seen");
  bench().step(B);
  ASSERT_EQ(rows(B, A).size(), 1u);
  EXPECT_TRUE(rows(B, A)[0].is_read);

  connection_suspend(bench().core(B));
  bench().send_text(A, B, "unseen");
  bench().step(B);
  ASSERT_EQ(rows(B, A).size(), 2u);
  EXPECT_FALSE(rows(B, A)[1].is_read);
}

// A dialog left open in a window that lost focus, was minimised or hidden is
// not looked at: what arrives stays unread, so the shade announces it, until
// the window is back with the dialog still on the chat screen.
TEST_F(Receiving, AMessageToADialogOutOfViewStaysUnreadUntilTheWindowComesBack) {
  TalvirBridge& b = bench().core(B);
  bench().open_dialog(B, A);
  set_window_in_view(b, false);
  bench().send_text(A, B, "behind");
  bench().step(B);
  ASSERT_EQ(rows(B, A).size(), 1u);
  EXPECT_FALSE(rows(B, A)[0].is_read);
  ViewState v = build_view_state(b);
  EXPECT_EQ(v.unread_regular_total, 1u);
  EXPECT_TRUE(v.notify_global_regular) << "something to announce";
  set_window_in_view(b, true);
  EXPECT_TRUE(rows(B, A)[0].is_read) << "read once the window is back";
  EXPECT_EQ(build_view_state(b).unread_regular_total, 0u);

  // Back on another screen the dialog is not shown: nothing is read.
  set_window_in_view(b, false);
  bench().send_text(A, B, "while away");
  bench().step(B);
  b.ui.with([](state::UiState& ui) { ui.screen = state::Screen::Main; });
  set_window_in_view(b, true);
  ASSERT_EQ(rows(B, A).size(), 2u);
  EXPECT_FALSE(rows(B, A)[1].is_read);
}

TEST_F(Receiving, SlotZeroIsNoOpenDialog) {
  bench().send_text(A, B, "from slot one");
  // Slot 0 read as index 0 would name the first member, the sender.
  bench().open_dialog(B, A);
  state::set_open_dialog(bench().core(B).dialog, group(), 0);
  bench().step(B);
  ASSERT_EQ(rows(B, A).size(), 1u);
  EXPECT_FALSE(rows(B, A)[0].is_read);
}

TEST_F(Receiving, RestrictedSendersAreDroppedUntilTheBlockEnds) {
  const uint64_t now = now_unix_secs(bench().core(B));
  struct Case {
    const char* name;
    std::optional<uint64_t> expires_at;
    bool plain;
    bool stored;
  };
  const Case cases[] = {
      {"plain block without end", std::nullopt, true, false},
      {"plain block that ended", now - 1, true, true},
      {"plain block still running", now + 3600, true, false},
      {"priority block only", std::nullopt, false, true},
  };
  size_t want = 0;
  for (const auto& c : cases) {
    bench().core(B).blocks.with([&](state::BlockMap& m) {
      m[{group(), pid(A)}] = state::BlockEntry{c.expires_at, c.plain, !c.plain, true, false, pid(B)};
    });
    bench().send_text(A, B, c.name);
    bench().step(B);
    want += c.stored ? 1 : 0;
    EXPECT_EQ(rows(B, A).size(), want) << c.name;
    EXPECT_EQ(on_relay(B), 0u) << c.name << ": acknowledged either way";
  }
}

// A member's client may put any text in a message: the names of its files
// reach the row cleaned as a sender cleans them, and a text above the bound
// senders keep is not stored at all.
TEST_F(Receiving, AMembersHandMadeMessageIsCleanedOrRefusedBeforeItIsStored) {
  struct Case {
    std::string filename;
    std::string text;
    std::optional<std::string> stored;  // the row's file name; none: no row
  };
  const Case cases[] = {
      {std::string("a.desktop\0.pdf", 14), "x", "a.desktop.pdf"},
      {"Invoice\u202Efdp.desktop", "x", "Invoicefdp.desktop"},
      {"../\u2066..\\etc\u2069", "x", "_.._etc"},
      {std::string("\0\x01 . ", 5), "x", "attachment.bin"},
      {"ok.txt", std::string(chat::kMaxTextBytes + 1, 'x'), std::nullopt},
  };
  const std::string base = bench().relay().base_url();
  auto token = net::fetch_mailbox_token(bench().core(C).net_auth, base, nullptr);
  ASSERT_TRUE(token.ok());
  uint64_t txn = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    chat::AttachmentDescriptorV1 d;
    d.reference.attachment_id = AttachmentId(mls::random_id());
    d.reference.kind = 4;
    d.reference.size = 10;
    d.reference.mime = "application/pdf";
    d.reference.filename = c.filename;
    d.handle = "h";
    const chat::DialogMessageV1 m{pid(B), c.text, 1000, ++txn, chat::MessageKind::Plain, {d}, false};
    auto ct = encrypt_message(bench().core(A), group(), m, nullptr);
    ASSERT_TRUE(ct.has_value());
    const Bytes frame = messaging::encode_application_frame({group(), std::move(*ct)});
    ASSERT_TRUE(net::post_outbox(base, token.value().token, mailbox(B), frame).ok());
    bench().step(B);
    EXPECT_EQ(on_relay(B), 0u);
    const auto got = rows(B, A);
    auto row = std::find_if(got.begin(), got.end(), [&](const chat::ChatRow& r) { return r.client_txn_id == txn; });
    if (!c.stored) {
      EXPECT_EQ(row, got.end());
      continue;
    }
    ASSERT_NE(row, got.end());
    ASSERT_EQ(row->attachments.size(), 1u);
    EXPECT_EQ(row->attachments[0].filename, *c.stored);
  }
}

TEST_F(Receiving, TheOwnerSeesPriorityMessagesBetweenTwoMembers) {
  send_priority_message(bench().core(B), group(), pid(C), "urgent");
  bench().step(A);
  bench().step(C);
  auto pairs = bench().core(A).priority.with([&](state::PriorityState& s) {
    return state::priority_monitor_pairs(s, group(), now_unix_secs(bench().core(A)));
  });
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], std::make_pair(pid(B), pid(C)));
  EXPECT_TRUE(rows(A, B).empty());
  // A member sees none.
  EXPECT_EQ(bench().core(C).priority.with([&](state::PriorityState& s) {
    return state::priority_monitor_count(s, group(), now_unix_secs(bench().core(C)));
  }),
            0u);
  ASSERT_EQ(rows(C, B).size(), 1u);
  EXPECT_EQ(rows(C, B)[0].kind, chat::MessageKind::Priority);
}

TEST_F(Receiving, PlainFramesActOnlyInsideTheirInboxsGroup) {
  send_priority_message(bench().core(B), group(), pid(A), "ack me");
  auto own = rows(B, A);
  ASSERT_EQ(own.size(), 1u);
  const uint64_t txn = own[0].client_txn_id;
  GroupId other(mls::random_id());
  bench().relay().push_front(mailbox(B), messaging::encode_priority_ack({other, txn}));
  bench().step(B);
  EXPECT_FALSE(rows(B, A)[0].acknowledged) << "another group's acknowledgement";
  bench().relay().push_front(mailbox(B), messaging::encode_priority_ack({group(), txn}));
  bench().step(B);
  EXPECT_TRUE(rows(B, A)[0].acknowledged);

  // A block record names a blocker who must be a member now.
  const ParticipantId stranger(mls::random_id());
  bench().relay().push_front(mailbox(B),
                             messaging::encode_block_record({group(), true, false, std::nullopt, false, stranger}));
  bench().relay().push_front(mailbox(B),
                             messaging::encode_block_record({other, true, false, std::nullopt, false, pid(A)}));
  bench().step(B);
  EXPECT_TRUE(bench().core(B).blocks.with([](state::BlockMap& m) { return m.empty(); }));
  bench().relay().push_front(mailbox(B),
                             messaging::encode_block_record({group(), true, false, std::nullopt, false, pid(A)}));
  bench().step(B);
  EXPECT_TRUE(bench().core(B).blocks.with([&](state::BlockMap& m) { return m.contains({group(), pid(B)}); }));
  EXPECT_EQ(on_relay(B), 0u);
}

// One group-settings frame, 41 bytes, posted with an anonymous token: size
// 2, a day's lifetime begun at the epoch, the largest version. Neither the
// member nor the owner takes it: the group, its MLS files and the owner's
// later settings stay as they were.
TEST_F(Receiving, AForgedSettingsFrameEndsNoGroupAndShutsOutNoLaterSettings) {
  const Bytes forged =
      messaging::encode_group_settings({group(), 2, 0, std::string("bench"), std::numeric_limits<uint64_t>::max(), 0});
  ASSERT_EQ(forged.size(), 41u);
  const std::string base = bench().relay().base_url();
  auto token = net::fetch_mailbox_token(bench().core(C).net_auth, base, nullptr);
  ASSERT_TRUE(token.ok());
  for (size_t i : {A, B}) ASSERT_TRUE(net::post_outbox(base, token.value().token, mailbox(i), forged).ok());
  auto stamp = [&](size_t i) {
    auto m = bench().core(i).registry.meta_lww.lock();
    auto it = m->find(group());
    return it == m->end() ? state::MetaLww{} : it->second;
  };
  const auto record_a = entity_record(bench().core(A), group());
  const auto record_b = entity_record(bench().core(B), group());
  const state::MetaLww stamp_a = stamp(A), stamp_b = stamp(B);
  ASSERT_TRUE(record_a && record_b);

  for (size_t i : {A, B}) {
    bench().step(i);
    EXPECT_EQ(on_relay(i), 0u) << "acknowledged and dropped, " << i;
    expire_entities(bench().core(i));
    ASSERT_TRUE(bench().restart(i)) << i;
    EXPECT_EQ(entity_record(bench().core(i), group()), i == A ? record_a : record_b) << i;
    EXPECT_EQ(current_members(bench().core(i), group()).size(), 3u) << i;
    EXPECT_FALSE(bench().core(i).registry.expires_at.lock()->contains(group())) << i;
  }
  EXPECT_EQ(stamp(A), stamp_a);
  EXPECT_EQ(stamp(B), stamp_b);

  // The owner's next save reaches the member.
  TalvirBridge& owner = bench().core(A);
  *owner.active_entity.lock() = group();
  {
    auto ui = owner.ui.lock();
    ui->create_group_name = "later";
    ui->create_group_size = 5;
    ui->create_group_lifetime = Lifetime::Days7;
  }
  save_group_settings(owner);
  bench().step(B);
  auto later = entity_record(bench().core(B), group());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->name, std::optional<std::string>("later"));
  EXPECT_EQ(later->lifetime, Lifetime::Days7);
  const auto member_deadlines = *bench().core(B).registry.expires_at.lock();
  const auto owner_deadlines = *owner.registry.expires_at.lock();
  ASSERT_TRUE(owner_deadlines.contains(group()));
  EXPECT_EQ(member_deadlines.at(group()).secs, owner_deadlines.at(group()).secs);
  bench().send_text(A, B, "still here");
  bench().step(B);
  EXPECT_EQ(rows(B, A).size(), 1u);
}

// A member's client, changed, commits the owner's removal: an MLS-valid
// commit that the roles do not allow. The owner and the other member drop it
// as a fault of that message; nobody is removed and the group stays at its
// epoch.
TEST_F(Receiving, AMembersCommitRemovingTheOwnerIsRefused) {
  auto commit = bench().core(B).mls->with([&](mls::MlsEngine& e) {
    auto c = mls::remove_member_commit(e, group(), pid(A));
    e.clear_pending_commit(group());
    return c;
  });
  ASSERT_TRUE(commit);
  const Bytes frame = messaging::encode_commit_frame({group(), *commit});
  for (size_t i : {A, C}) {
    bench().relay().push_front(mailbox(i), frame);
    bench().step(i);
    EXPECT_EQ(on_relay(i), 0u) << i;
    EXPECT_TRUE(entity_record(bench().core(i), group())) << i;
    EXPECT_EQ(current_members(bench().core(i), group()), (std::vector<ParticipantId>{pid(A), pid(B), pid(C)})) << i;
  }
  bench().send_text(A, C, "still here");
  bench().send_text(A, B, "still here");
  bench().step(C);
  bench().step(B);
  EXPECT_EQ(rows(C, A).size(), 1u);
  EXPECT_EQ(rows(B, A).size(), 1u);
}

TEST_F(Receiving, ALeaveProposalIsCommittedByTheOwnerAndFollowedAfterARestart) {
  auto proposal = bench().core(C).mls->with([&](mls::MlsEngine& e) { return mls::leave_proposal(e, group()); });
  ASSERT_TRUE(proposal);
  const Bytes frame = messaging::encode_proposal_frame({group(), *proposal});
  bench().relay().push_front(mailbox(A), frame);
  bench().relay().push_front(mailbox(B), frame);
  bench().step(B);  // a member takes it in and commits nothing
  EXPECT_EQ(on_relay(A), 1u);
  ASSERT_TRUE(bench().restart(B));
  bench().step(A);
  EXPECT_EQ(current_members(bench().core(A), group()).size(), 2u);
  ASSERT_EQ(on_relay(B), 1u) << "the commit goes to the remaining member";
  bench().step(B);
  auto roster = current_members(bench().core(B), group());
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster, (std::vector<ParticipantId>{pid(A), pid(B)}));
  // The group goes on at the new epoch.
  bench().send_text(A, B, "after");
  bench().step(B);
  ASSERT_EQ(rows(B, A).size(), 1u);
}

TEST_F(Receiving, AProposalWithNothingLeftToCommitPostsNothing) {
  // Only a member's leaving of itself is committed; nothing else moves the epoch.
  const size_t posts = bench().relay().count(RelayEndpoint::Outbox);
  auto proposal = bench().core(C).mls->with([&](mls::MlsEngine& e) { return mls::leave_proposal(e, group()); });
  ASSERT_TRUE(proposal);
  bench().relay().push_front(mailbox(A), messaging::encode_proposal_frame({group(), *proposal}));
  bench().step(A);
  EXPECT_EQ(current_members(bench().core(A), group()).size(), 2u);
  EXPECT_EQ(bench().relay().count(RelayEndpoint::Outbox), posts + 1) << "one commit, to B only";
  // The same proposal again refers to a member who is gone: nothing to commit.
  bench().relay().push_front(mailbox(A), messaging::encode_proposal_frame({group(), *proposal}));
  bench().step(A);
  EXPECT_EQ(bench().relay().count(RelayEndpoint::Outbox), posts + 1);
  EXPECT_EQ(on_relay(A), 0u);
}

}  // namespace inbox_test
}  // namespace talvir::core
