// The owner's operations for parcels this device receives, and the queries.
#include <algorithm>
#include <cstring>

#include "http/client.h"
#include "parcel/frame.h"
#include "parcel/owner.h"
#include "parcel/probe.h"

namespace talvir::parcel {
namespace {

const ParcelError kNotFound = ParcelError::of(ParcelError::Kind::NotFound);

bool outgoing(const ParcelRecord& r) {
  return r.state == ParcelState::Preparing || r.state == ParcelState::Uploading || r.state == ParcelState::Committed ||
         r.state == ParcelState::DescriptorAcceptedByRelay ||
         (r.grant && r.grant->kind == ParcelGrant::Kind::Sender);
}

// The handle becomes a path segment and the capability a header value of
// later relay requests: both are held to the relay client's own rules here,
// before they are stored.
bool descriptor_ok(std::string_view handle, const ParcelGrant& grant) {
  return http::path_segment_ok(handle) && !grant.download.empty() && http::header_value_ok(grant.download);
}

// Opens the record's frames in turn, reading each into one buffer through a
// reader that keeps the current part file open.
class FrameOpener {
 public:
  static Result<FrameOpener, ParcelError> open(const ParcelStore& store, const GroupId& group,
                                               const ParcelRecord& record) {
    TALVIR_TRY(layout, frame_layout(record.plain_size));
    TALVIR_TRY(reader, store.open_reader(record.locator));
    return FrameOpener(layout, FrameContext::of(group, record), record, std::move(reader));
  }
  const FrameLayout& layout() const { return layout_; }

  // The frame's plaintext, valid until the next call.
  Result<ByteView, ParcelError> frame(uint64_t i) {
    const size_t n = static_cast<size_t>(frame_sealed_size(layout_, i));
    TALVIR_TRY_VOID(reader_->read(i * kFrameSealedSize, std::span<uint8_t>(sealed_.data(), n)));
    TALVIR_TRY(opened, open_frame_into(record_.dek, record_.stream_nonce, context_, static_cast<uint32_t>(i),
                                       i + 1 == layout_.frame_count, ByteView(sealed_.data(), n),
                                       std::span<uint8_t>(plain_.data(), plain_.size())));
    if (opened != frame_plain_size(layout_, i)) return err(ParcelError::of(ParcelError::Kind::Integrity));
    return ByteView(plain_.data(), opened);
  }

 private:
  FrameOpener(FrameLayout layout, FrameContext context, const ParcelRecord& record,
              std::unique_ptr<SealedStreamReader> reader)
      : layout_(layout),
        context_(context),
        record_(record),
        reader_(std::move(reader)),
        sealed_(kFrameSealedSize),
        plain_(kFramePlainSize) {}

  FrameLayout layout_;
  FrameContext context_;
  const ParcelRecord& record_;
  std::unique_ptr<SealedStreamReader> reader_;
  Bytes sealed_;
  SecretBytes plain_;  // one frame's plaintext, wiped when the opener goes
};

}  // namespace

Result<void, ParcelError> ParcelOwner::register_incoming_parcels(const ParcelKey& key, uint64_t plain_size,
                                                                 ByteView dek, const StreamNonce& stream_nonce,
                                                                 uint64_t generation, std::string_view handle,
                                                                 ParcelGrant grant) {
  // A size beyond what any sender may send bounds the frame arithmetic and
  // the download.
  if (!descriptor_ok(handle, grant) || plain_size > kMaxAttachmentSize || dek.size() != kDekSize)
    return err(kNotFound);
  TALVIR_TRY(store, open_store(BindingId{}, key.group_id()));
  TALVIR_TRY(locator, store->ensure_dir(key.attachment_id().bytes()));
  return with_group(key.group_id(), [&](std::vector<ParcelRecord>& records) -> Result<void, ParcelError> {
    auto same = std::find_if(records.begin(), records.end(),
                             [&](const ParcelRecord& r) { return r.attachment_id == key.attachment_id(); });
    if (same != records.end()) {
      // The id alone must not let a descriptor take over another dialog's
      // record or one this device sends.
      const bool binds = std::min(same->peer_lo, same->peer_hi) == key.peer_lo() &&
                         std::max(same->peer_lo, same->peer_hi) == key.peer_hi() &&
                         same->client_txn_id == key.client_txn_id();
      if (!binds || outgoing(*same)) return err(kNotFound);
    }
    const bool keep = same != records.end() && same->generation >= generation && same->state != ParcelState::Unavailable;
    if (!keep) {
      ParcelRecord r;
      r.attachment_id = key.attachment_id();
      r.locator = locator;
      r.dek = SecretBytes(dek);
      r.stream_nonce = stream_nonce;
      r.plain_size = plain_size;
      r.peer_lo = key.peer_lo();
      r.peer_hi = key.peer_hi();
      r.client_txn_id = key.client_txn_id();
      r.handle = std::string(handle);
      r.grant = std::move(grant);
      r.state = ParcelState::Announced;
      r.generation = generation;
      insert_record(records, std::move(r));
    }
    return save_group(key.group_id(), records);
  });
}

Result<std::vector<uint64_t>, ParcelError> ParcelOwner::stored_parts(const ParcelKey& key) const {
  TALVIR_TRY(record, find_parcel(key));
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  return store->list_parts(record.locator);
}

Result<void, ParcelError> ParcelOwner::store_fetched_part(const ParcelKey& key, uint64_t index, ByteView sealed) {
  TALVIR_TRY(record, find_parcel(key));
  TALVIR_TRY(layout, frame_layout(record.plain_size));
  if (index >= part_count(layout)) return err(ParcelError::of(ParcelError::Kind::PartMissing));
  if (sealed.size() != part_sealed_size(layout, index)) return err(ParcelError::of(ParcelError::Kind::Integrity));
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  TALVIR_TRY_VOID(store->write_part(record.locator, index, sealed));
  return update_and_save(key.group_id(), key.attachment_id(), [](ParcelRecord* r) {
    if (r && r->state == ParcelState::Announced) r->state = ParcelState::Downloading;
  });
}

Result<void, ParcelError> ParcelOwner::verify_parcel(const ParcelKey& key) {
  TALVIR_TRY(record, find_parcel(key));
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  TALVIR_TRY(frames, FrameOpener::open(*store, key.group_id(), record));
  for (uint64_t i = 0; i < frames.layout().frame_count; ++i) TALVIR_TRY_VOID(frames.frame(i));
  return set_parcel_state(key, ParcelState::Ready);
}

Result<SecretBytes, ParcelError> ParcelOwner::read_plain_range(const ParcelKey& key, uint64_t offset,
                                                               uint64_t length) const {
  TALVIR_TRY(record, find_parcel(key));
  uint64_t end;
  if (__builtin_add_overflow(offset, length, &end) || end > record.plain_size)
    return err(ParcelError::of(ParcelError::Kind::PartMissing));
  if (length == 0) return SecretBytes();
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  TALVIR_TRY(frames, FrameOpener::open(*store, key.group_id(), record));
  SecretBytes out(static_cast<size_t>(length));
  const uint64_t first = offset / kFramePlainSize;
  const uint64_t last = std::min(frames.layout().frame_count - 1, (end - 1) / kFramePlainSize);
  for (uint64_t i = first; i <= last; ++i) {
    TALVIR_TRY(plain, frames.frame(i));
    // The part of this frame that lies inside [offset, end).
    const uint64_t frame_start = i * kFramePlainSize;
    const uint64_t from = std::max(offset, frame_start);
    const uint64_t to = std::min(end, frame_start + plain.size());
    if (to > from) std::memcpy(out.data() + (from - offset), plain.data() + (from - frame_start), to - from);
  }
  return out;
}

Result<bool, ParcelError> ParcelOwner::refresh_from_descriptor(const ParcelKey& key, uint64_t generation,
                                                               std::string_view handle, ParcelGrant grant) {
  TALVIR_TRY(record, find_parcel(key));
  if (record.generation >= generation) return false;
  if (!descriptor_ok(handle, grant)) return err(kNotFound);
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  TALVIR_TRY_VOID(store->remove(record.locator));
  TALVIR_TRY_VOID(store->ensure_dir(key.attachment_id().bytes()));
  return with_group(key.group_id(), [&](std::vector<ParcelRecord>& records) -> Result<bool, ParcelError> {
    for (ParcelRecord& r : records) {
      if (r.attachment_id != key.attachment_id()) continue;
      bool changed = false;
      if (r.generation < generation) {
        r.generation = generation;
        r.handle = std::string(handle);
        r.grant = std::move(grant);
        r.state = ParcelState::Announced;
        changed = true;
      }
      TALVIR_TRY_VOID(save_group(key.group_id(), records));
      return changed;
    }
    return err(kNotFound);
  });
}

ParcelStatus ParcelOwner::parcel_status(const ParcelKey& key) const {
  auto record = find_parcel(key);
  if (!record.ok()) return ParcelStatus{};
  ParcelStatus s;
  s.plain_size = record->plain_size;
  if (auto layout = frame_layout(record->plain_size); layout.ok()) s.part_count = part_count(*layout);
  s.generation = record->generation;
  s.state = static_cast<uint8_t>(record->state);
  if (auto store = open_store(record->binding_id, key.group_id()); store.ok())
    if (auto parts = (*store)->list_parts(record->locator); parts.ok()) s.stored_part_count = parts->size();
  return s;
}

std::optional<ParcelGrant> ParcelOwner::parcel_grant(const ParcelKey& key) const {
  auto record = find_parcel(key);
  if (!record.ok()) return std::nullopt;
  return record->grant;
}

std::optional<std::string> ParcelOwner::parcel_handle(const ParcelKey& key) const {
  auto record = find_parcel(key);
  if (!record.ok()) return std::nullopt;
  return record->handle;
}

}  // namespace talvir::parcel
