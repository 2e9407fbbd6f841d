// The user's actions on an attachment of the open dialog: save it to a file,
// withdraw its message, ask its sender for it again. None talks to the relay.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "base/fs.h"
#include "base/hex.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/chat/handlers.h"
#include "core/chat/sending.h"
#include "core/transfer/handlers.h"
#include "core/transfer/parcel_receive.h"
#include "parcel/owner.h"

namespace talvir::core {

namespace {

constexpr uint64_t kSaveChunk = 65536;

std::optional<AttachmentId> attachment_of(const Bytes& id) { return AttachmentId::from_bytes(id); }

bool write_whole(int fd, ByteView data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A name of its own beside the target, created here and nowhere else: a
// fixed name would let a file or link planted there be written through or
// replaced.
std::optional<std::pair<std::filesystem::path, int>> create_temp_beside(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<uint8_t, 12> rnd{};
    OsRng::instance().fill(rnd);
    std::filesystem::path path = dir / (".talvir-save-" + hex_encode(rnd));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(std::move(path), fd);
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool save_to(TalvirBridge& b, const parcel::ParcelKey& key, uint64_t plain_size, const std::string& target_path) {
  const std::filesystem::path target(target_path);
  if (!target.has_parent_path() || !target.has_filename()) return false;
  const std::filesystem::path dir = target.parent_path();
  auto temp = create_temp_beside(dir);
  if (!temp) return false;
  auto [path, fd] = std::move(*temp);
  bool ok = true;
  for (uint64_t offset = 0; ok && offset < plain_size; offset += kSaveChunk) {
    auto chunk = b.parcels->read_plain_range(key, offset, std::min(kSaveChunk, plain_size - offset));
    // SecretBytes wipes the plaintext when it goes.
    ok = chunk.ok() && write_whole(fd, ByteView(chunk->data(), chunk->size()));
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(path.c_str(), target.c_str()) == 0;
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return false;
  }
  (void)sync_dir(dir);
  return true;
}

}  // namespace

void handle_save_attachment(TalvirBridge& b, uint8_t peer_slot, Bytes attachment_id, std::string target_path) {
  auto id = attachment_of(attachment_id);
  auto key = id && b.parcels ? resolve_attachment_target(b, peer_slot, *id) : std::nullopt;
  const auto st = key ? b.parcels->parcel_status(*key) : parcel::ParcelStatus{};
  if (!key || st.state == parcel::kParcelStateNoRecord || !save_to(b, *key, st.plain_size, target_path)) {
    set_last_error(b, LastError::AttachmentUnreadable);
    // A received file whose stored parts no longer open is not Ready: the
    // parts that fail are fetched again, or it becomes Unavailable when the
    // relay no longer has them, and the user may ask for it again.
    if (key && st.state == uint8_t(parcel::ParcelState::Ready)) {
      auto rechecked = b.parcels->recheck_ready_parts(*key);
      if (rechecked.ok() && *rechecked) {
        resume_downloads(b, key->group_id());
        ring_wake(b);
      }
    }
    return;
  }
  set_last_error(b, LastError::None);
}

void handle_cancel_attachment(TalvirBridge& b, uint8_t peer_slot, Bytes attachment_id) {
  auto id = attachment_of(attachment_id);
  if (!id || !b.parcels || !b.chat) return;
  auto key = resolve_attachment_target(b, peer_slot, *id);
  if (!key) return;
  const chat::DialogKey dialog = chat::DialogKey::of(key->group_id(), key->peer_lo(), key->peer_hi());
  // The whole message is withdrawn, so every attachment it carries goes with
  // it: parcels left behind would keep their files with no row to reach them.
  std::vector<AttachmentId> carried;
  for (const auto& row : b.chat->dialog_rows(dialog, std::numeric_limits<uint32_t>::max())) {
    if (row.client_txn_id != key->client_txn_id()) continue;
    for (const auto& a : row.attachments)
      if (std::find(carried.begin(), carried.end(), a.attachment_id) == carried.end())
        carried.push_back(a.attachment_id);
  }
  if (std::find(carried.begin(), carried.end(), *id) == carried.end()) carried.push_back(*id);
  release_attachment_parcels(b, peer_slot, carried);
  (void)b.chat->remove_by_txn(dialog, key->client_txn_id());
  mark_group_dirty(b, key->group_id());
}

void handle_request_attachment_again(TalvirBridge& b, uint8_t peer_slot, Bytes attachment_id) {
  auto id = attachment_of(attachment_id);
  if (!id || !b.parcels) return;
  auto key = resolve_attachment_target(b, peer_slot, *id);
  if (!key) return;
  const auto st = b.parcels->parcel_status(*key);
  if (st.state != uint8_t(parcel::ParcelState::Unavailable)) return;
  auto own = state::local_device_pid(b.local_device, key->group_id());
  if (!own) return;
  const ParticipantId& partner = key->peer_lo() == *own ? key->peer_hi() : key->peer_lo();
  const Bytes msg = build_parcel_control(uint8_t(ParcelControlKind::RequestAgain), partner, key->client_txn_id(), *id,
                                         st.generation, {});
  send_parcel_control(b, key->group_id(), partner, msg);
}

void send_priority_file(TalvirBridge& b, std::string path, std::optional<std::string> display_name) {
  std::vector<OutgoingAttachment> files;
  files.push_back(OutgoingAttachment{std::move(path), std::move(display_name)});
  send_priority_files(b, std::move(files));
}

void send_priority_files(TalvirBridge& b, std::vector<OutgoingAttachment> files) {
  auto id = *b.active_entity.lock();
  if (!id) return;
  std::vector<ParticipantId> chosen;
  std::optional<std::string> caption;
  b.priority.with([&](state::PriorityState& s) {
    chosen = state::priority_selection(s, *id);
    if (auto d = state::compose_draft(s, *id)) {
      auto t = trim_white_space(*d);
      if (!t.empty()) caption = std::string(t);
    }
  });
  if (chosen.empty()) return;
  auto own = state::local_device_pid(b.local_device, *id);
  if (!own) return;
  auto recipients = deliverable_recipients(b, *id, *own, chosen);
  clear_unsaved_send_error(b);
  bool accepted = false;
  {
    // The pump sees all of one recipient's files or none of them.
    auto sends = state::lock_sends(b.pending);
    for (const auto& r : recipients) accepted = send_files(b, *id, r, files, caption, true) || accepted;
  }
  if (accepted) b.priority.with([&](state::PriorityState& s) { state::clear_priority_compose(s, *id); });
}

}  // namespace talvir::core
