#pragma once
// The MLS engine's files: one flat directory of small files, each sealed on
// its own with the data key and bound by its associated data to the object
// its name names, each replaced atomically. The same directory is the
// storage of the protocol layer's group states, epoch records and key
// packages (MlsGroupStorage, MlsKeyPackageStorage).
//
// The main handle owns the write-transaction slot: while a transaction is
// open, group writes are staged in it instead of reaching the disk, and
// deletions of epoch records wait until the staged writes are on disk
// (mls/durable.h commits them). Copies made for the protocol layer share the
// slot on request; every handle and copy has a sealer of its own.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "mls/protocol/group.h"
#include "mls/protocol/key_package.h"
#include "sealer/sealer.h"

namespace talvir::mls {

// The store's failure: "disk io: {}", "seal/open failed" or "codec: {}".
struct PersistError {
  enum class Kind : uint8_t { Io, Crypto, Codec };
  Kind kind = Kind::Io;
  IoError io;          // Io: the system's error, or the store's own text (code 0)
  std::string detail;  // Codec

  static PersistError from_io(IoError e);
  static PersistError io_text(std::string text);
  static PersistError crypto();
  static PersistError codec(std::string text);
  std::string text() const;
  // "Io(..)", "Crypto", "Codec(\"..\")".
  std::string debug() const;
  bool operator==(const PersistError&) const = default;
};
template <class T>
using PersistResult = Result<T, PersistError>;

// One sealed-file write that has not happened yet.
struct StagedWrite {
  std::string name;
  Bytes aad;
  SecretBytes plaintext;
  bool operator==(const StagedWrite&) const = default;
};

// What a committed transaction hands over: the writes in staging order, and
// the files to remove once they are all on disk.
struct StagedTransaction {
  std::vector<StagedWrite> writes;
  std::vector<std::string> removals;
};

struct ContourIdentityFile {
  ParticipantId pid;
  SecretBytes secret_key;
};
struct CallKeyFile {
  SecretBytes secret_key;  // 32 bytes
  Bytes public_key;        // 32 bytes
};
using JoinId = std::array<uint8_t, 16>;

class MlsFileStore {
 public:
  // Creates the directory (mode 0o777 before the umask) when missing; the
  // handle gets a transaction slot of its own.
  static PersistResult<MlsFileStore> create(const std::filesystem::path& dir, ByteView data_key);

  MlsFileStore(MlsFileStore&&) = default;
  MlsFileStore& operator=(MlsFileStore&&) = default;

  // An independent handle: same directory and key, its own sealer and its
  // own (empty) transaction slot.
  MlsFileStore copy() const;
  // From now on this handle stages into `main`'s transactions.
  void share_transaction_slot(const MlsFileStore& main);

  const std::filesystem::path& dir() const { return dir_; }

  // ---- primitives
  PersistResult<void> write_sealed_file(std::string_view name, ByteView plaintext, ByteView aad);
  // As write_sealed_file, but the folder is not synced: the caller syncs it
  // before anything relies on the new name (see base/fs_unsynced.h).
  PersistResult<void> write_sealed_file_folder_unsynced(std::string_view name, ByteView plaintext, ByteView aad);
  // None when the file does not exist.
  PersistResult<std::optional<SecretBytes>> read_sealed_file(std::string_view name, ByteView aad);
  // Every entry name, in the order the directory yields them.
  PersistResult<std::vector<std::string>> list_names() const;
  PersistResult<void> remove_file(std::string_view name);  // absent is fine
  PersistResult<bool> file_exists(std::string_view name) const;
  PersistResult<void> sync_directory() const;
  // Files of sealed frames that are written once and then only appended to:
  // `seal_frame` appends a big-endian u32 length and the sealed blob to
  // `out`; `write_file` and `append_file` write such bytes (atomically, or
  // added to the end and flushed, with no folder sync: the name is there).
  PersistResult<void> seal_frame(Bytes& out, ByteView plaintext, ByteView aad);
  PersistResult<SecretBytes> open_blob(ByteView blob, ByteView aad);
  PersistResult<void> write_file(std::string_view name, ByteView content);
  PersistResult<void> append_file(std::string_view name, ByteView content);
  // None when the file does not exist.
  PersistResult<std::optional<Bytes>> read_file(std::string_view name) const;

  // ---- the engine's own files
  PersistResult<std::optional<ContourIdentityFile>> read_contour_identity(const GroupId& g);
  PersistResult<void> write_contour_identity(const GroupId& g, const ParticipantId& pid, ByteView secret_key);
  // Removes "g_{}.identity", then "g_{}.callhpke".
  PersistResult<void> delete_contour_identity(const GroupId& g);
  PersistResult<std::optional<CallKeyFile>> read_call_key(const GroupId& g);
  PersistResult<void> write_call_key(const GroupId& g, ByteView secret_key, ByteView public_key);
  PersistResult<std::optional<ContourIdentityFile>> read_join_identity(const JoinId& j);
  PersistResult<void> write_join_identity(const JoinId& j, const ParticipantId& pid, ByteView secret_key);
  PersistResult<void> delete_join_identity(const JoinId& j);
  PersistResult<std::optional<Bytes>> read_rosters(const GroupId& g);
  PersistResult<void> write_rosters(const GroupId& g, ByteView encoded);

  // The ids of every "g_{}.state" file whose middle is even-length hex, of
  // any length (the engine keeps the 16-byte ones).
  PersistResult<std::vector<Bytes>> list_stored_groups() const;
  // Groups with an epoch roster but no state file. The roster is written
  // after the state and removed before it, so its group's state was lost.
  PersistResult<std::vector<Bytes>> list_groups_missing_state() const;
  // The largest epoch among the group's "g_{}.e_{}.epoch" names.
  PersistResult<std::optional<uint64_t>> highest_epoch(ByteView group_id) const;
  // Removes the rosters, the state and every epoch record of the group.
  PersistResult<void> delete_group_files(ByteView group_id);
  // True when the group's state counts on a claim list that is not there.
  PersistResult<bool> claim_list_missing(ByteView group_id);
  // Removes the key-package files modified more than `max_age` before `now`
  // (files whose time cannot be read or lies in the future stay); returns
  // how many went.
  PersistResult<size_t> expire_key_packages(std::chrono::nanoseconds max_age,
                                            std::chrono::system_clock::time_point now);
  PersistResult<size_t> expire_key_packages(std::chrono::nanoseconds max_age,
                                            const Clock& clock = SystemClock::instance());

  // ---- group writes of the protocol layer: staged while a transaction is
  // open, written at once otherwise.
  PersistResult<void> write_group_state(ByteView group_id, ByteView state);
  PersistResult<void> write_group_epoch(ByteView group_id, uint64_t epoch, ByteView record);
  PersistResult<void> remove_group_epoch(ByteView group_id, uint64_t epoch);

  // ---- the transaction slot
  PersistResult<void> begin_transaction();  // "nested MLS transaction"
  void end_transaction();                   // discards whatever was staged
  bool transaction_open() const;
  // Closes the transaction and hands over its contents; "MLS transaction
  // absent" when none is open.
  PersistResult<StagedTransaction> take_transaction();

 private:
  struct Slot {
    mutable std::mutex mu;
    bool open = false;
    StagedTransaction staged;
  };
  MlsFileStore(std::filesystem::path dir, SecretBytes key);
  // Appends to the open transaction (true), or leaves it to the caller to
  // act at once (false).
  bool stage(StagedWrite w);
  bool stage_removal(const std::string& name);

  std::filesystem::path dir_;
  SecretBytes key_;
  sealer::Sealer sealer_;
  std::shared_ptr<Slot> slot_;
};

// File names and associated data.
std::string group_state_name(ByteView group_id);
// A state sealed with `counts_on_claims` was written while its group kept a
// claim list ("g_{}.batches", see durable.h): without the list it is damage.
// The older form, the group id alone, is still read.
Bytes group_state_aad(ByteView group_id, bool counts_on_claims);
std::string group_claims_name(ByteView group_id);
Bytes group_claims_aad(const std::string& name);
// The receive batches' label, 0x00, the form of the file, then its name:
// what the batch files and the claim lists are sealed under.
Bytes incoming_batch_purpose_aad(uint8_t form, std::string_view name);
std::string group_epoch_name(ByteView group_id, uint64_t epoch);
Bytes group_epoch_aad(ByteView group_id, uint64_t epoch);

// The protocol layer's group storage over a store handle.
class MlsGroupStorage final : public protocol::GroupStorage {
 public:
  explicit MlsGroupStorage(MlsFileStore store) : store_(std::move(store)) {}
  Result<void, protocol::StorageError> write_state(ByteView group_id, const SecretBytes& state) override;
  Result<std::optional<SecretBytes>, protocol::StorageError> read_state(ByteView group_id) override;
  Result<void, protocol::StorageError> write_epoch(ByteView group_id, uint64_t epoch,
                                                   const SecretBytes& record) override;
  Result<std::optional<SecretBytes>, protocol::StorageError> read_epoch(ByteView group_id, uint64_t epoch) override;
  Result<void, protocol::StorageError> delete_epoch(ByteView group_id, uint64_t epoch) override;
  MlsFileStore& store() { return store_; }

 private:
  MlsFileStore store_;
};

// The protocol layer's key-package storage: "kp_{}.bin" per reference.
class MlsKeyPackageStorage final : public protocol::KeyPackageStore {
 public:
  explicit MlsKeyPackageStorage(MlsFileStore store) : store_(std::move(store)) {}
  Result<void, protocol::StorageError> put(ByteView ref, const SecretBytes& data) override;
  Result<std::optional<SecretBytes>, protocol::StorageError> get(ByteView ref) override;
  Result<void, protocol::StorageError> remove(ByteView ref) override;

 private:
  MlsFileStore store_;
};

}  // namespace talvir::mls
