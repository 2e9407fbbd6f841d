#include "mls/durable.h"

#include <algorithm>
#include <mutex>
#include <optional>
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
Result<DurableOutbound, JsonError> decode(ByteView b, const DurableOutbound*) { return read_durable_outbound(b); }

template <class R>
PersistResult<void> write_record(MlsFileStore& store, const Direction& d, const R& r) {
  return store.write_sealed_file(record_name(d, r.delivery_key), encode(r), record_aad(d, r.delivery_key));
}

template <class R>
PersistResult<std::optional<R>> read_record(MlsFileStore& store, const Direction& d, std::string_view key) {
  TALVIR_TRY(plain, store.read_sealed_file(record_name(d, key), record_aad(d, key)));
  if (!plain) return std::optional<R>();
  auto r = decode(*plain, static_cast<const R*>(nullptr));
  if (!r.ok()) return err(PersistError::codec(r.error().to_string()));
  return std::optional<R>(std::move(r).value());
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

// Commit steps 4 and 5, and the replay of recovery: the redo list, the
// removals that waited for it, then the record without the list.
template <class R>
PersistResult<void> apply_redo(MlsFileStore& store, const Direction& d, R& r,
                               const std::vector<std::string>& removals) {
  for (const StagedWrite& w : r.writes) {
    TALVIR_TRY_VOID(store.write_sealed_file(w.name, w.plaintext, w.aad));
    reached(DurablePoint::kAfterStagedWrite);
  }
  for (const std::string& name : removals) TALVIR_TRY_VOID(store.remove_file(name));
  reached(DurablePoint::kBeforeRewrite);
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
constexpr std::string_view kBatchMagic = "IB01";

Bytes batch_aad(const std::string& name) {
  Bytes a(labels::kMlsIncomingBatchPurpose.begin(), labels::kMlsIncomingBatchPurpose.end());
  a.push_back(0x00);
  a.push_back(0x01);
  a.insert(a.end(), name.begin(), name.end());
  return a;
}

void append_u32(SecretBytes& out, size_t n) {
  const uint8_t b[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n)};
  out.append(ByteView(b, 4));
}

// "IB01", then length-prefixed records: first a carrier holding only the
// redo list, then the records, each in its own JSON form.
SecretBytes encode_batch(const std::vector<DurableIncoming>& records, const std::vector<StagedWrite>& writes) {
  DurableIncoming carrier;
  carrier.writes = writes;
  std::vector<SecretBytes> texts;
  texts.reserve(records.size() + 1);
  size_t total = kBatchMagic.size();
  auto put = [&](const DurableIncoming& r) {
    texts.push_back(write_durable_incoming(r));
    total += 4 + texts.back().size();
  };
  put(carrier);
  for (const auto& r : records) put(r);
  // Sized once: growing it would copy the plaintexts again for each record.
  SecretBytes out;
  out.reserve(total);
  out.append(as_bytes(kBatchMagic));
  for (const auto& t : texts) {
    append_u32(out, t.size());
    out.append(t.view());
  }
  return out;
}

PersistResult<std::optional<std::pair<DurableIncoming, std::vector<DurableIncoming>>>> read_batch_file(
    MlsFileStore& store, const std::string& name) {
  using Out = std::optional<std::pair<DurableIncoming, std::vector<DurableIncoming>>>;
  TALVIR_TRY(plain, store.read_sealed_file(name, batch_aad(name)));
  if (!plain) return Out();
  ByteReader r(plain->view());
  auto magic = r.bytes(kBatchMagic.size());
  if (!magic || !std::ranges::equal(*magic, as_bytes(kBatchMagic))) return err(PersistError::codec("incoming batch"));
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
  DurableIncoming carrier = std::move(all.front());
  all.erase(all.begin());
  return Out(std::make_pair(std::move(carrier), std::move(all)));
}

PersistResult<void> write_batch(MlsFileStore& store, uint64_t seq, const std::vector<DurableIncoming>& records,
                                const std::vector<StagedWrite>& writes) {
  const std::string name = incoming_batch_name(seq);
  return store.write_sealed_file(name, encode_batch(records, writes), batch_aad(name));
}

// The redo list, the removals that waited for it, then the file without it.
PersistResult<void> apply_batch_redo(MlsFileStore& store, uint64_t seq, const std::vector<DurableIncoming>& records,
                                     const std::vector<StagedWrite>& writes,
                                     const std::vector<std::string>& removals) {
  for (const StagedWrite& w : writes) {
    TALVIR_TRY_VOID(store.write_sealed_file(w.name, w.plaintext, w.aad));
    reached(DurablePoint::kAfterStagedWrite);
  }
  for (const std::string& name : removals) TALVIR_TRY_VOID(store.remove_file(name));
  reached(DurablePoint::kBeforeRewrite);
  if (records.empty()) return remove_and_sync(store, incoming_batch_name(seq));
  return write_batch(store, seq, records, {});
}
}  // namespace

std::string incoming_batch_name(uint64_t seq) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  return std::string(kBatchPrefix) + hex_encode(ByteView(b, 8)) + std::string(kSuffix);
}

PersistResult<void> stage_incoming(MlsFileStore& store, IncomingBatch& batch, std::string_view key,
                                   const GroupId& group, const ParticipantId& sender, const SecretBytes& plaintext) {
  TALVIR_TRY(staged, store.take_transaction());
  TALVIR_TRY_VOID(check_key(kIncoming, key));
  // A later write of the same file replaces the earlier one: the pass's
  // last group state is the one the batch stores.
  for (StagedWrite& w : staged.writes) {
    std::erase_if(batch.writes, [&](const StagedWrite& old) { return old.name == w.name; });
    std::erase(batch.removals, w.name);
    batch.writes.push_back(std::move(w));
  }
  for (std::string& name : staged.removals) {
    std::erase_if(batch.writes, [&](const StagedWrite& old) { return old.name == name; });
    batch.removals.push_back(std::move(name));
  }
  batch.records.push_back(incoming_of(key, group, sender, plaintext));
  return {};
}

PersistResult<void> commit_incoming_batch(MlsFileStore& store, uint64_t seq, IncomingBatch batch) {
  if (batch.empty()) return {};
  if (!batch.writes.empty()) {
    TALVIR_TRY_VOID(write_batch(store, seq, batch.records, batch.writes));
    reached(DurablePoint::kAfterRecord);
  }
  return apply_batch_redo(store, seq, batch.records, batch.writes, batch.removals);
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
  return std::move(batch->second);
}

PersistResult<void> rewrite_incoming_batch(MlsFileStore& store, uint64_t seq,
                                           const std::vector<DurableIncoming>& keep) {
  if (keep.empty()) return store.remove_file(incoming_batch_name(seq));
  return write_batch(store, seq, keep, {});
}

PersistResult<void> recover_incoming_batches(MlsFileStore& store) {
  TALVIR_TRY(seqs, incoming_batch_seqs(store));
  for (uint64_t seq : seqs) {
    TALVIR_TRY(batch, read_batch_file(store, incoming_batch_name(seq)));
    if (!batch) return err(PersistError::codec(std::string(kIncoming.disappeared)));
    if (!batch->first.writes.empty())
      TALVIR_TRY_VOID(apply_batch_redo(store, seq, batch->second, batch->first.writes, {}));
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

PersistResult<bool> incoming_remove(MlsFileStore& store, std::string_view key) {
  TALVIR_TRY_VOID(check_key(kIncoming, key));
  TALVIR_TRY(there, store.file_exists(incoming_record_name(key)));
  if (!there) return false;
  TALVIR_TRY_VOID(store.remove_file(incoming_record_name(key)));
  return true;
}

PersistResult<void> outbound_progress(MlsFileStore& store, std::string_view key, const OutboundRetry& retry) {
  TALVIR_TRY(r, settled_outbound(store, key));
  if (!r) return err(PersistError::codec("outbound transaction absent"));
  r->retry = retry;
  return write_record(store, kOutbound, *r);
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

PersistResult<void> purge_durable(MlsFileStore& store, const GroupId& group) {
  TALVIR_TRY_VOID(purge<DurableIncoming>(store, kIncoming, group));
  return purge<DurableOutbound>(store, kOutbound, group);
}

}  // namespace talvir::mls
