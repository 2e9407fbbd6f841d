/*
 * Ordered maps keyed by copied byte strings hold the data behind two storage interfaces. One class
 * keeps key-package data by reference; the other keeps the latest state of each group and, in a
 * separate map, one record per group and epoch. The two classes share nothing, and the contents go
 * away with the object.
 */
#pragma once
// In-memory key-package and group storage, for tests, tools and benchmarks.
#include <map>
#include <optional>
#include <utility>

#include "mls/protocol/group.h"
#include "mls/protocol/key_package.h"

namespace talvir::mls::protocol {

class MemoryKeyPackageStore final : public KeyPackageStore {
 public:
  Result<void, StorageError> put(ByteView ref, const SecretBytes& data) override {
    entries_[Bytes(ref.begin(), ref.end())] = data;
    return {};
  }
  // A missing entry is a successful result holding nullopt, so a caller can tell absence from a
  // storage error.
  Result<std::optional<SecretBytes>, StorageError> get(ByteView ref) override {
    auto it = entries_.find(Bytes(ref.begin(), ref.end()));
    if (it == entries_.end()) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>{it->second};
  }
  // Removing a reference that is not stored also succeeds.
  Result<void, StorageError> remove(ByteView ref) override {
    entries_.erase(Bytes(ref.begin(), ref.end()));
    return {};
  }
  size_t size() const { return entries_.size(); }

 private:
  std::map<Bytes, SecretBytes> entries_;
};

class MemoryGroupStorage final : public GroupStorage {
 public:
  Result<void, StorageError> write_state(ByteView group_id, const SecretBytes& state) override {
    if (fail_writes) return err(StorageError{"write refused"});
    states_[Bytes(group_id.begin(), group_id.end())] = state;
    return {};
  }
  Result<std::optional<SecretBytes>, StorageError> read_state(ByteView group_id) override {
    auto it = states_.find(Bytes(group_id.begin(), group_id.end()));
    if (it == states_.end()) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>{it->second};
  }
  Result<void, StorageError> write_epoch(ByteView group_id, uint64_t epoch, const SecretBytes& record) override {
    if (fail_writes) return err(StorageError{"write refused"});
    epochs_[{Bytes(group_id.begin(), group_id.end()), epoch}] = record;
    return {};
  }
  Result<std::optional<SecretBytes>, StorageError> read_epoch(ByteView group_id, uint64_t epoch) override {
    auto it = epochs_.find({Bytes(group_id.begin(), group_id.end()), epoch});
    if (it == epochs_.end()) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>{it->second};
  }
  Result<void, StorageError> delete_epoch(ByteView group_id, uint64_t epoch) override {
    epochs_.erase({Bytes(group_id.begin(), group_id.end()), epoch});
    return {};
  }

  size_t epoch_count() const { return epochs_.size(); }
  bool has_epoch(ByteView group_id, uint64_t epoch) const {
    return epochs_.count({Bytes(group_id.begin(), group_id.end()), epoch}) != 0;
  }
  // While set, write_state and write_epoch return an error before they touch a map, so the earlier
  // data stays in place. Reads and delete_epoch ignore it.
  bool fail_writes = false;

 private:
  std::map<Bytes, SecretBytes> states_;
  // Keyed by group and epoch together: epoch 5 of two groups gives two records, and writing the
  // same pair again replaces its record.
  std::map<std::pair<Bytes, uint64_t>, SecretBytes> epochs_;
};

}  // namespace talvir::mls::protocol
