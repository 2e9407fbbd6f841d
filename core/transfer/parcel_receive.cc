// Attachments as the recipient sees them, and the control messages about a
// parcel: registration of what a kept message announced, the download
// follow-ups of the pump, the sender's answers to a request again (its
// re-upload waits for the pump), and the recipient's take of a new
// descriptor.
#include "core/transfer/parcel_receive.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/parcel_client.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/shared.h"
#include "core/chat/sending.h"
#include "core/transfer/handlers.h"
#include "parcel/frame.h"
#include "parcel/owner.h"
#include "parcel/task_window.h"

namespace talvir::core {

namespace {

constexpr std::string_view kMagic = "TVRPRC";
constexpr uint8_t kVersion = 1;

void put_u64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint64_t get_u64(ByteView in, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | in[at + i];
  return v;
}

void touch_dialog(TalvirBridge& b, const chat::DialogKey& dialog) {
  if (b.chat) (void)b.chat->touch_dialog(dialog);
}

bool is_sent_parcel(uint8_t state) {
  return state == uint8_t(parcel::ParcelState::Committed) ||
         state == uint8_t(parcel::ParcelState::DescriptorAcceptedByRelay);
}

void answer(TalvirBridge& b, const GroupId& group, const ParticipantId& requester, const ParcelControl& request,
            ParcelControlKind kind, uint64_t generation, ByteView payload = {}) {
  if (kind == ParcelControlKind::Descriptor && (payload.empty() || payload.size() > kParcelControlMaxPayload)) return;
  const Bytes msg =
      build_parcel_control(uint8_t(kind), requester, request.client_txn_id, request.attachment_id, generation, payload);
  send_parcel_control(b, group, requester, msg);
}

Bytes descriptor_text(std::string_view handle, uint64_t expires_unix, std::string_view download) {
  std::string text;
  text.append(handle).append(",").append(std::to_string(expires_unix)).append(",").append(download);
  Bytes out(text.begin(), text.end());
  wipe_string(text);
  return out;
}

// At the sender: a recipient names the generation it holds.
void answer_request_again(TalvirBridge& b, const GroupId& group, const ParticipantId& requester,
                          const parcel::ParcelKey& key, const ParcelControl& c) {
  if (!b.parcels) return answer(b, group, requester, c, ParcelControlKind::Refused, c.generation);
  const auto st = b.parcels->parcel_status(key);
  if (!is_sent_parcel(st.state)) return answer(b, group, requester, c, ParcelControlKind::Refused, c.generation);
  if (st.generation > c.generation) {
    auto handle = b.parcels->parcel_handle(key);
    auto grant = b.parcels->parcel_grant(key);
    if (!handle || !grant) return;
    Bytes payload = descriptor_text(*handle, grant->expires_unix, grant->download);
    answer(b, group, requester, c, ParcelControlKind::Descriptor, st.generation, payload);
    secure_wipe(payload);
    return;
  }
  if (st.generation < c.generation) return;
  // The upload makes blocking relay requests: it waits for the pump's upload
  // step, not inside this inbox pass.
  state::Reupload r{state::ParcelKey{group, *state::local_device_pid(b.local_device, group), requester, c.attachment_id,
                                     c.client_txn_id},
                    c.generation};
  state::queue_reupload(b.pending, std::move(r));
  ring_wake(b);
}

// At the recipient: a fresh descriptor for a parcel it could no longer fetch.
void take_descriptor(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, const parcel::ParcelKey& key,
                     const ParcelControl& c) {
  auto payload = parse_descriptor_payload(c.payload);
  if (!payload || !b.parcels) return;
  auto own = state::local_device_pid(b.local_device, group);
  if (!own) return;
  const auto st = b.parcels->parcel_status(key);
  if (st.state != uint8_t(parcel::ParcelState::Unavailable) || c.generation <= st.generation) return;
  parcel::ParcelGrant grant{parcel::ParcelGrant::Kind::Recipient, payload->expires_unix, {}, payload->download, {}};
  auto changed = b.parcels->refresh_from_descriptor(key, c.generation, payload->handle, std::move(grant));
  wipe_string(payload->download);
  if (!changed.ok() || !changed.value()) return;
  const auto dialog = chat::DialogKey::of(group, *own, sender);
  state::queue_followup(
      b.pending,
      state::FollowUp{payload->handle, state::ParcelKey{group, *own, sender, c.attachment_id, c.client_txn_id},
                      st.plain_size, dialog});
  touch_dialog(b, dialog);
  ring_wake(b);
}

}  // namespace

// ---- Codec.

Bytes build_parcel_control(uint8_t kind, const ParticipantId& target, uint64_t client_txn_id,
                           const AttachmentId& attachment_id, uint64_t generation, ByteView payload) {
  Bytes out;
  out.reserve(kParcelControlHeaderSize + payload.size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(kVersion);
  out.push_back(kind);
  out.insert(out.end(), target.bytes().begin(), target.bytes().end());
  put_u64(out, client_txn_id);
  out.insert(out.end(), attachment_id.bytes().begin(), attachment_id.bytes().end());
  put_u64(out, generation);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

ParcelControlParse parse_parcel_control(ByteView bytes) {
  ParcelControlParse out;
  if (bytes.size() <= 7 || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) return out;
  out.kind = ParcelControlParse::Kind::Invalid;
  if (bytes[6] != kVersion || bytes.size() < kParcelControlHeaderSize) return out;
  const uint8_t kind = bytes[7];
  const size_t n = bytes.size();
  const bool fixed = n == kParcelControlHeaderSize;
  ParcelControl& c = out.control;
  if (kind == uint8_t(ParcelControlKind::RequestAgain) && fixed) {
    c.kind = ParcelControlKind::RequestAgain;
  } else if (kind == uint8_t(ParcelControlKind::Refused) && fixed) {
    c.kind = ParcelControlKind::Refused;
  } else if (kind == uint8_t(ParcelControlKind::Descriptor) && n > kParcelControlHeaderSize &&
             n <= kParcelControlHeaderSize + kParcelControlMaxPayload) {
    c.kind = ParcelControlKind::Descriptor;
    c.payload.assign(bytes.begin() + kParcelControlHeaderSize, bytes.end());
  } else {
    return out;
  }
  c.target = *ParticipantId::from_bytes(bytes.subspan(8, 16));
  c.client_txn_id = get_u64(bytes, 24);
  c.attachment_id = *AttachmentId::from_bytes(bytes.subspan(32, 16));
  c.generation = get_u64(bytes, 48);
  out.kind = ParcelControlParse::Kind::Control;
  return out;
}

std::optional<DescriptorPayload> parse_descriptor_payload(ByteView payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const size_t a = text.find(',');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t c = text.find(',', a + 1);
  if (c == std::string_view::npos || text.find(',', c + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view handle = text.substr(0, a);
  const std::string_view expiry = text.substr(a + 1, c - a - 1);
  const std::string_view download = text.substr(c + 1);
  if (handle.empty() || expiry.empty() || download.empty()) return std::nullopt;
  auto expires = parse_decimal_u64(expiry);
  // The handle goes into a request path and the capability into a header:
  // "x/revoke", "../auth/token" or a CR LF must never steer a request.
  if (!expires || !net::parcel_handle_ok(handle) || !net::parcel_capability_ok(download)) return std::nullopt;
  return DescriptorPayload{std::string(handle), *expires, std::string(download)};
}

// ---- Sending and addressing.

void send_parcel_control(TalvirBridge& b, const GroupId& group, const ParticipantId& addressee, ByteView message) {
  auto base = b.net_auth.relay_base_url();
  auto own = state::local_device_pid(b.local_device, group);
  if (!base || !own) return;
  auto ciphertext = encrypt_for_group(b, group, Bytes(message.begin(), message.end()));
  if (!ciphertext) return;
  const Bytes frame = messaging::encode_application_frame({group, std::move(*ciphertext)});
  for (const auto& member : current_members(b, group)) {
    if (member != addressee || member == *own) continue;
    auto mailbox = lookup_member_mailbox(b, group, member);
    if (mailbox) (void)post_frame(b, *base, *mailbox, frame);
    return;
  }
}

std::optional<parcel::ParcelKey> incoming_parcel_target(TalvirBridge& b, const GroupId& group,
                                                        const ParticipantId& sender, const ParticipantId& target,
                                                        uint64_t client_txn_id, const AttachmentId& attachment_id) {
  auto own = state::local_device_pid(b.local_device, group);
  if (!own || *own != target || sender == *own || !b.chat) return std::nullopt;
  const auto members = current_members(b, group);
  if (std::find(members.begin(), members.end(), sender) == members.end()) return std::nullopt;
  auto txn = b.chat->client_txn_of_attachment(chat::DialogKey::of(group, *own, sender), attachment_id);
  if (!txn || *txn != client_txn_id) return std::nullopt;
  return parcel::ParcelKey(group, *own, sender, attachment_id, client_txn_id);
}

bool handle_incoming_parcel(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext) {
  const ParcelControlParse parsed = parse_parcel_control(plaintext);
  if (parsed.kind == ParcelControlParse::Kind::NotControl) return false;
  if (parsed.kind == ParcelControlParse::Kind::Invalid) return true;
  const ParcelControl& c = parsed.control;
  auto key = incoming_parcel_target(b, group, sender, c.target, c.client_txn_id, c.attachment_id);
  if (!key) return true;
  switch (c.kind) {
    case ParcelControlKind::RequestAgain: answer_request_again(b, group, sender, *key, c); break;
    case ParcelControlKind::Descriptor: take_descriptor(b, group, sender, *key, c); break;
    // The parcel stays Unavailable; the user may ask again.
    case ParcelControlKind::Refused: break;
  }
  return true;
}

// ---- Registration of announced parcels.

bool descriptor_acceptable(const chat::AttachmentDescriptorV1& d) {
  if (!net::parcel_handle_ok(d.handle) || !net::parcel_capability_ok(d.download_capability) ||
      d.download_capability.size() > chat::kMaxParcelTokenBytes)
    return false;
  // Refused above the largest attachment, so the counts below cannot overflow.
  auto body = net::parcel_create_body(d.reference.size);
  if (!body.ok()) return false;
  auto layout = parcel::frame_layout(d.reference.size);
  return layout.ok() && layout->frame_count == d.frame_count && body->part_count == d.part_count;
}

void register_announced_attachments(TalvirBridge& b, const GroupId& group, const ParticipantId& sender,
                                    const ParticipantId& own, const chat::DialogMessageV1& m) {
  if (!b.parcels || m.peer_pid_bytes != own || m.attachments.empty()) return;
  const auto dialog = chat::DialogKey::of(group, sender, own);
  std::vector<parcel::IncomingParcel> parcels;
  std::vector<const chat::AttachmentDescriptorV1*> taken;
  for (const auto& d : m.attachments) {
    // A descriptor outside the rules is refused before anything is stored or requested.
    if (!descriptor_acceptable(d)) continue;
    parcels.push_back(parcel::IncomingParcel{
        parcel::ParcelKey(group, own, sender, d.reference.attachment_id, m.client_txn_id), d.reference.size,
        SecretBytes(ByteView(d.dek.data(), d.dek.size())), d.stream_nonce, d.generation, d.handle,
        parcel::ParcelGrant{parcel::ParcelGrant::Kind::Recipient, d.expires_unix, {}, d.download_capability, {}}});
    taken.push_back(&d);
  }
  const auto registered = b.parcels->register_incoming_parcels(std::move(parcels));
  bool queued = false;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (!registered[i].ok()) continue;
    const chat::AttachmentDescriptorV1& d = *taken[i];
    state::queue_followup(
        b.pending,
        state::FollowUp{d.handle, state::ParcelKey{group, own, sender, d.reference.attachment_id, m.client_txn_id},
                        d.reference.size, dialog});
    queued = true;
  }
  if (queued) ring_wake(b);
}

void resume_downloads(TalvirBridge& b, const GroupId& group) {
  if (!b.parcels) return;
  auto own = state::local_device_pid(b.local_device, group);
  if (!own) return;
  const auto members = current_members(b, group);
  for (auto& pd : b.parcels->pending_downloads(group)) {
    const ParticipantId& other = pd.key.peer_lo() == *own ? pd.key.peer_hi() : pd.key.peer_lo();
    if (std::find(members.begin(), members.end(), other) == members.end()) continue;
    state::queue_followup(
        b.pending, state::FollowUp{std::move(pd.handle),
                                   state::ParcelKey{group, *own, other, pd.key.attachment_id(), pd.key.client_txn_id()},
                                   pd.plain_size, chat::DialogKey::of(group, *own, other)});
  }
}

// ---- The pump's download follow-ups.

namespace {

enum class Download : uint8_t { Done, Again, NoRoom, OutOfTime };

// How long one pass may spend starting parts: the rest waits for the next
// pass, which comes at once, so that the inbox is read in between however
// large the downloads.
constexpr std::chrono::seconds kDownloadPassBudget{3};

Download download_one(TalvirBridge& b, const std::string& base, const state::FollowUp& f, MonoTime ends) {
  parcel::ParcelOwner& owner = *b.parcels;
  const parcel::ParcelKey key = to_parcel_key(f.key);
  auto set_state = [&](parcel::ParcelState s) {
    (void)owner.set_parcel_state(key, s);
    touch_dialog(b, f.dialog);
    return Download::Done;
  };
  // A download given up keeps no parts: nothing fetches or reads them again.
  auto fail = [&] {
    (void)owner.fail_download(key);
    touch_dialog(b, f.dialog);
    return Download::Done;
  };
  // A record that is not waiting for parts (Ready, Failed, Unavailable, gone)
  // has nothing to fetch: a second copy of its follow-up fetches nothing.
  const auto status = owner.parcel_status(key);
  if (status.state != uint8_t(parcel::ParcelState::Announced) &&
      status.state != uint8_t(parcel::ParcelState::Downloading))
    return Download::Done;
  auto grant = owner.parcel_grant(key);
  std::optional<std::string> handle = f.handle ? f.handle : owner.parcel_handle(key);
  if (!grant || !handle) return set_state(parcel::ParcelState::Unavailable);
  auto body = net::parcel_create_body(f.plain_size);
  if (!body.ok()) return fail();
  std::vector<uint64_t> held;
  if (auto stored = owner.stored_parts(key); stored.ok()) held = std::move(stored).value();
  std::vector<std::pair<uint64_t, net::PartSpan>> wanted;
  for (uint64_t n = 0; n < body->part_count; ++n) {
    if (std::find(held.begin(), held.end(), n) != held.end()) continue;
    auto span = net::parcel_part_span(f.plain_size, n);
    if (!span.ok()) return fail();
    wanted.emplace_back(n, *span);
  }
  // Part n + 1 is fetched on a thread of its own while part n is stored,
  // and the parts fetched are opened and stored three at a time, each on a
  // thread of its own: syncs side by side keep the disk busy where one
  // leaves it waiting (three downloaded faster than two, measured). A fetch
  // changes nothing on disk, and a part file is whole or absent whatever
  // order the writes take, so a power cut finds what a download of one part
  // at a time leaves. One fetch at a time, at most five parts in memory.
  uint64_t unstored = 0;  // bytes fetched and not yet on disk, shared with the stores
  std::mutex unstored_mu;
  std::future<Result<Bytes, net::RelayError>> fetching;
  // After what its stores use, so that they end before it goes.
  parcel::TaskWindow<parcel::ParcelError> storing(3);
  auto unstored_bytes = [&] {
    std::lock_guard<std::mutex> g(unstored_mu);
    return unstored;
  };
  // Starts the fetch of wanted[k], unless the pass is out of time or the disk
  // lacks room for it beside the bytes not yet stored.
  auto start = [&](size_t k, uint64_t pending) -> std::optional<Download> {
    if (b.clock().mono() >= ends) return Download::OutOfTime;
    // Asked before the part is fetched: a part that could not be kept is not
    // worth the request.
    if (!owner.room_for(pending + wanted[k].second.length)) return Download::NoRoom;
    fetching =
        std::async(std::launch::async | std::launch::deferred, [&b, &base, &handle, &grant, span = wanted[k].second] {
          return net::fetch_range_with_reauth(b.net_auth, base, *handle, grant->download, span);
        });
    return std::nullopt;
  };
  // What ends the download: a stop after every store under way has ended,
  // and a part that could not be stored fails it.
  auto finish = [&](Download stop) {
    if (fetching.valid()) fetching.wait();
    if (storing.wait_all()) return fail();
    return stop;
  };
  if (!wanted.empty())
    if (auto stop = start(0, 0)) return *stop;
  for (size_t k = 0; k < wanted.size(); ++k) {
    auto bytes = fetching.get();
    if (!bytes.ok()) {
      const net::RelayError& e = bytes.error();
      if (e.retryable()) {
        note_relay_outcome(b, PostOutcome::failed(e));
        return finish(Download::Again);
      }
      // Gone, refused, or answered with a part of the wrong length: the relay
      // lost or cut the copy, which the sender's fresh upload mends, so the
      // user is offered to ask again. Data that is whole but does not open
      // fails below.
      if (storing.wait_all()) return fail();
      return set_state(parcel::ParcelState::Unavailable);
    }
    const uint64_t length = bytes->size();
    {
      std::lock_guard<std::mutex> g(unstored_mu);
      unstored += length;
    }
    std::optional<Download> stop;
    if (k + 1 < wanted.size()) stop = start(k + 1, unstored_bytes());
    const bool started = storing.start([&, part = wanted[k].first, sealed = std::move(bytes).value()] {
      auto stored = owner.store_fetched_part(key, part, sealed, /*open_first=*/true);
      std::lock_guard<std::mutex> g(unstored_mu);
      unstored -= sealed.size();
      return stored;
    });
    // A part that cannot be stored ends the download once the fetch and the
    // stores under way have ended.
    if (!started) return finish(Download::Done);
    // The first part moves the record on, alone: one MANIFEST write.
    if (k == 0 && status.state == uint8_t(parcel::ParcelState::Announced) && storing.wait_all())
      return finish(Download::Done);
    touch_dialog(b, f.dialog);
    if (stop) return finish(*stop);
  }
  if (storing.wait_all()) return fail();
  // What this call stored was opened before it was written; parts held
  // before are read and opened again.
  std::vector<uint64_t> opened;
  for (const auto& [n, span] : wanted) opened.push_back(n);
  if (!owner.verify_parcel(key, opened).ok()) return fail();
  touch_dialog(b, f.dialog);
  (void)net::complete_with_reauth(b.net_auth, base, *handle, grant->download);
  return Download::Done;
}

}  // namespace

void pump_attachment_downloads(TalvirBridge& b) {
  const MonoTime ends = b.clock().mono() + kDownloadPassBudget;
  bool no_room = false;
  bool out_of_time = false;
  std::vector<chat::DialogKey> waiting;
  for (auto& f : state::take_followups(b.pending)) {
    auto base = b.net_auth.relay_base_url();
    const Download d = !b.parcels || !base || out_of_time ? Download::Again : download_one(b, *base, f, ends);
    if (d == Download::NoRoom) {
      no_room = true;
      waiting.push_back(f.dialog);
    }
    out_of_time = out_of_time || d == Download::OutOfTime;
    if (d != Download::Done) state::requeue_followup(b.pending, std::move(f));
  }
  // The rows learn that their downloads wait for room; once they go on, each
  // part stored redraws its row.
  if (!b.pending.downloads_wait_for_room.exchange(no_room))
    for (const auto& dialog : waiting) touch_dialog(b, dialog);
  if (out_of_time) ring_wake(b);
}

// ---- Re-uploads for a recipient's request.

namespace {

enum class Reupload : uint8_t { Done, Again };

Reupload reupload_one(TalvirBridge& b, const std::string& base, const state::Reupload& r) {
  parcel::ParcelOwner& owner = *b.parcels;
  const parcel::ParcelKey key = to_parcel_key(r.key);
  const GroupId& group = r.key.group_id;
  const ParcelControl request{
      ParcelControlKind::RequestAgain, r.key.self_pid, r.key.client_txn_id, r.key.attachment_id, r.generation, {}};
  const auto st = owner.parcel_status(key);
  // Moved on since the request: the next request is answered afresh.
  if (!is_sent_parcel(st.state) || st.generation != r.generation) return Reupload::Done;
  const uint64_t next = r.generation + 1;
  auto retry_or_end = [&](const net::RelayError& e) {
    if (!e.retryable()) return Reupload::Done;
    note_relay_outcome(b, PostOutcome::failed(e));
    return Reupload::Again;
  };
  auto body = net::parcel_create_body(st.plain_size);
  if (!body.ok()) return Reupload::Done;
  auto created =
      net::create_parcel_with_reauth(b.net_auth, base, net::parcel_creation_key(r.key.attachment_id, next), *body);
  if (!created.ok()) return retry_or_end(created.error());
  parcel::ParcelGrant grant{parcel::ParcelGrant::Kind::Sender, created->expires_unix, created->upload,
                            created->download, created->revoke};
  if (!owner.set_parcel_grant(key, created->handle, grant).ok()) return Reupload::Done;
  auto uploaded = net::put_missing_parts_and_commit(b.net_auth, base, created->handle, created->upload,
                                                    body->part_count, [&](uint64_t n) -> std::optional<Bytes> {
                                                      auto sealed = owner.read_sealed_part(key, n);
                                                      if (!sealed.ok()) return std::nullopt;
                                                      return std::move(sealed).value();
                                                    });
  if (!uploaded.ok()) {
    if (uploaded.error().relay) return retry_or_end(*uploaded.error().relay);
    answer(b, group, r.key.peer_pid, request, ParcelControlKind::Refused, r.generation);
    return Reupload::Done;
  }
  if (!owner.apply_descriptor(key, next, created->handle, grant).ok()) return Reupload::Done;
  b.net_auth.requeue_revocation(net::ParcelRevocation{created->handle, created->revoke}, group);
  Bytes payload = descriptor_text(created->handle, created->expires_unix, created->download);
  answer(b, group, r.key.peer_pid, request, ParcelControlKind::Descriptor, next, payload);
  secure_wipe(payload);
  return Reupload::Done;
}

}  // namespace

void pump_parcel_reuploads(TalvirBridge& b) {
  for (auto& r : state::take_reuploads(b.pending)) {
    auto base = b.net_auth.relay_base_url();
    if (!b.parcels || !base || !b.conn.reachable() || reupload_one(b, *base, r) == Reupload::Again)
      state::requeue_reupload(b.pending, std::move(r));
  }
}

parcel::ParcelKey to_parcel_key(const state::ParcelKey& k) {
  return parcel::ParcelKey(k.group_id, k.self_pid, k.peer_pid, k.attachment_id, k.client_txn_id);
}

}  // namespace talvir::core
