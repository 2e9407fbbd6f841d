#include "chat/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/endian.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/labels.h"
#include "sealer/sealer.h"

namespace talvir::chat {
namespace fsys = std::filesystem;

namespace {

constexpr size_t kFrameHeader = 12;

IoError other(std::string text) { return IoError{0, std::move(text)}; }

Bytes label_then(std::string_view label, const GroupId& group) {
  Bytes aad(label.begin(), label.end());
  aad.insert(aad.end(), group.bytes().begin(), group.bytes().end());
  return aad;
}

// A Sealer holding only the key one operation needs.
sealer::Sealer sealer_with(const sealer::KeyId& id, ByteView key) {
  sealer::Sealer s;
  s.add_key(id, key);
  return s;
}

void wipe(std::string& s) { secure_wipe(s.data(), s.size()); }

std::string manifest_json(const ChatLogState& st) {
  JsonWriter w(160);
  w.begin_object();
  w.field("version", kManifestVersion);
  w.bytes_field("dek", st.dek.view());
  w.key("segments").begin_array();
  for (uint64_t n : st.segments) w.value(n);
  w.end_array();
  w.field("next_seq", st.next_seq);
  w.end_object();
  return w.take();
}

struct ManifestDisk {
  uint8_t version = 0;
  SecretBytes dek = SecretBytes(size_t{32});
  std::vector<uint64_t> segments;
  uint64_t next_seq = 0;
};

constexpr JsonField kManifestFields[] = {{"version"}, {"dek"}, {"segments"}, {"next_seq"}};
constexpr JsonRecordSpec kManifestSpec{"ManifestDisk", kManifestFields};

std::optional<ManifestDisk> decode_manifest(ByteView plain) {
  auto v = parse_json(plain);
  if (!v.ok()) return std::nullopt;
  ManifestDisk m;
  auto r = kStoredReader.record(*v, kManifestSpec, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    switch (i) {
      case 0: {
        TALVIR_TRY(n, kStoredReader.u8(x));
        m.version = n;
        return {};
      }
      case 1: return kStoredReader.fixed_bytes(x, std::span<uint8_t>(m.dek.data(), m.dek.size()));
      case 2: {
        TALVIR_TRY(list, kStoredReader.sequence(x, [](const JsonValue& y) { return kStoredReader.u64(y); }));
        m.segments = std::move(list);
        return {};
      }
      default: {
        TALVIR_TRY(n, kStoredReader.u64(x));
        m.next_seq = n;
        return {};
      }
    }
  });
  if (!r.ok()) return std::nullopt;
  return m;
}

// Seals each record into one buffer of frames, numbering from `seq`.
Result<Bytes, IoError> frame_records(sealer::Sealer& s, const GroupId& group, uint64_t seq,
                                     const std::vector<FeedRecord>& records, std::string_view encode_error,
                                     std::string_view seal_error) {
  // Each blob is sealed in place behind its header: no buffer of its own to
  // fill, copy and free per record.
  Bytes out;
  for (const auto& rec : records) {
    std::string json = write_feed_record_json(rec);
    if (json.empty()) return err(other(std::string(encode_error)));
    const size_t sealed = json.size() + sealer::kOverhead;
    if (sealed > UINT32_MAX) {
      wipe(json);
      return err(other(std::string(seal_error)));
    }
    const size_t at = out.size();
    out.resize(at + kFrameHeader + sealed);
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(seq >> (8 * i));
    for (int i = 0; i < 4; ++i) out[at + 8 + i] = static_cast<uint8_t>(sealed >> (8 * i));
    auto done = s.seal_into(sealer::KEY_ID_CHAT_RECORD, as_bytes(json), chat_record_aad(group, seq),
                            std::span<uint8_t>(out).subspan(at + kFrameHeader, sealed));
    wipe(json);
    if (!done.ok()) return err(other(std::string(seal_error)));
    ++seq;
  }
  return out;
}

Result<void, IoError> write_all(int fd, ByteView data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError{errno, "write segment"});
    }
    talvir::testing::count_written(static_cast<uint64_t>(n));
    off += static_cast<size_t>(n);
  }
  return {};
}

// Appends to a segment (created if absent) and makes it durable; a segment
// this call created has its folder entry synced too, for the records are
// relied on once this returns. A failed write is cut back to the old length,
// so that later appends never land behind a torn frame; a torn tail found by
// the last load (`cut_to`) is cut first, for the same reason. When a failed
// append cannot be taken back, `cut_to` notes where the next append cuts,
// and `left_behind` says whether the file holds the records whole till then,
// so that a load would read them.
Result<void, IoError> append_to_segment(const fsys::path& path, ByteView data, std::optional<uint64_t>& cut_to,
                                        bool& left_behind) {
  left_behind = false;
  bool created = true;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return err(IoError{errno, "open segment"});
  if (cut_to && ::ftruncate(fd, static_cast<off_t>(*cut_to)) != 0) {
    int e = errno;
    ::close(fd);
    return err(IoError{e, "cut torn tail"});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(IoError{e, "stat segment"});
  }
  auto w = write_all(fd, data);
  if (w.ok() && talvir::testing::counted_fdatasync(fd) != 0) w = err(IoError{errno, "sync segment"});
  if (!w.ok()) {
    bool taken_back = ::ftruncate(fd, st.st_size) == 0;
    if (taken_back) (void)::fdatasync(fd);
    struct stat now {};
    const bool whole = ::fstat(fd, &now) != 0 || static_cast<uint64_t>(now.st_size) >= st.st_size + data.size();
    ::close(fd);
    if (created) taken_back = ::unlink(path.c_str()) == 0 || taken_back;
    if (!taken_back) {
      cut_to = static_cast<uint64_t>(st.st_size);
      left_behind = whole;
    }
    return w;
  }
  if (::close(fd) != 0) return err(IoError{errno, "close segment"});
  if (created) {
    auto synced = sync_dir(path.parent_path());
    if (!synced.ok()) {
      // Not durable: take the file away so that the retry creates and syncs
      // it again instead of appending the same records a second time.
      if (::unlink(path.c_str()) != 0) {
        cut_to = 0;
        left_behind = true;
      }
      return synced;
    }
  }
  return {};
}

// Smallest sealed record: nonce and tag around an empty plaintext.
constexpr uint32_t kSealedOverhead = 28;
// How far past the last good sequence number a frame found by a search may be.
constexpr uint64_t kResyncSeqWindow = uint64_t{1} << 32;

struct FrameAt {
  uint64_t seq = 0;
  size_t blob_at = 0;
  uint32_t len = 0;
};

uint64_t little_endian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The frame header at `off`, when its blob fits inside the file.
std::optional<FrameAt> whole_frame_at(ByteView file, size_t off) {
  if (file.size() - off < kFrameHeader) return std::nullopt;
  FrameAt f;
  f.seq = little_endian(file.data() + off, 8);
  f.len = static_cast<uint32_t>(little_endian(file.data() + off + 8, 4));
  f.blob_at = off + kFrameHeader;
  if (f.len > file.size() - f.blob_at) return std::nullopt;
  return f;
}

// The first offset at or after `from` that holds a frame which opens, with a
// sequence number in [floor, floor + window): after damage, where reading
// goes on. The number and length filters keep the search from opening
// ciphertext at every byte.
std::optional<size_t> next_sound_frame(ByteView file, size_t from, uint64_t floor, sealer::Sealer& s,
                                       const GroupId& group) {
  for (size_t p = from; p + kFrameHeader <= file.size(); ++p) {
    auto f = whole_frame_at(file, p);
    if (!f || f->len < kSealedOverhead || f->seq < floor || f->seq - floor >= kResyncSeqWindow) continue;
    auto plain = s.open(sealer::KEY_ID_CHAT_RECORD, file.subspan(f->blob_at, f->len), chat_record_aad(group, f->seq));
    if (!plain.ok()) continue;
    secure_wipe(*plain);
    return p;
  }
  return std::nullopt;
}

struct SegmentScan {
  size_t valid = 0;  // where a torn tail begins, else the file's size
  bool torn = false;
  bool damaged = false;
  bool holds_wanted = false;  // a frame of the wanted seq opened
};

// Reads the frames of segment `n`. A torn tail is a header or a length that
// runs past the end of the file with no sound frame behind it, or a last
// frame that does not open; a whole frame that does not open with more
// behind it is damage, skipped.
SegmentScan scan_segment(ByteView file, uint64_t n, sealer::Sealer& s, const GroupId& group,
                         std::vector<FeedRecord>& records, std::optional<uint64_t>& highest,
                         std::optional<uint64_t> wanted) {
  SegmentScan scan;
  RawBytes plain;
  size_t off = 0;
  uint64_t floor = n;  // a segment's numbers start at its own number
  auto skip_damage = [&](size_t from) {
    scan.damaged = true;
    auto next = next_sound_frame(file, from, floor, s, group);
    off = next.value_or(file.size());
  };
  while (off < file.size()) {
    auto f = whole_frame_at(file, off);
    if (!f) {
      auto next = next_sound_frame(file, off + 1, floor, s, group);
      if (!next) {
        scan.torn = true;
        break;
      }
      scan.damaged = true;
      off = *next;
      continue;
    }
    const size_t end = f->blob_at + f->len;
    const ByteView blob = file.subspan(f->blob_at, f->len);
    // One buffer for every record of the segment, wiped after each.
    bool opened = blob.size() >= sealer::kOverhead;
    if (opened) {
      plain.resize(blob.size() - sealer::kOverhead);
      opened = s.open_into(sealer::KEY_ID_CHAT_RECORD, blob, chat_record_aad(group, f->seq), plain).ok();
    }
    if (!opened) {
      if (end == file.size()) {
        scan.torn = true;
        break;
      }
      skip_damage(off + 1);
      continue;
    }
    auto rec = read_feed_record_json(plain);
    secure_wipe(plain);
    off = end;
    floor = std::max(floor, f->seq + 1);
    if (wanted && f->seq == *wanted) scan.holds_wanted = true;
    if (!rec.ok()) continue;  // authentic but not a record this version knows
    records.push_back(std::move(rec).value());
    highest = std::max(highest.value_or(0), f->seq);
  }
  scan.valid = scan.torn ? off : file.size();
  return scan;
}

Result<void, IoError> make_dir(const fsys::path& dir) { return create_dir_all(dir); }

}  // namespace

uint64_t ChatLogState::newest_segment() const {
  return segments.empty() ? 0 : *std::max_element(segments.begin(), segments.end());
}

fsys::path chat_log_dir(const fsys::path& base, const GroupId& group) { return base / "chat" / group.to_hex(); }

fsys::path chat_manifest_path(const fsys::path& base, const GroupId& group) {
  return chat_log_dir(base, group) / "MANIFEST";
}

fsys::path segment_path(const fsys::path& base, const GroupId& group, uint64_t n) {
  return chat_log_dir(base, group) / ("seg_" + std::to_string(n) + ".log");
}

fsys::path legacy_feed_path(const fsys::path& base, const GroupId& group) {
  return base / "chat" / ("feed_" + group.to_hex() + ".bin");
}

Bytes chat_manifest_aad(const GroupId& group) { return label_then(labels::kChatManifestPurpose, group); }

Bytes chat_record_aad(const GroupId& group, uint64_t seq) {
  Bytes aad = label_then(labels::kChatRecordPurpose, group);
  for (int i = 0; i < 8; ++i) aad.push_back(static_cast<uint8_t>(seq >> (8 * i)));
  return aad;
}

Bytes legacy_feed_aad(const GroupId& group) { return label_then(labels::kChatFeedPurpose, group); }

std::optional<ChatLogState> read_chat_manifest(const fsys::path& base, ByteView data_key, const GroupId& group) {
  auto blob = read_file(chat_manifest_path(base, group));
  if (!blob.ok()) return std::nullopt;
  auto s = sealer_with(sealer::KEY_ID_CHAT_MANIFEST, data_key);
  auto plain = s.open(sealer::KEY_ID_CHAT_MANIFEST, *blob, chat_manifest_aad(group));
  if (!plain.ok()) return std::nullopt;
  auto m = decode_manifest(*plain);
  secure_wipe(*plain);
  if (!m || m->version != kManifestVersion) return std::nullopt;
  ChatLogState st;
  st.segments = std::move(m->segments);
  st.dek = std::move(m->dek);
  st.next_seq = m->next_seq;
  st.stored_next_seq = m->next_seq;
  st.bytes = 0;
  return st;
}

Result<void, IoError> write_chat_manifest(const fsys::path& base, ByteView data_key, const GroupId& group,
                                          const ChatLogState& state) {
  const fsys::path dir = chat_log_dir(base, group);
  TALVIR_TRY_VOID(make_dir(dir));
  if (state.dek.size() != 32) return err(other("manifest encode"));
  std::string json = manifest_json(state);
  auto s = sealer_with(sealer::KEY_ID_CHAT_MANIFEST, data_key);
  auto blob = s.seal(sealer::KEY_ID_CHAT_MANIFEST, as_bytes(json), chat_manifest_aad(group));
  wipe(json);
  if (!blob.ok()) return err(other("manifest seal"));
  AtomicWriteOptions opts;
  opts.temp_name = AtomicWriteOptions::TempName::kReplaceExtension;
  return write_file_atomic(dir / "MANIFEST", *blob, opts);
}

Result<ChatLogState, IoError> create_chat_log(const fsys::path& base, ByteView data_key, const GroupId& group) {
  auto exists = file_exists(chat_manifest_path(base, group));
  if (!exists.ok()) return err(std::move(exists).error());
  if (*exists) return err(other("manifest exists"));
  ChatLogState st;
  st.dek = sealer::random_key32();
  st.segments = {0};
  st.next_seq = 0;
  st.bytes = 0;
  TALVIR_TRY_VOID(write_chat_manifest(base, data_key, group, st));
  return st;
}

Result<uint64_t, IoError> append_chat_records(const fsys::path& base, ByteView data_key, const GroupId& group,
                                              ChatLogState& state, const std::vector<FeedRecord>& records) {
  if (records.empty()) return uint64_t{0};
  TALVIR_TRY_VOID(make_dir(chat_log_dir(base, group)));
  const uint64_t target = state.newest_segment();
  auto s = sealer_with(sealer::KEY_ID_CHAT_RECORD, state.dek);
  const uint64_t first_seq = state.next_seq;
  auto buf = frame_records(s, group, first_seq, records, "record encode", "record seal");
  // Numbers handed to a failed encode are not given out again.
  state.next_seq = first_seq + records.size();
  if (!buf.ok()) return err(std::move(buf).error());
  TALVIR_TRY_VOID(
      append_to_segment(segment_path(base, group, target), *buf, state.cut_before_append, state.records_left_behind));
  state.cut_before_append.reset();
  if (!state.committed_cut) state.committed = state.next_seq;
  const uint64_t written = buf->size();
  state.bytes += written;
  // The first records of a segment go into the manifest's next_seq, so that
  // a load can tell the segment deleted or emptied from one never written.
  // Only evidence: the records are durable without it.
  if (state.stored_next_seq <= target && state.bytes < kSegmentRolloverBytes &&
      write_chat_manifest(base, data_key, group, state).ok())
    state.stored_next_seq = state.next_seq;
  if (state.bytes >= kSegmentRolloverBytes) {
    const uint64_t old_bytes = state.bytes;
    state.segments.push_back(state.next_seq);
    state.bytes = 0;
    auto m = write_chat_manifest(base, data_key, group, state);
    if (m.ok()) state.stored_next_seq = state.next_seq;
    if (!m.ok()) {
      // The records are durable in a segment the stored manifest lists; the
      // new segment is not listed there, so keep appending to the old one and
      // try the rollover again with the next append.
      state.segments.pop_back();
      state.bytes = old_bytes;
    }
  }
  return written;
}

Result<void, IoError> compact_chat_log(const fsys::path& base, ByteView data_key, const GroupId& group,
                                       ChatLogState& state, const std::vector<PersistedRow>& rows) {
  const fsys::path dir = chat_log_dir(base, group);
  TALVIR_TRY_VOID(make_dir(dir));
  const uint64_t start = state.next_seq;
  std::vector<FeedRecord> msgs;
  msgs.reserve(rows.size());
  for (const auto& r : rows) msgs.push_back(feed::Msg{r});
  auto s = sealer_with(sealer::KEY_ID_CHAT_RECORD, state.dek);
  auto buf = frame_records(s, group, start, msgs, "compact encode", "compact seal");
  if (!buf.ok()) return err(std::move(buf).error());
  AtomicWriteOptions opts;
  opts.temp_name = AtomicWriteOptions::TempName::kReplaceExtension;
  TALVIR_TRY_VOID(write_file_atomic(segment_path(base, group, start), *buf, opts));

  std::vector<uint64_t> old = std::move(state.segments);
  const uint64_t old_next = state.next_seq, old_bytes = state.bytes;
  state.segments = {start};
  state.next_seq = start + rows.size();
  state.bytes = buf->size();
  auto m = write_chat_manifest(base, data_key, group, state);
  if (!m.ok()) {
    // The stored manifest still lists the old segments: go on with them. An
    // unlisted new segment is dropped; a listed one now holds every current
    // row, which replay takes once.
    const bool listed = std::find(old.begin(), old.end(), start) != old.end();
    state.segments = std::move(old);
    state.next_seq = std::max(old_next, start + rows.size());
    state.bytes = listed ? buf->size() : old_bytes;
    if (listed) state.cut_before_append.reset();
    if (!listed) {
      std::error_code ec;
      fsys::remove(segment_path(base, group, start), ec);
      sealer::sync_path(dir);
    }
    return m;
  }
  state.cut_before_append.reset();
  state.stored_next_seq = state.next_seq;
  if (!state.committed_cut) state.committed = state.next_seq;
  for (uint64_t n : old) {
    if (n == start) continue;
    std::error_code ec;
    fsys::remove(segment_path(base, group, n), ec);
  }
  sealer::sync_path(dir);
  return {};
}

std::optional<LoadedChatLog> load_chat_log(const fsys::path& base, ByteView data_key, const GroupId& group,
                                           uint64_t committed) {
  auto st = read_chat_manifest(base, data_key, group);
  if (!st) return std::nullopt;
  LoadedChatLog out;
  std::vector<uint64_t> order = st->segments;
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());  // a number listed twice is read once
  const uint64_t newest = order.empty() ? 0 : order.back();
  auto s = sealer_with(sealer::KEY_ID_CHAT_RECORD, st->dek);
  std::optional<uint64_t> highest;
  uint64_t newest_valid = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint64_t n = order[i];
    // The record the manifest tells the segment holds: a rollover follows
    // the append that wrote seq (next segment - 1), and the stored next_seq
    // was written after the append of seq (next_seq - 1).
    std::optional<uint64_t> must_hold;
    if (i + 1 < order.size())
      must_hold = order[i + 1] - 1;
    else if (st->next_seq > n)
      must_hold = st->next_seq - 1;
    // A segment cut on a frame boundary reads whole: only the record of
    // how far it was committed tells it from one never written further.
    if (i + 1 == order.size() && committed > n) must_hold = std::max(must_hold.value_or(0), committed - 1);
    auto file = read_file(segment_path(base, group, n));
    if (!file.ok()) {
      // The newest segment is listed before its first append creates it.
      if (must_hold || file.error().code != ENOENT) out.damaged_segments.push_back(n);
      continue;
    }
    const SegmentScan scan = scan_segment(*file, n, s, group, out.records, highest, must_hold);
    const bool cut = must_hold && !scan.holds_wanted;
    if (scan.damaged || cut) out.damaged_segments.push_back(n);
    if (n == newest) {
      newest_valid = scan.valid;
      // A cut segment keeps what is left of it: the next append goes behind.
      if (scan.valid < file->size() && !cut) st->cut_before_append = scan.valid;
      if (cut) newest_valid = file->size();
    }
  }
  st->bytes = newest_valid;
  st->next_seq = std::max(st->next_seq, highest.value_or(0) + 1);
  // What was lost keeps its numbers: a record appended later never passes
  // for it.
  st->committed_cut = highest ? committed > *highest + 1 : committed > 0;
  st->next_seq = std::max(st->next_seq, committed);
  st->committed = std::max(committed, highest ? *highest + 1 : 0);
  out.state = std::move(*st);
  return out;
}

bool chat_segments_without_manifest(const fsys::path& base, const GroupId& group) {
  const fsys::path dir = chat_log_dir(base, group);
  std::error_code ec;
  if (fsys::exists(dir / "MANIFEST", ec) || ec) return false;
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("seg_") && name.ends_with(".log")) return true;
  }
  return false;
}

std::optional<std::vector<PersistedRow>> read_legacy_feed(const fsys::path& base, ByteView data_key,
                                                          const GroupId& group) {
  auto blob = read_file(legacy_feed_path(base, group));
  if (!blob.ok()) return std::nullopt;
  auto s = sealer_with(sealer::KEY_ID_CHAT_FEED, data_key);
  auto plain = s.open(sealer::KEY_ID_CHAT_FEED, *blob, legacy_feed_aad(group));
  if (!plain.ok()) return std::nullopt;
  auto v = parse_json(*plain);
  secure_wipe(*plain);
  if (!v.ok()) return std::nullopt;
  auto rows = read_persisted_rows(*v);
  if (!rows.ok()) return std::nullopt;
  return std::move(rows).value();
}

Result<void, IoError> remove_chat_files(const fsys::path& base, const GroupId& group) {
  std::error_code ec;
  fsys::remove(legacy_feed_path(base, group), ec);
  ec.clear();
  fsys::remove_all(chat_log_dir(base, group), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return err(IoError{ec.value(), "remove chat log"});
  return {};
}

}  // namespace talvir::chat
