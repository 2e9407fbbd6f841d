// The owner's operations for parcels this device sends.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json.h"
#include "base/rng.h"
#include "parcel/frame.h"
#include "parcel/owner.h"

namespace talvir::parcel {
namespace {

const ParcelError kNotFound = ParcelError::of(ParcelError::Kind::NotFound);
const ParcelError kUnreadable = ParcelError::of(ParcelError::Kind::SourceUnreadable);

class ReadFd {
 public:
  explicit ReadFd(int fd) : fd_(fd) {}
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Exactly n bytes from where the last read ended; a file that ends first is
// unreadable for the parcel's purposes.
Result<void, ParcelError> read_exact(int fd, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return err(kUnreadable);
    done += static_cast<size_t>(got);
  }
  return {};
}

}  // namespace

Result<void, ParcelError> ParcelOwner::register_outgoing_parcel(const ParcelKey& key, uint64_t plain_size,
                                                                std::string_view source_path) {
  TALVIR_TRY(store, open_store(BindingId{}, key.group_id()));
  TALVIR_TRY(locator, store->ensure_dir(key.attachment_id().bytes()));
  // Two draws of 32 bytes; the second gives the nonce prefix. Both buffers
  // wipe themselves.
  SecretBytes dek(kDekSize);
  SecretBytes nonce_draw(32);
  OsRng::instance().fill(std::span<uint8_t>(dek.data(), dek.size()));
  OsRng::instance().fill(std::span<uint8_t>(nonce_draw.data(), nonce_draw.size()));

  ParcelRecord r;
  r.attachment_id = key.attachment_id();
  r.locator = std::move(locator);
  r.dek = std::move(dek);
  std::copy_n(nonce_draw.data(), kStreamNonceSize, r.stream_nonce.begin());
  r.plain_size = plain_size;
  r.peer_lo = key.peer_lo();
  r.peer_hi = key.peer_hi();
  r.client_txn_id = key.client_txn_id();
  r.source_path = utf8_lossy(source_path);
  r.state = ParcelState::Preparing;
  return with_group(key.group_id(), [&](std::vector<ParcelRecord>& records) -> Result<void, ParcelError> {
    insert_record(records, std::move(r));
    return save_group(key.group_id(), records);
  });
}

Result<void, ParcelError> ParcelOwner::seal_source_parts(const ParcelKey& key, std::string_view source_path) {
  TALVIR_TRY(record, find_parcel(key));
  TALVIR_TRY(layout, frame_layout(record.plain_size));
  const uint64_t parts = part_count(layout);
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  ReadFd fd(::open(std::string(source_path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return err(kUnreadable);
  TALVIR_TRY(cipher,
             ParcelFrameCipher::create(record.dek, record.stream_nonce, FrameContext::of(key.group_id(), record)));
  // One part's plaintext read with one call (it wipes itself) and sealed
  // frame by frame into one buffer, both kept for the next part: two parts
  // in memory whatever the file's size, and no copy of a frame.
  SecretBytes plain(static_cast<size_t>(kFramesPerPart * kFramePlainSize));
  Bytes sealed(static_cast<size_t>(kPartSealedSize));
  for (uint64_t part = 0; part < parts; ++part) {
    auto [first, end] = part_frame_range(layout, part);
    const uint64_t plain_n = (end - first - 1) * kFramePlainSize + frame_plain_size(layout, end - 1);
    TALVIR_TRY_VOID(read_exact(fd.get(), plain.data(), static_cast<size_t>(plain_n)));
    size_t out_at = 0;
    for (uint64_t i = first; i < end; ++i) {
      const size_t n = static_cast<size_t>(frame_plain_size(layout, i));
      TALVIR_TRY_VOID(cipher.seal_into(static_cast<uint32_t>(i), i + 1 == layout.frame_count,
                                       ByteView(plain.data() + (i - first) * kFramePlainSize, n),
                                       std::span<uint8_t>(sealed.data() + out_at, n + kFrameTagSize)));
      out_at += n + kFrameTagSize;
    }
    TALVIR_TRY_VOID(store->write_part(record.locator, part, ByteView(sealed.data(), out_at)));
  }
  // An Uploading record is uploaded from the part files alone.
  TALVIR_TRY_VOID(store->sync_parts(record.locator));
  return update_and_save(key.group_id(), key.attachment_id(), [](ParcelRecord* r) {
    if (!r) return;
    r->state = ParcelState::Uploading;
    r->source_path.reset();
  });
}

Result<void, ParcelError> ParcelOwner::set_parcel_grant(const ParcelKey& key, std::string_view handle,
                                                        ParcelGrant grant) {
  if (handle.empty()) return err(kNotFound);
  TALVIR_TRY_VOID(find_parcel(key));
  return with_group(key.group_id(), [&](std::vector<ParcelRecord>& records) -> Result<void, ParcelError> {
    for (ParcelRecord& r : records) {
      if (r.attachment_id != key.attachment_id()) continue;
      r.handle = std::string(handle);
      r.grant = std::move(grant);
      return save_group(key.group_id(), records);
    }
    return err(kNotFound);
  });
}

Result<Bytes, ParcelError> ParcelOwner::read_sealed_part(const ParcelKey& key, uint64_t index) const {
  TALVIR_TRY(record, find_parcel(key));
  TALVIR_TRY(layout, frame_layout(record.plain_size));
  if (index >= part_count(layout)) return err(ParcelError::of(ParcelError::Kind::PartMissing));
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  return store->read_range(record.locator, index * kPartSealedSize, part_sealed_size(layout, index));
}

Result<void, ParcelError> ParcelOwner::set_parcel_state(const ParcelKey& key, ParcelState state) {
  return with_group(key.group_id(), [&](std::vector<ParcelRecord>& records) -> Result<void, ParcelError> {
    for (ParcelRecord& r : records) {
      if (r.attachment_id != key.attachment_id()) continue;
      const bool keep_ready =
          r.state == ParcelState::Ready && (state == ParcelState::Failed || state == ParcelState::Unavailable);
      if (!keep_ready) r.state = state;
      return save_group(key.group_id(), records);
    }
    return err(kNotFound);
  });
}

Result<void, ParcelError> ParcelOwner::apply_descriptor(const ParcelKey& key, uint64_t generation,
                                                        std::string_view handle, ParcelGrant grant) {
  TALVIR_TRY(record, find_parcel(key));
  if (handle.empty() || generation <= record.generation) return err(kNotFound);
  return with_group(key.group_id(), [&](std::vector<ParcelRecord>& records) -> Result<void, ParcelError> {
    for (ParcelRecord& r : records) {
      if (r.attachment_id != key.attachment_id()) continue;
      if (generation <= r.generation) return err(kNotFound);
      r.generation = generation;
      r.handle = std::string(handle);
      r.grant = std::move(grant);
      return save_group(key.group_id(), records);
    }
    return err(kNotFound);
  });
}

std::optional<ParcelKeyMaterial> ParcelOwner::parcel_key_material(const ParcelKey& key) const {
  auto r = find_parcel(key);
  if (!r.ok()) return std::nullopt;
  return ParcelKeyMaterial{std::move(r->dek), r->stream_nonce};
}

}  // namespace talvir::parcel
