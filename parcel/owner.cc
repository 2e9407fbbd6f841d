#include "parcel/owner.h"

#include <algorithm>

namespace talvir::parcel {

void insert_record(std::vector<ParcelRecord>& records, ParcelRecord record) {
  auto same = std::find_if(records.begin(), records.end(),
                           [&](const ParcelRecord& r) { return r.attachment_id == record.attachment_id; });
  if (same != records.end()) *same = std::move(record);
  else records.push_back(std::move(record));
}

ParcelOwner::ParcelOwner(std::filesystem::path data_root, SecretBytes data_key,
                         std::shared_ptr<const ParcelStoreFactory> store_factory)
    : data_root_(std::move(data_root)), data_key_(std::move(data_key)), store_factory_(std::move(store_factory)) {}

Result<std::vector<ParcelRecord>*, ParcelError> ParcelOwner::group_records(Groups& groups,
                                                                           const GroupId& group) const {
  for (auto& [id, records] : groups)
    if (id == group) return &records;
  TALVIR_TRY(loaded, load_manifest(data_root_, data_key_, group));
  groups.emplace_back(group, loaded ? std::move(*loaded) : std::vector<ParcelRecord>{});
  return &groups.back().second;
}

Result<ParcelRecord, ParcelError> ParcelOwner::find_parcel(const ParcelKey& key) const {
  return with_group(key.group_id(), [&](std::vector<ParcelRecord>& records) -> Result<ParcelRecord, ParcelError> {
    for (const ParcelRecord& r : records) {
      if (r.attachment_id != key.attachment_id()) continue;
      // A record read from disk may keep its pair in either order too.
      const bool same_peers = std::min(r.peer_lo, r.peer_hi) == key.peer_lo() &&
                              std::max(r.peer_lo, r.peer_hi) == key.peer_hi();
      if (!same_peers || r.client_txn_id != key.client_txn_id()) break;
      return r;
    }
    return err(ParcelError::of(ParcelError::Kind::NotFound));
  });
}

Result<void, ParcelError> ParcelOwner::save_group(const GroupId& group, const std::vector<ParcelRecord>& records) const {
  return save_manifest(data_root_, data_key_, group, records);
}

}  // namespace talvir::parcel
