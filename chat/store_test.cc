// The in-memory chat store: changes, counters, marks, the journal, replay.
#include "chat/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <variant>

#include "chat/message.h"

namespace talvir::chat {
namespace store_test {

ParticipantId pid(uint8_t first, uint8_t last = 0) {
  std::array<uint8_t, 16> b{};
  b[0] = first;
  b[15] = last;
  return ParticipantId(b);
}
GroupId gid(uint8_t first) {
  std::array<uint8_t, 16> b{};
  b[0] = first;
  b[15] = 0xee;
  return GroupId(b);
}
AttachmentId aid(uint8_t x) { return AttachmentId(std::array<uint8_t, 16>{x, x}); }
AttachmentRef att(uint8_t x) {
  AttachmentRef a;
  a.attachment_id = aid(x);
  a.kind = 4;
  a.size = 10;
  a.mime = "application/pdf";
  a.filename = "f.pdf";
  return a;
}

const GroupId G = gid(1);
const ParticipantId ME = pid(0x10);
const ParticipantId PEER = pid(0x20);
const ParticipantId OTHER = pid(0x30);
const DialogKey D = DialogKey::of(G, ME, PEER);

Bytes message(const ParticipantId& to, uint64_t txn, MessageKind kind = MessageKind::Plain, std::string text = "hi",
              std::vector<AttachmentRef> refs = {}) {
  DialogMessageV1 m;
  m.peer_pid_bytes = to;
  m.text = std::move(text);
  m.sent_at_unix = 1000;
  m.client_txn_id = txn;
  m.kind = kind;
  for (auto& r : refs) {
    AttachmentDescriptorV1 d;
    d.reference = r;
    d.handle = "h-" + std::to_string(m.attachments.size());
    m.attachments.push_back(d);
  }
  return *encode_v1(m);
}

class StoreTest : public ::testing::Test {
 protected:
  FakeClock clock{1'700'000'123'456};
  FakeRng rng{7};
  ChatStore store{clock, rng};

  MessageId own(const DialogKey& d, uint64_t txn, MessageKind kind = MessageKind::Plain) {
    return *store.append_with_kind(d, ME, "own " + std::to_string(txn), txn, kind);
  }
  MessageId recv(uint64_t txn, MessageKind kind = MessageKind::Plain, const ParticipantId& from = PEER) {
    auto r = store.append_received(G, from, ME, message(ME, txn, kind));
    EXPECT_TRUE(r.ok());
    return *r;
  }
  KindCounts unread(const GroupId& g = G) {
    auto m = store.unread_counts_by_group();
    auto it = m.find(g);
    return it == m.end() ? KindCounts{} : it->second;
  }
  uint64_t revision(const DialogKey& d = D) { return store.dialog_snapshot(d).revision; }
  std::optional<DialogChange> mark(const DialogKey& d = D) {
    for (auto& e : store.changed_dialogs())
      if (e.key == d) return e.change;
    return std::nullopt;
  }
};

// ---- append ----

TEST_F(StoreTest, AppendBuildsOwnRow) {
  auto id = store.append_plain(D, ME, " ", 5);
  ASSERT_TRUE(id.ok());
  auto rows = store.dialog_rows(D, 10);
  ASSERT_EQ(rows.size(), 1u);
  const ChatRow& r = rows[0];
  EXPECT_EQ(r.id, *id);
  EXPECT_EQ((r.id.bytes()[6] & 0xf0), 0x40);  // version 4
  EXPECT_EQ((r.id.bytes()[8] & 0xc0), 0x80);
  EXPECT_EQ(r.text, " ");
  EXPECT_EQ(r.sent_at_unix, 1'700'000'123u);
  EXPECT_FALSE(r.received_at_unix);
  EXPECT_EQ(r.status, MessageStatus::Sending);
  EXPECT_TRUE(r.is_read);
  EXPECT_FALSE(r.acknowledged);
  EXPECT_EQ(unread(), KindCounts{});
  auto j = store.take_journal(G);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(std::get<feed::Msg>(j[0]).row, to_persisted_row(r));
}

TEST_F(StoreTest, AppendRefusals) {
  std::vector<AttachmentRef> ten, eleven;
  for (uint8_t i = 0; i < 10; ++i) ten.push_back(att(i));
  eleven = ten;
  eleven.push_back(att(10));
  struct Case {
    Result<MessageId, ChatError> r;
    std::optional<std::string_view> error;
  };
  Case cases[] = {
      {store.append_plain(D, ME, "", 1), texts::kTextEmpty},
      {store.append_with_attachments(D, ME, "x", 1, MessageKind::Plain, {}), texts::kNoAttachments},
      {store.append_with_attachments(D, ME, "", 1, MessageKind::Plain, {}), texts::kNoAttachments},
      {store.append_with_attachments(D, ME, "x", 1, MessageKind::Plain, eleven), texts::kTooManyAttachments},
      {store.append_with_attachments(D, ME, "", 1, MessageKind::Plain, ten), texts::kTextEmpty},
      {store.append_with_attachments(D, ME, "x", 1, MessageKind::Plain, ten), std::nullopt},
  };
  for (auto& c : cases) {
    if (c.error) {
      ASSERT_FALSE(c.r.ok());
      EXPECT_EQ(c.r.error(), (ChatError{ChatErrorKind::InvalidInput, *c.error}));
    } else {
      EXPECT_TRUE(c.r.ok());
    }
  }
  auto rows = store.dialog_rows(D, 100);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attachments.size(), 10u);
  EXPECT_EQ(store.take_journal(G).size(), 1u);
}

TEST_F(StoreTest, ClockBeforeEpochGivesZero) {
  clock.set_wall_ms(-5000);
  own(D, 1);
  recv(2);
  auto rows = store.dialog_rows(D, 10);
  EXPECT_EQ(rows[0].sent_at_unix, 0u);
  EXPECT_EQ(rows[1].received_at_unix, std::optional<uint64_t>(0));
}

// ---- status table ----

TEST_F(StoreTest, StatusTransitionTable) {
  using S = MessageStatus;
  const S all[] = {S::Sending, S::Pending, S::Sent, S::Failed, S::Received};
  auto row_in = [&](S s, uint64_t txn) -> MessageId {
    if (s == S::Received) return recv(txn);
    MessageId id = own(D, txn);
    if (s == S::Sent || s == S::Pending || s == S::Failed) {
      EXPECT_TRUE(store.set_status(D, id, s));
    }
    return id;
  };
  const std::pair<S, S> allowed[] = {{S::Sending, S::Pending}, {S::Sending, S::Sent}, {S::Sending, S::Failed},
                                     {S::Pending, S::Sending}, {S::Pending, S::Sent}, {S::Pending, S::Failed},
                                     {S::Failed, S::Sending}};
  uint64_t txn = 100;
  for (S from : all) {
    for (S to : all) {
      MessageId id = row_in(from, ++txn);
      store.take_journal(G);
      uint64_t rev = revision();
      bool expect = std::find(std::begin(allowed), std::end(allowed), std::pair{from, to}) != std::end(allowed);
      SCOPED_TRACE(::testing::Message() << int(from) << " -> " << int(to));
      EXPECT_EQ(store.set_status(D, id, to), expect);
      EXPECT_EQ(store.status_of(D, id), expect ? to : from);
      auto j = store.take_journal(G);
      if (expect) {
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(std::get<feed::Status>(j[0]), (feed::Status{id, D.pair_lo, D.pair_hi, status_code(to)}));
        EXPECT_EQ(revision(), rev + 1);
      } else {
        EXPECT_TRUE(j.empty());
        EXPECT_EQ(revision(), rev);
      }
    }
  }
  EXPECT_FALSE(store.set_status(D, MessageId(std::array<uint8_t, 16>{9}), S::Sent));
  EXPECT_FALSE(store.set_status(DialogKey::of(G, ME, OTHER), MessageId(), S::Sent));
}

TEST(StatusCodes, ConversionBothWays) {
  using S = MessageStatus;
  const std::pair<S, uint8_t> table[] = {
      {S::Sending, 0}, {S::Pending, 4}, {S::Sent, 1}, {S::Failed, 2}, {S::Received, 3}};
  for (auto [s, c] : table) {
    EXPECT_EQ(status_code(s), c);
    EXPECT_EQ(status_from_code(c), s);
  }
  for (int c : {5, 9, 255}) EXPECT_EQ(status_from_code(static_cast<uint8_t>(c)), S::Sending);
  EXPECT_EQ(kind_from_code(1), MessageKind::Priority);
  for (int c : {0, 2, 255}) EXPECT_EQ(kind_from_code(static_cast<uint8_t>(c)), MessageKind::Plain);
}

// ---- append_received ----

TEST_F(StoreTest, ReceivedRowAndDuplicateRule) {
  MessageId first = recv(7, MessageKind::Priority);
  auto rows = store.dialog_rows(D, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, MessageStatus::Received);
  EXPECT_FALSE(rows[0].is_read);
  EXPECT_EQ(rows[0].sender, PEER);
  EXPECT_EQ(rows[0].sent_at_unix, 1000u);
  EXPECT_EQ(rows[0].received_at_unix, std::optional<uint64_t>(1'700'000'123));
  EXPECT_EQ(unread(), (KindCounts{0, 1}));
  store.take_journal(G);
  uint64_t rev = revision();

  // Same sender and number again: the stored id, nothing else changes.
  EXPECT_EQ(recv(7, MessageKind::Priority), first);
  EXPECT_EQ(store.dialog_rows(D, 10).size(), 1u);
  EXPECT_EQ(unread(), (KindCounts{0, 1}));
  EXPECT_TRUE(store.take_journal(G).empty());
  EXPECT_EQ(revision(), rev);

  // Still a duplicate after the row is gone.
  ASSERT_TRUE(store.remove_message(D, first));
  store.take_journal(G);
  rev = revision();
  EXPECT_EQ(recv(7, MessageKind::Priority), first);
  EXPECT_TRUE(store.dialog_rows(D, 10).empty());
  EXPECT_TRUE(store.take_journal(G).empty());
  EXPECT_EQ(revision(), rev);
  EXPECT_TRUE(store.fold_received(G));
  EXPECT_EQ(store.received_totals(), (KindCounts{0, 1}));
}

// A message into a dialog in view is stored read, in the same step: the
// unread count never counts it, and an earlier unread row is read with it.
TEST_F(StoreTest, AReceivedRowInViewIsStoredRead) {
  recv(6);
  ASSERT_EQ(unread(), (KindCounts{1, 0}));
  auto decoded = decode_v1(message(ME, 7, MessageKind::Priority));
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(store.append_received(G, PEER, ME, *decoded, true).ok());
  auto rows = store.dialog_rows(D, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].is_read);
  EXPECT_TRUE(rows[1].is_read);
  EXPECT_EQ(unread(), (KindCounts{0, 0}));
  // A repeat in view marks what is still unread, and stores nothing new.
  recv(8);
  ASSERT_TRUE(store.append_received(G, PEER, ME, *decoded, true).ok());
  EXPECT_EQ(store.dialog_rows(D, 10).size(), 3u);
  EXPECT_EQ(unread(), (KindCounts{0, 0}));
}

TEST_F(StoreTest, SameTransactionElsewhereIsNotADuplicate) {
  recv(7);
  recv(7, MessageKind::Plain, OTHER);  // another sender: another dialog
  auto in_other_group = store.append_received(gid(2), PEER, ME, message(ME, 7));
  ASSERT_TRUE(in_other_group.ok());
  // The own row with the same number does not enter the duplicate set.
  own(D, 8);
  recv(8);
  EXPECT_EQ(store.dialog_rows(D, 10).size(), 3u);
  EXPECT_EQ(store.dialog_rows(DialogKey::of(G, ME, OTHER), 10).size(), 1u);
  EXPECT_EQ(store.dialog_rows(DialogKey::of(gid(2), ME, PEER), 10).size(), 1u);
  EXPECT_EQ(unread(), (KindCounts{3, 0}));
}

TEST_F(StoreTest, ReceivedRefusals) {
  auto wrong_peer = store.append_received(G, PEER, ME, message(OTHER, 1));
  ASSERT_FALSE(wrong_peer.ok());
  EXPECT_EQ(wrong_peer.error(), (ChatError{ChatErrorKind::BadMessage, texts::kPeerMismatch}));
  auto garbage = store.append_received(G, PEER, ME, as_bytes("{\"text\":1}"));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error(), (ChatError{ChatErrorKind::BadMessage, texts::kDecodeFailed}));
  EXPECT_TRUE(store.dialog_rows(D, 10).empty());
  EXPECT_TRUE(store.take_journal(G).empty());
  EXPECT_FALSE(store.fold_all_received());
  // An empty text is accepted from a peer.
  EXPECT_TRUE(store.append_received(G, PEER, ME, message(ME, 2, MessageKind::Plain, "")).ok());
}

// A text of the senders' own bound is kept; one byte more is refused whole,
// whatever its kind, before it takes a row or a place among the seen copies.
TEST_F(StoreTest, ReceivedTextAboveTheSendersBoundIsRefused) {
  for (MessageKind kind : {MessageKind::Plain, MessageKind::Priority}) {
    const uint64_t txn = kind == MessageKind::Plain ? 10 : 20;
    auto over = store.append_received(G, PEER, ME, message(ME, txn, kind, std::string(kMaxTextBytes + 1, 'x')));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), (ChatError{ChatErrorKind::BadMessage, texts::kReceivedTooLong}));
    EXPECT_EQ(store.dialog_rows(D, 10).size(), kind == MessageKind::Plain ? 0u : 1u);
    auto at = store.append_received(G, PEER, ME, message(ME, txn, kind, std::string(kMaxTextBytes, 'x')));
    ASSERT_TRUE(at.ok());
  }
  auto rows = store.dialog_rows(D, 10);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(r.text.size(), kMaxTextBytes);
}

TEST_F(StoreTest, ReceivedKeepsAttachmentReferences) {
  auto id = store.append_received(G, PEER, ME, message(ME, 3, MessageKind::Plain, "cap", {att(1), att(2)}));
  ASSERT_TRUE(id.ok());
  auto rows = store.dialog_rows(D, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attachments, (std::vector<AttachmentRef>{att(1), att(2)}));
  // The recipient of a received row is oneself.
  EXPECT_EQ(store.locate_attachment(G, aid(2)), (AttachmentLocation{ME, 3}));
}

TEST(DialogKeyOrder, UnsignedBytewise) {
  ParticipantId a = pid(0x80), b = pid(0x7f);
  DialogKey k = DialogKey::of(G, a, b);
  EXPECT_EQ(k.pair_lo, b);
  EXPECT_EQ(k.pair_hi, a);
  EXPECT_EQ(DialogKey::of(G, b, a), k);
  DialogKey self = DialogKey::of(G, a, a);
  EXPECT_EQ(self.pair_lo, self.pair_hi);
  // Received rows land in the ordered dialog whichever side is higher.
  FakeClock clock;
  FakeRng rng;
  ChatStore store(clock, rng);
  ASSERT_TRUE(store.append_received(G, a, b, message(b, 1)).ok());
  EXPECT_EQ(store.dialog_rows(k, 5).size(), 1u);
}

// ---- unread counters across every change ----

TEST_F(StoreTest, UnreadCountersAfterEveryChange) {
  const DialogKey D2 = DialogKey::of(G, ME, OTHER);
  MessageId p1, q1, q2;
  struct Step {
    const char* what;
    std::function<void()> run;
    KindCounts expect;
  };
  std::vector<Step> steps = {
      {"plain in", [&] { p1 = recv(1); }, {1, 0}},
      {"priority in", [&] { q1 = recv(2, MessageKind::Priority); }, {1, 1}},
      {"second priority", [&] { q2 = recv(3, MessageKind::Priority); }, {1, 2}},
      {"own row", [&] { own(D, 4); }, {1, 2}},
      {"other dialog", [&] { recv(5, MessageKind::Plain, OTHER); }, {2, 2}},
      {"remove unread priority", [&] { EXPECT_TRUE(store.remove_message(D, q1)); }, {2, 1}},
      {"ack does not read", [&] { EXPECT_TRUE(store.acknowledge_priority(D, q2)); }, {2, 1}},
      {"mark read", [&] { EXPECT_EQ(store.mark_read(D), 2u); }, {1, 0}},
      {"remove read row", [&] { EXPECT_TRUE(store.remove_message(D, p1)); }, {1, 0}},
      {"destroy other", [&] { EXPECT_EQ(store.destroy_dialog(D2), 1u); }, {0, 0}},
      {"plain again", [&] { recv(6); }, {1, 0}},
      {"purge group", [&] { EXPECT_EQ(store.purge_group(G), 3u); }, {0, 0}},
  };
  for (auto& s : steps) {
    s.run();
    EXPECT_EQ(unread(), s.expect) << s.what;
    bool present = store.unread_counts_by_group().contains(G);
    EXPECT_EQ(present, s.expect.plain + s.expect.priority > 0) << s.what;
    auto flags = store.unread_flags_by_group();
    if (present) {
      EXPECT_EQ(flags[G], (UnreadFlags{s.expect.plain > 0, s.expect.priority > 0})) << s.what;
    } else {
      EXPECT_FALSE(flags.contains(G)) << s.what;
    }
  }
}

TEST_F(StoreTest, MarkReadWithoutUnreadChangesNothing) {
  own(D, 1);
  uint64_t rev = revision();
  auto m = mark();
  store.take_journal(G);
  EXPECT_EQ(store.mark_read(D), 0u);
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(mark(), m);
  EXPECT_TRUE(store.take_journal(G).empty());
  EXPECT_EQ(store.mark_read(DialogKey::of(G, ME, OTHER)), 0u);
}

// ---- revisions and change marks ----

TEST_F(StoreTest, RevisionsAndMarks) {
  MessageId a = own(D, 1);
  EXPECT_EQ(revision(), 1u);
  EXPECT_EQ(mark(), (DialogChange{1, false}));
  EXPECT_EQ(store.touch_dialog(D), std::optional<uint64_t>(2));
  EXPECT_EQ(store.take_journal(G).size(), 1u);  // the touch wrote nothing
  EXPECT_FALSE(store.touch_dialog(DialogKey::of(G, ME, OTHER)));

  EXPECT_FALSE(store.clear_dialog_change(D, 1));
  EXPECT_TRUE(store.clear_dialog_change(D, 2));
  EXPECT_FALSE(mark());

  // Removing the last row removes the dialog; its revision goes on.
  ASSERT_TRUE(store.remove_message(D, a));
  EXPECT_EQ(mark(), (DialogChange{3, false}));
  EXPECT_FALSE(store.touch_dialog(D));
  own(D, 2);
  EXPECT_EQ(revision(), 4u);
}

TEST_F(StoreTest, DestroyedMarkRefusesEverything) {
  MessageId a = own(D, 1);
  recv(2);
  store.touch_dialog(D);  // revision 3
  store.take_journal(G);
  EXPECT_EQ(store.destroy_dialog(D), 2u);
  EXPECT_EQ(mark(), (DialogChange{4, true}));
  EXPECT_EQ(revision(), 0u);
  EXPECT_EQ(store.destroy_dialog(D), 0u);
  auto j = store.take_journal(G);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(std::get<feed::PurgePair>(j[0]), (feed::PurgePair{D.pair_lo, D.pair_hi}));

  auto app = store.append_plain(D, ME, "x", 3);
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), (ChatError{ChatErrorKind::DialogDestroyed, texts::kAppendDestroyed}));
  auto in = store.append_received(G, PEER, ME, message(ME, 9));
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error(), (ChatError{ChatErrorKind::DialogDestroyed, texts::kReceivedDestroyed}));
  EXPECT_FALSE(store.set_status(D, a, MessageStatus::Sent));
  EXPECT_FALSE(store.remove_message(D, a));
  EXPECT_EQ(store.mark_read(D), 0u);
  EXPECT_FALSE(store.touch_dialog(D));
  EXPECT_FALSE(store.acknowledge_priority(D, a));
  EXPECT_TRUE(store.take_journal(G).empty());
  EXPECT_EQ(mark(), (DialogChange{4, true}));

  EXPECT_FALSE(store.clear_dialog_change(D, 3));
  EXPECT_TRUE(store.clear_dialog_change(D, 4));
  ASSERT_TRUE(store.append_plain(D, ME, "x", 3).ok());
  EXPECT_EQ(revision(), 1u);
  // The duplicate set went with the dialog.
  EXPECT_NE(recv(2), MessageId());
  EXPECT_EQ(store.dialog_rows(D, 10).size(), 2u);
}

TEST_F(StoreTest, DestroyUnknownDialogLeavesNoMark) {
  DialogKey never = DialogKey::of(G, ME, OTHER);
  EXPECT_EQ(store.destroy_dialog(never), 0u);
  EXPECT_FALSE(mark(never));
  EXPECT_TRUE(store.take_journal(G).empty());
  // Known only by an ordinary mark (revisions entry kept): marked destroyed.
  MessageId a = own(never, 1);
  store.remove_message(never, a);
  store.take_journal(G);
  EXPECT_EQ(store.destroy_dialog(never), 0u);
  EXPECT_EQ(mark(never), (DialogChange{3, true}));
  EXPECT_EQ(store.take_journal(G).size(), 1u);
}

TEST_F(StoreTest, PurgeGroupDropsJournalAndMarksEveryKnownDialog) {
  const DialogKey D2 = DialogKey::of(G, ME, OTHER);
  const DialogKey D3 = DialogKey::of(G, PEER, OTHER);
  const DialogKey elsewhere = DialogKey::of(gid(2), ME, PEER);
  own(D, 1);
  recv(2);
  MessageId gone = own(D2, 3);
  store.remove_message(D2, gone);  // D2 only has a revision now
  own(elsewhere, 4);
  EXPECT_EQ(store.purge_group(G), 2u);
  EXPECT_TRUE(store.take_journal(G).empty());
  EXPECT_EQ(store.take_journal(gid(2)).size(), 1u);
  EXPECT_TRUE(mark(D)->destroyed);
  EXPECT_TRUE(mark(D2)->destroyed);
  EXPECT_FALSE(mark(D3));
  EXPECT_FALSE(mark(elsewhere)->destroyed);
  EXPECT_EQ(mark(D)->revision, 3u);
  // Received counts stay until folded.
  EXPECT_TRUE(store.fold_received(G));
}

TEST_F(StoreTest, ChangedDialogsOrder) {
  // Equal revisions sort by group, then pair_lo, then pair_hi, unsigned.
  const DialogKey a = DialogKey::of(gid(0x80), pid(1), pid(2));
  const DialogKey b = DialogKey::of(gid(0x7f), pid(3), pid(4));
  const DialogKey c = DialogKey::of(gid(0x7f), pid(1), pid(0x90));
  const DialogKey d = DialogKey::of(gid(0x7f), pid(1), pid(0x85));
  for (const auto& k : {a, b, c, d}) own(k, 1);
  own(b, 2);  // b moves to revision 2
  auto ch = store.changed_dialogs();
  ASSERT_EQ(ch.size(), 4u);
  EXPECT_EQ(ch[0].key, d);
  EXPECT_EQ(ch[1].key, c);
  EXPECT_EQ(ch[2].key, a);
  EXPECT_EQ(ch[3].key, b);
  EXPECT_EQ(ch[3].change, (DialogChange{2, false}));
}

// ---- acknowledgements ----

TEST_F(StoreTest, AcknowledgePriority) {
  MessageId plain = recv(1);
  MessageId prio = recv(2, MessageKind::Priority);
  store.take_journal(G);
  EXPECT_FALSE(store.acknowledge_priority(D, plain));
  EXPECT_EQ(store.acknowledge_priority(D, prio), std::optional<uint64_t>(2));
  EXPECT_FALSE(store.acknowledge_priority(D, prio));
  auto j = store.take_journal(G);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(std::get<feed::Ack>(j[0]), (feed::Ack{prio, D.pair_lo, D.pair_hi}));
  EXPECT_EQ(store.acknowledged_priority_count(D), 1u);
  EXPECT_EQ(store.unacknowledged_priority_count(D), 0u);
}

TEST_F(StoreTest, AcknowledgeByTxnSkipsDestroyedAndTakesFirst) {
  const DialogKey D2 = DialogKey::of(G, ME, OTHER);
  own(D, 5, MessageKind::Priority);
  own(D, 5, MessageKind::Priority);
  own(D2, 6, MessageKind::Priority);
  own(D, 7);  // plain rows never match
  EXPECT_FALSE(store.acknowledge_priority_by_txn(G, ME, 7));
  store.take_journal(G);
  EXPECT_TRUE(store.acknowledge_priority_by_txn(G, ME, 5));
  auto rows = store.dialog_rows(D, 10);
  EXPECT_TRUE(rows[0].acknowledged);
  EXPECT_FALSE(rows[1].acknowledged);
  EXPECT_TRUE(store.acknowledge_priority_by_txn(G, ME, 5));
  EXPECT_FALSE(store.acknowledge_priority_by_txn(G, ME, 5));
  auto j = store.take_journal(G);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(std::get<feed::AckTxn>(j[0]), (feed::AckTxn{ME, 5}));
  // A destroyed dialog whose rows came back through a restore is skipped.
  store.destroy_dialog(D2);
  store.restore_rows({to_persisted_row(ChatRow{MessageId(),
                                               G,
                                               D2.pair_lo,
                                               D2.pair_hi,
                                               ME,
                                               6,
                                               MessageKind::Priority,
                                               "x",
                                               1,
                                               std::nullopt,
                                               MessageStatus::Sent,
                                               true,
                                               false,
                                               {}})});
  EXPECT_FALSE(store.acknowledge_priority_by_txn(G, ME, 6));
  EXPECT_EQ(store.unacknowledged_priority_count(D2), 1u);
}

// ---- attachment helpers ----

TEST_F(StoreTest, FailAttachmentMessages) {
  MessageId sending = *store.append_with_attachments(D, ME, "a", 1, MessageKind::Plain, {att(1), att(2)});
  MessageId pending = *store.append_with_attachments(D, ME, "b", 2, MessageKind::Plain, {att(1)});
  MessageId sent = *store.append_with_attachments(D, ME, "c", 3, MessageKind::Plain, {att(1)});
  store.set_status(D, pending, MessageStatus::Pending);
  store.set_status(D, sent, MessageStatus::Sent);
  store.take_journal(G);
  EXPECT_TRUE(store.fail_attachment_messages(G, aid(1)));
  EXPECT_EQ(store.status_of(D, sending), MessageStatus::Failed);
  EXPECT_EQ(store.status_of(D, pending), MessageStatus::Failed);
  EXPECT_EQ(store.status_of(D, sent), MessageStatus::Sent);
  EXPECT_EQ(store.take_journal(G).size(), 2u);
  EXPECT_FALSE(store.fail_attachment_messages(G, aid(1)));
  EXPECT_FALSE(store.fail_attachment_messages(G, aid(9)));
  EXPECT_FALSE(store.fail_attachment_messages(gid(2), aid(2)));
}

TEST_F(StoreTest, AttachmentLookups) {
  ASSERT_TRUE(store.append_with_attachments(D, ME, "a", 11, MessageKind::Plain, {att(1), att(2)}).ok());
  ASSERT_TRUE(store.append_with_attachments(D, ME, "b", 12, MessageKind::Plain, {att(1)}).ok());
  EXPECT_EQ(store.client_txn_of_attachment(D, aid(1)), std::optional<uint64_t>(11));
  EXPECT_FALSE(store.client_txn_of_attachment(D, aid(3)));
  EXPECT_FALSE(store.client_txn_of_attachment(DialogKey::of(G, ME, OTHER), aid(1)));
  auto ids = store.attachment_ids_of_group(G);
  EXPECT_EQ(ids, (std::vector<AttachmentId>{aid(1), aid(2), aid(1)}));
  EXPECT_EQ(store.locate_attachment(G, aid(2)), (AttachmentLocation{PEER, 11}));
  EXPECT_FALSE(store.locate_attachment(gid(2), aid(2)));
  auto row = store.row_by_txn(D, ME, 12);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text, "b");
  EXPECT_FALSE(store.row_by_txn(D, PEER, 12));
}

TEST_F(StoreTest, RemoveByTxn) {
  ASSERT_TRUE(store.append_with_attachments(D, ME, "a", 5, MessageKind::Plain, {att(1)}).ok());
  own(D, 6);
  ASSERT_TRUE(store.append_with_attachments(D, ME, "b", 5, MessageKind::Plain, {att(2)}).ok());
  store.take_journal(G);
  EXPECT_TRUE(store.remove_by_txn(D, 5));
  auto rows = store.dialog_rows(D, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].client_txn_id, 6u);
  auto j = store.take_journal(G);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<feed::Cancel>(j[1]));
  EXPECT_FALSE(store.remove_by_txn(D, 5));
  EXPECT_FALSE(store.remove_by_txn(DialogKey::of(G, ME, OTHER), 6));
}

// ---- queries ----

TEST_F(StoreTest, DialogRowsLimit) {
  for (uint64_t t = 1; t <= 3; ++t) own(D, t);
  EXPECT_TRUE(store.dialog_rows(D, 0).empty());
  auto two = store.dialog_rows(D, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].client_txn_id, 1u);
  EXPECT_EQ(store.dialog_rows(D, 99).size(), 3u);
  auto snap = store.dialog_snapshot(D);
  EXPECT_EQ(snap.rows.size(), 3u);
  EXPECT_EQ(snap.revision, 3u);
  EXPECT_EQ(snap.group_id, G);
  EXPECT_TRUE(store.dialog_snapshot(DialogKey::of(G, ME, OTHER)).rows.empty());
}

// A dialog reads in the order its writers wrote it. The own reply is written
// at 1,700,000,123; the peer's message, sent at `sent`, comes in at
// 1,700,000,123 + `late` s, after the reply.
TEST_F(StoreTest, RowsAreOrderedByTheWritersTimeAndArrivalBreaksTies) {
  const uint64_t now = 1'700'000'123;
  struct Case {
    const char* name;
    uint64_t sent;
    int64_t late;
    bool peer_first;
  } cases[] = {
      {"a question fetched late goes above the reply", now - 60, 30, true},
      {"written in the same second: arrival order", now, 5, false},
      {"the sender's clock ahead: no later than it came", now + 3600, 0, false},
      {"the sender's clock ahead, fetched late: at its arrival", now + 3600, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clk{static_cast<int64_t>(now) * 1000};
    FakeRng r{3};
    ChatStore s{clk, r};
    ASSERT_TRUE(s.append_plain(D, ME, "reply", 1).ok());
    clk.advance(std::chrono::seconds(c.late));
    DialogMessageV1 m;
    m.peer_pid_bytes = ME;
    m.text = "question";
    m.sent_at_unix = c.sent;
    m.client_txn_id = 1;
    ASSERT_TRUE(s.append_received(G, PEER, ME, *encode_v1(m)).ok());
    auto texts = [&](ChatStore& from) {
      std::vector<std::string> out;
      for (const auto& row : from.dialog_rows(D, SIZE_MAX)) out.push_back(row.text);
      return out;
    };
    const std::vector<std::string> want =
        c.peer_first ? std::vector<std::string>{"question", "reply"} : std::vector<std::string>{"reply", "question"};
    EXPECT_EQ(texts(s), want);
    // A replay of the journal, and a restore of the rows as kept, read the same.
    ChatStore replayed{clk, r};
    replayed.apply_feed_records(G, s.take_journal(G));
    EXPECT_EQ(texts(replayed), want);
    ChatStore restored{clk, r};
    std::vector<PersistedRow> rows;
    for (const auto& row : s.dialog_rows(D, SIZE_MAX)) rows.push_back(to_persisted_row(row));
    restored.restore_rows(std::move(rows));
    EXPECT_EQ(texts(restored), want);
  }
}

TEST_F(StoreTest, PendingQueue) {
  auto pend = [&](uint64_t txn, MessageKind k) {
    MessageId id = own(D, txn, k);
    store.set_status(D, id, MessageStatus::Pending);
    return id;
  };
  pend(7, MessageKind::Plain);
  pend(3, MessageKind::Plain);
  pend(9, MessageKind::Priority);
  MessageId with_file =
      *store.append_with_attachments(DialogKey::of(G, ME, OTHER), ME, "f", 1, MessageKind::Plain, {att(1)});
  store.set_status(DialogKey::of(G, ME, OTHER), with_file, MessageStatus::Pending);
  own(D, 1);  // Sending: not queued
  auto q = store.pending_rows(D);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].client_txn_id, 9u);
  EXPECT_EQ(q[1].client_txn_id, 3u);
  EXPECT_EQ(q[2].client_txn_id, 7u);
  EXPECT_EQ(q[0].recipient, PEER);
  EXPECT_EQ(q[0].text, "own 9");
  EXPECT_TRUE(store.pending_rows(DialogKey::of(G, ME, OTHER)).empty());
  auto ds = store.dialogs_with_pending();
  std::sort(ds.begin(), ds.end());
  std::vector<DialogKey> want{D, DialogKey::of(G, ME, OTHER)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ds, want);
}

TEST_F(StoreTest, CountsFromRows) {
  recv(1);
  recv(2);
  recv(3, MessageKind::Priority);
  EXPECT_EQ(store.unread_plain_count(D), 2u);
  EXPECT_EQ(store.unacknowledged_priority_count(D), 1u);
  EXPECT_EQ(store.unread_plain_count(DialogKey::of(G, ME, OTHER)), 0u);
  EXPECT_FALSE(store.status_of(D, MessageId(std::array<uint8_t, 16>{1})));
}

TEST_F(StoreTest, FoldingReceivedCounts) {
  EXPECT_FALSE(store.fold_received(G));
  EXPECT_EQ(store.received_totals(), KindCounts{});
  recv(1, MessageKind::Priority);
  recv(2, MessageKind::Priority);
  own(D, 3);  // own rows are not received
  EXPECT_TRUE(store.fold_received(G));
  EXPECT_EQ(store.received_totals(), (KindCounts{0, 2}));
  EXPECT_FALSE(store.fold_received(G));
  recv(4);
  ASSERT_TRUE(store.append_received(gid(2), PEER, ME, message(ME, 1)).ok());
  EXPECT_TRUE(store.fold_all_received());
  EXPECT_EQ(store.received_totals(), (KindCounts{2, 2}));
  EXPECT_FALSE(store.fold_all_received());
}

// ---- journal hand-over ----

TEST_F(StoreTest, TakeAndRequeueKeepOrder) {
  EXPECT_TRUE(store.take_journal(G).empty());
  store.requeue_journal(G, {});
  EXPECT_TRUE(store.take_journal(G).empty());

  MessageId a = own(D, 1);                      // record A
  store.set_status(D, a, MessageStatus::Sent);  // record B
  auto taken = store.take_journal(G);
  ASSERT_EQ(taken.size(), 2u);
  recv(2);  // record C, journaled after the take
  store.requeue_journal(G, taken);
  auto all = store.take_journal(G);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], taken[0]);
  EXPECT_EQ(all[1], taken[1]);
  EXPECT_EQ(std::get<feed::Msg>(all[2]).row.sender, PEER);

  own(D, 3);
  own(DialogKey::of(gid(2), ME, PEER), 4);
  store.clear_journals();
  EXPECT_TRUE(store.take_journal(G).empty());
  EXPECT_TRUE(store.take_journal(gid(2)).empty());
}

// ---- replay and restore ----

TEST_F(StoreTest, ReplayOfJournalRebuildsTheSameRows) {
  const DialogKey D2 = DialogKey::of(G, ME, OTHER);
  const DialogKey D3 = DialogKey::of(G, PEER, OTHER);
  MessageId a = own(D, 1);
  MessageId b = recv(2, MessageKind::Priority);
  recv(3);
  store.set_status(D, a, MessageStatus::Pending);
  store.set_status(D, a, MessageStatus::Sent);
  MessageId c = own(D2, 4, MessageKind::Priority);
  recv(5, MessageKind::Plain, OTHER);
  store.acknowledge_priority(D, b);
  store.acknowledge_priority_by_txn(G, ME, 4);
  store.mark_read(D);
  recv(6);
  ASSERT_TRUE(store.append_with_attachments(D, ME, "files", 7, MessageKind::Plain, {att(1)}).ok());
  store.fail_attachment_messages(G, aid(1));
  store.remove_message(D2, c);
  own(D3, 8);
  store.destroy_dialog(D3);
  recv(9, MessageKind::Priority, OTHER);

  FakeRng rng2{99};
  ChatStore fresh(clock, rng2);
  fresh.apply_feed_records(G, store.take_journal(G));
  for (const auto& k : {D, D2, D3}) {
    EXPECT_EQ(fresh.dialog_rows(k, 1000), store.dialog_rows(k, 1000));
  }
  EXPECT_EQ(fresh.unread_counts_by_group(), store.unread_counts_by_group());
  fresh.recount_unread();
  EXPECT_EQ(fresh.unread_counts_by_group(), store.unread_counts_by_group());
  // Replay sets no revision, mark, received count or journal.
  EXPECT_TRUE(fresh.changed_dialogs().empty());
  EXPECT_EQ(fresh.dialog_snapshot(D).revision, 0u);
  EXPECT_FALSE(fresh.fold_all_received());
  EXPECT_TRUE(fresh.take_journal(G).empty());
  // The duplicate sets came back too, own rows included.
  auto again = fresh.append_received(G, PEER, ME, message(ME, 6));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(fresh.dialog_rows(D, 1000).size(), store.dialog_rows(D, 1000).size());

  // Compaction's rows restore the same dialogs.
  ChatStore restored(clock, rng2);
  restored.restore_rows(store.persisted_rows_of_group(G));
  restored.recount_unread();
  for (const auto& k : {D, D2, D3}) EXPECT_EQ(restored.dialog_rows(k, 1000), store.dialog_rows(k, 1000));
  EXPECT_EQ(restored.unread_counts_by_group(), store.unread_counts_by_group());
  EXPECT_TRUE(store.persisted_rows_of_group(gid(9)).empty());
}

TEST_F(StoreTest, ReplayRecordSemantics) {
  MessageId id1(std::array<uint8_t, 16>{1});
  MessageId id2(std::array<uint8_t, 16>{2});
  MessageId id3(std::array<uint8_t, 16>{3});
  const DialogKey D2 = DialogKey::of(G, ME, OTHER);
  auto row = [&](const MessageId& id, const DialogKey& k, const ParticipantId& sender, uint64_t txn, MessageKind kind,
                 MessageStatus st, bool read) {
    return feed::Msg{to_persisted_row(
        ChatRow{id, k.group_id, k.pair_lo, k.pair_hi, sender, txn, kind, "t", 1, std::nullopt, st, read, false, {}})};
  };
  std::vector<FeedRecord> recs = {
      row(id1, D, ME, 1, MessageKind::Plain, MessageStatus::Sent, true),
      row(id2, D, PEER, 5, MessageKind::Plain, MessageStatus::Received, false),
      row(id3, D2, OTHER, 5, MessageKind::Priority, MessageStatus::Received, false),
      feed::Status{id1, D.pair_lo, D.pair_hi, 4},       // Sent back to Pending: applied
      feed::AckTxn{PEER, 5},                            // on a Plain row too
      feed::Cancel{MessageId(), D.pair_lo, D.pair_hi},  // unknown id: nothing
  };
  store.apply_feed_records(G, recs);
  EXPECT_EQ(store.status_of(D, id1), MessageStatus::Pending);
  EXPECT_TRUE(store.dialog_rows(D, 10)[1].acknowledged);
  EXPECT_EQ(store.dialog_rows(D, 10).size(), 2u);
  EXPECT_EQ(unread(), (KindCounts{1, 1}));

  store.apply_feed_records(G, {feed::Status{id1, D.pair_lo, D.pair_hi, 9}});
  EXPECT_EQ(store.status_of(D, id1), MessageStatus::Sending);

  // PurgePlain: the Plain-only dialog goes, the Priority-only one stays.
  store.apply_feed_records(G, {feed::PurgePlain{}});
  EXPECT_TRUE(store.dialog_rows(D, 10).empty());
  EXPECT_EQ(store.dialog_rows(D2, 10).size(), 1u);
  EXPECT_EQ(unread(), (KindCounts{0, 1}));

  // PurgePair leaves no destroyed mark: the dialog takes rows again.
  store.apply_feed_records(G, {feed::PurgePair{D2.pair_lo, D2.pair_hi}});
  EXPECT_TRUE(store.dialog_rows(D2, 10).empty());
  EXPECT_EQ(unread(), KindCounts{});
  ASSERT_TRUE(store.append_plain(D2, ME, "x", 1).ok());
  EXPECT_EQ(store.dialog_snapshot(D2).revision, 1u);
}

TEST_F(StoreTest, AckTxnReplayMarksEveryMatchingRow) {
  const DialogKey D2 = DialogKey::of(G, ME, OTHER);
  auto mk = [&](uint8_t n, const DialogKey& k, MessageKind kind) {
    return feed::Msg{to_persisted_row(ChatRow{MessageId(std::array<uint8_t, 16>{n}),
                                              G,
                                              k.pair_lo,
                                              k.pair_hi,
                                              ME,
                                              5,
                                              kind,
                                              "t",
                                              1,
                                              std::nullopt,
                                              MessageStatus::Sent,
                                              true,
                                              false,
                                              {}})};
  };
  store.apply_feed_records(G, {mk(1, D, MessageKind::Plain), mk(2, D, MessageKind::Priority),
                               mk(3, D2, MessageKind::Priority), feed::AckTxn{ME, 5}});
  for (const auto& k : {D, D2})
    for (const auto& r : store.dialog_rows(k, 10)) EXPECT_TRUE(r.acknowledged);
}

TEST_F(StoreTest, RepeatedMsgInLogIsReplayedOnce) {
  MessageId a = own(D, 1);
  store.set_status(D, a, MessageStatus::Sent);
  auto j = store.take_journal(G);
  // The same batch twice, as a failed manifest write can leave it.
  std::vector<FeedRecord> twice = j;
  twice.insert(twice.end(), j.begin(), j.end());
  ChatStore fresh(clock, rng);
  fresh.apply_feed_records(G, twice);
  EXPECT_EQ(fresh.dialog_rows(D, 10), store.dialog_rows(D, 10));
}

TEST_F(StoreTest, RestoreRowsCountsUnreadAndFillsDuplicateSet) {
  std::vector<PersistedRow> rows;
  for (uint8_t i = 1; i <= 3; ++i) {
    rows.push_back(to_persisted_row(ChatRow{MessageId(std::array<uint8_t, 16>{i}),
                                            G,
                                            D.pair_lo,
                                            D.pair_hi,
                                            PEER,
                                            i,
                                            i == 3 ? MessageKind::Priority : MessageKind::Plain,
                                            "t",
                                            1,
                                            2,
                                            MessageStatus::Received,
                                            i == 1,
                                            false,
                                            {}}));
  }
  rows[1].status = 200;  // an unknown code reads as Sending
  rows[1].kind = 7;      // an unknown kind reads as Plain
  store.restore_rows(rows);
  EXPECT_EQ(unread(), (KindCounts{1, 1}));
  store.recount_unread();
  EXPECT_EQ(unread(), (KindCounts{1, 1}));
  EXPECT_EQ(store.status_of(D, rows[1].id), MessageStatus::Sending);
  EXPECT_EQ(store.persisted_rows_of_group(G)[1].status, 0);
  EXPECT_EQ(recv(2), rows[1].id);
  EXPECT_TRUE(store.take_journal(G).empty());
}

}  // namespace store_test
}  // namespace talvir::chat

namespace talvir::chat {
namespace store_test {

// Writers and readers on several threads: every operation is atomic, so the
// counters always agree with the rows at the end.
TEST(StoreConcurrency, ParallelAppendsAndReads) {
  FakeClock clock;
  FakeRng rng(11);
  ChatStore store(clock, rng);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto from = pid(static_cast<uint8_t>(0x40 + t));
        ASSERT_TRUE(store.append_received(G, from, ME, message(ME, static_cast<uint64_t>(i))).ok());
        (void)store.changed_dialogs();
        (void)store.unread_counts_by_group();
        if (i % 50 == 0) store.mark_read(DialogKey::of(G, from, ME));
      }
    });
  }
  for (auto& th : threads) th.join();
  uint64_t rows_unread = 0;
  for (int t = 0; t < kThreads; ++t) {
    auto rows = store.dialog_rows(DialogKey::of(G, pid(static_cast<uint8_t>(0x40 + t)), ME), 10'000);
    EXPECT_EQ(rows.size(), static_cast<size_t>(kEach));
    for (auto& r : rows) rows_unread += !r.is_read;
  }
  EXPECT_EQ(store.unread_counts_by_group()[G].plain, rows_unread);
  EXPECT_EQ(store.take_journal(G).size(), static_cast<size_t>(kThreads * kEach + kThreads * (kEach / 50)));
}

}  // namespace store_test
}  // namespace talvir::chat
