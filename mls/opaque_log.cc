/*
 * Keeps durable records as sealed frames in one file and mirrors the live ones in a map. Loading
 * replays the frames in order to rebuild that map; afterwards each change goes to disk first, and
 * the map follows only once the write has succeeded. Appends, including the making of the file, go
 * through write_frames, which relies on size_ being the end of the last sound frame, because a
 * frame's offset is part of what seals it. Byte counts kept per record tell how much of the file
 * is still live, and once too little is, the whole file is sealed again under a new generation.
 */
#include "mls/opaque_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "base/endian.h"
#include "base/fs.h"
#include "base/labels.h"

namespace talvir::mls {
namespace {

constexpr std::string_view kLogMagic = "OL01";
constexpr std::string_view kLogHeaderText = "opaque log";
// These values are stored inside the frames. Renumbering them would make load reject or misread
// logs already on disk.
constexpr uint8_t kLogRecordFrame = 0x01;
constexpr uint8_t kLogStateFrame = 0x02;
constexpr uint8_t kLogRemovalFrame = 0x03;
// A fixed key width means frames need no key length: the kind is byte 0, the key bytes 1 to 64,
// and the body starts at byte 65.
constexpr size_t kLogKeySize = 64;
// Past this size a log whose records fill less than half of it is written
// anew; below it the dead frames cost less to keep than to drop.
constexpr uint64_t kLogCompactAt = 64 * 1024;

template <class R>
constexpr bool kLogOfOutbound = std::is_same_v<R, DurableOutbound>;

template <class R>
std::string_view log_purpose() {
  return kLogOfOutbound<R> ? labels::kMlsOutboundPurpose : labels::kMlsIncomingPurpose;
}

// The offset is that of the frame's length field and goes in big-endian, so 0x0102 becomes six
// zero bytes, then 01 02. The header passes an empty generation, since the generation is its own
// nonce and does not exist until it is sealed. Writer and reader must build these bytes
// identically, or no frame opens.
template <class R>
Bytes log_frame_aad(ByteView generation, uint64_t offset) {
  const std::string_view label = log_purpose<R>();
  Bytes a(label.begin(), label.end());
  a.push_back(0x00);
  a.push_back(0x04);
  a.insert(a.end(), generation.begin(), generation.end());
  for (int i = 0; i < 8; ++i) a.push_back(static_cast<uint8_t>(offset >> (56 - 8 * i)));
  return a;
}

SecretBytes encode_log_record(const DurableIncoming& r) { return write_durable_incoming(r); }
SecretBytes encode_log_record(const DurableOutbound& r) { return write_durable_outbound(r); }

template <class R>
std::optional<R> decode_log_record(ByteView b) {
  if constexpr (kLogOfOutbound<R>) {
    auto r = read_durable_outbound(b);
    return r.ok() ? std::optional<R>(std::move(r).value()) : std::nullopt;
  } else {
    auto r = read_durable_incoming(b);
    return r.ok() ? std::optional<R>(std::move(r).value()) : std::nullopt;
  }
}

PersistError log_io_error(int code, const char* what) { return PersistError::from_io(IoError{code, what}); }

// A write may take only part of the content, so the loop goes on from where it stopped and retries
// after a signal. A return of zero sets no errno and is reported as EIO, which also keeps the loop
// from spinning.
Result<void, int> log_write_all(int fd, ByteView content) {
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err(n < 0 ? errno : EIO);
    talvir::testing::count_written(static_cast<uint64_t>(n));
    off += static_cast<size_t>(n);
  }
  return {};
}

// Adds `content` at `at`, the end of the file's sound part; a failed write
// is cut back so that no fragment stays.
PersistResult<void> log_append_at(const std::filesystem::path& path, uint64_t at, ByteView content, bool flush) {
  // O_APPEND writes at the file's real end whatever `at` says, so the caller must have cut any
  // torn tail first. Without O_CREAT a vanished file is an error and not a new log lacking its
  // header.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return err(log_io_error(errno, "open log for appending"));
  auto w = log_write_all(fd, content);
  int e = w.ok() ? 0 : w.error();
  // The fallback to EIO keeps a failed flush from passing as success should errno be zero.
  if (!e && flush && talvir::testing::counted_fdatasync(fd) != 0) e = errno ? errno : EIO;
  if (e) {
    // Best effort: the write's error is the one reported. GCC warns of a
    // checked result cast to void, as the fortified headers mark this one.
    [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(at));
    ::close(fd);
    return err(log_io_error(e, flush ? "append log and flush" : "append log"));
  }
  if (::close(fd) != 0) return err(log_io_error(errno, "close log"));
  return {};
}

PersistResult<void> log_truncate_to(const std::filesystem::path& path, uint64_t size, bool flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return err(log_io_error(errno, "open log for cutting"));
  int e = 0;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
    e = errno;
  else if (flush && talvir::testing::counted_fdatasync(fd) != 0)
    e = errno ? errno : EIO;
  ::close(fd);
  if (e) return err(log_io_error(e, "cut log"));
  return {};
}

}  // namespace

template <class R>
std::string OpaqueLog<R>::file_name() {
  return kLogOfOutbound<R> ? "opaque_out.log" : "opaque_in.log";
}

template <class R>
PersistResult<OpaqueLog<R>> OpaqueLog<R>::load(MlsFileStore& store) {
  OpaqueLog log;
  TALVIR_TRY(file, store.read_file(file_name()));
  if (!file) return log;
  const auto invalid = [] {
    return err(PersistError::codec(kLogOfOutbound<R> ? "invalid outbound log" : "invalid incoming log"));
  };
  ByteView all(*file);
  // The size is tested first so that taking the leading bytes stays within the file.
  if (all.size() < kLogMagic.size() || !std::ranges::equal(all.first(kLogMagic.size()), as_bytes(kLogMagic)))
    return invalid();
  ByteReader r(all.subspan(kLogMagic.size()));
  auto n = r.u32be();
  auto header = n ? r.bytes(*n) : std::nullopt;
  if (!header) return invalid();
  // A header that does not open is damage (or another key), never a crash:
  // the file is made whole, header and all, by one atomic write.
  TALVIR_TRY(text, store.open_blob(*header, log_frame_aad<R>({}, kLogMagic.size())));
  if (!std::ranges::equal(text.view(), as_bytes(kLogHeaderText))) return invalid();
  log.exists_ = true;
  log.generation_.assign(header->begin(), header->begin() + sealer::kNonceSize);
  // Magic, length field and blob: a header blob of 50 bytes would put the first frame at 4 + 4 +
  // 50 = 58.
  log.header_end_ = kLogMagic.size() + 4 + header->size();
  log.size_ = log.header_end_;
  log.file_size_ = all.size();
  // size_ moves on only after a frame has been applied in full. Leaving the loop early therefore
  // leaves it at the end of the last good frame, with file_size_ beyond it, and that difference is
  // what makes write_frames cut the tail.
  for (;;) {
    const uint64_t at = log.size_;
    if (at == all.size()) break;
    ByteReader fr(all.subspan(at));
    auto len = fr.u32be();
    auto blob = len ? fr.bytes(*len) : std::nullopt;
    if (!blob) break;
    auto plain = store.open_blob(*blob, log_frame_aad<R>(log.generation_, at));
    if (!plain.ok()) break;
    // From here on the frame is one this log wrote: what does not parse is
    // damage, not a torn append.
    ByteView p = plain->view();
    // Kind and key take 65 bytes, the least a frame can hold; a removal is exactly that long.
    if (p.size() < 1 + kLogKeySize) return invalid();
    const uint8_t kind = p[0];
    std::string key(reinterpret_cast<const char*>(p.data() + 1), kLogKeySize);
    ByteView body = p.subspan(1 + kLogKeySize);
    // The length field counts too, so these sums can be compared with offsets in the file.
    const uint64_t bytes = 4 + blob->size();
    auto it = log.live_.find(key);
    if (kind == kLogRecordFrame) {
      auto rec = decode_log_record<R>(body);
      // The key is stored both in the frame and in the record, and the two must agree. A record
      // that carries writes does not belong in this log.
      if (!rec || rec->delivery_key != key || !rec->writes.empty()) return invalid();
      // The replaced record's bytes are taken off before its entry is overwritten. The new entry
      // gets a fresh order number, so a rewritten record moves to the end of records().
      if (it != log.live_.end()) log.live_bytes_ -= it->second.bytes;
      log.live_.insert_or_assign(key, Entry{std::move(*rec), log.next_order_++, bytes});
      log.live_bytes_ += bytes;
    } else if (kind == kLogStateFrame && kLogOfOutbound<R>) {
      auto retry = decode_retry_state(body);
      // A delivery state only makes sense after its record, so one without a held key is damage.
      if (!retry || it == log.live_.end()) return invalid();
      if constexpr (kLogOfOutbound<R>) it->second.record.retry = *retry;
      // Added, not replaced: the record frame and its state frames are all counted as live. A
      // 300-byte record with a 120-byte state counts as 420.
      it->second.bytes += bytes;
      log.live_bytes_ += bytes;
    } else if (kind == kLogRemovalFrame && body.empty()) {
      if (it != log.live_.end()) {
        log.live_bytes_ -= it->second.bytes;
        log.live_.erase(it);
      }
    } else {
      return invalid();
    }
    log.size_ = at + bytes;
  }
  return log;
}

template <class R>
PersistResult<void> OpaqueLog<R>::prepare(MlsFileStore& store) {
  if (exists_) return {};
  // With no frames to add, write_frames still writes the magic and the header, as the file does
  // not exist yet.
  TALVIR_TRY(offsets, write_frames(store, {}, true));
  (void)offsets;
  return {};
}

template <class R>
std::optional<R> OpaqueLog<R>::find(std::string_view key) const {
  auto it = live_.find(key);
  if (it == live_.end()) return std::nullopt;
  return it->second.record;
}

template <class R>
std::vector<R> OpaqueLog<R>::records() const {
  // The map is sorted by key, so the entries are put in order through pointers and each record is
  // copied just once.
  std::vector<const Entry*> order;
  for (const auto& [_, e] : live_) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
  std::vector<R> out;
  out.reserve(order.size());
  for (const Entry* e : order) out.push_back(e->record);
  return out;
}

template <class R>
PersistResult<void> OpaqueLog<R>::cut_back(MlsFileStore& store, uint64_t size, bool flush) {
  TALVIR_TRY_VOID(log_truncate_to(store.dir() / file_name(), size, flush));
  // The file now ends where the sound part ends, so both sizes agree. The map is left to the
  // caller.
  size_ = file_size_ = size;
  return {};
}

// Returns where each frame starts, from which callers work out frame sizes. Appending at 1000 with
// a first frame of 150 bytes gives offsets 1000 and 1150.
template <class R>
PersistResult<std::vector<uint64_t>> OpaqueLog<R>::write_frames(MlsFileStore& store, const std::vector<Frame>& frames,
                                                                bool flush) {
  Bytes out;
  // Worked on as copies, so that a failure before the file is written leaves the members
  // describing the old file.
  Bytes generation = generation_;
  uint64_t base = size_;
  uint64_t header_end = header_end_;
  if (!exists_) {
    out.assign(kLogMagic.begin(), kLogMagic.end());
    TALVIR_TRY_VOID(store.seal_frame(out, as_bytes(kLogHeaderText), log_frame_aad<R>({}, kLogMagic.size())));
    generation.assign(out.begin() + kLogMagic.size() + 4, out.begin() + kLogMagic.size() + 4 + sealer::kNonceSize);
    header_end = out.size();
    // `out` then holds the file from its first byte, header included, so a position in it is
    // already the file offset. When appending, `out` starts empty and the base is size_.
    base = 0;
  } else if (file_size_ != size_) {
    // The tail an append cut short goes first, flushed, so that nothing
    // written after it can be read as part of it.
    TALVIR_TRY_VOID(cut_back(store, size_, true));
  }
  std::vector<uint64_t> offsets;
  for (const Frame& f : frames) {
    SecretBytes plain;
    plain.reserve(1 + f.key.size() + f.body.size());
    const uint8_t kind = f.kind;
    plain.append(ByteView(&kind, 1));
    plain.append(as_bytes(f.key));
    plain.append(f.body.view());
    // Taken before sealing, as seal_frame makes `out` longer; the associated data on the next line
    // needs this same starting offset.
    offsets.push_back(base + out.size());
    TALVIR_TRY_VOID(store.seal_frame(out, plain.view(), log_frame_aad<R>(generation, base + out.size())));
  }
  if (!exists_) {
    // The one time the log makes its name: written whole and the folder synced.
    TALVIR_TRY_VOID(store.write_file(file_name(), out));
    exists_ = true;
    generation_ = std::move(generation);
    header_end_ = header_end;
    size_ = file_size_ = out.size();
    return offsets;
  }
  TALVIR_TRY_VOID(log_append_at(store.dir() / file_name(), size_, out, flush));
  size_ = file_size_ = size_ + out.size();
  return offsets;
}

template <class R>
PersistResult<void> OpaqueLog<R>::rewrite(MlsFileStore& store) {
  std::vector<R> keep = records();
  const bool had = exists_;
  // Sends write_frames down the path for a new file: new header, new generation, atomic
  // replacement. Old frames cannot be copied over, since they are bound to the old generation and
  // offsets, so each record is sealed again with its latest delivery state folded in.
  exists_ = false;
  std::vector<Frame> frames;
  for (const R& r : keep) frames.push_back(Frame{kLogRecordFrame, r.delivery_key, encode_log_record(r)});
  auto offsets = write_frames(store, frames, true);
  if (!offsets.ok()) {
    // The failed write changed neither the old file's generation nor its sizes, so restoring this
    // flag is enough to go on using it.
    exists_ = had;
    return err(offsets.error());
  }
  live_.clear();
  live_bytes_ = 0;
  next_order_ = 0;
  for (size_t i = 0; i < keep.size(); ++i) {
    // A frame ends where the next begins, and the last ends at size_: offsets 60 and 200 with
    // size_ 350 give 140 and 150 bytes.
    const uint64_t end = i + 1 < keep.size() ? offsets.value()[i + 1] : size_;
    const uint64_t bytes = end - offsets.value()[i];
    live_bytes_ += bytes;
    // Copied out before the record is moved from; within one call the order of the two would not
    // be fixed.
    std::string key = keep[i].delivery_key;
    live_.insert_or_assign(std::move(key), Entry{std::move(keep[i]), next_order_++, bytes});
  }
  return {};
}

template <class R>
PersistResult<void> OpaqueLog<R>::compact_if_sparse(MlsFileStore& store) {
  // With a header end of 100 and a size of 70'100, live bytes of 34'000 lead to a rewrite (68'000
  // is below 70'000), while 35'000 do not.
  if (size_ < kLogCompactAt || live_bytes_ * 2 >= size_ - header_end_) return {};
  return rewrite(store);
}

template <class R>
PersistResult<void> OpaqueLog<R>::put(MlsFileStore& store, const R& record) {
  // Checked before anything is written, because load finds the body by the fixed key width.
  if (!is_delivery_key(record.delivery_key) || record.delivery_key.size() != kLogKeySize)
    return err(PersistError::codec(kLogOfOutbound<R> ? "invalid durable outbound delivery key"
                                                     : "invalid durable incoming delivery key"));
  TALVIR_TRY(offsets,
             write_frames(store, {Frame{kLogRecordFrame, record.delivery_key, encode_log_record(record)}}, true));
  // Measured from the frame's own offset, not from the old size_, since the first put also writes
  // the header.
  const uint64_t bytes = size_ - offsets.front();
  auto it = live_.find(record.delivery_key);
  if (it != live_.end()) {
    live_bytes_ -= it->second.bytes;
    live_.erase(it);
  }
  live_.emplace(record.delivery_key, Entry{record, next_order_++, bytes});
  live_bytes_ += bytes;
  // Runs after the map is updated, because a rewrite takes its records from there.
  return compact_if_sparse(store);
}

template <class R>
PersistResult<void> OpaqueLog<R>::progress(MlsFileStore& store, std::string_view key, const OutboundRetry& retry,
                                           bool flush) {
  if constexpr (!kLogOfOutbound<R>) {
    (void)store, (void)key, (void)retry, (void)flush;
    return err(PersistError::codec("incoming records have no delivery state"));
  } else {
    auto it = live_.find(key);
    // Refused before writing: a state frame without its record would make the next load fail.
    if (it == live_.end()) return err(PersistError::codec("outbound transaction absent"));
    Bytes state = encode_retry_state(retry);
    TALVIR_TRY(offsets,
               write_frames(store, {Frame{kLogStateFrame, std::string(key), SecretBytes(ByteView(state))}}, flush));
    const uint64_t bytes = size_ - offsets.front();
    it->second.record.retry = retry;
    it->second.bytes += bytes;
    live_bytes_ += bytes;
    return compact_if_sparse(store);
  }
}

template <class R>
PersistResult<bool> OpaqueLog<R>::remove(MlsFileStore& store, const std::vector<std::string>& keys) {
  std::vector<std::string> held;
  // Unknown and repeated keys are dropped because the count is compared with the map's below. With
  // a and b held, a request for a twice would otherwise count as two and cut away b as well.
  for (const auto& k : keys)
    if (live_.count(k) && std::find(held.begin(), held.end(), k) == held.end()) held.push_back(k);
  if (held.empty()) return false;
  if (held.size() == live_.size()) {
    // Nothing left: the file goes back to its header, which drops the dead
    // frames as well, in the one flush the removal costs anyway.
    TALVIR_TRY_VOID(cut_back(store, header_end_, true));
    live_.clear();
    live_bytes_ = 0;
    return true;
  }
  std::vector<Frame> frames;
  for (const auto& k : held) frames.push_back(Frame{kLogRemovalFrame, k, SecretBytes()});
  // One append carries all the removals, hence the single flush. If a crash tears it, the removals
  // before the tear hold and the later keys are still there on reload.
  TALVIR_TRY_VOID(write_frames(store, frames, true));
  for (const auto& k : held) {
    auto it = live_.find(k);
    live_bytes_ -= it->second.bytes;
    live_.erase(it);
  }
  TALVIR_TRY_VOID(compact_if_sparse(store));
  return true;
}

template <class R>
PersistResult<void> OpaqueLog<R>::purge(MlsFileStore& store, const GroupId& group) {
  // Collected first, because remove erases from the map this loop walks.
  std::vector<std::string> keys;
  for (const auto& [k, e] : live_)
    if (ByteView(e.record.group_id).size() == GroupId::kSize && std::ranges::equal(e.record.group_id, group.view()))
      keys.push_back(k);
  TALVIR_TRY(removed, remove(store, keys));
  (void)removed;
  return {};
}

// The member templates are defined in this file and the header declares these two extern, so other
// code can link against just these record types.
template class OpaqueLog<DurableIncoming>;
template class OpaqueLog<DurableOutbound>;

}  // namespace talvir::mls
