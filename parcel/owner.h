#pragma once
// The device's registry of attachments: one record per attachment, held per
// group and loaded from the group's MANIFEST on first use. A group whose
// MANIFEST cannot be read is never cached, so every use tries it again.
#include <filesystem>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/locked.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "parcel/manifest.h"
#include "parcel/store.h"
#include "parcel/types.h"

namespace talvir::parcel {

// Replaces the record with the same attachment id in its place, or appends.
void insert_record(std::vector<ParcelRecord>& records, ParcelRecord record);

class ParcelOwner {
 public:
  ParcelOwner(std::filesystem::path data_root, SecretBytes data_key,
              std::shared_ptr<const ParcelStoreFactory> store_factory);

  // A copy of the record the key binds to: same attachment id, same peers
  // (in either order) and same message; otherwise NotFound.
  Result<ParcelRecord, ParcelError> find_parcel(const ParcelKey& key) const;

  // Runs `f` on the group's records with the owner's mutex held, after taking
  // them from the cache or the MANIFEST (whose load error is returned and
  // nothing cached). `f` returns Result<T, ParcelError>; a change it makes is
  // followed, inside `f`, by save_group while the mutex is still held.
  template <class F>
  auto with_group(const GroupId& group, F&& f) const -> std::invoke_result_t<F, std::vector<ParcelRecord>&> {
    using R = std::invoke_result_t<F, std::vector<ParcelRecord>&>;
    return groups_.with([&](Groups& groups) -> R {
      auto records = group_records(groups, group);
      if (!records.ok()) return err(std::move(records).error());
      return f(**records);
    });
  }
  // Writes the group's whole list; call it from inside with_group.
  Result<void, ParcelError> save_group(const GroupId& group, const std::vector<ParcelRecord>& records) const;

  const std::filesystem::path& data_root() const { return data_root_; }
  const ParcelStoreFactory& store_factory() const { return *store_factory_; }

 private:
  using Groups = std::vector<std::pair<GroupId, std::vector<ParcelRecord>>>;
  Result<std::vector<ParcelRecord>*, ParcelError> group_records(Groups& groups, const GroupId& group) const;

  std::filesystem::path data_root_;
  SecretBytes data_key_;
  std::shared_ptr<const ParcelStoreFactory> store_factory_;
  mutable Locked<Groups> groups_{"parcel owner"};
};

}  // namespace talvir::parcel
