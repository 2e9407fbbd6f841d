/*
 * Runs the sending paths end to end between a few cores and a test relay. Each test builds its own
 * bench, numbers the members from 1 and mostly sends from member 1, then compares what the
 * sender's store, the relay's mailboxes, the kept text and the shown error or notice say about the
 * same send. Trouble is injected per mailbox at the relay, or at disk writes through one hook that
 * all cores in the process share, so a disk guard must end before the part that needs writes to
 * work. A received message appears only after the recipient has been stepped.
 */
#include "core/chat/sending.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "chat/store.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/persist.h"
#include "core/bridge/snapshot/snapshot_file.h"
#include "core/bridge/state/dialog.h"
#include "core/bridge/state/priority.h"
#include "core/bridge/state/status.h"
#include "core/chat/handlers.h"
#include "core/routing/routing.h"
#include "core/transfer/handlers.h"
#include "tests/peers/peers.h"

namespace talvir::core {
namespace sending_test {
using chat::MessageStatus;
using tests::PeerBench;
using tests::RelayEndpoint;
using tests::RelayFault;

// A value-returning function cannot use gtest's ASSERT macros, so a failed setup is recorded with
// EXPECT and gives null. Callers must assert the pointer before they use it.
std::unique_ptr<PeerBench> bench_of(size_t members = 3) {
  PeerBench::Options o;
  o.members = members;
  auto made = PeerBench::create(o);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
  return made.ok() ? std::move(made).value() : nullptr;
}

// Own side first, partner second, the order send_message builds its key in: (1, 2) is member 1's
// dialog with member 2, and member 2's copy is looked up as (2, 1).
chat::DialogKey dialog(PeerBench& bench, size_t i, size_t j) {
  return chat::DialogKey::of(bench.group(), bench.member(i).pid, bench.member(j).pid);
}

// Reads member i's own store, with SIZE_MAX so that no row is cut off. The tests count on the
// oldest row coming first: back() is the latest send.
std::vector<chat::ChatRow> rows(PeerBench& bench, size_t i, size_t j) {
  return bench.core(i).chat->dialog_rows(dialog(bench, i, j), SIZE_MAX);
}

TEST(Sending, OneFrameForEveryOtherMemberAndThePartnerDecides) {
  auto bench = bench_of();
  ASSERT_TRUE(bench);
  // Put there so that the last check means something: without a draft beforehand, finding none
  // after the send would prove nothing about store_row clearing it.
  state::store_dialog_draft(bench->core(1).dialog, bench->group(), 2, "hello");
  bench->send_text(1, 2, "hello");
  auto to_b = bench->frames_for(2);
  auto to_c = bench->frames_for(3);
  ASSERT_EQ(to_b.size(), 1u);
  // Equal byte for byte, because the message is encrypted and framed once. Encrypting per
  // recipient would show up here as two different frames.
  EXPECT_EQ(to_b, to_c);
  // post_to_members skips the sender's own roster entry.
  EXPECT_TRUE(bench->frames_for(1).empty());
  auto frame = messaging::decode_application_frame(to_b[0]);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->group, bench->group());
  EXPECT_FALSE(frame->body.empty());
  // The text comes from the row stored before the post, the status from the partner's answer after
  // it.
  auto r = rows(*bench, 1, 2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, MessageStatus::Sent);
  EXPECT_EQ(r[0].text, "hello");
  EXPECT_EQ(state::dialog_draft(bench->core(1).dialog, bench->group(), 2), std::nullopt);
}

TEST(Sending, TheRowFollowsOnlyThePartnersAnswer) {
  struct Case {
    const char* name;
    // Without a value no fault is injected and the relay accepts the frame.
    std::optional<RelayFault> partner;
    std::optional<RelayFault> third;
    MessageStatus row;
    // How many requests to the partner's mailbox get the fault. With 401 and 1, the first post is
    // refused, request_with_reauth fetches a new token and the second post goes through; with 2
    // the repeated post is refused as well and the row fails.
    int partner_times = 1;
  } cases[] = {
      {"partner 202, third 503", std::nullopt, RelayFault::with_status(503), MessageStatus::Sent},
      {"partner 429 with a delay", RelayFault::with_status(429, "7200"), std::nullopt, MessageStatus::Pending},
      {"partner 503 without a delay", RelayFault::with_status(503), std::nullopt, MessageStatus::Pending},
      // A refused token is replaced once; only a second refusal is final.
      {"partner 401 once at the outbox", RelayFault::with_status(401), std::nullopt, MessageStatus::Sent},
      {"partner 401 twice at the outbox", RelayFault::with_status(401), std::nullopt, MessageStatus::Failed, 2},
      {"partner 410", RelayFault::with_status(410), std::nullopt, MessageStatus::Failed},
      {"partner 200", RelayFault::with_status(200), std::nullopt, MessageStatus::Failed},
  };
  // One bench serves all cases, so rows and frames pile up and the checks compare running totals.
  // No member is stepped in between, which would let the pump send the Pending rows again and
  // upset the counts.
  auto bench = bench_of();
  ASSERT_TRUE(bench);
  auto& a = bench->core(1);
  size_t sent = 0, third_holds = 0;
  for (const auto& c : cases) {
    if (c.partner) bench->relay().inject_for(bench->member(2).mailbox, *c.partner, c.partner_times);
    if (c.third) bench->relay().inject_for(bench->member(3).mailbox, *c.third);
    bench->send_text(1, 2, c.name);
    // Counted whatever the relay answers, since the row is stored before the first post.
    ++sent;
    auto r = rows(*bench, 1, 2);
    ASSERT_EQ(r.size(), sent) << c.name;
    // apply_partner_outcome makes a row Sent on success, Pending on a retryable error and Failed
    // on the rest, so 429 and 503 wait for another try while 410 and an unexpected 200 end the
    // send.
    EXPECT_EQ(r.back().status, c.row) << c.name;
    // The others are posted to whatever the partner answered.
    if (!c.third) ++third_holds;
    EXPECT_EQ(bench->frames_for(3).size(), third_holds) << c.name;
    // An HTTP answer, even a refusal, shows that the relay can be reached; only a transport error
    // marks the connection offline. Were it marked here, the next case would be queued without a
    // post and its fault left unused.
    EXPECT_TRUE(a.conn.reachable()) << c.name;
    // The notice belongs to messages queued for lack of a connection. A row that is Pending
    // because of a 429 or 503 sets none.
    EXPECT_EQ(state::offline_notice(a.status), OfflineNotice::None) << c.name;
  }
}

TEST(Sending, ADelayedRetryDefersTheProbeByAtMostAnHour) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  // The relay asks for 7200 seconds. note_relay_outcome takes the smaller of that and
  // kRetryAfterCapSecs before it defers the probe, which gives the 3600 expected below.
  bench->relay().inject_for(bench->member(2).mailbox, RelayFault::with_status(429, "7200"));
  // Read before the send so that the probe time is measured from the same instant. The exact
  // comparison needs the bench's clock to stand still during the send.
  const MonoTime now = bench->clock().mono();
  bench->send_text(1, 2, "later");
  EXPECT_EQ(rows(*bench, 1, 2).back().status, MessageStatus::Pending);
  auto probe = bench->core(1).conn.snapshot().next_probe;
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe - now, std::chrono::seconds(3600));
}

TEST(Sending, RelayDownQueuesTheMessage) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  // The core still believes the relay is reachable, so the send takes the full path: encrypt,
  // store, post. The post then fails in transport, which both turns the row Pending and marks the
  // connection offline.
  bench->relay().stop();
  bench->send_text(1, 2, "queued");
  auto& a = bench->core(1);
  EXPECT_EQ(rows(*bench, 1, 2).back().status, MessageStatus::Pending);
  EXPECT_FALSE(a.conn.reachable());
  EXPECT_EQ(state::offline_notice(a.status), OfflineNotice::MessageQueued);
}

TEST(Sending, OfflineStoresPendingAndClearsTheDraftWithoutPosting) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  auto& a = bench->core(1);
  // Marked offline before the send, so send_message takes its early branch: the row is stored with
  // no encryption and no post, and the pump is left to send it.
  a.conn.mark_offline(a.clock().mono(), 0.5);
  state::store_dialog_draft(a.dialog, bench->group(), 2, "draft");
  // The text differs from the draft on purpose: the draft is cleared once a row is stored, without
  // comparing the two.
  bench->send_text(1, 2, "while offline");
  EXPECT_EQ(rows(*bench, 1, 2).back().status, MessageStatus::Pending);
  EXPECT_EQ(state::dialog_draft(a.dialog, bench->group(), 2), std::nullopt);
  EXPECT_EQ(state::offline_notice(a.status), OfflineNotice::MessageQueued);
  EXPECT_EQ(bench->relay().count(RelayEndpoint::Outbox), 0u);
}

TEST(Sending, ANoteToOneselfPostsNothing) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  // Slot 1 is the sender's own seat in the roster. That branch comes before the block and
  // connection checks and marks the row Sent as soon as it is stored, since no relay answer will
  // follow.
  bench->send_text(1, 1, "note");
  auto r = rows(*bench, 1, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, MessageStatus::Sent);
  EXPECT_EQ(bench->relay().count(RelayEndpoint::Outbox), 0u);
}

TEST(Sending, WrongSlotOrEmptyTextChangesNothing) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  auto& a = bench->core(1);
  bench->open_dialog(1, 2);
  // A refused action must leave the draft alone as well. keep_text would overwrite it and a stored
  // row would clear it, so its survival shows that neither ran.
  state::store_dialog_draft(a.dialog, bench->group(), 2, "kept");
  // Slot 0 stands for no member, and slots 1 and 3 are not the open dialog, which is 2. In a group
  // of two, slot 3 also lies past the end of the roster.
  for (uint8_t slot : {0, 1, 3}) dispatch_action(a, act::SendMessage{slot, "x"});
  dispatch_action(a, act::SendMessage{2, ""});
  EXPECT_TRUE(rows(*bench, 1, 2).empty());
  EXPECT_EQ(state::dialog_draft(a.dialog, bench->group(), 2), std::optional<std::string>("kept"));
  EXPECT_EQ(bench->relay().count(RelayEndpoint::Outbox), 0u);
}

TEST(Sending, PriorityToTwoRecipients) {
  auto bench = bench_of();
  ASSERT_TRUE(bench);
  auto& a = bench->core(1);
  send_priority_message(a, bench->group(), bench->member(2).pid, "urgent");
  send_priority_message(a, bench->group(), bench->member(3).pid, "urgent");
  auto to_b = rows(*bench, 1, 2);
  auto to_c = rows(*bench, 1, 3);
  ASSERT_EQ(to_b.size(), 1u);
  ASSERT_EQ(to_c.size(), 1u);
  // Both numbers come from the same counter, so the message sent first has the lower one even
  // though the two rows lie in different dialogs.
  EXPECT_LT(to_b[0].client_txn_id, to_c[0].client_txn_id);
  for (const auto* r : {&to_b[0], &to_c[0]}) {
    EXPECT_EQ(r->kind, chat::MessageKind::Priority);
    EXPECT_EQ(r->status, MessageStatus::Sent);
    // Sent means that the relay took the frame. Neither recipient has been stepped, so no
    // acknowledgement can have come back yet.
    EXPECT_FALSE(r->acknowledged);
  }
  // Two messages, each posted to both other members: a priority message also goes to the member it
  // is not meant for, so each mailbox holds two frames.
  EXPECT_EQ(bench->frames_for(2).size(), 2u);
  EXPECT_EQ(bench->frames_for(3).size(), 2u);
  // To oneself, or an empty text: nothing.
  send_priority_message(a, bench->group(), bench->member(1).pid, "self");
  send_priority_message(a, bench->group(), bench->member(2).pid, "");
  EXPECT_EQ(bench->frames_for(2).size(), 2u);
  // send_priority_message returns true for these two calls, which tells the caller that there is
  // no text to keep, but no row is made.
  EXPECT_EQ(rows(*bench, 1, 1).size(), 0u);
}

// Every write fails as on a full disk while the guard lives.
struct FullDisk {
  // The hook is told the write step but not whose write it is, so while the guard lives it fails
  // the writes of every core in this process.
  FullDisk() {
    prev = talvir::testing::set_write_fault_injector(
        [](talvir::testing::WriteStep) -> std::optional<talvir::testing::FaultKind> {
          // This kind of fault is what leads unstored_error to DiskFull; FailingDisk uses the
          // other one to get StorageUnavailable.
          return talvir::testing::FaultKind::kNoSpace;
        });
  }
  // Puts back the hook found at construction instead of clearing it, so that guards can be nested.
  ~FullDisk() { talvir::testing::set_write_fault_injector(prev); }
  talvir::testing::FaultInjector prev;
};

// The engine's state write finds the disk full: no row, nothing posted, the
// text back in the draft and the error shown; with room the text goes.
TEST(Sending, AFullDiskKeepsTheTextAndPostsNothing) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  auto& a = bench->core(1);
  {
    FullDisk full;
    // Encryption comes before the row is stored, and it is there that the write fails.
    // send_message therefore leaves through keep_text with no row to take back.
    bench->send_text(1, 2, "hello");
  }
  EXPECT_TRUE(rows(*bench, 1, 2).empty());
  EXPECT_EQ(bench->relay().count(RelayEndpoint::Outbox), 0u);
  EXPECT_EQ(state::last_error(a.status), LastError::DiskFull);
  // No draft was stored beforehand, so the text found here was put there by keep_text.
  EXPECT_EQ(state::dialog_draft(a.dialog, bench->group(), 2), std::optional<std::string>("hello"));

  // The guard is gone, so writes work again. The old error is cleared at the start of this send,
  // not by a write that succeeds.
  bench->send_text(1, 2, "hello");
  auto r = rows(*bench, 1, 2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, MessageStatus::Sent);
  EXPECT_EQ(state::last_error(a.status), LastError::None);
  EXPECT_EQ(state::dialog_draft(a.dialog, bench->group(), 2), std::nullopt);
  bench->step(2);
  auto got = rows(*bench, 2, 1);
  // One message, not two: the failed attempt left nothing at the relay that could arrive later.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "hello");
}

// Room comes back without the user sending again: the writes that go
// through then (the send's own snapshot, a receive pass) leave the error
// shown with the kept text, until the user sends it.
TEST(Sending, TheFullDiskErrorStaysWithTheKeptTextUntilItIsSent) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  auto& a = bench->core(1);
  {
    FullDisk full;
    bench->send_text(1, 2, "hello");
  }
  ASSERT_EQ(state::last_error(a.status), LastError::DiskFull);
  // A message from the other side makes member 1 write during its receive pass, and this time the
  // writes go through.
  bench->send_text(2, 1, "hi");
  ASSERT_EQ(bench->step(1), 1u);
  // The one row is the received "hi". The "hello" that failed has none, though both belong to the
  // same dialog.
  ASSERT_EQ(rows(*bench, 1, 2).size(), 1u);
  EXPECT_EQ(state::last_error(a.status), LastError::DiskFull);
  EXPECT_EQ(state::dialog_draft(a.dialog, bench->group(), 2), std::optional<std::string>("hello"));
  // Starting a send resets the error, and storing its row clears the draft, so error and kept text
  // go together.
  bench->send_text(1, 2, "hello");
  EXPECT_EQ(state::last_error(a.status), LastError::None);
  EXPECT_EQ(state::dialog_draft(a.dialog, bench->group(), 2), std::nullopt);
}

// A text above the limit every recipient holds is refused by the sender's
// core as the page refuses it: nothing stored or posted, the text kept and
// the page's size error shown; at the limit it goes and is received.
TEST(Sending, ATextAboveTheLimitIsRefusedWithThePagesError) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  auto& a = bench->core(1);
  const GroupId g = bench->group();
  const ParticipantId b = bench->member(2).pid;
  // The process number in the name keeps test runs going on at the same time from sharing the
  // file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("talvir-caption-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of the statement, so the content is written out before
  // a case sends the file.
  std::ofstream(file) << "file";
  struct Case {
    const char* name;
    std::function<void(std::string)> send;
    bool drafted;  // the text waits in the dialog's draft
  };
  const Case cases[] = {
      {"message", [&](std::string t) { bench->send_text(1, 2, std::move(t)); }, true},
      {"priority message",
       [&](std::string t) {
         *a.active_entity.lock() = g;
         // send_priority takes its recipients and text from the compose state of the active group,
         // so both have to be filled in before the call.
         a.priority.with([&](state::PriorityState& s) {
           state::add_priority_recipients(s, g, {b});
           state::set_compose_draft(s, g, std::move(t));
         });
         send_priority(a);
       },
       false},
      {"caption of a file",
       [&](std::string t) {
         bench->open_dialog(1, 2);
         // The caption is not an argument of handle_send_files; it is read from the dialog's
         // draft.
         state::store_dialog_draft(a.dialog, g, 2, std::move(t));
         handle_send_files(a, 2, {OutgoingAttachment{file.string(), std::nullopt}}, false);
       },
       true},
  };
  // All three cases write into the dialog with member 2, so the expected number of rows grows by
  // one with each accepted text.
  size_t kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t posts = bench->relay().count(RelayEndpoint::Outbox);
    // One byte too many. The check is "greater than", so kMaxTextBytes itself still passes, as the
    // second half of the loop shows.
    c.send(std::string(chat::kMaxTextBytes + 1, 'x'));
    EXPECT_EQ(rows(*bench, 1, 2).size(), kept);
    // Compared with the count taken at the start of the case, because earlier cases have already
    // posted.
    EXPECT_EQ(bench->relay().count(RelayEndpoint::Outbox), posts);
    EXPECT_EQ(state::last_error(a.status), LastError::TextTooLong);
    if (c.drafted) {
      EXPECT_EQ(state::dialog_draft(a.dialog, g, 2)->size(), chat::kMaxTextBytes + 1);
    }
    c.send(std::string(chat::kMaxTextBytes, 'x'));
    EXPECT_EQ(rows(*bench, 1, 2).size(), ++kept);
    EXPECT_NE(state::last_error(a.status), LastError::TextTooLong);
  }
  // Holds after the last case only because its accepted send used up the caption it had put in the
  // draft.
  EXPECT_EQ(state::dialog_draft(a.dialog, g, 2), std::nullopt);
  bench->step(2);
  for (const auto& r : rows(*bench, 2, 1)) EXPECT_EQ(r.text.size(), chat::kMaxTextBytes);
  EXPECT_EQ(rows(*bench, 2, 1).size(), 2u) << "the file's message waits for its upload";
  std::filesystem::remove(file);
}

TEST(Sending, AFullDiskKeepsThePriorityCompose) {
  auto bench = bench_of(3);
  ASSERT_TRUE(bench);
  auto& a = bench->core(1);
  const GroupId g = bench->group();
  *a.active_entity.lock() = g;
  const std::vector<ParticipantId> who{bench->member(2).pid, bench->member(3).pid};
  // Reads selection and text under one lock, as a pair, so that one comparison covers both: text
  // kept without its recipients would be of no use.
  auto compose = [&] {
    return a.priority.with([&](state::PriorityState& s) {
      return std::make_pair(state::priority_selection(s, g), state::compose_draft(s, g));
    });
  };
  a.priority.with([&](state::PriorityState& s) {
    state::add_priority_recipients(s, g, who);
    state::set_compose_draft(s, g, "urgent");
  });
  {
    FullDisk full;
    // False tells the caller that nothing was stored and the text must stay. The direct call
    // checks that answer, and send_priority below checks that the compose acts on it.
    EXPECT_FALSE(send_priority_message(a, g, bench->member(2).pid, "urgent"));
    send_priority(a);
  }
  // Both recipients are still selected, in the same order, because neither message was stored.
  EXPECT_EQ(compose(), std::make_pair(who, std::optional<std::string>("urgent")));
  EXPECT_TRUE(rows(*bench, 1, 2).empty());
  EXPECT_TRUE(rows(*bench, 1, 3).empty());
  EXPECT_EQ(bench->relay().count(RelayEndpoint::Outbox), 0u);
  EXPECT_EQ(state::last_error(a.status), LastError::DiskFull);

  // Nothing is typed or selected again: the compose kept from the failed try is enough to send to
  // both.
  send_priority(a);
  EXPECT_EQ(state::last_error(a.status), LastError::None);
  EXPECT_TRUE(compose().first.empty());
  for (size_t j : {2, 3}) {
    auto r = rows(*bench, 1, j);
    // One row each: the two failed attempts to member 2 left nothing behind that would make it
    // two.
    ASSERT_EQ(r.size(), 1u) << j;
    EXPECT_EQ(r[0].status, MessageStatus::Sent) << j;
  }
}

// The disk fills between the two recipients of one priority send: the
// compose keeps the text for the recipient whose message was not stored
// only, so that sending it again reaches nobody twice.
TEST(Sending, APriorityComposeKeepsOnlyTheRecipientsNotStored) {
  auto bench = bench_of(3);
  ASSERT_TRUE(bench);
  auto& a = bench->core(1);
  const GroupId g = bench->group();
  *a.active_entity.lock() = g;
  const ParticipantId p2 = bench->member(2).pid, p3 = bench->member(3).pid;
  // The writes one priority message to member 2 makes, once both dialogs exist.
  send_priority_message(a, g, p2, "first");
  // Both dialogs get a first message so that any writes needed to set them up are over before the
  // count starts.
  send_priority_message(a, g, p3, "first");
  // Measured rather than written in as a number, so that the test still cuts at the right place
  // when a send comes to make more or fewer writes.
  size_t writes = 0;
  {
    auto prev = talvir::testing::set_write_fault_injector(
        [&](talvir::testing::WriteStep) -> std::optional<talvir::testing::FaultKind> {
          // Counts and injects nothing: an empty answer lets the write go ahead.
          return ++writes, std::nullopt;
        });
    // Has to make the same writes as the send to member 2 further down. reserve_txn writes a
    // snapshot only when a number reaches the durable ceiling, so the counts match as long as both
    // sends stay below it.
    send_priority_message(a, g, p2, "second");
    talvir::testing::set_write_fault_injector(prev);
  }
  ASSERT_GT(writes, 0u);
  a.priority.with([&](state::PriorityState& s) {
    state::add_priority_recipients(s, g, {p2, p3});
    state::set_compose_draft(s, g, "urgent");
  });
  size_t seen = 0;
  auto prev = talvir::testing::set_write_fault_injector(
      [&](talvir::testing::WriteStep) -> std::optional<talvir::testing::FaultKind> {
        // Lets through exactly the writes of the first recipient's message. Were the count 12,
        // writes 1 to 12 would succeed, and the 13th, the first one for member 3, would find the
        // disk full.
        if (++seen <= writes) return std::nullopt;
        return talvir::testing::FaultKind::kNoSpace;
      });
  send_priority(a);
  // The hook holds references to seen and writes, so it must be taken out before they go out of
  // scope, and before the second send_priority, which needs a working disk.
  talvir::testing::set_write_fault_injector(prev);
  EXPECT_EQ(state::last_error(a.status), LastError::DiskFull);
  auto texts = [&](size_t j) {
    std::vector<std::string> out;
    for (const auto& r : rows(*bench, 1, j)) out.push_back(r.text);
    return out;
  };
  EXPECT_EQ(texts(2), (std::vector<std::string>{"first", "second", "urgent"}));
  EXPECT_EQ(texts(3), (std::vector<std::string>{"first"}));
  a.priority.with([&](state::PriorityState& s) {
    // Member 2 is dropped from the selection because its message was stored; member 3 stays for
    // the next try.
    EXPECT_EQ(state::priority_selection(s, g), std::vector<ParticipantId>{p3});
    EXPECT_EQ(state::compose_draft(s, g), std::optional<std::string>("urgent"));
  });

  send_priority(a);
  EXPECT_EQ(state::last_error(a.status), LastError::None);
  // Unchanged by the second send: a selection still holding member 2 would have added another
  // "urgent" here.
  EXPECT_EQ(texts(2), (std::vector<std::string>{"first", "second", "urgent"}));
  EXPECT_EQ(texts(3), (std::vector<std::string>{"first", "urgent"}));
}

// Every write fails with EIO while the guard lives.
struct FailingDisk {
  // Works like FullDisk but with a fault that is not about space, so the error the user sees is
  // StorageUnavailable.
  FailingDisk() {
    prev = talvir::testing::set_write_fault_injector(
        [](talvir::testing::WriteStep) -> std::optional<talvir::testing::FaultKind> {
          return talvir::testing::FaultKind::kFail;
        });
  }
  ~FailingDisk() { talvir::testing::set_write_fault_injector(prev); }
  talvir::testing::FaultInjector prev;
};

// A send that cannot be stored for another reason than a full disk keeps the
// text where the user typed it and says it was not saved; with the disk
// back, the same text goes and the error clears.
TEST(Sending, AStoreThatFailsKeepsTheTextAndSaysSo) {
  struct Case {
    const char* name;
    bool priority;
  } cases[] = {{"message", false}, {"priority", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case, so that rows, posts and errors start from nothing.
    auto bench = bench_of(2);
    ASSERT_TRUE(bench);
    auto& a = bench->core(1);
    const GroupId g = bench->group();
    const std::vector<ParticipantId> who{bench->member(2).pid};
    // Where the text waits depends on the path: the dialog's draft or the priority compose. For
    // the compose it counts as kept only while the selection is still exactly the one made; a lost
    // recipient gives nullopt and fails the check.
    auto kept = [&]() -> std::optional<std::string> {
      if (!c.priority) return state::dialog_draft(a.dialog, g, 2);
      return a.priority.with([&](state::PriorityState& s) {
        return state::priority_selection(s, g) == who ? state::compose_draft(s, g) : std::nullopt;
      });
    };
    // Repeats what the user does. The priority path fills in recipients and text each time, so the
    // second call does not rely on what the first one left behind; kept() checks that separately.
    auto send = [&] {
      if (!c.priority) return bench->send_text(1, 2, "hello");
      *a.active_entity.lock() = g;
      a.priority.with([&](state::PriorityState& s) {
        state::add_priority_recipients(s, g, who);
        state::set_compose_draft(s, g, "hello");
      });
      send_priority(a);
    };
    {
      FailingDisk failing;
      send();
    }
    EXPECT_TRUE(rows(*bench, 1, 2).empty());
    EXPECT_EQ(bench->relay().count(RelayEndpoint::Outbox), 0u);
    // A plain write failure must not be reported as a full disk, or the user would go looking for
    // space to free.
    EXPECT_EQ(state::last_error(a.status), LastError::StorageUnavailable);
    EXPECT_EQ(kept(), std::optional<std::string>("hello"));

    send();
    auto r = rows(*bench, 1, 2);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "hello");
    EXPECT_EQ(r[0].status, MessageStatus::Sent);
    EXPECT_EQ(state::last_error(a.status), LastError::None);
    EXPECT_EQ(kept(), std::nullopt);
  }
}

// B cannot write while A's message waits at the relay: nothing of it is
// acknowledged, and B reads it again ever more rarely rather than at every
// ring. The first due pass after the disk is back stores it and
// acknowledges it.
TEST(Sending, AReceiverThatCannotWriteBacksOffAndThenStores) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  bench->send_text(1, 2, "hello");
  ASSERT_EQ(bench->frames_for(2).size(), 1u);
  // Both counters already include traffic from setting up the bench, so the checks use
  // differences.
  const size_t reads_before = bench->relay().count(RelayEndpoint::Inbox);
  const size_t acks_before = bench->relay().count(RelayEndpoint::Ack);
  {
    // Begins only after the sender has finished: the hook would fail member 1's writes too, and
    // then no frame would be waiting.
    FailingDisk failing;
    // Ten seconds of rings, ten a second.
    for (int i = 0; i < 100; ++i) {
      bench->step(2);
      bench->clock().advance(std::chrono::milliseconds(100));
    }
  }
  // The gaps between passes double, 1, 2 and then 4 seconds, and the next would put a pass at 15
  // seconds, after the loop has ended. A read at every ring would give at least 100.
  const size_t reads = bench->relay().count(RelayEndpoint::Inbox) - reads_before;
  EXPECT_GE(reads, 2u);   // it does try again
  EXPECT_LE(reads, 12u);  // passes at 0, 1, 3 and 7 s: a few reads each
  // The relay keeps the frame until it is acknowledged, so the message cannot be lost while the
  // receiver is unable to store it.
  EXPECT_EQ(bench->frames_for(2).size(), 1u);
  EXPECT_EQ(bench->relay().count(RelayEndpoint::Ack), acks_before);

  // Well past any wait the back-off can have reached: a step made sooner might not be due and
  // would read nothing.
  bench->clock().advance(std::chrono::seconds(30));
  bench->step(2);
  auto r = rows(*bench, 2, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "hello");
  EXPECT_TRUE(bench->frames_for(2).empty());
  // Exactly one acknowledgement, and it comes after the row was stored.
  EXPECT_EQ(bench->relay().count(RelayEndpoint::Ack), acks_before + 1);
  // Stored, not only shown.
  ASSERT_TRUE(bench->restart(2));
  ASSERT_EQ(rows(*bench, 2, 1).size(), 1u);
}

// A's chat MANIFEST of a second group does not read after a restart. A
// message there is not stored: no row, nothing of it leaves, the text kept
// with the error; one in the bench's group meanwhile is posted and Sent.
// Once the MANIFEST reads again the kept text goes.
TEST(Sending, AnotherGroupsDamagedChatLogHoldsOnlyItsOwnSends) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  auto added = bench->add_group();
  ASSERT_TRUE(added.ok()) << added.error();
  const GroupId y = *added;
  // Identities and mailboxes in the added group come from its seats; member(i) and the rows helper
  // belong to the bench's first group.
  auto y_rows = [&](size_t i, size_t j) {
    return bench->core(i).chat->dialog_rows(chat::DialogKey::of(y, bench->seat(y, i).pid, bench->seat(y, j).pid),
                                            SIZE_MAX);
  };
  auto y_frames = [&] { return bench->relay().frames(bench->seat(y, 2).mailbox).size(); };
  // The first message makes sure that the second group's log and its MANIFEST exist before the
  // file is damaged.
  bench->send_text_in(y, 1, 2, "y0");
  ASSERT_EQ(y_frames(), 1u);
  const auto manifest = chat::chat_manifest_path(bench->member(1).data_dir, y);
  std::ifstream in(manifest, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const Bytes good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stream is local, so the file is closed and complete when the call returns, ahead of the
  // restart or send that reads it.
  auto put = [&](const Bytes& bytes) {
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  Bytes bad = good;
  // Flips one bit in the middle and keeps the length, so that the file is damaged rather than
  // missing or cut short.
  bad[bad.size() / 2] ^= 1;
  put(bad);
  // The restart makes the core read the damaged file; the running one had its log open already.
  ASSERT_TRUE(bench->restart(1));

  auto& a = bench->core(1);
  bench->send_text_in(y, 1, 2, "y1");
  EXPECT_TRUE(y_rows(1, 2).empty()) << "a row shown that is not stored";
  EXPECT_EQ(y_frames(), 1u) << "nothing posted that is not stored";
  EXPECT_EQ(state::last_error(a.status), LastError::StorageUnavailable);
  EXPECT_EQ(state::dialog_draft(a.dialog, y, 2), std::optional<std::string>("y1"));

  // The persist cycle may still fail for the other group. make_send_durable asks only about the
  // group being sent to, so this message goes out.
  bench->send_text(1, 2, "x1");
  auto r = rows(*bench, 1, 2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, MessageStatus::Sent);
  EXPECT_EQ(bench->frames_for(2).size(), 1u);
  // The send in the first group clears the draft of its own dialog and leaves the text kept for
  // the other group alone.
  EXPECT_EQ(state::dialog_draft(a.dialog, y, 2), std::optional<std::string>("y1"));

  // No restart follows: the running core has to recover by itself once the file reads again.
  put(good);
  bench->send_text_in(y, 1, 2, "y1");
  auto held = y_rows(1, 2);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].status, MessageStatus::Sent);
  EXPECT_EQ(y_frames(), 2u);
  bench->step(2);
  auto got = y_rows(2, 1);
  // Member 2 has not been stepped before, so "y0" and "y1" arrive together, in the order they were
  // posted.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text, "y1");
}

TEST(Sending, OnlyTheOwnerBroadcastsSettings) {
  auto bench = bench_of();
  ASSERT_TRUE(bench);
  auto& owner = bench->core(1);
  const GroupId g = bench->group();
  // The stamp is version, time of the change and the dirty mark. The first two travel in the frame
  // and are compared after decoding; the mark stays local and shows that the change still has to
  // go out.
  owner.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) { m[g] = {258, 1'700'000'123, true}; });
  ASSERT_TRUE(send_group_settings(owner, g));
  for (size_t j : {2, 3}) {
    auto frames = bench->frames_for(j);
    ASSERT_EQ(frames.size(), 1u) << j;
    auto f = messaging::decode_group_settings(frames[0]);
    ASSERT_TRUE(f.ok()) << j;
    EXPECT_EQ(f->group, g);
    EXPECT_EQ(f->size_limit, 3);
    EXPECT_EQ(f->lifetime_code, code_of(Lifetime::Unlimited));
    EXPECT_EQ(f->name, std::optional<std::string>("bench"));
    EXPECT_EQ(f->version, 258u);
    EXPECT_EQ(f->updated_unix, 1'700'000'123u);
  }
  // Cleared because a member's mailbox accepted the frame and the stamp was still the one that had
  // been sent.
  EXPECT_FALSE(owner.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) { return m[g].dirty; }));

  // A member's stamp stays as it is and nothing goes out, whoever asks.
  auto& member = bench->core(2);
  member.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) { m[g] = {300, 1, true}; });
  // The role check comes before the stamp is read and before any post, so a refusal changes
  // nothing.
  EXPECT_FALSE(send_group_settings(member, g));
  EXPECT_EQ(bench->frames_for(1).size(), 0u);
  // This one frame is the owner's earlier broadcast; the member's call has added none.
  EXPECT_EQ(bench->frames_for(3).size(), 1u);
  EXPECT_TRUE(member.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) { return m[g].dirty; }));
}

TEST(Sending, SettingsThatReachNobodyStayDirty) {
  auto bench = bench_of();
  ASSERT_TRUE(bench);
  auto& owner = bench->core(1);
  const GroupId g = bench->group();
  owner.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) { m[g] = {1, 1, true}; });
  // Both other members refuse, one with a retryable error and one with a final one. For settings
  // the difference does not matter: a single accepted post would clear the mark, and here there is
  // none.
  bench->relay().inject_for(bench->member(2).mailbox, RelayFault::with_status(503));
  bench->relay().inject_for(bench->member(3).mailbox, RelayFault::with_status(410));
  EXPECT_FALSE(send_group_settings(owner, g));
  EXPECT_TRUE(owner.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) { return m[g].dirty; }));
}

TEST(Sending, ARestartFromAnOlderSnapshotNeverReusesATransaction) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  bench->send_text(1, 2, "one");
  // The step gets the state after "one" into the snapshot file before it is copied.
  bench->step(1);
  const auto snap = bench->member(1).data_dir / snapshot::kSnapshotFileName;
  const auto old = bench->member(1).data_dir / "older.bin";
  std::filesystem::copy_file(snap, old);
  bench->send_text(1, 2, "two");
  // A note to oneself takes a number from the same counter, so the highest number ends up in a
  // different dialog from "two".
  bench->send_text(1, 1, "three");
  bench->step(1);
  uint64_t top = 0;
  // Looks through both dialogs: with the one to member 2 alone, the number of "three" would be
  // missed and the last check would be too weak.
  for (size_t j : {1, 2})
    for (const auto& r : rows(*bench, 1, j)) top = std::max(top, r.client_txn_id);
  // Puts the earlier snapshot back while the chat log keeps all three rows, so the two disagree
  // about how far the numbers have gone.
  std::filesystem::copy_file(old, snap, std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(bench->restart(1));
  EXPECT_EQ(rows(*bench, 1, 2).size(), 2u);
  // txn_seq is the next number to hand out, so it must lie above the highest one used, not equal
  // it. raise_txn_floor takes the top number found in the restored rows and moves the counter to
  // one more: a top of 3 gives at least 4.
  EXPECT_GT(bench->core(1).txn_seq.load(), top);
}

TEST(Sending, ATokenTheRelayDroppedIsReplacedOnceAndTheMessageGoes) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  bench->send_text(1, 2, "before");
  // Taken after the first message, so the token the sender already holds is part of the count.
  const size_t tokens = bench->relay().count(RelayEndpoint::Token);
  // The relay forgets every token; the sender still holds its own.
  bench->relay().revoke_all_tokens();
  // This post meets the refusal: the old token is dropped, a new one fetched and the same frame
  // posted again, all within one send. The message after it finds the new token in place.
  bench->send_text(1, 2, "after");
  bench->send_text(1, 2, "and later");
  auto r = rows(*bench, 1, 2);
  ASSERT_EQ(r.size(), 3u);
  for (const auto& row : r) EXPECT_EQ(row.status, MessageStatus::Sent) << row.text;
  EXPECT_EQ(bench->relay().count(RelayEndpoint::Token), tokens + 1) << "one new token, then kept";
  // Three frames for three messages: the refused post put nothing in the mailbox.
  EXPECT_EQ(bench->frames_for(2).size(), 3u);
}

// Frames outside messages follow the same token rule: a change must not be
// lost because the relay dropped the token the device still holds.
TEST(Sending, SettingsAndAcknowledgementsGoWithANewTokenAfterTheRelayDroppedIt) {
  auto bench = bench_of();
  ASSERT_TRUE(bench);
  auto& owner = bench->core(1);
  const GroupId g = bench->group();
  owner.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) { m[g] = {1, 1'700'000'000, true}; });
  ASSERT_TRUE(send_group_settings(owner, g));
  // With the broadcast above, this makes sure that both the owner and member 2 hold a token before
  // the relay drops them. No priority message was sent here; 41 and 42 serve to tell the two
  // acknowledgements apart.
  send_priority_ack(bench->core(2), g, bench->member(1).pid, 41);
  ASSERT_EQ(bench->frames_for(1).size(), 1u);
  bench->relay().revoke_all_tokens();

  // A newer version with the mark set again, as a change made after the first broadcast would
  // leave it.
  owner.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) { m[g] = {2, 1'700'000'100, true}; });
  EXPECT_TRUE(send_group_settings(owner, g));
  EXPECT_FALSE(owner.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) { return m[g].dirty; }));
  for (size_t j : {2, 3}) {
    auto frames = bench->frames_for(j);
    ASSERT_EQ(frames.size(), 2u) << j;
    // The first frame is version 1 from before the tokens were dropped, so the one to decode is
    // the second.
    auto f = messaging::decode_group_settings(frames[1]);
    ASSERT_TRUE(f.ok()) << j;
    EXPECT_EQ(f->version, 2u);
  }
  send_priority_ack(bench->core(2), g, bench->member(1).pid, 42);
  auto acks = bench->frames_for(1);
  ASSERT_EQ(acks.size(), 2u);
  auto ack = messaging::decode_priority_ack(acks[1]);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->client_txn_id, 42u);
}

// A row whose send an earlier process began and never finished.
TEST(Sending, AnOwnRowRestoredSendingIsPendingAgainAndGoesOut) {
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  auto& a = bench->core(1);
  const auto key = dialog(*bench, 1, 2);
  // Takes a number as a real send does, so that the row does not clash with a later one.
  const uint64_t txn = a.txn_seq.fetch_add(1);
  // Stops where a process would that died after storing the row and before any post: no frame
  // leaves and the status is not moved on.
  auto id = a.chat->append_plain(key, bench->member(1).pid, "interrupted", txn);
  ASSERT_TRUE(id.ok());
  // The persist cycle writes marked groups, so without the mark the row would not be on disk and
  // the restart would find none.
  mark_group_dirty(a, bench->group());
  ASSERT_TRUE(run_persist_cycle(a));
  ASSERT_TRUE(persist_snapshot_locked(a));
  ASSERT_TRUE(bench->restart(1));
  auto r = rows(*bench, 1, 2);
  ASSERT_EQ(r.size(), 1u);
  // A row left in Sending would have nobody to finish it, as the send that owned it is gone.
  // pend_interrupted_sends turns such rows Pending so that the pump takes them up.
  EXPECT_EQ(r[0].status, MessageStatus::Pending);
  bench->step(1);
  EXPECT_EQ(rows(*bench, 1, 2)[0].status, MessageStatus::Sent);
  bench->step(2);
  auto got = rows(*bench, 2, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "interrupted");
}

// The sender dies while its post to the partner is on the relay and
// unanswered: the frame has left, nothing after it ran.
TEST(Sending, ACrashAfterThePostKeepsTheRowAndNeverReusesItsNumber) {
  using namespace std::chrono_literals;
  auto bench = bench_of(2);
  ASSERT_TRUE(bench);
  // A complete exchange first, so that token, mailbox and dialog are in place and the child's send
  // has little left to do before its post.
  bench->send_text(1, 2, "warm-up");
  bench->step(2);
  // The relay puts the frame in the mailbox at once but holds back its answer for five seconds,
  // which leaves time to kill the sender between the two.
  bench->relay().inject_for(bench->member(2).mailbox, RelayFault::stall_for(5s).queued_anyway());
  // The child works on a copy of the bench's memory. What it does reaches the parent only through
  // the files on disk and the relay, just as after a real crash.
  pid_t child = fork();
  if (child == 0) {
    bench->send_text(1, 2, "first");
    // _exit skips destructors and exit handlers, so the child does not take down a bench whose
    // files and sockets the parent still uses.
    _exit(3);  // the post was answered: the kill came too late
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  // A queued frame proves that the post has left the child. The limit of 20 seconds keeps the test
  // from hanging when that does not happen.
  while (bench->relay().queued(bench->member(2).mailbox) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  ::kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, so that it cannot still be writing the files the restart
  // is about to read.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  bench->relay().cut_connections();  // the child's request shares the test's sockets
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  // Drops the parent's memory of member 1, which knows nothing of "first", and loads the row that
  // the child had written before it posted.
  ASSERT_TRUE(bench->restart(1));
  bench->go_online(1);
  auto r = rows(*bench, 1, 2);
  ASSERT_EQ(r.size(), 2u) << "the row of a posted message is kept";
  EXPECT_EQ(r[1].text, "first");

  bench->send_text(1, 2, "second");
  bench->step(1);  // the pump sends "first" again
  bench->step(2);
  std::vector<std::string> got;
  for (const auto& row : rows(*bench, 2, 1)) got.push_back(row.text);
  // The relay already holds the child's frame and the pump posts the row again, yet "first" must
  // appear once. "second" needs a number of its own so that it is not taken for that repeat.
  EXPECT_EQ(got, (std::vector<std::string>{"warm-up", "first", "second"}));
  for (const auto& row : rows(*bench, 1, 2)) EXPECT_EQ(row.status, MessageStatus::Sent) << row.text;
}

}  // namespace sending_test
}  // namespace talvir::core
