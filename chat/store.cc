#include "chat/store.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "chat/message.h"

namespace talvir::chat {

// ---------------------------------------------------------------------------
// Maps hashed with per-map random keys, so that ids chosen by peers cannot
// pile up in one bucket.
namespace {

inline uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

struct SeenKey {
  ParticipantId sender;
  uint64_t txn = 0;
  bool operator==(const SeenKey&) const = default;
};

class KeyedHash {
 public:
  KeyedHash() = default;
  KeyedHash(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1 | 1) {}

  size_t operator()(const GroupId& g) const { return finish(absorb(k0_, g.bytes())); }
  size_t operator()(const DialogKey& k) const {
    uint64_t h = absorb(k0_, k.group_id.bytes());
    h = absorb(h, k.pair_lo.bytes());
    return finish(absorb(h, k.pair_hi.bytes()));
  }
  size_t operator()(const SeenKey& k) const { return finish(step(absorb(k0_, k.sender.bytes()), k.txn)); }

 private:
  uint64_t step(uint64_t h, uint64_t w) const { return mix((h ^ w) * k1_ + k0_); }
  uint64_t absorb(uint64_t h, const std::array<uint8_t, 16>& b) const {
    uint64_t a, c;
    std::memcpy(&a, b.data(), 8);
    std::memcpy(&c, b.data() + 8, 8);
    return step(step(h, a), c);
  }
  size_t finish(uint64_t h) const { return static_cast<size_t>(mix(h ^ k1_)); }
  uint64_t k0_ = 0;
  uint64_t k1_ = 1;
};

template <class K, class V>
using Map = std::unordered_map<K, V, KeyedHash>;

// Gives each new map its own keys without asking the random source inside
// the lock.
class HashKeys {
 public:
  explicit HashKeys(Rng& rng) : base0_(rng.next_u64()), base1_(rng.next_u64()) {}
  KeyedHash next() {
    ++counter_;
    return KeyedHash(mix(base0_ + counter_ * 0x9e3779b97f4a7c15ULL), mix(base1_ ^ counter_));
  }
  template <class K, class V>
  Map<K, V> map() {
    return Map<K, V>(0, next());
  }

 private:
  uint64_t base0_, base1_;
  uint64_t counter_ = 0;
};

}  // namespace

struct ChatState {
  explicit ChatState(Rng& rng)
      : keys(rng),
        dialogs(keys.map<DialogKey, std::vector<ChatRow>>()),
        unread(keys.map<GroupId, KindCounts>()),
        seen(keys.map<DialogKey, Map<SeenKey, MessageId>>()),
        journal(keys.map<GroupId, std::vector<FeedRecord>>()),
        revisions(keys.map<DialogKey, uint64_t>()),
        changes(keys.map<DialogKey, DialogChange>()),
        received(keys.map<GroupId, KindCounts>()) {}

  HashKeys keys;
  Map<DialogKey, std::vector<ChatRow>> dialogs;
  Map<GroupId, KindCounts> unread;
  Map<DialogKey, Map<SeenKey, MessageId>> seen;
  Map<GroupId, std::vector<FeedRecord>> journal;
  Map<DialogKey, uint64_t> revisions;
  Map<DialogKey, DialogChange> changes;
  Map<GroupId, KindCounts> received;
  KindCounts received_totals;
};

// ---------------------------------------------------------------------------
// Conversions

PersistedRow to_persisted_row(const ChatRow& r) {
  return PersistedRow{r.id,
                      r.group_id,
                      r.pair_lo,
                      r.pair_hi,
                      r.sender,
                      r.client_txn_id,
                      kind_code(r.kind),
                      r.text,
                      r.sent_at_unix,
                      r.received_at_unix,
                      status_code(r.status),
                      r.is_read,
                      r.acknowledged,
                      r.attachments};
}

ChatRow from_persisted_row(PersistedRow r) {
  return ChatRow{r.id,
                 r.group_id,
                 r.pair_lo,
                 r.pair_hi,
                 r.sender,
                 r.client_txn_id,
                 kind_from_code(r.kind),
                 std::move(r.text),
                 r.sent_at_unix,
                 r.received_at_unix,
                 status_from_code(r.status),
                 r.is_read,
                 r.acknowledged,
                 std::move(r.attachments)};
}

// ---------------------------------------------------------------------------
// Steps shared by the operations (plain functions on the state).
namespace {

uint64_t& count_of(KindCounts& c, MessageKind k) { return k == MessageKind::Priority ? c.priority : c.plain; }

// A dialog reads in the order its two writers wrote, not in the order this
// device happened to fetch: a message fetched late still goes above the
// reply written after it. The writer's time of a received row counts no
// later than its arrival, so a sender's clock running ahead cannot place it
// after what was written here once it had come; rows of one second keep the
// order they came in.
uint64_t written_at(const ChatRow& r) {
  return r.received_at_unix ? std::min(r.sent_at_unix, *r.received_at_unix) : r.sent_at_unix;
}

void insert_in_order(std::vector<ChatRow>& rows, ChatRow row) {
  const uint64_t at = written_at(row);
  auto pos = rows.end();
  while (pos != rows.begin() && written_at(*std::prev(pos)) > at) --pos;
  rows.insert(pos, std::move(row));
}

void raise_count(Map<GroupId, KindCounts>& m, const GroupId& g, MessageKind k) { ++count_of(m[g], k); }

void lower_unread(ChatState& st, const GroupId& g, MessageKind k, uint64_t n) {
  auto it = st.unread.find(g);
  if (it == st.unread.end()) return;
  uint64_t& c = count_of(it->second, k);
  c = c > n ? c - n : 0;
  if (it->second.plain == 0 && it->second.priority == 0) st.unread.erase(it);
}

void lower_unread_both(ChatState& st, const GroupId& g, const KindCounts& n) {
  if (n.plain) lower_unread(st, g, MessageKind::Plain, n.plain);
  if (n.priority) lower_unread(st, g, MessageKind::Priority, n.priority);
}

KindCounts unread_rows(const std::vector<ChatRow>& rows) {
  KindCounts n;
  for (const auto& r : rows)
    if (!r.is_read) ++count_of(n, r.kind);
  return n;
}

uint64_t record_change(ChatState& st, const DialogKey& k, std::optional<FeedRecord> record) {
  if (record) st.journal[k.group_id].push_back(std::move(*record));
  uint64_t rev = ++st.revisions[k];
  st.changes[k] = DialogChange{rev, false};
  return rev;
}

void mark_destroyed(ChatState& st, const DialogKey& k) {
  uint64_t r = 0;
  if (auto it = st.revisions.find(k); it != st.revisions.end()) {
    r = it->second;
    st.revisions.erase(it);
  }
  uint64_t m = 0;
  if (auto it = st.changes.find(k); it != st.changes.end()) m = it->second.revision;
  st.changes[k] = DialogChange{std::max(r, m) + 1, true};
}

bool is_destroyed(const ChatState& st, const DialogKey& k) {
  auto it = st.changes.find(k);
  return it != st.changes.end() && it->second.destroyed;
}

std::vector<ChatRow>* rows_of(ChatState& st, const DialogKey& k) {
  auto it = st.dialogs.find(k);
  return it == st.dialogs.end() ? nullptr : &it->second;
}

ChatRow* first_with_id(std::vector<ChatRow>& rows, const MessageId& id) {
  for (auto& r : rows)
    if (r.id == id) return &r;
  return nullptr;
}

bool set_status_steps(ChatState& st, const DialogKey& k, const MessageId& id, MessageStatus to) {
  if (is_destroyed(st, k)) return false;
  auto* rows = rows_of(st, k);
  if (!rows) return false;
  ChatRow* row = first_with_id(*rows, id);
  if (!row || !status_move_allowed(row->status, to)) return false;
  row->status = to;
  record_change(st, k, FeedRecord(feed::Status{id, k.pair_lo, k.pair_hi, status_code(to)}));
  return true;
}

// Removes every row with the id; true when one was removed. Lowers the unread
// count for the first unread one. Recording is the caller's business.
bool remove_rows_with_id(ChatState& st, const DialogKey& k, const MessageId& id) {
  auto it = st.dialogs.find(k);
  if (it == st.dialogs.end()) return false;
  auto& rows = it->second;
  std::optional<MessageKind> unread_kind;
  for (const auto& r : rows) {
    if (r.id == id && !r.is_read) {
      unread_kind = r.kind;
      break;
    }
  }
  auto before = rows.size();
  std::erase_if(rows, [&](const ChatRow& r) { return r.id == id; });
  if (rows.size() == before) return false;
  if (rows.empty()) st.dialogs.erase(it);
  if (unread_kind) lower_unread(st, k.group_id, *unread_kind, 1);
  return true;
}

bool remove_message_steps(ChatState& st, const DialogKey& k, const MessageId& id) {
  if (is_destroyed(st, k)) return false;
  if (!remove_rows_with_id(st, k, id)) return false;
  record_change(st, k, FeedRecord(feed::Cancel{id, k.pair_lo, k.pair_hi}));
  return true;
}

KindCounts mark_rows_read(std::vector<ChatRow>& rows) {
  KindCounts n;
  for (auto& r : rows) {
    if (!r.is_read) {
      r.is_read = true;
      ++count_of(n, r.kind);
    }
  }
  return n;
}

// Removes a dialog's rows and duplicate set, lowering the unread counts.
uint64_t purge_pair(ChatState& st, const DialogKey& k) {
  uint64_t removed = 0;
  if (auto it = st.dialogs.find(k); it != st.dialogs.end()) {
    removed = it->second.size();
    KindCounts n = unread_rows(it->second);
    st.dialogs.erase(it);
    lower_unread_both(st, k.group_id, n);
  }
  st.seen.erase(k);
  return removed;
}

void restore_row(ChatState& st, PersistedRow prow) {
  ChatRow row = from_persisted_row(std::move(prow));
  DialogKey k = row.key();
  auto sit = st.seen.find(k);
  if (sit == st.seen.end()) sit = st.seen.emplace(k, st.keys.map<SeenKey, MessageId>()).first;
  sit->second[SeenKey{row.sender, row.client_txn_id}] = row.id;
  if (!row.is_read) raise_count(st.unread, k.group_id, row.kind);
  insert_in_order(st.dialogs[k], std::move(row));
}

void replay_one(ChatState& st, const GroupId& g, FeedRecord rec) {
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, feed::Msg>) {
          // A failed manifest write can leave a batch on disk twice; the
          // second copy of a row the dialog already holds is the same row.
          DialogKey k{x.row.group_id, x.row.pair_lo, x.row.pair_hi};
          if (auto* rows = rows_of(st, k); rows && first_with_id(*rows, x.row.id)) return;
          restore_row(st, std::move(x.row));
        } else if constexpr (std::is_same_v<T, feed::Status>) {
          if (auto* rows = rows_of(st, DialogKey{g, x.pair_lo, x.pair_hi}))
            if (ChatRow* r = first_with_id(*rows, x.id)) r->status = status_from_code(x.status);
        } else if constexpr (std::is_same_v<T, feed::Read>) {
          if (auto* rows = rows_of(st, DialogKey{g, x.pair_lo, x.pair_hi})) {
            KindCounts n = mark_rows_read(*rows);
            lower_unread_both(st, g, n);
          }
        } else if constexpr (std::is_same_v<T, feed::Ack>) {
          if (auto* rows = rows_of(st, DialogKey{g, x.pair_lo, x.pair_hi}))
            if (ChatRow* r = first_with_id(*rows, x.id)) r->acknowledged = true;
        } else if constexpr (std::is_same_v<T, feed::AckTxn>) {
          for (auto& [k, rows] : st.dialogs) {
            if (k.group_id != g) continue;
            for (auto& r : rows)
              if (r.sender == x.sender && r.client_txn_id == x.txn) r.acknowledged = true;
          }
        } else if constexpr (std::is_same_v<T, feed::Cancel>) {
          remove_rows_with_id(st, DialogKey{g, x.pair_lo, x.pair_hi}, x.id);
        } else if constexpr (std::is_same_v<T, feed::PurgePair>) {
          purge_pair(st, DialogKey{g, x.pair_lo, x.pair_hi});
        } else {
          static_assert(std::is_same_v<T, feed::PurgePlain>);
          uint64_t unread_plain = 0;
          for (auto it = st.dialogs.begin(); it != st.dialogs.end();) {
            if (it->first.group_id != g) {
              ++it;
              continue;
            }
            std::erase_if(it->second, [&](const ChatRow& r) {
              if (r.kind != MessageKind::Plain) return false;
              if (!r.is_read) ++unread_plain;
              return true;
            });
            it = it->second.empty() ? st.dialogs.erase(it) : std::next(it);
          }
          if (unread_plain) lower_unread(st, g, MessageKind::Plain, unread_plain);
        }
      },
      rec);
}

bool id_less(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b) { return a < b; }

}  // namespace

// ---------------------------------------------------------------------------
// ChatStore

ChatStore::ChatStore() : ChatStore(SystemClock::instance(), OsRng::instance()) {}

ChatStore::ChatStore(const Clock& clock, Rng& rng)
    : clock_(clock),
      rng_(rng),
      state_(std::make_unique<Locked<ChatState>>("chat store", kChatStoreLockRank, ChatState(rng))) {}

ChatStore::~ChatStore() = default;

uint64_t ChatStore::now_unix() const {
  int64_t ms = clock_.wall_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

Result<MessageId, ChatError> ChatStore::append(const DialogKey& dialog, const ParticipantId& sender, std::string text,
                                               uint64_t client_txn_id, MessageKind kind,
                                               std::vector<AttachmentRef> attachments) {
  if (text.empty()) return err(ChatError{ChatErrorKind::InvalidInput, texts::kTextEmpty});
  ChatRow row{MessageId::random(rng_),
              dialog.group_id,
              dialog.pair_lo,
              dialog.pair_hi,
              sender,
              client_txn_id,
              kind,
              std::move(text),
              now_unix(),
              std::nullopt,
              MessageStatus::Sending,
              true,
              false,
              std::move(attachments)};
  return state_->with([&](ChatState& st) -> Result<MessageId, ChatError> {
    if (is_destroyed(st, dialog)) return err(ChatError{ChatErrorKind::DialogDestroyed, texts::kAppendDestroyed});
    MessageId id = row.id;
    if (!row.is_read) raise_count(st.unread, dialog.group_id, row.kind);
    FeedRecord rec(feed::Msg{to_persisted_row(row)});
    insert_in_order(st.dialogs[dialog], std::move(row));
    record_change(st, dialog, std::move(rec));
    return id;
  });
}

Result<MessageId, ChatError> ChatStore::append_plain(const DialogKey& dialog, const ParticipantId& sender,
                                                     std::string text, uint64_t client_txn_id) {
  return append(dialog, sender, std::move(text), client_txn_id, MessageKind::Plain, {});
}

Result<MessageId, ChatError> ChatStore::append_with_kind(const DialogKey& dialog, const ParticipantId& sender,
                                                         std::string text, uint64_t client_txn_id, MessageKind kind) {
  return append(dialog, sender, std::move(text), client_txn_id, kind, {});
}

Result<MessageId, ChatError> ChatStore::append_with_attachments(const DialogKey& dialog, const ParticipantId& sender,
                                                                std::string text, uint64_t client_txn_id,
                                                                MessageKind kind,
                                                                std::vector<AttachmentRef> attachments) {
  if (attachments.empty()) return err(ChatError{ChatErrorKind::InvalidInput, texts::kNoAttachments});
  if (attachments.size() > kMaxAttachmentsPerMessage)
    return err(ChatError{ChatErrorKind::InvalidInput, texts::kTooManyAttachments});
  return append(dialog, sender, std::move(text), client_txn_id, kind, std::move(attachments));
}

Result<MessageId, ChatError> ChatStore::append_received(const GroupId& group, const ParticipantId& sender,
                                                        const ParticipantId& my_pid, ByteView message) {
  TALVIR_TRY(msg, decode_v1(message));
  return append_received(group, sender, my_pid, std::move(msg));
}

namespace {

// What no sender's client writes is refused whole, before anything of it is
// stored or fetched: more attachments than a message may carry, a field
// beyond its bound, or one parcel named twice (each attachment is its own
// upload, so a repeated handle would only fetch and keep one file again).
std::optional<std::string_view> received_attachments_fault(const std::vector<AttachmentDescriptorV1>& list) {
  if (list.size() > kMaxAttachmentsPerMessage) return texts::kReceivedTooManyAttachments;
  for (size_t i = 0; i < list.size(); ++i) {
    const AttachmentDescriptorV1& d = list[i];
    if (d.reference.mime.size() > kMaxMimeBytes || d.reference.blurhash.value_or("").size() > kMaxBlurhashBytes ||
        d.handle.size() > kMaxParcelTokenBytes || d.download_capability.size() > kMaxParcelTokenBytes)
      return texts::kReceivedFieldTooLong;
    for (size_t j = 0; j < i; ++j)
      if (list[j].reference.attachment_id == d.reference.attachment_id || list[j].handle == d.handle)
        return texts::kReceivedRepeatedParcel;
  }
  return std::nullopt;
}

}  // namespace

Result<MessageId, ChatError> ChatStore::append_received(const GroupId& group, const ParticipantId& sender,
                                                        const ParticipantId& my_pid, DialogMessageV1 msg,
                                                        bool read_in_view) {
  if (msg.peer_pid_bytes != my_pid) return err(ChatError{ChatErrorKind::BadMessage, texts::kPeerMismatch});
  if (msg.text.size() > kMaxTextBytes) return err(ChatError{ChatErrorKind::BadMessage, texts::kReceivedTooLong});
  if (auto fault = received_attachments_fault(msg.attachments))
    return err(ChatError{ChatErrorKind::BadMessage, *fault});
  DialogKey k = DialogKey::of(group, sender, my_pid);
  uint64_t now = now_unix();
  std::vector<AttachmentRef> refs;
  refs.reserve(msg.attachments.size());
  for (auto& d : msg.attachments) refs.push_back(std::move(d.reference));
  ChatRow row{MessageId::random(rng_),
              group,
              k.pair_lo,
              k.pair_hi,
              sender,
              msg.client_txn_id,
              msg.kind,
              std::move(msg.text),
              msg.sent_at_unix,
              now,
              MessageStatus::Received,
              false,
              false,
              std::move(refs)};
  return state_->with([&](ChatState& st) -> Result<MessageId, ChatError> {
    if (is_destroyed(st, k)) return err(ChatError{ChatErrorKind::DialogDestroyed, texts::kReceivedDestroyed});
    auto read_if_in_view = [&] {
      if (!read_in_view) return;
      auto* rows = rows_of(st, k);
      if (!rows) return;
      KindCounts n = mark_rows_read(*rows);
      if (n.plain + n.priority == 0) return;
      lower_unread_both(st, k.group_id, n);
      record_change(st, k, FeedRecord(feed::Read{k.pair_lo, k.pair_hi}));
    };
    auto sit = st.seen.find(k);
    if (sit != st.seen.end()) {
      if (auto it = sit->second.find(SeenKey{sender, row.client_txn_id}); it != sit->second.end()) {
        read_if_in_view();
        return it->second;
      }
    } else {
      sit = st.seen.emplace(k, st.keys.map<SeenKey, MessageId>()).first;
    }
    MessageId id = row.id;
    sit->second.emplace(SeenKey{sender, row.client_txn_id}, id);
    raise_count(st.unread, group, row.kind);
    raise_count(st.received, group, row.kind);
    FeedRecord rec(feed::Msg{to_persisted_row(row)});
    insert_in_order(st.dialogs[k], std::move(row));
    record_change(st, k, std::move(rec));
    read_if_in_view();
    return id;
  });
}

bool ChatStore::fail_attachment_messages(const GroupId& group, const AttachmentId& attachment_id) {
  return state_->with([&](ChatState& st) {
    std::vector<std::pair<DialogKey, MessageId>> hits;
    for (const auto& [k, rows] : st.dialogs) {
      if (k.group_id != group) continue;
      for (const auto& r : rows) {
        if (r.status != MessageStatus::Sending && r.status != MessageStatus::Pending) continue;
        bool carries = std::any_of(r.attachments.begin(), r.attachments.end(),
                                   [&](const AttachmentRef& a) { return a.attachment_id == attachment_id; });
        if (carries) hits.emplace_back(k, r.id);
      }
    }
    bool last = false;
    for (const auto& [k, id] : hits) last = set_status_steps(st, k, id, MessageStatus::Failed);
    return last;
  });
}

std::optional<uint64_t> ChatStore::touch_dialog(const DialogKey& dialog) {
  return state_->with([&](ChatState& st) -> std::optional<uint64_t> {
    if (is_destroyed(st, dialog) || !st.dialogs.contains(dialog)) return std::nullopt;
    return record_change(st, dialog, std::nullopt);
  });
}

bool ChatStore::remove_by_txn(const DialogKey& dialog, uint64_t client_txn_id) {
  return state_->with([&](ChatState& st) {
    std::vector<MessageId> ids;
    if (auto* rows = rows_of(st, dialog))
      for (const auto& r : *rows)
        if (r.client_txn_id == client_txn_id) ids.push_back(r.id);
    bool last = false;
    for (const auto& id : ids) last = remove_message_steps(st, dialog, id);
    return last;
  });
}

bool ChatStore::set_status(const DialogKey& dialog, const MessageId& id, MessageStatus status) {
  return state_->with([&](ChatState& st) { return set_status_steps(st, dialog, id, status); });
}

bool ChatStore::remove_message(const DialogKey& dialog, const MessageId& id) {
  return state_->with([&](ChatState& st) { return remove_message_steps(st, dialog, id); });
}

uint64_t ChatStore::mark_read(const DialogKey& dialog) {
  return state_->with([&](ChatState& st) -> uint64_t {
    if (is_destroyed(st, dialog)) return 0;
    auto* rows = rows_of(st, dialog);
    if (!rows) return 0;
    KindCounts n = mark_rows_read(*rows);
    if (n.plain + n.priority == 0) return 0;
    lower_unread_both(st, dialog.group_id, n);
    record_change(st, dialog, FeedRecord(feed::Read{dialog.pair_lo, dialog.pair_hi}));
    return n.plain + n.priority;
  });
}

std::optional<uint64_t> ChatStore::acknowledge_priority(const DialogKey& dialog, const MessageId& id) {
  return state_->with([&](ChatState& st) -> std::optional<uint64_t> {
    if (is_destroyed(st, dialog)) return std::nullopt;
    auto* rows = rows_of(st, dialog);
    ChatRow* r = rows ? first_with_id(*rows, id) : nullptr;
    if (!r || r->kind != MessageKind::Priority || r->acknowledged) return std::nullopt;
    r->acknowledged = true;
    uint64_t txn = r->client_txn_id;
    record_change(st, dialog, FeedRecord(feed::Ack{id, dialog.pair_lo, dialog.pair_hi}));
    return txn;
  });
}

bool ChatStore::acknowledge_priority_by_txn(const GroupId& group, const ParticipantId& sender, uint64_t client_txn_id) {
  return state_->with([&](ChatState& st) {
    for (auto& [k, rows] : st.dialogs) {
      if (k.group_id != group || is_destroyed(st, k)) continue;
      for (auto& r : rows) {
        if (r.kind == MessageKind::Priority && r.sender == sender && r.client_txn_id == client_txn_id &&
            !r.acknowledged) {
          r.acknowledged = true;
          DialogKey key = k;
          record_change(st, key, FeedRecord(feed::AckTxn{sender, client_txn_id}));
          return true;
        }
      }
    }
    return false;
  });
}

uint64_t ChatStore::purge_group(const GroupId& group) {
  return state_->with([&](ChatState& st) {
    std::vector<DialogKey> pairs;
    auto note = [&](const DialogKey& k) {
      if (k.group_id == group && std::find(pairs.begin(), pairs.end(), k) == pairs.end()) pairs.push_back(k);
    };
    for (const auto& [k, v] : st.dialogs) note(k);
    for (const auto& [k, v] : st.seen) note(k);
    for (const auto& [k, v] : st.revisions) note(k);
    uint64_t removed = 0;
    std::erase_if(st.dialogs, [&](const auto& e) {
      if (e.first.group_id != group) return false;
      removed += e.second.size();
      return true;
    });
    std::erase_if(st.seen, [&](const auto& e) { return e.first.group_id == group; });
    st.unread.erase(group);
    st.journal.erase(group);
    for (const auto& k : pairs) mark_destroyed(st, k);
    return removed;
  });
}

uint64_t ChatStore::destroy_dialog(const DialogKey& dialog) {
  return state_->with([&](ChatState& st) -> uint64_t {
    if (is_destroyed(st, dialog)) return 0;
    bool known = st.dialogs.contains(dialog) || st.seen.contains(dialog) || st.revisions.contains(dialog);
    uint64_t removed = purge_pair(st, dialog);
    if (known) {
      st.journal[dialog.group_id].push_back(FeedRecord(feed::PurgePair{dialog.pair_lo, dialog.pair_hi}));
      mark_destroyed(st, dialog);
    }
    return removed;
  });
}

// ---- queries ----

std::optional<uint64_t> ChatStore::client_txn_of_attachment(const DialogKey& dialog,
                                                            const AttachmentId& attachment_id) {
  return state_->with([&](ChatState& st) -> std::optional<uint64_t> {
    if (auto* rows = rows_of(st, dialog))
      for (const auto& r : *rows)
        for (const auto& a : r.attachments)
          if (a.attachment_id == attachment_id) return r.client_txn_id;
    return std::nullopt;
  });
}

std::vector<AttachmentId> ChatStore::attachment_ids_of_group(const GroupId& group) {
  return state_->with([&](ChatState& st) {
    std::vector<AttachmentId> out;
    for (const auto& [k, rows] : st.dialogs) {
      if (k.group_id != group) continue;
      for (const auto& r : rows)
        for (const auto& a : r.attachments) out.push_back(a.attachment_id);
    }
    return out;
  });
}

std::optional<AttachmentLocation> ChatStore::locate_attachment(const GroupId& group,
                                                               const AttachmentId& attachment_id) {
  return state_->with([&](ChatState& st) -> std::optional<AttachmentLocation> {
    for (const auto& [k, rows] : st.dialogs) {
      if (k.group_id != group) continue;
      for (const auto& r : rows)
        for (const auto& a : r.attachments)
          if (a.attachment_id == attachment_id) return AttachmentLocation{k.other_than(r.sender), r.client_txn_id};
    }
    return std::nullopt;
  });
}

std::optional<ChatRow> ChatStore::row_by_txn(const DialogKey& dialog, const ParticipantId& sender,
                                             uint64_t client_txn_id) {
  return state_->with([&](ChatState& st) -> std::optional<ChatRow> {
    if (auto* rows = rows_of(st, dialog))
      for (const auto& r : *rows)
        if (r.sender == sender && r.client_txn_id == client_txn_id) return r;
    return std::nullopt;
  });
}

std::vector<ChatRow> ChatStore::dialog_rows(const DialogKey& dialog, size_t limit) {
  return state_->with([&](ChatState& st) {
    std::vector<ChatRow> out;
    if (auto* rows = rows_of(st, dialog)) {
      size_t n = std::min(limit, rows->size());
      out.assign(rows->begin(), rows->begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
  });
}

DialogSnapshot ChatStore::dialog_snapshot(const DialogKey& dialog) {
  return state_->with([&](ChatState& st) {
    DialogSnapshot s{{}, dialog.group_id, dialog.pair_lo, dialog.pair_hi, 0};
    if (auto* rows = rows_of(st, dialog)) s.rows = *rows;
    if (auto it = st.revisions.find(dialog); it != st.revisions.end()) s.revision = it->second;
    return s;
  });
}

std::vector<DialogChangeEntry> ChatStore::changed_dialogs() {
  auto out = state_->with([&](ChatState& st) {
    std::vector<DialogChangeEntry> v;
    v.reserve(st.changes.size());
    for (const auto& [k, c] : st.changes) v.push_back({k, c});
    return v;
  });
  // Sorting a private copy needs no lock.
  std::sort(out.begin(), out.end(), [](const DialogChangeEntry& a, const DialogChangeEntry& b) {
    if (a.change.revision != b.change.revision) return a.change.revision < b.change.revision;
    if (a.key.group_id != b.key.group_id) return id_less(a.key.group_id.bytes(), b.key.group_id.bytes());
    if (a.key.pair_lo != b.key.pair_lo) return id_less(a.key.pair_lo.bytes(), b.key.pair_lo.bytes());
    return id_less(a.key.pair_hi.bytes(), b.key.pair_hi.bytes());
  });
  return out;
}

bool ChatStore::clear_dialog_change(const DialogKey& dialog, uint64_t revision) {
  return state_->with([&](ChatState& st) {
    auto it = st.changes.find(dialog);
    if (it == st.changes.end() || it->second.revision != revision) return false;
    st.changes.erase(it);
    return true;
  });
}

std::optional<MessageStatus> ChatStore::status_of(const DialogKey& dialog, const MessageId& id) {
  return state_->with([&](ChatState& st) -> std::optional<MessageStatus> {
    auto* rows = rows_of(st, dialog);
    ChatRow* r = rows ? first_with_id(*rows, id) : nullptr;
    if (!r) return std::nullopt;
    return r->status;
  });
}

std::vector<DialogKey> ChatStore::dialogs_with_pending() {
  return state_->with([&](ChatState& st) {
    std::vector<DialogKey> out;
    for (const auto& [k, rows] : st.dialogs)
      if (std::any_of(rows.begin(), rows.end(), [](const ChatRow& r) { return r.status == MessageStatus::Pending; }))
        out.push_back(k);
    return out;
  });
}

std::vector<PendingRow> ChatStore::pending_rows(const DialogKey& dialog) {
  auto out = state_->with([&](ChatState& st) {
    std::vector<PendingRow> v;
    if (auto* rows = rows_of(st, dialog))
      for (const auto& r : *rows)
        if (r.status == MessageStatus::Pending && r.attachments.empty())
          v.push_back(PendingRow{r.text, r.id, dialog.other_than(r.sender), r.client_txn_id, r.sent_at_unix, r.kind});
    return v;
  });
  std::stable_sort(out.begin(), out.end(), [](const PendingRow& a, const PendingRow& b) {
    bool pa = a.kind == MessageKind::Priority, pb = b.kind == MessageKind::Priority;
    if (pa != pb) return pa;
    return a.client_txn_id < b.client_txn_id;
  });
  return out;
}

uint64_t ChatStore::unread_plain_count(const DialogKey& dialog) {
  return state_->with([&](ChatState& st) -> uint64_t {
    auto* rows = rows_of(st, dialog);
    return rows ? unread_rows(*rows).plain : 0;
  });
}

std::map<GroupId, UnreadFlags> ChatStore::unread_flags_by_group() {
  return state_->with([&](ChatState& st) {
    std::map<GroupId, UnreadFlags> out;
    for (const auto& [g, c] : st.unread) out.emplace(g, UnreadFlags{c.plain != 0, c.priority != 0});
    return out;
  });
}

std::map<GroupId, KindCounts> ChatStore::unread_counts_by_group() {
  return state_->with([&](ChatState& st) { return std::map<GroupId, KindCounts>(st.unread.begin(), st.unread.end()); });
}

KindCounts ChatStore::received_totals() {
  return state_->with([&](ChatState& st) { return st.received_totals; });
}

namespace {
bool fold_one(ChatState& st, const GroupId& g) {
  auto it = st.received.find(g);
  if (it == st.received.end()) return false;
  KindCounts c = it->second;
  st.received.erase(it);
  st.received_totals.plain += c.plain;
  st.received_totals.priority += c.priority;
  return c.plain + c.priority != 0;
}
}  // namespace

bool ChatStore::fold_received(const GroupId& group) {
  return state_->with([&](ChatState& st) { return fold_one(st, group); });
}

bool ChatStore::fold_all_received() {
  return state_->with([&](ChatState& st) {
    std::vector<GroupId> groups;
    for (const auto& [g, c] : st.received) groups.push_back(g);
    bool any = false;
    for (const auto& g : groups) any = fold_one(st, g) || any;
    return any;
  });
}

uint64_t ChatStore::unacknowledged_priority_count(const DialogKey& dialog) {
  return state_->with([&](ChatState& st) -> uint64_t {
    auto* rows = rows_of(st, dialog);
    if (!rows) return 0;
    return static_cast<uint64_t>(std::count_if(rows->begin(), rows->end(), [](const ChatRow& r) {
      return r.kind == MessageKind::Priority && !r.acknowledged;
    }));
  });
}

uint64_t ChatStore::acknowledged_priority_count(const DialogKey& dialog) {
  return state_->with([&](ChatState& st) -> uint64_t {
    auto* rows = rows_of(st, dialog);
    if (!rows) return 0;
    return static_cast<uint64_t>(std::count_if(rows->begin(), rows->end(), [](const ChatRow& r) {
      return r.kind == MessageKind::Priority && r.acknowledged;
    }));
  });
}

// ---- replay, restore and the journal ----

size_t ChatStore::pend_interrupted_sends(const GroupId& group, const ParticipantId& sender) {
  return state_->with([&](ChatState& st) {
    size_t n = 0;
    for (auto& [k, rows] : st.dialogs) {
      if (k.group_id != group || is_destroyed(st, k)) continue;
      for (auto& r : rows) {
        if (r.sender != sender || r.status != MessageStatus::Sending || !r.attachments.empty()) continue;
        // Not journaled: the log keeps Sending and every restore reads it so
        // again, until the pump's own move is written.
        r.status = MessageStatus::Pending;
        ++n;
      }
    }
    return n;
  });
}

std::optional<uint64_t> ChatStore::highest_txn_of_sender(const GroupId& group, const ParticipantId& sender) {
  return state_->with([&](ChatState& st) {
    std::optional<uint64_t> top;
    for (const auto& [k, rows] : st.dialogs) {
      if (k.group_id != group) continue;
      for (const auto& r : rows)
        if (r.sender == sender && (!top || r.client_txn_id > *top)) top = r.client_txn_id;
    }
    return top;
  });
}

std::vector<PersistedRow> ChatStore::persisted_rows_of_group(const GroupId& group) {
  return state_->with([&](ChatState& st) {
    std::vector<PersistedRow> out;
    for (const auto& [k, rows] : st.dialogs) {
      if (k.group_id != group) continue;
      for (const auto& r : rows) out.push_back(to_persisted_row(r));
    }
    return out;
  });
}

void ChatStore::restore_rows(std::vector<PersistedRow> rows) {
  state_->with([&](ChatState& st) {
    for (auto& r : rows) restore_row(st, std::move(r));
  });
}

std::vector<FeedRecord> ChatStore::take_journal(const GroupId& group) {
  return state_->with([&](ChatState& st) {
    std::vector<FeedRecord> out;
    if (auto it = st.journal.find(group); it != st.journal.end()) {
      out = std::move(it->second);
      st.journal.erase(it);
    }
    return out;
  });
}

void ChatStore::requeue_journal(const GroupId& group, std::vector<FeedRecord> records) {
  state_->with([&](ChatState& st) {
    auto& j = st.journal[group];
    records.insert(records.end(), std::make_move_iterator(j.begin()), std::make_move_iterator(j.end()));
    j = std::move(records);
  });
}

void ChatStore::apply_feed_records(const GroupId& group, std::vector<FeedRecord> records) {
  state_->with([&](ChatState& st) {
    for (auto& r : records) replay_one(st, group, std::move(r));
  });
}

void ChatStore::clear_journals() {
  state_->with([&](ChatState& st) { st.journal.clear(); });
}

void ChatStore::recount_unread() {
  state_->with([&](ChatState& st) {
    auto fresh = st.keys.map<GroupId, KindCounts>();
    for (const auto& [k, rows] : st.dialogs) {
      auto& c = fresh[k.group_id];
      KindCounts n = unread_rows(rows);
      c.plain += n.plain;
      c.priority += n.priority;
    }
    std::erase_if(fresh, [](const auto& e) { return e.second.plain == 0 && e.second.priority == 0; });
    st.unread = std::move(fresh);
  });
}

}  // namespace talvir::chat
