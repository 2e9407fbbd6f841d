// The owner's operations for parcels this device sends.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json.h"
#include "base/rng.h"
#include "parcel/frame.h"
#include "parcel/owner.h"
#include "parcel/task_window.h"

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

// Fresh key material: two draws of 32 bytes, the second giving the nonce
// prefix; both buffers wipe themselves.
void draw_key_material(SecretBytes& dek, StreamNonce& stream_nonce) {
  SecretBytes fresh(kDekSize);
  SecretBytes nonce_draw(32);
  OsRng::instance().fill(std::span<uint8_t>(fresh.data(), fresh.size()));
  OsRng::instance().fill(std::span<uint8_t>(nonce_draw.data(), nonce_draw.size()));
  dek = std::move(fresh);
  std::copy_n(nonce_draw.data(), kStreamNonceSize, stream_nonce.begin());
}

// Whatever way a seal ends, the parts still at the sink are settled before
// the buffers they read go.
struct SettleOnExit {
  SealedPartSink* sink;
  ~SettleOnExit() {
    if (sink) (void)sink->settle(0);
  }
};

}  // namespace

Result<void, ParcelError> ParcelOwner::register_outgoing_parcel(const ParcelKey& key, uint64_t plain_size,
                                                                std::string_view source_path) {
  TALVIR_TRY(store, open_store(BindingId{}, key.group_id()));
  TALVIR_TRY(locator, store->ensure_dir(key.attachment_id().bytes()));
  ParcelRecord r;
  draw_key_material(r.dek, r.stream_nonce);
  r.attachment_id = key.attachment_id();
  r.locator = std::move(locator);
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

Result<void, ParcelError> ParcelOwner::seal_source_parts(const ParcelKey& key, std::string_view source_path,
                                                         SealedPartSink* sink) {
  TALVIR_TRY(record, find_parcel(key));
  TALVIR_TRY(layout, frame_layout(record.plain_size));
  const uint64_t parts = part_count(layout);
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  ReadFd fd(::open(std::string(source_path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return err(kUnreadable);
  // An attempt cut short left frames on disk or at the relay, sealed from the
  // file as it was then: the frames of this attempt take a fresh key and
  // nonce, durable before the first of them is written or sent.
  TALVIR_TRY(earlier, store->holds_files(record.locator));
  if (earlier || (record.handle && (!sink || sink->needs_every_part()))) {
    draw_key_material(record.dek, record.stream_nonce);
    TALVIR_TRY_VOID(with_group(key.group_id(), [&](std::vector<ParcelRecord>& records) -> Result<void, ParcelError> {
      for (ParcelRecord& r : records) {
        if (r.attachment_id != key.attachment_id()) continue;
        r.dek = SecretBytes(ByteView(record.dek.data(), record.dek.size()));
        r.stream_nonce = record.stream_nonce;
        return save_group(key.group_id(), records);
      }
      return err(kNotFound);
    }));
  }
  TALVIR_TRY(cipher,
             ParcelFrameCipher::create(record.dek, record.stream_nonce, FrameContext::of(key.group_id(), record)));
  // One part's plaintext read with one call (it wipes itself) and sealed
  // frame by frame into one of three buffers that take turns, with no copy
  // of a frame: while one is filled, the two before it are written and
  // synced side by side and at the sink, one taken and the next waiting, so
  // that the sink never waits for this thread. Four parts in memory at most,
  // whatever the file's size.
  SecretBytes plain(static_cast<size_t>(kFramesPerPart * kFramePlainSize));
  constexpr size_t kWriters = 2;
  Bytes sealed[kWriters + 1];
  const SettleOnExit settle_on_exit{sink};
  bool sending = sink != nullptr;
  // Declared after the buffers, so that its writes end before they go.
  TaskWindow<ParcelError> writes(kWriters);
  for (uint64_t part = 0; part < parts; ++part) {
    // Free once the sink holds no more than the two parts after its last
    // one; that part's write ended before the one after it was written.
    if (sending && !sink->settle(kWriters)) {
      if (sink->needs_every_part()) return err(ParcelError::io(ECANCELED));
      sending = false;
    }
    Bytes& out = sealed[part % (kWriters + 1)];
    if (out.empty()) out.resize(static_cast<size_t>(kPartSealedSize));
    auto [first, end] = part_frame_range(layout, part);
    const uint64_t plain_n = (end - first - 1) * kFramePlainSize + frame_plain_size(layout, end - 1);
    TALVIR_TRY_VOID(read_exact(fd.get(), plain.data(), static_cast<size_t>(plain_n)));
    size_t out_at = 0;
    for (uint64_t i = first; i < end; ++i) {
      const size_t n = static_cast<size_t>(frame_plain_size(layout, i));
      TALVIR_TRY_VOID(cipher.seal_into(static_cast<uint32_t>(i), i + 1 == layout.frame_count,
                                       ByteView(plain.data() + (i - first) * kFramePlainSize, n),
                                       std::span<uint8_t>(out.data() + out_at, n + kFrameTagSize)));
      out_at += n + kFrameTagSize;
    }
    const ByteView bytes(out.data(), out_at);
    // The sink first: it is the slower of the two, and waits for no disk.
    if (sending) sink->send(part, bytes);
    if (!writes.start([&store = *store, &locator = record.locator, part, bytes] {
          return store.write_part(locator, part, bytes);
        }))
      break;
  }
  if (auto failed = writes.wait_all()) return err(*failed);
  if (sink && !sink->settle(0) && sink->needs_every_part()) return err(ParcelError::io(ECANCELED));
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
