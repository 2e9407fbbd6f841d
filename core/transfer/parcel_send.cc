// Sending files: the message row with its attachment references, one parcel
// and one pending send per file; the pump's upload phase seals, uploads,
// commits and announces them.
#include "core/transfer/parcel_send.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/secret_bytes.h"
#include "base/thread.h"
#include "chat/message.h"
#include "core/bridge/bridge.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/parcel_client.h"
#include "core/bridge/shared.h"
#include "core/chat/handlers.h"
#include "core/chat/sending.h"
#include "core/transfer/handlers.h"
#include "core/transfer/parcel_receive.h"
#include "failure_event/trace.h"
#include "parcel/frame.h"
#include "parcel/probe.h"
#include "sealer/sealer.h"

namespace talvir::core {
namespace fe = failure_event;
using chat::MessageStatus;
using parcel::ParcelState;

namespace {

constexpr size_t kMaxFilesPerMessage = 10;

uint8_t kind_code(parcel::AttachmentKind k) {
  switch (k) {
    case parcel::AttachmentKind::Image: return 1;
    case parcel::AttachmentKind::Video: return 2;
    case parcel::AttachmentKind::Audio: return 3;
    case parcel::AttachmentKind::Document: return 4;
    case parcel::AttachmentKind::Other: return 0;
  }
  return 0;
}

OfflineNotice queued_notice(bool priority) {
  return priority ? OfflineNotice::PriorityQueued : OfflineNotice::MessageQueued;
}

uint8_t state_code(ParcelState s) { return static_cast<uint8_t>(s); }

bool past_upload(uint8_t s) {
  return s == state_code(ParcelState::Committed) || s == state_code(ParcelState::DescriptorAcceptedByRelay);
}

uint64_t frame_count_of(uint64_t size) {
  return std::max<uint64_t>(1, (size + parcel::kFramePlainSize - 1) / parcel::kFramePlainSize);
}

parcel::ParcelKey own_parcel_key(const GroupId& group, const ParticipantId& own, const ParticipantId& peer,
                                 const AttachmentId& id, uint64_t txn) {
  return parcel::ParcelKey(group, own, peer, id, txn);
}

void touch(TalvirBridge& b, const chat::DialogKey& dialog) {
  if (b.chat) (void)b.chat->touch_dialog(dialog);
}

}  // namespace

// ---- The actions.

void handle_send_file(TalvirBridge& b, uint8_t peer_slot, std::string path, std::optional<std::string> display_name,
                      bool priority) {
  std::vector<OutgoingAttachment> files;
  files.push_back(OutgoingAttachment{std::move(path), std::move(display_name)});
  handle_send_files(b, peer_slot, std::move(files), priority);
}

void handle_send_files(TalvirBridge& b, uint8_t peer_slot, std::vector<OutgoingAttachment> files, bool priority) {
  auto open = state::open_dialog(b.dialog);
  if (!open || peer_slot == 0 || open->slot != peer_slot) return;
  const GroupId group = open->group;
  const auto members = current_members(b, group);
  if (static_cast<size_t>(peer_slot - 1) >= members.size()) return;
  const ParticipantId partner = members[peer_slot - 1];
  // A new try: what kept the last one from being stored or sent is no longer shown.
  clear_unsaved_send_error(b);
  std::optional<std::string> caption;
  if (auto draft = state::dialog_draft(b.dialog, group, peer_slot)) {
    auto t = trim_white_space(*draft);
    if (!t.empty()) caption = std::string(t);
  }
  bool accepted = false;
  {
    // The pump sees all of a message's files or none of them.
    auto sends = state::lock_sends(b.pending);
    accepted = send_files(b, group, partner, std::move(files), caption, priority);
  }
  if (accepted) state::clear_dialog_draft(b.dialog, group, peer_slot);
}

// The caller holds the send lock.
bool send_files(TalvirBridge& b, const GroupId& group, const ParticipantId& recipient,
                std::vector<OutgoingAttachment> files, std::optional<std::string> caption, bool priority) {
  if (files.empty() || files.size() > kMaxFilesPerMessage) {
    set_last_error(b, LastError::AttachmentUnreadable);
    return false;
  }
  // A caption above the text limit would have the whole message refused by
  // its recipient.
  if (caption && caption->size() > chat::kMaxTextBytes) {
    set_last_error(b, LastError::TextTooLong);
    return false;
  }
  auto own = state::local_device_pid(b.local_device, group);
  if (!own) return false;
  std::shared_ptr<parcel::ParcelOwner> owner = b.parcels;
  if (!owner || !b.chat) {
    set_last_error(b, LastError::StorageUnavailable);
    return false;
  }
  const uint64_t txn = b.txn_seq.fetch_add(1);

  std::vector<chat::AttachmentRef> refs;
  for (const auto& f : files) {
    auto probe = parcel::probe_attachment_file(f.path, f.display_name);
    if (!probe.ok()) {
      set_last_error(b, LastError::AttachmentUnreadable);
      return false;
    }
    SecretBytes fresh = sealer::random_key32();
    chat::AttachmentRef ref;
    ref.attachment_id = *AttachmentId::from_bytes(ByteView(fresh.data(), AttachmentId::kSize));
    ref.kind = kind_code(probe->kind);
    ref.size = probe->plain_size;
    ref.mime = probe->mime;
    ref.filename = probe->name;
    refs.push_back(std::move(ref));
  }
  std::string text = caption ? *caption : attachment_caption(refs[0].kind, refs[0].filename, refs[0].size);

  const auto dialog = chat::DialogKey::of(group, *own, recipient);
  const auto kind = priority ? chat::MessageKind::Priority : chat::MessageKind::Plain;
  auto id = b.chat->append_with_attachments(dialog, *own, std::move(text), txn, kind, refs);
  if (!id.ok()) return false;
  mark_group_dirty(b, group);

  for (size_t i = 0; i < refs.size(); ++i) {
    auto key = own_parcel_key(group, *own, recipient, refs[i].attachment_id, txn);
    if (owner->register_outgoing_parcel(key, refs[i].size, files[i].path).ok()) continue;
    for (size_t j = 0; j < i; ++j)
      (void)owner->remove_parcel(own_parcel_key(group, *own, recipient, refs[j].attachment_id, txn));
    set_outgoing_status(b, dialog, *id, MessageStatus::Failed);
    mark_group_dirty(b, group);
    return false;
  }

  if (recipient != *own && (!b.net_auth.relay_base_url() || !b.conn.reachable()))
    mark_outgoing_pending(b, dialog, *id, queued_notice(priority));

  for (size_t i = 0; i < refs.size(); ++i) {
    state::PendingSend s;
    s.source_path = files[i].path;
    s.key = state::ParcelKey{group, *own, recipient, refs[i].attachment_id, txn};
    s.dialog = dialog;
    s.recipient = recipient;
    s.priority = priority;
    state::queue_pending_send(b.pending, std::move(s));
  }
  ring_wake(b);
  return true;
}

// ---- Ending a send.

void fail_parcel_send(TalvirBridge& b, const GroupId& group, const chat::DialogKey& dialog, const MessageId& id) {
  // Reports the move (or the store's refusal) itself.
  set_outgoing_status(b, dialog, id, MessageStatus::Failed);
  mark_group_dirty(b, group);
}

std::optional<ParticipantId> dialog_peer_if_member(mls::MlsEngine& engine, const GroupId& group,
                                                   const chat::DialogKey& dialog, const ParticipantId& own) {
  const ParticipantId other = dialog.pair_lo == own ? dialog.pair_hi : dialog.pair_lo;
  const auto members = engine.group_members(group);
  if (std::find(members.begin(), members.end(), other) == members.end()) return std::nullopt;
  return other;
}

bool announce_parcels(TalvirBridge& b, const state::PendingSend& r, const chat::ChatRow& m,
                      parcel::ParcelOwner& owner) {
  const GroupId& group = r.key.group_id;
  auto own = state::local_device_pid(b.local_device, group);
  if (!own) return false;
  const chat::DialogKey dialog = m.key();
  auto key_of = [&](const chat::AttachmentRef& a) {
    return own_parcel_key(group, *own, r.recipient, a.attachment_id, r.key.client_txn_id);
  };

  if (r.recipient == *own) {
    for (const auto& a : m.attachments)
      if (owner.parcel_status(key_of(a)).state != state_code(ParcelState::Ready)) return false;
    if (!set_outgoing_status(b, dialog, m.id, MessageStatus::Sent)) return false;
    mark_group_dirty(b, group);
    return true;
  }

  chat::DialogMessageV1 msg;
  for (const auto& a : m.attachments) {
    const auto key = key_of(a);
    if (!past_upload(owner.parcel_status(key).state)) return false;
    auto handle = owner.parcel_handle(key);
    auto grant = owner.parcel_grant(key);
    auto material = owner.parcel_key_material(key);
    if (!handle || !grant || !material || material->dek.size() != 32) return false;
    chat::AttachmentDescriptorV1 d;
    d.reference = a;
    d.handle = *handle;
    d.download_capability = grant->download;
    d.expires_unix = grant->expires_unix;
    d.generation = 0;
    std::copy_n(material->dek.data(), 32, d.dek.begin());
    std::copy(material->stream_nonce.begin(), material->stream_nonce.end(), d.stream_nonce.begin());
    d.frame_count = frame_count_of(a.size);
    d.part_count = (d.frame_count + parcel::kFramesPerPart - 1) / parcel::kFramesPerPart;
    msg.attachments.push_back(std::move(d));
  }
  // From here on every way out redraws the dialog.
  struct Touch {
    TalvirBridge& b;
    const chat::DialogKey& k;
    ~Touch() { touch(b, k); }
  } redraw{b, dialog};

  msg.peer_pid_bytes = r.recipient;
  msg.text = m.text;
  msg.sent_at_unix = now_unix_secs(b);
  msg.client_txn_id = r.key.client_txn_id;
  msg.kind = m.kind;
  msg.caption_is_generated = true;
  auto encoded = chat::encode_v1(msg);
  for (auto& d : msg.attachments) secure_wipe(d.dek.data(), d.dek.size());
  if (!encoded.ok()) {
    fail_parcel_send(b, group, dialog, m.id);
    return false;
  }
  auto ciphertext = encrypt_for_group(b, group, std::move(encoded).value());
  if (!ciphertext) {
    fail_parcel_send(b, group, dialog, m.id);
    return false;
  }
  auto base = b.net_auth.relay_base_url();
  if (!base) {
    mark_outgoing_pending(b, dialog, m.id, queued_notice(m.kind == chat::MessageKind::Priority));
    return false;
  }
  const Bytes frame = messaging::encode_application_frame({group, std::move(*ciphertext)});
  // The announcement goes to the dialog partner's mailbox alone, not to every
  // other member: it carries the file key, which nobody else is to hold.
  auto mailbox = lookup_member_mailbox(b, group, r.recipient);
  if (!mailbox) {
    fail_parcel_send(b, group, dialog, m.id);
    return false;
  }
  // As for a text: the row and its number on disk before the frame leaves, or
  // a crash could hand the number to a later message the partner then drops.
  if (!make_send_durable(b, group, r.key.client_txn_id)) {
    mark_outgoing_pending(b, dialog, m.id, queued_notice(m.kind == chat::MessageKind::Priority));
    return false;
  }
  const PostOutcome outcome = post_frame(b, *base, *mailbox, frame);
  if (outcome.kind == PostOutcome::Kind::Ok) {
    set_outgoing_status(b, dialog, m.id, MessageStatus::Sent);
    mark_group_dirty(b, group);
    for (const auto& a : m.attachments) (void)owner.set_parcel_state(key_of(a), ParcelState::DescriptorAcceptedByRelay);
    return true;
  }
  if (outcome.error.retryable()) {
    note_relay_outcome(b, outcome);
    mark_outgoing_pending(b, dialog, m.id, queued_notice(m.kind == chat::MessageKind::Priority));
    return false;
  }
  fail_parcel_send(b, group, dialog, m.id);
  return false;
}

bool parcels_pending(TalvirBridge& b, const state::PendingSend& r, parcel::ParcelOwner& owner, bool announced) {
  if (announced) return true;
  auto own = state::local_device_pid(b.local_device, r.key.group_id);
  if (!own || !b.chat) return true;
  auto row = b.chat->row_by_txn(r.dialog, *own, r.key.client_txn_id);
  if (!row || (row->status != MessageStatus::Sending && row->status != MessageStatus::Pending)) return true;
  for (const auto& a : row->attachments) {
    const uint8_t s =
        owner.parcel_status(own_parcel_key(r.key.group_id, *own, r.recipient, a.attachment_id, r.key.client_txn_id))
            .state;
    const bool settled = past_upload(s) || s == state_code(ParcelState::Ready) ||
                         s == state_code(ParcelState::Failed) || s == state_code(ParcelState::Unavailable);
    if (!settled) return true;
  }
  return false;
}

// ---- The upload phase.

namespace {

enum class StepOutcome { Done, Retry, Failed };

struct UploadContext {
  TalvirBridge& b;
  parcel::ParcelOwner& owner;
  const state::PendingSend& r;
  const chat::ChatRow& row;
  const chat::AttachmentRef& ref;
  parcel::ParcelKey key;
};

StepOutcome classify(const UploadContext& c, const net::RelayError& e) {
  if (e.retryable()) {
    note_relay_outcome(c.b, PostOutcome::failed(e));
    mark_outgoing_pending(c.b, c.r.dialog, c.row.id, queued_notice(c.r.priority));
    return StepOutcome::Retry;
  }
  fail_parcel_send(c.b, c.r.key.group_id, c.r.dialog, c.row.id);
  return StepOutcome::Failed;
}

// The relay parcel, created on first use: its handle and Sender grant, or
// the step's outcome.
struct RelayParcel {
  std::string base;
  net::ParcelCreateBody body;
  std::string handle;
  parcel::ParcelGrant grant;
  // Created by this step: nothing was put into it yet, since the record
  // holds a handle before any part goes.
  bool created = false;
};

std::variant<RelayParcel, StepOutcome> relay_parcel(const UploadContext& c) {
  TalvirBridge& b = c.b;
  auto base = b.net_auth.relay_base_url();
  if (!base || !b.conn.reachable()) {
    mark_outgoing_pending(b, c.r.dialog, c.row.id, queued_notice(c.r.priority));
    return StepOutcome::Retry;
  }
  auto body = net::parcel_create_body(c.ref.size);
  if (!body.ok()) return classify(c, body.error());

  auto handle = c.owner.parcel_handle(c.key);
  auto grant = c.owner.parcel_grant(c.key);
  const bool fresh = !handle;
  if (!handle) {
    auto created =
        net::create_parcel_with_reauth(b.net_auth, *base, net::parcel_creation_key(c.ref.attachment_id, 0), *body);
    if (!created.ok()) return classify(c, created.error());
    parcel::ParcelGrant g{parcel::ParcelGrant::Kind::Sender, created->expires_unix, created->upload, created->download,
                          created->revoke};
    if (!c.owner.set_parcel_grant(c.key, created->handle, g).ok()) {
      fail_parcel_send(b, c.r.key.group_id, c.r.dialog, c.row.id);
      return StepOutcome::Failed;
    }
    handle = created->handle;
    grant = std::move(g);
  }
  if (!grant || grant->kind != parcel::ParcelGrant::Kind::Sender) {
    fail_parcel_send(b, c.r.key.group_id, c.r.dialog, c.row.id);
    return StepOutcome::Failed;
  }
  return RelayParcel{std::move(*base), *body, std::move(*handle), std::move(*grant), fresh};
}

// Puts each part the seal hands over, in order, on a thread of its own that
// goes from one part to the next without waiting for the seal: one put at a
// time, and none after the first refusal.
class PartUploader final : public parcel::SealedPartSink {
 public:
  PartUploader(TalvirBridge& b, const RelayParcel& p)
      : b_(b), p_(p), putter_(spawn_named("talvir-part-put", [this] { put_all(); })) {}
  PartUploader(const PartUploader&) = delete;
  PartUploader& operator=(const PartUploader&) = delete;
  ~PartUploader() override {
    (void)settle(0);
    {
      std::lock_guard<std::mutex> g(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    putter_.join();
  }

  void send(uint64_t part, ByteView sealed) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (refused_) return;
      queued_.emplace_back(part, sealed);
      ++in_hand_;
    }
    changed_.notify_all();
  }
  bool settle(size_t keep) override {
    std::unique_lock<std::mutex> l(mu_);
    changed_.wait(l, [&] { return in_hand_ <= keep; });
    return !refused_;
  }
  // A parcel that may hold parts sealed under another key must take every
  // part of this seal.
  bool needs_every_part() const override { return !p_.created; }
  std::optional<net::RelayError> refused() const {
    std::lock_guard<std::mutex> g(mu_);
    return refused_;
  }

 private:
  void put_all() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      changed_.wait(l, [&] { return closing_ || !queued_.empty(); });
      if (queued_.empty()) return;
      const auto [part, sealed] = queued_.front();
      queued_.pop_front();
      l.unlock();
      auto put = net::put_part_with_reauth(b_.net_auth, p_.base, p_.handle, p_.grant.upload, part, sealed);
      l.lock();
      --in_hand_;
      if (!put.ok() && !refused_) {
        refused_ = put.error();
        in_hand_ -= queued_.size();
        queued_.clear();
      }
      changed_.notify_all();
    }
  }

  TalvirBridge& b_;
  const RelayParcel& p_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::pair<uint64_t, ByteView>> queued_;
  size_t in_hand_ = 0;  // queued or being put
  bool closing_ = false;
  std::optional<net::RelayError> refused_;
  std::thread putter_;  // last: it starts once the rest is made
};

// Seals a Preparing parcel and uploads each part as soon as it is sealed.
// Into a relay parcel made before this step every part goes, whatever the
// relay holds: what an attempt cut short put there was sealed under key
// material this one no longer uses, and only a seal whose every part the
// relay took makes the record Uploading. So an Uploading record's relay
// parts are all of its key, and the upload step puts only what the relay
// lacks. The relay's refusal is the step's outcome; the seal's own failure
// is left to the caller (Done).
StepOutcome seal_and_upload_step(const UploadContext& c, const std::string& source_path,
                                 Result<void, parcel::ParcelError>& sealed) {
  auto parcel = relay_parcel(c);
  if (auto* outcome = std::get_if<StepOutcome>(&parcel)) return *outcome;
  PartUploader uploader(c.b, std::get<RelayParcel>(parcel));
  sealed = c.owner.seal_source_parts(c.key, source_path, &uploader);
  if (auto refused = uploader.refused()) return classify(c, *refused);
  return StepOutcome::Done;
}

StepOutcome upload_step(const UploadContext& c) {
  TalvirBridge& b = c.b;
  auto parcel = relay_parcel(c);
  if (auto* outcome = std::get_if<StepOutcome>(&parcel)) return *outcome;
  const auto& [base, body, handle, grant, created] = std::get<RelayParcel>(parcel);
  auto uploaded = net::put_missing_parts_and_commit(b.net_auth, base, handle, grant.upload, body.part_count,
                                                    [&](uint64_t n) -> std::optional<Bytes> {
                                                      auto sealed = c.owner.read_sealed_part(c.key, n);
                                                      if (!sealed.ok()) return std::nullopt;
                                                      return std::move(sealed).value();
                                                    });
  if (!uploaded.ok()) {
    if (uploaded.error().relay) return classify(c, *uploaded.error().relay);
    fail_parcel_send(b, c.r.key.group_id, c.r.dialog, c.row.id);
    return StepOutcome::Failed;
  }

  (void)c.owner.set_parcel_state(c.key, ParcelState::Committed);
  // The relay copy goes when the group does.
  b.net_auth.requeue_revocation(net::ParcelRevocation{handle, grant.revoke}, c.r.key.group_id);
  return StepOutcome::Done;
}

// True when the record goes back on the list.
bool work_on(TalvirBridge& b, const state::PendingSend& r) {
  std::shared_ptr<parcel::ParcelOwner> owner = b.parcels;
  if (!owner || !b.chat) return false;
  const GroupId& group = r.key.group_id;
  auto own = state::local_device_pid(b.local_device, group);
  if (!own) return false;
  auto row = b.chat->row_by_txn(r.dialog, *own, r.key.client_txn_id);
  if (!row) return false;
  const auto key = own_parcel_key(group, *own, r.recipient, r.key.attachment_id, r.key.client_txn_id);
  uint8_t st = owner->parcel_status(key).state;
  if (row->status == MessageStatus::Pending) set_outgoing_status(b, r.dialog, row->id, MessageStatus::Sending);

  auto ref = std::find_if(row->attachments.begin(), row->attachments.end(),
                          [&](const chat::AttachmentRef& a) { return a.attachment_id == r.key.attachment_id; });
  if (st == state_code(ParcelState::Preparing) || st == parcel::kParcelStateNoRecord) {
    if (!r.source_path) {
      b.chat->fail_attachment_messages(group, r.key.attachment_id);
      mark_group_dirty(b, group);
      return false;
    }
    const bool to_relay = r.recipient != *own && ref != row->attachments.end();
    Result<void, parcel::ParcelError> sealed{};
    if (to_relay && (owner->parcel_handle(key) || (b.net_auth.relay_base_url() && b.conn.reachable()))) {
      // Sealed and uploaded together. A record with a relay parcel is sealed
      // only so: its parts at the relay are made good by this seal alone.
      const StepOutcome outcome =
          seal_and_upload_step(UploadContext{b, *owner, r, *row, *ref, key}, *r.source_path, sealed);
      touch(b, r.dialog);
      if (outcome == StepOutcome::Retry) return true;
      if (outcome == StepOutcome::Failed) {
        (void)owner->set_parcel_state(key, ParcelState::Failed);
        return false;
      }
    } else {
      sealed = owner->seal_source_parts(key, *r.source_path);
      touch(b, r.dialog);
    }
    if (!sealed.ok()) {
      set_outgoing_status(b, r.dialog, row->id, MessageStatus::Failed);
      mark_group_dirty(b, group);
      return false;
    }
    st = owner->parcel_status(key).state;
    if (st == parcel::kParcelStateNoRecord) return false;
  }

  bool go_announce = false;
  if (r.recipient == *own) {
    // A note to oneself stays on this device: nothing goes to the relay.
    if (st != state_code(ParcelState::Ready)) (void)owner->set_parcel_state(key, ParcelState::Ready);
    touch(b, r.dialog);
    go_announce = true;
  } else if (past_upload(st)) {
    go_announce = true;
  } else {
    if (ref == row->attachments.end()) return false;
    // Confirmed Uploading before the relay holds anything of it.
    if (st != state_code(ParcelState::Uploading)) (void)owner->set_parcel_state(key, ParcelState::Uploading);
    const StepOutcome outcome = upload_step(UploadContext{b, *owner, r, *row, *ref, key});
    touch(b, r.dialog);
    if (outcome == StepOutcome::Retry) return true;
    if (outcome == StepOutcome::Failed) {
      (void)owner->set_parcel_state(key, ParcelState::Failed);
      return false;
    }
    go_announce = true;
  }
  if (!go_announce) return false;
  // The row as it is now: the upload may have moved its status.
  auto current = b.chat->row_by_txn(r.dialog, *own, r.key.client_txn_id);
  if (!current) return false;
  // Another record of the message announced it already (records restored
  // together all reach this step): the partner is not to get it twice.
  if (current->status != MessageStatus::Sending && current->status != MessageStatus::Pending) return false;
  const bool announced = announce_parcels(b, r, *current, *owner);
  return !parcels_pending(b, r, *owner, announced);
}

}  // namespace

void pump_attachment_uploads(TalvirBridge& b) {
  auto upload = state::lock_pump(b.pending);
  for (auto& r : state::take_pending_sends(b.pending)) {
    if (!work_on(b, r)) continue;
    // Sealed: the file itself is not read again.
    state::PendingSend again = r;
    if (b.parcels && b.parcels->parcel_status(to_parcel_key(r.key)).state != state_code(ParcelState::Preparing))
      again.source_path.reset();
    state::requeue_pending_send(b.pending, std::move(again));
  }
}

// ---- Restore.

void fail_stranded_attachment_rows(TalvirBridge& b, const GroupId& group) {
  std::shared_ptr<parcel::ParcelOwner> owner = b.parcels;
  if (!owner || !b.chat) return;
  std::vector<AttachmentId> active;
  for (const auto& key : owner->pending_uploads(group)) active.push_back(key.attachment_id());
  for (const auto& d : owner->pending_downloads(group)) active.push_back(d.key.attachment_id());
  auto own = state::local_device_pid(b.local_device, group);
  for (const auto& id : b.chat->attachment_ids_of_group(group)) {
    if (std::find(active.begin(), active.end(), id) != active.end()) continue;
    auto at = b.chat->locate_attachment(group, id);
    bool stranded = !own || !at ||
                    owner->parcel_status(parcel::ParcelKey(group, *own, at->recipient, id, at->client_txn_id)).state ==
                        parcel::kParcelStateNoRecord;
    if (stranded) (void)b.chat->fail_attachment_messages(group, id);
  }
}

namespace {

// The relay's yes moves the row to Sent in memory and retires the upload
// records on disk at once, while the row reaches the disk with the next
// write of the chat log. Power lost in between leaves the row Sending with
// nothing queued to move it: a row every parcel of which is past its
// announcement (Ready for a note to oneself) is Sent.
void settle_announced_rows(TalvirBridge& b, parcel::ParcelOwner& owner, const GroupId& group,
                           const ParticipantId& own) {
  for (const auto& id : b.chat->attachment_ids_of_group(group)) {
    auto at = b.chat->locate_attachment(group, id);
    if (!at) continue;
    const auto dialog = chat::DialogKey::of(group, own, at->recipient);
    auto row = b.chat->row_by_txn(dialog, own, at->client_txn_id);
    if (!row || row->attachments.empty() ||
        (row->status != MessageStatus::Sending && row->status != MessageStatus::Pending))
      continue;
    const ParcelState done = at->recipient == own ? ParcelState::Ready : ParcelState::DescriptorAcceptedByRelay;
    const bool announced = std::all_of(row->attachments.begin(), row->attachments.end(), [&](const auto& a) {
      return owner.parcel_status(own_parcel_key(group, own, at->recipient, a.attachment_id, at->client_txn_id)).state ==
             state_code(done);
    });
    if (announced && set_outgoing_status(b, dialog, row->id, MessageStatus::Sent)) mark_group_dirty(b, group);
  }
}

}  // namespace

void queue_restored_uploads(TalvirBridge& b, const GroupId& group) {
  std::shared_ptr<parcel::ParcelOwner> owner = b.parcels;
  if (!owner || !b.chat) return;
  auto own = state::local_device_pid(b.local_device, group);
  if (!own) return;
  settle_announced_rows(b, *owner, group, *own);
  for (const auto& key : owner->pending_uploads(group)) {
    const chat::DialogKey dialog{group, key.peer_lo(), key.peer_hi()};
    auto peer = b.mls->with([&](mls::MlsEngine& e) { return dialog_peer_if_member(e, group, dialog, *own); });
    if (!peer) continue;
    auto row = b.chat->row_by_txn(dialog, *own, key.client_txn_id());
    if (!row || (row->status != MessageStatus::Sending && row->status != MessageStatus::Pending)) continue;
    state::PendingSend s;
    s.source_path = owner->preparing_source_path(key);
    s.key = state::ParcelKey{group, *own, *peer, key.attachment_id(), key.client_txn_id()};
    s.dialog = dialog;
    s.recipient = *peer;
    s.priority = row->kind == chat::MessageKind::Priority;
    state::queue_pending_send(b.pending, std::move(s));
  }
}

}  // namespace talvir::core
