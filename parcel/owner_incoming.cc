// The owner's operations for parcels this device receives, and the queries.
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>

#include "http/client.h"
#include "parcel/frame.h"
#include "parcel/owner.h"
#include "parcel/probe.h"

namespace talvir::parcel {
namespace {

const ParcelError kIncomingNotFound = ParcelError::of(ParcelError::Kind::NotFound);

bool outgoing(const ParcelRecord& r) {
  return r.state == ParcelState::Preparing || r.state == ParcelState::Uploading || r.state == ParcelState::Committed ||
         r.state == ParcelState::DescriptorAcceptedByRelay || (r.grant && r.grant->kind == ParcelGrant::Kind::Sender);
}

// The handle becomes a path segment and the capability a header value of
// later relay requests: both are held to the relay client's own rules here,
// before they are stored.
bool descriptor_ok(std::string_view handle, const ParcelGrant& grant) {
  return http::path_segment_ok(handle) && !grant.download.empty() && http::header_value_ok(grant.download);
}

// Frames read with one call, at most: a quarter of a part, so that a part is
// never held whole, yet a sequential check makes a quarter of the calls.
constexpr uint64_t kFramesPerRead = 4;

// Opens the record's frames in turn under one key schedule, reading up to
// kFramesPerRead frames at a time into one buffer through a reader that keeps
// the current part file open, and opening each in place.
class FrameOpener {
 public:
  static Result<FrameOpener, ParcelError> open(const ParcelStore& store, const GroupId& group,
                                               const ParcelRecord& record) {
    TALVIR_TRY(layout, frame_layout(record.plain_size));
    TALVIR_TRY(reader, store.open_reader(record.locator));
    TALVIR_TRY(cipher, ParcelFrameCipher::create(record.dek, record.stream_nonce, FrameContext::of(group, record)));
    return FrameOpener(layout, std::move(cipher), std::move(reader));
  }
  const FrameLayout& layout() const { return layout_; }

  // Frame i's plaintext, valid until the next call. Frames up to `until`
  // (inclusive) are the caller's next ones and may be read with it.
  Result<ByteView, ParcelError> frame(uint64_t i, uint64_t until) {
    if (i < next_ || i >= end_) TALVIR_TRY_VOID(fill(i, until));
    uint8_t* at = window_.data() + (i - base_) * kFrameSealedSize;
    const size_t n = static_cast<size_t>(frame_sealed_size(layout_, i));
    // Opened in place: from here on the frame's bytes are not sealed ones.
    next_ = i + 1;
    TALVIR_TRY(opened, cipher_.open_into(static_cast<uint32_t>(i), i + 1 == layout_.frame_count, ByteView(at, n),
                                         std::span<uint8_t>(at, n)));
    if (opened != frame_plain_size(layout_, i)) return err(ParcelError::of(ParcelError::Kind::Integrity));
    return ByteView(at, opened);
  }

 private:
  FrameOpener(FrameLayout layout, ParcelFrameCipher cipher, std::unique_ptr<SealedStreamReader> reader)
      : layout_(layout),
        cipher_(std::move(cipher)),
        reader_(std::move(reader)),
        window_(static_cast<size_t>(kFramesPerRead * kFrameSealedSize)) {}

  // Reads frames [i, end) with one call: no further than `until`, the
  // window's size or the end of i's part.
  Result<void, ParcelError> fill(uint64_t i, uint64_t until) {
    base_ = next_ = end_ = i;
    const uint64_t part_end = part_frame_range(layout_, i / kFramesPerPart).second;
    uint64_t end = std::min({std::max(until, i) + 1, i + kFramesPerRead, part_end, layout_.frame_count});
    auto read = read_frames(i, end);
    // A short or missing part fails as frame i alone would, so that frames
    // before the fault still report their own failure first.
    if (!read.ok() && end > i + 1) {
      end = i + 1;
      read = read_frames(i, end);
    }
    TALVIR_TRY_VOID(std::move(read));
    end_ = end;
    return {};
  }
  Result<void, ParcelError> read_frames(uint64_t first, uint64_t end) {
    const auto [offset, length] = sealed_frame_span(layout_, first, end);
    return reader_->read(offset, std::span<uint8_t>(window_.data(), static_cast<size_t>(length)));
  }

  FrameLayout layout_;
  ParcelFrameCipher cipher_;
  std::unique_ptr<SealedStreamReader> reader_;
  // window_ holds frames from base_ on as read: [next_, end_) still sealed,
  // those before next_ opened in place (wiped when the opener goes).
  SecretBytes window_;
  uint64_t base_ = 0;
  uint64_t next_ = 0;
  uint64_t end_ = 0;
};

}  // namespace

Result<void, ParcelError> ParcelOwner::register_incoming_parcels(const ParcelKey& key, uint64_t plain_size,
                                                                 ByteView dek, const StreamNonce& stream_nonce,
                                                                 uint64_t generation, std::string_view handle,
                                                                 ParcelGrant grant) {
  std::vector<IncomingParcel> one;
  one.push_back(IncomingParcel{key, plain_size, SecretBytes(dek), stream_nonce, generation, std::string(handle),
                               std::move(grant)});
  return std::move(register_incoming_parcels(std::move(one)).front());
}

std::vector<Result<void, ParcelError>> ParcelOwner::register_incoming_parcels(std::vector<IncomingParcel> parcels) {
  std::vector<Result<void, ParcelError>> out(parcels.size());
  if (parcels.empty()) return out;
  const GroupId group = parcels.front().key.group_id();
  // The folders are made first, without the mutex; an entry whose folder
  // could not be made is not registered.
  std::vector<std::optional<std::string>> locators(parcels.size());
  std::unique_ptr<ParcelStore> store;
  for (size_t i = 0; i < parcels.size(); ++i) {
    const IncomingParcel& p = parcels[i];
    // A size beyond what any sender may send bounds the frame arithmetic and
    // the download.
    if (p.key.group_id() != group || !descriptor_ok(p.handle, p.grant) || p.plain_size > kMaxAttachmentSize ||
        p.dek.size() != kDekSize) {
      out[i] = err(kIncomingNotFound);
      continue;
    }
    if (!store) {
      auto opened = open_store(BindingId{}, group);
      if (!opened.ok()) {
        out[i] = err(opened.error());
        continue;
      }
      store = std::move(opened).value();
    }
    auto locator = store->ensure_dir(p.key.attachment_id().bytes());
    if (!locator.ok()) {
      out[i] = err(locator.error());
      continue;
    }
    locators[i] = std::move(locator).value();
  }
  // One write of the MANIFEST for the whole message: a write per attachment
  // rewrote the group's whole list each time.
  auto saved = with_group(group, [&](std::vector<ParcelRecord>& records) -> Result<void, ParcelError> {
    bool bound = false;
    for (size_t i = 0; i < parcels.size(); ++i) {
      if (!locators[i]) continue;
      IncomingParcel& p = parcels[i];
      auto same = std::find_if(records.begin(), records.end(),
                               [&](const ParcelRecord& r) { return r.attachment_id == p.key.attachment_id(); });
      if (same != records.end()) {
        // The id alone must not let a descriptor take over another dialog's
        // record or one this device sends.
        const bool binds = std::min(same->peer_lo, same->peer_hi) == p.key.peer_lo() &&
                           std::max(same->peer_lo, same->peer_hi) == p.key.peer_hi() &&
                           same->client_txn_id == p.key.client_txn_id();
        if (!binds || outgoing(*same)) {
          out[i] = err(kIncomingNotFound);
          locators[i].reset();
          continue;
        }
      }
      bound = true;
      const bool keep =
          same != records.end() && same->generation >= p.generation && same->state != ParcelState::Unavailable;
      if (keep) continue;
      ParcelRecord r;
      r.attachment_id = p.key.attachment_id();
      r.locator = *locators[i];
      r.dek = std::move(p.dek);
      r.stream_nonce = p.stream_nonce;
      r.plain_size = p.plain_size;
      r.peer_lo = p.key.peer_lo();
      r.peer_hi = p.key.peer_hi();
      r.client_txn_id = p.key.client_txn_id();
      r.handle = std::move(p.handle);
      r.grant = std::move(p.grant);
      r.state = ParcelState::Announced;
      r.generation = p.generation;
      insert_record(records, std::move(r));
    }
    // Written also when every record was kept, as a single registration is.
    if (!bound) return {};
    return save_group(group, records);
  });
  if (!saved.ok())
    for (size_t i = 0; i < parcels.size(); ++i)
      if (locators[i]) out[i] = err(saved.error());
  return out;
}

Result<void, ParcelError> ParcelOwner::fail_download(const ParcelKey& key) {
  TALVIR_TRY(record, find_parcel(key));
  TALVIR_TRY_VOID(set_parcel_state(key, ParcelState::Failed));
  if (record.state == ParcelState::Ready || outgoing(record)) return {};
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  return store->remove(record.locator);
}

std::optional<DiskSpace> statvfs_disk_space(const std::filesystem::path& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
  return DiskSpace{static_cast<uint64_t>(s.f_bavail) * s.f_frsize, static_cast<uint64_t>(s.f_blocks) * s.f_frsize};
}

uint64_t download_space_floor(uint64_t total_bytes) { return std::max<uint64_t>(uint64_t{1} << 30, total_bytes / 20); }

bool ParcelOwner::room_for(uint64_t bytes) const {
  const DiskSpaceProbe probe = space_probe_.with([](DiskSpaceProbe& p) { return p; });
  const auto space = probe(data_root_);
  if (!space) return true;
  return space->free_bytes >= bytes && space->free_bytes - bytes >= download_space_floor(space->total_bytes);
}

void ParcelOwner::set_disk_space_probe(DiskSpaceProbe probe) {
  space_probe_.with([&](DiskSpaceProbe& p) { p = std::move(probe); });
}

Result<std::vector<uint64_t>, ParcelError> ParcelOwner::stored_parts(const ParcelKey& key) const {
  TALVIR_TRY(record, find_parcel(key));
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  return store->list_parts(record.locator);
}

Result<void, ParcelError> ParcelOwner::store_fetched_part(const ParcelKey& key, uint64_t index, ByteView sealed,
                                                          bool open_first) {
  TALVIR_TRY(record, find_parcel(key));
  TALVIR_TRY(layout, frame_layout(record.plain_size));
  if (index >= part_count(layout)) return err(ParcelError::of(ParcelError::Kind::PartMissing));
  if (sealed.size() != part_sealed_size(layout, index)) return err(ParcelError::of(ParcelError::Kind::Integrity));
  if (open_first) {
    // Opened while the bytes are in memory, into one frame's buffer that
    // wipes itself: the verification reads none of them back from disk.
    TALVIR_TRY(cipher,
               ParcelFrameCipher::create(record.dek, record.stream_nonce, FrameContext::of(key.group_id(), record)));
    SecretBytes plain(static_cast<size_t>(kFramePlainSize));
    const auto [first, end] = part_frame_range(layout, index);
    size_t at = 0;
    for (uint64_t i = first; i < end; ++i) {
      const size_t n = static_cast<size_t>(frame_sealed_size(layout, i));
      TALVIR_TRY(opened, cipher.open_into(static_cast<uint32_t>(i), i + 1 == layout.frame_count, sealed.subspan(at, n),
                                          std::span<uint8_t>(plain.data(), plain.size())));
      if (opened != frame_plain_size(layout, i)) return err(ParcelError::of(ParcelError::Kind::Integrity));
      at += n;
    }
  }
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  TALVIR_TRY_VOID(store->write_part(record.locator, index, sealed));
  // Only the first part moves the record on; the manifest written again
  // unchanged for every later part cost each 1 MiB part two more syncs.
  if (record.state != ParcelState::Announced) return {};
  return update_and_save(key.group_id(), key.attachment_id(), [](ParcelRecord* r) {
    if (r && r->state == ParcelState::Announced) r->state = ParcelState::Downloading;
  });
}

Result<void, ParcelError> ParcelOwner::verify_parcel(const ParcelKey& key, std::span<const uint64_t> opened) {
  TALVIR_TRY(record, find_parcel(key));
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  TALVIR_TRY(frames, FrameOpener::open(*store, key.group_id(), record));
  const FrameLayout& layout = frames.layout();
  std::vector<uint64_t> held;
  if (!opened.empty()) {
    TALVIR_TRY(listed, store->list_parts(record.locator));
    held = std::move(listed);
  }
  for (uint64_t part = 0; part < part_count(layout); ++part) {
    if (std::find(opened.begin(), opened.end(), part) != opened.end()) {
      if (!std::binary_search(held.begin(), held.end(), part))
        return err(ParcelError::of(ParcelError::Kind::PartMissing));
      continue;
    }
    const auto [first, end] = part_frame_range(layout, part);
    // Read ahead to the end unless a part is to be skipped.
    const uint64_t until = opened.empty() ? layout.frame_count - 1 : end - 1;
    for (uint64_t i = first; i < end; ++i) TALVIR_TRY_VOID(frames.frame(i, until));
  }
  // A Ready record claims every part: their names must outlast a power cut.
  TALVIR_TRY_VOID(store->sync_parts(record.locator));
  return set_parcel_state(key, ParcelState::Ready);
}

Result<bool, ParcelError> ParcelOwner::recheck_ready_parts(const ParcelKey& key) {
  TALVIR_TRY(record, find_parcel(key));
  if (record.state != ParcelState::Ready || outgoing(record)) return false;
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  TALVIR_TRY(layout, frame_layout(record.plain_size));
  std::vector<uint64_t> bad;
  for (uint64_t part = 0; part < part_count(layout); ++part) {
    // One opener a part: a frame that failed leaves the opener's window behind.
    TALVIR_TRY(frames, FrameOpener::open(*store, key.group_id(), record));
    const auto [first, end] = part_frame_range(layout, part);
    for (uint64_t i = first; i < end; ++i)
      if (!frames.frame(i, end - 1).ok()) {
        bad.push_back(part);
        break;
      }
  }
  if (bad.empty()) return false;
  for (uint64_t part : bad) TALVIR_TRY_VOID(store->remove_part(record.locator, part));
  TALVIR_TRY_VOID(set_parcel_state(key, ParcelState::Downloading));
  return true;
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
    TALVIR_TRY(plain, frames.frame(i, last));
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
  if (!descriptor_ok(handle, grant)) return err(kIncomingNotFound);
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
    return err(kIncomingNotFound);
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
