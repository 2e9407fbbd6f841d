#pragma once
// Durable records of messages in flight, one sealed file per relay delivery
// key: "in_{}.txn" holds a decrypted message until the core acknowledges it,
// "out_{}.txn" a payload with its delivery state until the core retires it.
//
// A commit writes the record with the transaction's staged writes as its
// redo list, then the writes, then removes the epoch records the
// transaction dropped, then the record again without the list. A crash
// before the first step leaves the old group state and no record; after it,
// recovery replays the list, so the state on disk always matches the
// plaintexts that the records hold.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/secret_bytes.h"
#include "mls/durable_record.h"
#include "mls/file_store.h"

namespace talvir::mls {

// What an outbound record keeps besides its payload.
struct OutboundDelivery {
  std::string delivery_key;
  GroupId group_id;
  uint64_t sequence = 0;
  uint64_t expires_at = 0;
  Bytes grant;
  std::vector<std::string> recipients;
  // The delivery state the record starts with: a sender that has counted
  // the first attempt already stores it with the record, in one write.
  OutboundRetry retry{};
};

PersistResult<void> begin_mls_transaction(MlsFileStore& store);
void end_mls_transaction(MlsFileStore& store);

PersistResult<void> commit_incoming(MlsFileStore& store, std::string_view delivery_key, const GroupId& group,
                                    const ParticipantId& sender, const SecretBytes& plaintext);
PersistResult<void> commit_outbound(MlsFileStore& store, const OutboundDelivery& delivery, ByteView ciphertext);

// Every record of the direction, in directory order, as stored.
PersistResult<std::vector<DurableIncoming>> incoming_read(MlsFileStore& store);
PersistResult<std::vector<DurableOutbound>> outbound_read(MlsFileStore& store);

// Replays every redo list; the first record that does not read, or whose
// version or key is not what its name says, stops the recovery.
PersistResult<void> recover_incoming(MlsFileStore& store);
PersistResult<void> recover_outbound(MlsFileStore& store);

PersistResult<void> incoming_ack(MlsFileStore& store, std::string_view delivery_key);
// The one record of the key, none when it has no file.
PersistResult<std::optional<DurableOutbound>> outbound_read_one(MlsFileStore& store, std::string_view delivery_key);
PersistResult<std::optional<DurableIncoming>> incoming_read_one(MlsFileStore& store, std::string_view delivery_key);
// Removes the key's record without syncing the folder; true when it was there.
PersistResult<bool> incoming_remove(MlsFileStore& store, std::string_view delivery_key);
// The keys of the incoming record files in the folder (one file a record,
// the older form).
PersistResult<std::vector<std::string>> incoming_record_keys(MlsFileStore& store);
PersistResult<void> outbound_progress(MlsFileStore& store, std::string_view delivery_key, const OutboundRetry& retry);
PersistResult<void> outbound_retire(MlsFileStore& store, std::string_view delivery_key);

// The incoming records of a receiver pass with the group writes that opened
// them, kept by the engine until one commit makes them durable together:
// "ib_{seq}.txn" holds every record, and the writes as a redo list until
// they are on disk. One file for the pass instead of a file and seven syncs
// per message; the relay acknowledges none of them before. The file is
// written once, in binary, and only a small mark is appended to it when the
// writes are done.
struct IncomingBatch {
  std::vector<DurableIncoming> records;  // their own redo lists empty
  std::vector<StagedWrite> writes;
  std::vector<std::string> removals;
  bool empty() const { return records.empty() && writes.empty() && removals.empty(); }
};
// Appends the transaction just closed to the batch.
PersistResult<void> stage_incoming(MlsFileStore& store, IncomingBatch& batch, std::string_view delivery_key,
                                   const GroupId& group, const ParticipantId& sender, const SecretBytes& plaintext);
// The writes of the transaction just closed, with no record: a group state
// the batch's messages advanced, serialised when the batch is committed.
PersistResult<void> stage_incoming_writes(MlsFileStore& store, IncomingBatch& batch);
// The batch file with its redo list, the writes, the removals, then the
// mark that the list is done; a batch left with no records leaves no file.
PersistResult<void> commit_incoming_batch(MlsFileStore& store, uint64_t seq, const IncomingBatch& batch);
// Every batch file's sequence number, ascending.
PersistResult<std::vector<uint64_t>> incoming_batch_seqs(MlsFileStore& store);
PersistResult<std::vector<DurableIncoming>> read_incoming_batch(MlsFileStore& store, uint64_t seq);
// Keeps only `keep` in the batch, or removes its file when none is left
// (with the groups' claims on it, and counted consumed in the store's
// ledger, synced first); the caller syncs the folder.
PersistResult<void> rewrite_incoming_batch(MlsFileStore& store, uint64_t seq, const std::vector<DurableIncoming>& keep);
// Replays the redo list of every batch that has no mark, oldest first, and
// writes the file anew without it (a file of the older JSON form as well).
PersistResult<void> recover_incoming_batches(MlsFileStore& store);
std::string incoming_batch_name(uint64_t seq);
// A commit also writes, beside each group state it stores, the group's claim
// on the batch ("g_{}.batches"). The name of a batch that a group with a
// state claims and that is not there, none when every claim holds or names a
// batch the ledger counts consumed (an older copy of a list put back); a
// store written before the claims has none. A claim or a ledger that does
// not read fails, named in `unreadable`.
PersistResult<std::optional<std::string>> lost_incoming_batch(MlsFileStore& store, std::string* unreadable = nullptr);
// The number the next batch takes: above every batch on disk and every
// number the ledger says was taken, so that none is taken twice.
PersistResult<uint64_t> next_incoming_batch_seq(MlsFileStore& store);
// With the group's other files, when the group goes.
PersistResult<void> remove_batch_claim(MlsFileStore& store, const GroupId& group);
// True when the group's state counts on a claim list that is not there and
// that no batch's redo list writes again (a cut before the list reached the
// disk leaves it to the start's recovery).
PersistResult<bool> claim_list_lost(MlsFileStore& store, ByteView group_id);

// Records that need no MLS step; refused while a transaction is open.
PersistResult<void> opaque_incoming(MlsFileStore& store, std::string_view delivery_key, const GroupId& group,
                                    const ParticipantId& sender, const SecretBytes& payload);
PersistResult<void> opaque_outbound(MlsFileStore& store, const OutboundDelivery& delivery, ByteView ciphertext);
// The record that opaque_outbound stores for the delivery.
DurableOutbound outbound_record_of(const OutboundDelivery& delivery, ByteView ciphertext);

// Removes every incoming and outbound record of the group.
PersistResult<void> purge_durable(MlsFileStore& store, const GroupId& group);

std::string incoming_record_name(std::string_view delivery_key);
std::string outbound_record_name(std::string_view delivery_key);
// The direction's label, 0x00 0x01, then the delivery key.
Bytes incoming_record_aad(std::string_view delivery_key);
Bytes outbound_record_aad(std::string_view delivery_key);

namespace testing {
// The numbered points of a commit and of a recovery at which a crash test
// stops the process: after the record with its redo list is written, after
// each staged write, and before the record is written again without it.
enum class DurablePoint { kAfterRecord, kAfterStagedWrite, kBeforeRewrite };
using DurablePointHook = std::function<void(DurablePoint)>;
// Returns the previous hook.
DurablePointHook set_durable_point_hook(DurablePointHook hook);
}  // namespace testing

}  // namespace talvir::mls
