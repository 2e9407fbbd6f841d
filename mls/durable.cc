#include "mls/durable.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/endian.h"
#include "base/hex.h"
#include "base/labels.h"

namespace talvir::mls {

namespace testing {
namespace {
std::mutex& hook_mu() {
  static std::mutex m;
  return m;
}
DurablePointHook& hook() {
  static DurablePointHook h;
  return h;
}
}  // namespace
DurablePointHook set_durable_point_hook(DurablePointHook h) {
  std::lock_guard<std::mutex> g(hook_mu());
  return std::exchange(hook(), std::move(h));
}
}  // namespace testing

namespace {
using testing::DurablePoint;

void reached(DurablePoint p) {
  testing::DurablePointHook h;
  {
    std::lock_guard<std::mutex> g(testing::hook_mu());
    h = testing::hook();
  }
  if (h) h(p);
}

struct Direction {
  std::string_view prefix;
  std::string_view label;
  std::string_view disappeared;
  std::string_view invalid;
  std::string_view bad_key;
  std::string_view opaque_in_transaction;
};
constexpr Direction kIncoming{"in_",
                              labels::kMlsIncomingPurpose,
                              "incoming record disappeared",
                              "invalid incoming record",
                              "invalid durable incoming delivery key",
                              "opaque incoming during MLS transaction"};
constexpr Direction kOutbound{"out_",
                              labels::kMlsOutboundPurpose,
                              "outbound record disappeared",
                              "invalid outbound record",
                              "invalid durable outbound delivery key",
                              "opaque outbound during MLS transaction"};
constexpr std::string_view kSuffix = ".txn";

std::string record_name(const Direction& d, std::string_view key) {
  return std::string(d.prefix) + std::string(key) + std::string(kSuffix);
}

Bytes record_aad(const Direction& d, std::string_view key) {
  Bytes a(d.label.begin(), d.label.end());
  a.push_back(0x00);
  a.push_back(0x01);
  a.insert(a.end(), key.begin(), key.end());
  return a;
}

PersistResult<void> check_key(const Direction& d, std::string_view key) {
  if (!is_delivery_key(key)) return err(PersistError::codec(std::string(d.bad_key)));
  return {};
}

SecretBytes encode(const DurableIncoming& r) { return write_durable_incoming(r); }
SecretBytes encode(const DurableOutbound& r) { return write_durable_outbound(r); }
Result<DurableIncoming, JsonError> decode(ByteView b, const DurableIncoming*) { return read_durable_incoming(b); }

// An outbound record's file: "OB02" in the clear, then frames of a
// big-endian u32 length and a sealed blob. The first frame holds the record;
// each later one a new delivery state, appended and flushed in place of a
// whole new file, its rename and a folder sync (the name is there already).
// Each later frame's associated data names the first frame's nonce, so that
// none fits another file or another write of this one. A file of the older
// form is one sealed blob of the record.
constexpr std::string_view kOutboundMagic = "OB02";
constexpr uint8_t kOutboundRecordFrame = 0x01;
constexpr uint8_t kOutboundRetryFrame = 0x02;
// Past this many appended states the file is written anew.
constexpr size_t kMaxRetryFrames = 16;

Bytes outbound_frame_aad(std::string_view key, uint8_t kind, ByteView bound) {
  Bytes a = record_aad(kOutbound, key);
  a[kOutbound.label.size() + 1] = 0x02;
  a.push_back(kind);
  a.insert(a.end(), bound.begin(), bound.end());
  return a;
}

// A stored outbound record with what an append needs to know of its file.
struct OutboundFile {
  DurableOutbound record;
  Bytes nonce;              // of the record frame; empty for the older form
  size_t retry_frames = 0;  // appended states that opened
  bool tail_sound = false;  // the file ends where its last sound frame does
};

PersistResult<void> write_record(MlsFileStore& store, const Direction& d, const DurableIncoming& r) {
  return store.write_sealed_file(record_name(d, r.delivery_key), encode(r), record_aad(d, r.delivery_key));
}

PersistResult<void> write_record(MlsFileStore& store, const Direction& d, const DurableOutbound& r) {
  SecretBytes json = encode(r);
  Bytes file(kOutboundMagic.begin(), kOutboundMagic.end());
  TALVIR_TRY_VOID(store.seal_frame(file, json.view(), outbound_frame_aad(r.delivery_key, kOutboundRecordFrame, {})));
  return store.write_file(record_name(d, r.delivery_key), file);
}

std::optional<ByteView> take_frame(ByteReader& r) {
  auto n = r.u32be();
  return n ? r.bytes(*n) : std::nullopt;
}

// This form; none when the first frame does not open or parse (an older
// file whose nonce spells the magic). A later frame that does not open ends
// the states read: an append cut short by a crash.
std::optional<OutboundFile> read_outbound_frames(MlsFileStore& store, std::string_view key, ByteView file) {
  ByteReader r(file.subspan(kOutboundMagic.size()));
  auto blob = take_frame(r);
  if (!blob) return std::nullopt;
  auto body = store.open_blob(*blob, outbound_frame_aad(key, kOutboundRecordFrame, {}));
  if (!body.ok()) return std::nullopt;
  auto rec = read_durable_outbound(body->view());
  if (!rec.ok()) return std::nullopt;
  OutboundFile out{std::move(rec).value(), Bytes(blob->begin(), blob->begin() + sealer::kNonceSize), 0, false};
  const Bytes aad = outbound_frame_aad(key, kOutboundRetryFrame, out.nonce);
  for (;;) {
    if (r.empty()) {
      out.tail_sound = true;
      break;
    }
    auto frame = take_frame(r);
    auto plain = frame ? store.open_blob(*frame, aad) : PersistResult<SecretBytes>(err(PersistError::crypto()));
    auto retry = plain.ok() ? decode_retry_state(plain->view()) : std::nullopt;
    if (!retry) break;
    out.record.retry = *retry;
    ++out.retry_frames;
  }
  return out;
}

PersistResult<std::optional<OutboundFile>> read_outbound_file(MlsFileStore& store, std::string_view key) {
  const std::string name = record_name(kOutbound, key);
  TALVIR_TRY(file, store.read_file(name));
  if (!file) return std::optional<OutboundFile>();
  if (file->size() >= kOutboundMagic.size() &&
      std::ranges::equal(ByteView(*file).first(kOutboundMagic.size()), as_bytes(kOutboundMagic))) {
    if (auto f = read_outbound_frames(store, key, *file)) return std::optional<OutboundFile>(std::move(*f));
  }
  TALVIR_TRY(plain, store.open_blob(*file, record_aad(kOutbound, key)));
  auto r = read_durable_outbound(plain.view());
  if (!r.ok()) return err(PersistError::codec(r.error().to_string()));
  return std::optional<OutboundFile>(OutboundFile{std::move(r).value(), {}, 0, true});
}

PersistResult<std::optional<DurableIncoming>> read_one(MlsFileStore& store, std::string_view key,
                                                       const DurableIncoming*) {
  TALVIR_TRY(plain, store.read_sealed_file(record_name(kIncoming, key), record_aad(kIncoming, key)));
  if (!plain) return std::optional<DurableIncoming>();
  auto r = decode(*plain, static_cast<const DurableIncoming*>(nullptr));
  if (!r.ok()) return err(PersistError::codec(r.error().to_string()));
  return std::optional<DurableIncoming>(std::move(r).value());
}

PersistResult<std::optional<DurableOutbound>> read_one(MlsFileStore& store, std::string_view key,
                                                       const DurableOutbound*) {
  TALVIR_TRY(f, read_outbound_file(store, key));
  if (!f) return std::optional<DurableOutbound>();
  return std::optional<DurableOutbound>(std::move(f->record));
}

template <class R>
PersistResult<std::optional<R>> read_record(MlsFileStore& store, const Direction&, std::string_view key) {
  return read_one(store, key, static_cast<const R*>(nullptr));
}

// The delivery keys that the direction's file names give, in directory order.
PersistResult<std::vector<std::string>> record_keys(MlsFileStore& store, const Direction& d) {
  TALVIR_TRY(names, store.list_names());
  std::vector<std::string> keys;
  for (std::string_view n : names) {
    if (n.size() < d.prefix.size() + kSuffix.size() || n.substr(0, d.prefix.size()) != d.prefix ||
        n.substr(n.size() - kSuffix.size()) != kSuffix)
      continue;
    keys.emplace_back(n.substr(d.prefix.size(), n.size() - d.prefix.size() - kSuffix.size()));
  }
  return keys;
}

// A record just listed; gone since is an error.
template <class R>
PersistResult<R> read_listed(MlsFileStore& store, const Direction& d, std::string_view key) {
  TALVIR_TRY(r, read_record<R>(store, d, key));
  if (!r) return err(PersistError::codec(std::string(d.disappeared)));
  return std::move(*r);
}

// Every record of the direction with the key its file name gives.
template <class R>
PersistResult<std::vector<std::pair<std::string, R>>> list_records(MlsFileStore& store, const Direction& d) {
  TALVIR_TRY(keys, record_keys(store, d));
  std::vector<std::pair<std::string, R>> out;
  for (std::string& key : keys) {
    TALVIR_TRY(r, read_listed<R>(store, d, key));
    out.emplace_back(std::move(key), std::move(r));
  }
  return out;
}

// The staged writes, then the removals that waited for them. One folder
// sync for all the writes, before the removals and whatever follows: the
// redo list that holds them is on disk, so a cut that keeps some of their
// names and loses others is mended by replaying it at the next start.
PersistResult<void> apply_staged_writes(MlsFileStore& store, const std::vector<StagedWrite>& writes,
                                        const std::vector<std::string>& removals) {
  for (const StagedWrite& w : writes) {
    TALVIR_TRY_VOID(store.write_sealed_file_folder_unsynced(w.name, w.plaintext, w.aad));
    reached(DurablePoint::kAfterStagedWrite);
  }
  if (!writes.empty()) TALVIR_TRY_VOID(store.sync_directory());
  for (const std::string& name : removals) TALVIR_TRY_VOID(store.remove_file(name));
  reached(DurablePoint::kBeforeRewrite);
  return {};
}

// The end of a commit, and the replay of recovery: the redo list, the
// removals that waited for it, then the record without the list.
template <class R>
PersistResult<void> apply_redo(MlsFileStore& store, const Direction& d, R& r,
                               const std::vector<std::string>& removals) {
  TALVIR_TRY_VOID(apply_staged_writes(store, r.writes, removals));
  r.writes.clear();
  return write_record(store, d, r);
}

template <class R>
PersistResult<void> commit(MlsFileStore& store, const Direction& d, R record) {
  TALVIR_TRY(staged, store.take_transaction());
  TALVIR_TRY_VOID(check_key(d, record.delivery_key));
  record.writes = std::move(staged.writes);
  TALVIR_TRY_VOID(write_record(store, d, record));
  reached(DurablePoint::kAfterRecord);
  return apply_redo(store, d, record, staged.removals);
}

template <class R>
PersistResult<void> recover(MlsFileStore& store, const Direction& d) {
  TALVIR_TRY(keys, record_keys(store, d));
  for (const std::string& key : keys) {
    TALVIR_TRY(r, read_listed<R>(store, d, key));
    if (r.version != kDurableRecordVersion || r.delivery_key != key) {
      return err(PersistError::codec(std::string(d.invalid)));
    }
    if (!r.writes.empty()) TALVIR_TRY_VOID(apply_redo(store, d, r, {}));
  }
  return {};
}

template <class R>
PersistResult<std::vector<R>> read_all(MlsFileStore& store, const Direction& d) {
  TALVIR_TRY(listed, list_records<R>(store, d));
  std::vector<R> out;
  out.reserve(listed.size());
  for (auto& [key, r] : listed) out.push_back(std::move(r));
  return out;
}

template <class R>
PersistResult<void> purge(MlsFileStore& store, const Direction& d, const GroupId& group) {
  TALVIR_TRY(listed, list_records<R>(store, d));
  for (const auto& [key, r] : listed) {
    if (ByteView(r.group_id).size() == GroupId::kSize && std::ranges::equal(r.group_id, group.view())) {
      TALVIR_TRY_VOID(store.remove_file(record_name(d, key)));
    }
  }
  return {};
}

PersistResult<void> refuse_in_transaction(MlsFileStore& store, const Direction& d) {
  if (store.transaction_open()) return err(PersistError::io_text(std::string(d.opaque_in_transaction)));
  return {};
}

DurableIncoming incoming_of(std::string_view key, const GroupId& group, const ParticipantId& sender,
                            const SecretBytes& plaintext) {
  DurableIncoming r;
  r.delivery_key = std::string(key);
  r.group_id = group.to_vec();
  r.sender_pid = sender.to_vec();
  r.plaintext = plaintext;
  return r;
}

DurableOutbound outbound_of(const OutboundDelivery& d, ByteView ciphertext) {
  DurableOutbound r;
  r.delivery_key = d.delivery_key;
  r.group_id = d.group_id.to_vec();
  r.ciphertext.assign(ciphertext.begin(), ciphertext.end());
  r.sequence = d.sequence;
  r.expires_at = d.expires_at;
  r.grant = d.grant;
  r.recipients = recipient_pairs(d.recipients);
  r.retry = d.retry;
  return r;
}

PersistResult<void> remove_and_sync(MlsFileStore& store, const std::string& name) {
  TALVIR_TRY_VOID(store.remove_file(name));
  return store.sync_directory();
}

// The outbound record that progress and retirement may touch: none when
// absent, refused while its redo list is pending.
PersistResult<std::optional<DurableOutbound>> settled_outbound(MlsFileStore& store, std::string_view key) {
  TALVIR_TRY_VOID(check_key(kOutbound, key));
  TALVIR_TRY(r, read_record<DurableOutbound>(store, kOutbound, key));
  if (r && !r->writes.empty()) return err(PersistError::codec("outbound REDO still active"));
  return r;
}
}  // namespace

// ---- batches

namespace {
constexpr std::string_view kBatchPrefix = "ib_";
// The form written before this one: the whole file one sealed blob of "IB01"
// and length-prefixed JSON records, the first of them carrying the redo list,
// written with the list and then again without it. Still read: a store may
// hold one across an update.
constexpr std::string_view kOldBatchMagic = "IB01";
// This form is written once per pass: "IB02" in the clear, then frames of a
// big-endian u32 length and a sealed blob. The first frame holds the records
// and the redo list in binary; a second, appended once the list is on disk,
// marks it done. Its associated data names the first frame's nonce, so that
// no mark fits another file or another write of this one.
constexpr std::string_view kBatchMagic = "IB02";
constexpr uint8_t kBodyFrame = 0x01;
constexpr uint8_t kDoneFrame = 0x02;
constexpr std::string_view kDoneText = "redo done";

Bytes old_batch_aad(const std::string& name) { return incoming_batch_purpose_aad(0x01, name); }

Bytes frame_aad(const std::string& name, uint8_t kind, ByteView bound) {
  Bytes a = incoming_batch_purpose_aad(0x02, name);
  a.push_back(kind);
  a.insert(a.end(), bound.begin(), bound.end());
  return a;
}

struct BatchFile {
  std::vector<DurableIncoming> records;
  std::vector<StagedWrite> writes;  // the redo list; empty once done
};

void put_len(SecretBytes& out, size_t n, int width) {
  uint8_t b[4];
  for (int i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(n >> (8 * (width - 1 - i)));
  out.append(ByteView(b, static_cast<size_t>(width)));
}
void put_field(SecretBytes& out, ByteView v, int width) {
  put_len(out, v.size(), width);
  out.append(v);
}

// u32 count, then each record: key, group and sender with u16 lengths, the
// plaintext with a u32 one; u32 count, then each write: name with a u16
// length, associated data and plaintext with u32 ones.
PersistResult<SecretBytes> encode_batch_body(const std::vector<DurableIncoming>& records,
                                             const std::vector<StagedWrite>& writes) {
  size_t total = 8;
  for (const auto& r : records) {
    if (r.delivery_key.size() > UINT16_MAX || r.group_id.size() > UINT16_MAX || r.sender_pid.size() > UINT16_MAX ||
        r.plaintext.size() > UINT32_MAX)
      return err(PersistError::codec("incoming batch"));
    total += 10 + r.delivery_key.size() + r.group_id.size() + r.sender_pid.size() + r.plaintext.size();
  }
  for (const auto& w : writes) {
    if (w.name.size() > UINT16_MAX || w.aad.size() > UINT32_MAX || w.plaintext.size() > UINT32_MAX)
      return err(PersistError::codec("incoming batch"));
    total += 10 + w.name.size() + w.aad.size() + w.plaintext.size();
  }
  // Sized once: growing it would copy the plaintexts again.
  SecretBytes out;
  out.reserve(total);
  put_len(out, records.size(), 4);
  for (const auto& r : records) {
    put_field(out, as_bytes(r.delivery_key), 2);
    put_field(out, r.group_id, 2);
    put_field(out, r.sender_pid, 2);
    put_field(out, r.plaintext.view(), 4);
  }
  put_len(out, writes.size(), 4);
  for (const auto& w : writes) {
    put_field(out, as_bytes(w.name), 2);
    put_field(out, w.aad, 4);
    put_field(out, w.plaintext.view(), 4);
  }
  return out;
}

std::optional<ByteView> take_field(ByteReader& r, int width) {
  std::optional<uint64_t> n;
  if (width == 2) {
    if (auto v = r.u16be()) n = *v;
  } else if (auto v = r.u32be()) {
    n = *v;
  }
  if (!n) return std::nullopt;
  return r.bytes(static_cast<size_t>(*n));
}

std::optional<BatchFile> decode_batch_body(ByteView body) {
  ByteReader r(body);
  BatchFile out;
  auto count = r.u32be();
  // Every record takes at least 10 bytes: a count beyond what is left is damage.
  if (!count || *count > r.remaining() / 10) return std::nullopt;
  out.records.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    auto key = take_field(r, 2), group = key ? take_field(r, 2) : std::nullopt;
    auto sender = group ? take_field(r, 2) : std::nullopt;
    auto plain = sender ? take_field(r, 4) : std::nullopt;
    if (!plain) return std::nullopt;
    DurableIncoming rec;
    rec.delivery_key.assign(key->begin(), key->end());
    rec.group_id.assign(group->begin(), group->end());
    rec.sender_pid.assign(sender->begin(), sender->end());
    rec.plaintext = SecretBytes(*plain);
    out.records.push_back(std::move(rec));
  }
  auto writes = r.u32be();
  if (!writes || *writes > r.remaining() / 10) return std::nullopt;
  for (uint32_t i = 0; i < *writes; ++i) {
    auto name = take_field(r, 2), aad = name ? take_field(r, 4) : std::nullopt;
    auto plain = aad ? take_field(r, 4) : std::nullopt;
    if (!plain) return std::nullopt;
    StagedWrite w;
    w.name.assign(name->begin(), name->end());
    w.aad.assign(aad->begin(), aad->end());
    w.plaintext = SecretBytes(*plain);
    out.writes.push_back(std::move(w));
  }
  if (!r.empty()) return std::nullopt;
  return out;
}

// This form. A mark that does not open, or a tail cut short by a crash while
// it was appended, leaves the list to be replayed.
PersistResult<BatchFile> read_batch_frames(MlsFileStore& store, const std::string& name, ByteView file) {
  ByteReader r(file.subspan(kBatchMagic.size()));
  auto n = r.u32be();
  auto blob = n ? r.bytes(*n) : std::nullopt;
  if (!blob) return err(PersistError::codec("incoming batch"));
  TALVIR_TRY(body, store.open_blob(*blob, frame_aad(name, kBodyFrame, {})));
  auto batch = decode_batch_body(body.view());
  if (!batch) return err(PersistError::codec("incoming batch"));
  auto m = r.u32be();
  auto mark = m ? r.bytes(*m) : std::nullopt;
  if (mark && r.empty()) {
    auto done = store.open_blob(*mark, frame_aad(name, kDoneFrame, blob->first(sealer::kNonceSize)));
    if (done.ok() && std::ranges::equal(done->view(), as_bytes(kDoneText))) batch->writes.clear();
  }
  return std::move(*batch);
}

PersistResult<BatchFile> read_old_batch(MlsFileStore& store, const std::string& name, ByteView file) {
  TALVIR_TRY(plain, store.open_blob(file, old_batch_aad(name)));
  ByteReader r(plain.view());
  auto magic = r.bytes(kOldBatchMagic.size());
  if (!magic || !std::ranges::equal(*magic, as_bytes(kOldBatchMagic)))
    return err(PersistError::codec("incoming batch"));
  std::vector<DurableIncoming> all;
  while (!r.empty()) {
    auto n = r.u32be();
    auto text = n ? r.bytes(*n) : std::nullopt;
    if (!text) return err(PersistError::codec("incoming batch"));
    auto rec = read_durable_incoming(*text);
    if (!rec.ok()) return err(PersistError::codec(rec.error().to_string()));
    all.push_back(std::move(rec).value());
  }
  if (all.empty()) return err(PersistError::codec("incoming batch"));
  BatchFile out;
  out.writes = std::move(all.front().writes);
  out.records.assign(std::make_move_iterator(all.begin() + 1), std::make_move_iterator(all.end()));
  return out;
}

PersistResult<std::optional<BatchFile>> read_batch_file(MlsFileStore& store, const std::string& name) {
  TALVIR_TRY(file, store.read_file(name));
  if (!file) return std::optional<BatchFile>();
  // An old file starts with a random nonce, which may spell the magic.
  if (file->size() >= kBatchMagic.size() &&
      std::ranges::equal(ByteView(*file).first(kBatchMagic.size()), as_bytes(kBatchMagic))) {
    auto batch = read_batch_frames(store, name, *file);
    if (batch.ok()) return std::optional<BatchFile>(std::move(batch).value());
    auto old = read_old_batch(store, name, *file);
    if (!old.ok()) return err(batch.error());
    return std::optional<BatchFile>(std::move(old).value());
  }
  TALVIR_TRY(old, read_old_batch(store, name, *file));
  return std::optional<BatchFile>(std::move(old));
}

// A group's claim on the batches that hold what its stored state consumed:
// "g_{}.batches", the sequence numbers as big-endian u64s. Written in the
// batch's redo list beside the state, and dropped before the batch file
// goes, so that a batch claimed and not on disk was lost, not acknowledged.
constexpr std::string_view kClaimSuffix = ".batches";
constexpr std::string_view kClaimText = "batch claim";

std::string claim_name(const GroupId& g) { return group_claims_name(g.view()); }
Bytes claim_aad(const std::string& name) { return group_claims_aad(name); }

SecretBytes encode_claim(const std::set<uint64_t>& seqs) {
  SecretBytes out;
  out.reserve(seqs.size() * 8);
  for (uint64_t seq : seqs) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
    out.append(ByteView(b, 8));
  }
  return out;
}

PersistResult<std::set<uint64_t>> read_claim(MlsFileStore& store, const GroupId& g) {
  const std::string name = claim_name(g);
  TALVIR_TRY(plain, store.read_sealed_file(name, claim_aad(name)));
  std::set<uint64_t> out;
  if (!plain) return out;
  // Empty once its group's batches are all acknowledged.
  if (plain->size() % 8 != 0) return err(PersistError::codec(std::string(kClaimText)));
  ByteReader r(plain->view());
  while (auto seq = r.u64be()) out.insert(*seq);
  return out;
}

// Kept when it claims nothing: the group's states count on it. The caller
// syncs the folder.
PersistResult<void> write_claim(MlsFileStore& store, const GroupId& g, const std::set<uint64_t>& seqs) {
  const std::string name = claim_name(g);
  return store.write_sealed_file_folder_unsynced(name, encode_claim(seqs), claim_aad(name));
}

// Every group's claim, by the file names; `unreadable` names a list that
// does not read.
PersistResult<std::map<GroupId, std::set<uint64_t>>> read_claims(MlsFileStore& store,
                                                                 std::string* unreadable = nullptr) {
  TALVIR_TRY(names, store.list_names());
  std::map<GroupId, std::set<uint64_t>> out;
  for (std::string_view n : names) {
    if (n.size() != 2 + 2 * GroupId::kSize + kClaimSuffix.size() || !n.starts_with("g_") || !n.ends_with(kClaimSuffix))
      continue;
    auto raw = hex_decode(n.substr(2, 2 * GroupId::kSize));
    auto g = raw ? GroupId::from_bytes(*raw) : std::nullopt;
    if (!g) continue;
    auto seqs = read_claim(store, *g);
    if (!seqs.ok()) {
      if (unreadable) *unreadable = std::string(n);
      return err(std::move(seqs).error());
    }
    out.insert_or_assign(*g, std::move(seqs).value());
  }
  return out;
}

// Which batch numbers were taken, and which of them were consumed:
// "batches.consumed", store-wide, written where a batch goes. A number below
// `next` that is not `live` went with its items acknowledged, so an older
// copy of a claim list put back still naming it reads it as consumed, not
// lost; and numbers carry on from `next` once every batch has gone, so that
// no later batch takes the number an older list names. A store without it
// (written before it) reads every claimed batch not on disk as lost.
constexpr std::string_view kLedgerName = "batches.consumed";
constexpr uint8_t kLedgerVersion = 1;

struct BatchLedger {
  uint64_t next = 0;
  std::set<uint64_t> live;  // taken, not known consumed; each below next
  bool consumed(uint64_t seq) const { return seq < next && !live.contains(seq); }
  bool operator==(const BatchLedger&) const = default;
};

Bytes ledger_aad() { return incoming_batch_purpose_aad(0x04, kLedgerName); }

// u8 version, u64 next, u32 count, then the live numbers ascending: every
// value as big-endian.
SecretBytes encode_ledger(const BatchLedger& l) {
  ByteWriter w(13 + 8 * l.live.size());
  w.u8(kLedgerVersion).u64be(l.next).u32be(static_cast<uint32_t>(l.live.size()));
  for (uint64_t seq : l.live) w.u64be(seq);
  return SecretBytes(w.view());
}

PersistResult<std::optional<BatchLedger>> read_ledger(MlsFileStore& store) {
  TALVIR_TRY(plain, store.read_sealed_file(kLedgerName, ledger_aad()));
  if (!plain) return std::optional<BatchLedger>();
  ByteReader r(plain->view());
  auto version = r.u8();
  auto next = r.u64be();
  auto count = r.u32be();
  auto bad = [] { return err(PersistError::codec("batch ledger")); };
  if (!version || *version != kLedgerVersion || !next || !count || r.remaining() != 8 * uint64_t{*count}) return bad();
  BatchLedger out;
  out.next = *next;
  for (uint32_t i = 0; i < *count; ++i) {
    const uint64_t seq = *r.u64be();
    if (seq >= out.next || (!out.live.empty() && seq <= *out.live.rbegin())) return bad();
    out.live.insert(out.live.end(), seq);
  }
  return std::optional<BatchLedger>(std::move(out));
}

// Batch `seq` goes, its claims (`claims`) already dropped from the lists.
// Live stays every other batch on disk, and every claim not on disk that the
// ledger did not count consumed: a batch lost meanwhile, which the next start
// names. True when it was written, and the folder synced with it.
PersistResult<bool> record_consumed(MlsFileStore& store, uint64_t seq,
                                    const std::map<GroupId, std::set<uint64_t>>& claims) {
  TALVIR_TRY(was, read_ledger(store));
  TALVIR_TRY(on_disk, incoming_batch_seqs(store));
  BatchLedger now;
  now.next = std::max(was ? was->next : 0, seq + 1);
  auto taken = [&](uint64_t n) {
    now.next = std::max(now.next, n + 1);
    if (n != seq) now.live.insert(n);
  };
  for (uint64_t n : on_disk) taken(n);
  for (const auto& [g, seqs] : claims)
    for (uint64_t n : seqs)
      if (!was || !was->consumed(n)) taken(n);
  if (was && *was == now) return false;
  TALVIR_TRY_VOID(store.write_sealed_file(kLedgerName, encode_ledger(now), ledger_aad()));
  return true;
}

// The claims a batch adds to its redo list (`writes`): for each group whose
// state it writes and of which it holds a record.
PersistResult<void> stage_claims(MlsFileStore& store, uint64_t seq, const IncomingBatch& batch,
                                 std::vector<StagedWrite>& writes) {
  std::set<GroupId> groups;
  for (const DurableIncoming& r : batch.records) {
    auto g = GroupId::from_bytes(r.group_id);
    if (!g) continue;
    const std::string state = group_state_name(g->view());
    if (std::ranges::any_of(batch.writes, [&](const StagedWrite& w) { return w.name == state; })) groups.insert(*g);
  }
  for (const GroupId& g : groups) {
    TALVIR_TRY(seqs, read_claim(store, g));
    seqs.insert(seq);
    const std::string name = claim_name(g);
    // The state now counts on the list written after it in the same redo list.
    const std::string state = group_state_name(g.view());
    for (StagedWrite& w : writes)
      if (w.name == state) w.aad = group_state_aad(g.view(), true);
    writes.push_back(StagedWrite{name, claim_aad(name), encode_claim(seqs)});
  }
  return {};
}

// Writes the file anew with its one frame; gives that frame's nonce.
PersistResult<Bytes> write_batch(MlsFileStore& store, uint64_t seq, const std::vector<DurableIncoming>& records,
                                 const std::vector<StagedWrite>& writes) {
  const std::string name = incoming_batch_name(seq);
  TALVIR_TRY(body, encode_batch_body(records, writes));
  Bytes file(kBatchMagic.begin(), kBatchMagic.end());
  TALVIR_TRY_VOID(store.seal_frame(file, body.view(), frame_aad(name, kBodyFrame, {})));
  TALVIR_TRY_VOID(store.write_file(name, file));
  const size_t at = kBatchMagic.size() + 4;
  return Bytes(file.begin() + at, file.begin() + at + sealer::kNonceSize);
}

}  // namespace

std::string incoming_batch_name(uint64_t seq) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  return std::string(kBatchPrefix) + hex_encode(ByteView(b, 8)) + std::string(kSuffix);
}

namespace {
// A later write of the same file replaces the earlier one: the pass's last
// group state is the one the batch stores.
void merge_staged(IncomingBatch& batch, StagedTransaction staged) {
  for (StagedWrite& w : staged.writes) {
    std::erase_if(batch.writes, [&](const StagedWrite& old) { return old.name == w.name; });
    std::erase(batch.removals, w.name);
    batch.writes.push_back(std::move(w));
  }
  for (std::string& name : staged.removals) {
    std::erase_if(batch.writes, [&](const StagedWrite& old) { return old.name == name; });
    batch.removals.push_back(std::move(name));
  }
}
}  // namespace

PersistResult<void> stage_incoming(MlsFileStore& store, IncomingBatch& batch, std::string_view key,
                                   const GroupId& group, const ParticipantId& sender, const SecretBytes& plaintext) {
  TALVIR_TRY(staged, store.take_transaction());
  TALVIR_TRY_VOID(check_key(kIncoming, key));
  merge_staged(batch, std::move(staged));
  batch.records.push_back(incoming_of(key, group, sender, plaintext));
  return {};
}

PersistResult<void> stage_incoming_writes(MlsFileStore& store, IncomingBatch& batch) {
  TALVIR_TRY(staged, store.take_transaction());
  merge_staged(batch, std::move(staged));
  return {};
}

PersistResult<void> commit_incoming_batch(MlsFileStore& store, uint64_t seq, const IncomingBatch& batch) {
  if (batch.empty()) return {};
  const std::string name = incoming_batch_name(seq);
  if (batch.writes.empty()) {
    // Nothing to redo: the records, then the removals.
    if (!batch.records.empty()) TALVIR_TRY_VOID(write_batch(store, seq, batch.records, {}));
    TALVIR_TRY_VOID(apply_staged_writes(store, {}, batch.removals));
    return batch.records.empty() ? store.sync_directory() : PersistResult<void>();
  }
  // The writes with the claims; the records, the bulk, are not copied.
  std::vector<StagedWrite> writes = batch.writes;
  if (!batch.records.empty()) TALVIR_TRY_VOID(stage_claims(store, seq, batch, writes));
  TALVIR_TRY(nonce, write_batch(store, seq, batch.records, writes));
  reached(DurablePoint::kAfterRecord);
  TALVIR_TRY_VOID(apply_staged_writes(store, writes, batch.removals));
  if (batch.records.empty()) return remove_and_sync(store, name);
  // The list is done: one frame appended and flushed, where writing the file
  // again without it took a second copy of every record and a rename.
  Bytes mark;
  TALVIR_TRY_VOID(store.seal_frame(mark, as_bytes(kDoneText), frame_aad(name, kDoneFrame, nonce)));
  return store.append_file(name, mark);
}

PersistResult<std::vector<uint64_t>> incoming_batch_seqs(MlsFileStore& store) {
  TALVIR_TRY(names, store.list_names());
  std::vector<uint64_t> out;
  for (std::string_view n : names) {
    if (n.size() != kBatchPrefix.size() + 16 + kSuffix.size() || n.substr(0, kBatchPrefix.size()) != kBatchPrefix ||
        n.substr(n.size() - kSuffix.size()) != kSuffix)
      continue;
    auto id = hex_decode(n.substr(kBatchPrefix.size(), 16));
    if (!id || id->size() != 8) continue;
    uint64_t seq = 0;
    for (uint8_t b : *id) seq = (seq << 8) | b;
    out.push_back(seq);
  }
  std::sort(out.begin(), out.end());
  return out;
}

PersistResult<std::vector<DurableIncoming>> read_incoming_batch(MlsFileStore& store, uint64_t seq) {
  TALVIR_TRY(batch, read_batch_file(store, incoming_batch_name(seq)));
  if (!batch) return std::vector<DurableIncoming>();
  return std::move(batch->records);
}

PersistResult<void> rewrite_incoming_batch(MlsFileStore& store, uint64_t seq,
                                           const std::vector<DurableIncoming>& keep) {
  if (!keep.empty()) {
    TALVIR_TRY_VOID(write_batch(store, seq, keep, {}));
    return {};
  }
  // The claims and the ledger go first and reach the disk before the file
  // does: a claim left behind a removed file would read as a lost batch.
  // One folder sync for all of them, the ledger's.
  TALVIR_TRY(claims, read_claims(store));
  bool dropped = false;
  for (auto& [g, seqs] : claims) {
    if (!seqs.erase(seq)) continue;
    TALVIR_TRY_VOID(write_claim(store, g, seqs));
    dropped = true;
  }
  TALVIR_TRY(synced, record_consumed(store, seq, claims));
  if (dropped && !synced) TALVIR_TRY_VOID(store.sync_directory());
  return store.remove_file(incoming_batch_name(seq));
}

PersistResult<std::optional<std::string>> lost_incoming_batch(MlsFileStore& store, std::string* unreadable) {
  auto ledger = read_ledger(store);
  if (!ledger.ok()) {
    if (unreadable) *unreadable = std::string(kLedgerName);
    return err(std::move(ledger).error());
  }
  TALVIR_TRY(claims, read_claims(store, unreadable));
  if (claims.empty()) return std::optional<std::string>();
  TALVIR_TRY(seqs, incoming_batch_seqs(store));
  for (const auto& [g, claimed] : claims) {
    // A claim outliving its group's state belongs to a removed group (or a
    // lost state, which its group's lock reports).
    TALVIR_TRY(has_state, store.file_exists(group_state_name(g.view())));
    if (!has_state) continue;
    for (uint64_t seq : claimed) {
      if (std::ranges::binary_search(seqs, seq) || (*ledger && (*ledger)->consumed(seq))) continue;
      return std::optional<std::string>(incoming_batch_name(seq));
    }
  }
  return std::optional<std::string>();
}

PersistResult<uint64_t> next_incoming_batch_seq(MlsFileStore& store) {
  TALVIR_TRY(ledger, read_ledger(store));
  TALVIR_TRY(seqs, incoming_batch_seqs(store));
  uint64_t next = ledger ? ledger->next : 1;
  if (!seqs.empty()) next = std::max(next, seqs.back() + 1);
  return std::max<uint64_t>(next, 1);
}

PersistResult<bool> claim_list_lost(MlsFileStore& store, ByteView group_id) {
  TALVIR_TRY(missing, store.claim_list_missing(group_id));
  if (!missing) return false;
  const std::string name = group_claims_name(group_id);
  TALVIR_TRY(seqs, incoming_batch_seqs(store));
  for (uint64_t seq : seqs) {
    // A batch that does not read is reported by its own name.
    auto batch = read_batch_file(store, incoming_batch_name(seq));
    if (!batch.ok()) return false;
    if (*batch && std::ranges::any_of((*batch)->writes, [&](const StagedWrite& w) { return w.name == name; }))
      return false;
  }
  return true;
}

PersistResult<void> remove_batch_claim(MlsFileStore& store, const GroupId& group) {
  return store.remove_file(claim_name(group));
}

PersistResult<void> recover_incoming_batches(MlsFileStore& store) {
  TALVIR_TRY(seqs, incoming_batch_seqs(store));
  for (uint64_t seq : seqs) {
    TALVIR_TRY(batch, read_batch_file(store, incoming_batch_name(seq)));
    if (!batch) return err(PersistError::codec(std::string(kIncoming.disappeared)));
    if (batch->writes.empty()) continue;
    TALVIR_TRY_VOID(apply_staged_writes(store, batch->writes, {}));
    // Written anew without the list (and in this form when it was older).
    if (batch->records.empty()) {
      TALVIR_TRY_VOID(remove_and_sync(store, incoming_batch_name(seq)));
    } else {
      TALVIR_TRY_VOID(write_batch(store, seq, batch->records, {}));
    }
  }
  return {};
}

std::string incoming_record_name(std::string_view key) { return record_name(kIncoming, key); }
std::string outbound_record_name(std::string_view key) { return record_name(kOutbound, key); }
Bytes incoming_record_aad(std::string_view key) { return record_aad(kIncoming, key); }
Bytes outbound_record_aad(std::string_view key) { return record_aad(kOutbound, key); }

PersistResult<void> begin_mls_transaction(MlsFileStore& store) { return store.begin_transaction(); }
void end_mls_transaction(MlsFileStore& store) { store.end_transaction(); }

PersistResult<void> commit_incoming(MlsFileStore& store, std::string_view key, const GroupId& group,
                                    const ParticipantId& sender, const SecretBytes& plaintext) {
  return commit(store, kIncoming, incoming_of(key, group, sender, plaintext));
}

PersistResult<void> commit_outbound(MlsFileStore& store, const OutboundDelivery& delivery, ByteView ciphertext) {
  return commit(store, kOutbound, outbound_of(delivery, ciphertext));
}

PersistResult<std::vector<DurableIncoming>> incoming_read(MlsFileStore& store) {
  return read_all<DurableIncoming>(store, kIncoming);
}
PersistResult<std::vector<DurableOutbound>> outbound_read(MlsFileStore& store) {
  return read_all<DurableOutbound>(store, kOutbound);
}

PersistResult<void> recover_incoming(MlsFileStore& store) { return recover<DurableIncoming>(store, kIncoming); }
PersistResult<void> recover_outbound(MlsFileStore& store) { return recover<DurableOutbound>(store, kOutbound); }

PersistResult<void> incoming_ack(MlsFileStore& store, std::string_view key) {
  TALVIR_TRY_VOID(check_key(kIncoming, key));
  return remove_and_sync(store, incoming_record_name(key));
}

PersistResult<std::optional<DurableOutbound>> outbound_read_one(MlsFileStore& store, std::string_view key) {
  TALVIR_TRY_VOID(check_key(kOutbound, key));
  return read_record<DurableOutbound>(store, kOutbound, key);
}

PersistResult<std::optional<DurableIncoming>> incoming_read_one(MlsFileStore& store, std::string_view key) {
  TALVIR_TRY_VOID(check_key(kIncoming, key));
  return read_record<DurableIncoming>(store, kIncoming, key);
}

PersistResult<std::vector<std::string>> incoming_record_keys(MlsFileStore& store) {
  return record_keys(store, kIncoming);
}

PersistResult<bool> incoming_remove(MlsFileStore& store, std::string_view key) {
  TALVIR_TRY_VOID(check_key(kIncoming, key));
  TALVIR_TRY(there, store.file_exists(incoming_record_name(key)));
  if (!there) return false;
  TALVIR_TRY_VOID(store.remove_file(incoming_record_name(key)));
  return true;
}

PersistResult<void> outbound_progress(MlsFileStore& store, std::string_view key, const OutboundRetry& retry) {
  TALVIR_TRY_VOID(check_key(kOutbound, key));
  TALVIR_TRY(f, read_outbound_file(store, key));
  if (!f) return err(PersistError::codec("outbound transaction absent"));
  if (!f->record.writes.empty()) return err(PersistError::codec("outbound REDO still active"));
  f->record.retry = retry;
  // A file of the older form, one whose tail a crash cut short, or one that
  // has grown long is written anew; else the state is appended to it.
  if (f->nonce.empty() || !f->tail_sound || f->retry_frames >= kMaxRetryFrames)
    return write_record(store, kOutbound, f->record);
  const auto plain = encode_retry_state(retry);
  Bytes frame;
  TALVIR_TRY_VOID(store.seal_frame(frame, plain, outbound_frame_aad(key, kOutboundRetryFrame, f->nonce)));
  return store.append_file(record_name(kOutbound, key), frame);
}

PersistResult<void> outbound_retire(MlsFileStore& store, std::string_view key) {
  TALVIR_TRY(r, settled_outbound(store, key));
  if (!r) return {};
  return remove_and_sync(store, outbound_record_name(key));
}

PersistResult<void> opaque_incoming(MlsFileStore& store, std::string_view key, const GroupId& group,
                                    const ParticipantId& sender, const SecretBytes& payload) {
  TALVIR_TRY_VOID(check_key(kIncoming, key));
  TALVIR_TRY_VOID(refuse_in_transaction(store, kIncoming));
  return write_record(store, kIncoming, incoming_of(key, group, sender, payload));
}

PersistResult<void> opaque_outbound(MlsFileStore& store, const OutboundDelivery& delivery, ByteView ciphertext) {
  TALVIR_TRY_VOID(check_key(kOutbound, delivery.delivery_key));
  TALVIR_TRY_VOID(refuse_in_transaction(store, kOutbound));
  return write_record(store, kOutbound, outbound_of(delivery, ciphertext));
}

DurableOutbound outbound_record_of(const OutboundDelivery& delivery, ByteView ciphertext) {
  return outbound_of(delivery, ciphertext);
}

PersistResult<void> purge_durable(MlsFileStore& store, const GroupId& group) {
  TALVIR_TRY_VOID(purge<DurableIncoming>(store, kIncoming, group));
  return purge<DurableOutbound>(store, kOutbound, group);
}

}  // namespace talvir::mls
