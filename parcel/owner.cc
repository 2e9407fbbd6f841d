/*
 * Keeps each group's parcel records in memory, loaded from the sealed MANIFEST on first use, and
 * answers lookups, edits and removals from them. Most work goes through with_group, which hands a
 * callback the group's list; a callback that alters the list calls save_group before it returns,
 * so that the file follows memory. The parcels' parts live in stores opened by binding and group,
 * and a removal clears the store before it drops the record, since the record holds the binding
 * and locator needed to find the parts.
 */
#include "parcel/owner.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "data_erase/fsutil.h"

namespace talvir::parcel {
namespace fsys = std::filesystem;

// Records are matched by attachment id alone. A match is overwritten where it stands, so the order
// of the list is kept. Nothing is written to disk here; the caller saves.
void insert_record(std::vector<ParcelRecord>& records, ParcelRecord record) {
  auto same = std::find_if(records.begin(), records.end(),
                           [&](const ParcelRecord& r) { return r.attachment_id == record.attachment_id; });
  if (same != records.end())
    *same = std::move(record);
  else
    records.push_back(std::move(record));
}

ParcelOwner::ParcelOwner(std::filesystem::path data_root, SecretBytes data_key,
                         std::shared_ptr<const ParcelStoreFactory> store_factory)
    : data_root_(std::move(data_root)), data_key_(std::move(data_key)), store_factory_(std::move(store_factory)) {}

// The returned pointer leads into `groups` and must not be kept beyond the next change to it. A
// failed load returns before anything is added, so the next call tries the file again.
Result<std::vector<ParcelRecord>*, ParcelError> ParcelOwner::group_records(Groups& groups, const GroupId& group) const {
  for (auto& [id, records] : groups)
    if (id == group) return &records;
  TALVIR_TRY(loaded, load_manifest(data_root_, data_key_, group));
  // A group without a MANIFEST is remembered as an empty list, so later calls do not look at the
  // disk for it.
  groups.emplace_back(group, loaded ? std::move(*loaded) : std::vector<ParcelRecord>{});
  return &groups.back().second;
}

Result<ParcelRecord, ParcelError> ParcelOwner::find_parcel(const ParcelKey& key) const {
  return with_group(key.group_id(), [&](std::vector<ParcelRecord>& records) -> Result<ParcelRecord, ParcelError> {
    for (const ParcelRecord& r : records) {
      if (r.attachment_id != key.attachment_id()) continue;
      // A record read from disk may keep its pair in either order too.
      const bool same_peers =
          std::min(r.peer_lo, r.peer_hi) == key.peer_lo() && std::max(r.peer_lo, r.peer_hi) == key.peer_hi();
      // An attachment id stands for one record, as insert_record keeps it, so a mismatch in peers
      // or transaction id ends the search instead of trying further records.
      if (!same_peers || r.client_txn_id != key.client_txn_id()) break;
      return r;
    }
    return err(ParcelError::of(ParcelError::Kind::NotFound));
  });
}

Result<void, ParcelError> ParcelOwner::save_group(const GroupId& group,
                                                  const std::vector<ParcelRecord>& records) const {
  return save_manifest(data_root_, data_key_, group, records);
}

Result<std::unique_ptr<ParcelStore>, ParcelError> ParcelOwner::open_store(const BindingId& binding,
                                                                          const GroupId& group) const {
  auto store = store_factory_->open_parcel_store(binding, group);
  if (!store.ok()) return err(ParcelError::store_unavailable(store.error()));
  return std::move(store).value();
}

// `change` is called with null when the group has no such record and must handle that; the list is
// saved in that case too. The pointer it gets is good only during the call, as it leads into the
// list.
Result<void, ParcelError> ParcelOwner::update_and_save(const GroupId& group, const AttachmentId& id,
                                                       const std::function<void(ParcelRecord*)>& change) {
  return with_group(group, [&](std::vector<ParcelRecord>& records) -> Result<void, ParcelError> {
    auto it =
        std::find_if(records.begin(), records.end(), [&](const ParcelRecord& r) { return r.attachment_id == id; });
    change(it == records.end() ? nullptr : &*it);
    return save_group(group, records);
  });
}

// ---- Restore, removal and purge.

namespace {
// A part is written only for a record that its MANIFEST already holds, so a
// part file with no MANIFEST beside it means the MANIFEST was lost. An
// attachment folder with no part yet proves nothing: it is made before the
// record is first written.
bool parts_without_manifest(const fsys::path& data_root, const GroupId& group) {
  // A group folder that does not exist sets `ec`, so the loop does not run and the answer is
  // false.
  std::error_code ec;
  for (fsys::directory_iterator it(parcel_group_dir(data_root, group), ec), end; !ec && it != end; it.increment(ec)) {
    // symlink_status looks at the entry itself, so a link to a folder is passed over rather than
    // entered.
    if (!fsys::is_directory(it->symlink_status(ec))) continue;
    for (fsys::directory_iterator part(it->path(), ec); !ec && part != end; part.increment(ec)) {
      const std::string name = part->path().filename().string();
      // A name such as "part_0.tmp" does not count, nor does a folder or link with a part's name;
      // only a finished regular file is evidence.
      if (name.starts_with("part_") && !name.ends_with(".tmp") && fsys::is_regular_file(part->symlink_status(ec)))
        return true;
    }
  }
  return false;
}
}  // namespace

// Reads the file even if the group is already in memory, and returns the number of records. A
// missing MANIFEST means 0 only when no part file contradicts it.
Result<size_t, ParcelError> ParcelOwner::load_group_manifest(const GroupId& group) {
  TALVIR_TRY(loaded, load_manifest(data_root_, data_key_, group));
  if (!loaded && parts_without_manifest(data_root_, group)) return err(ParcelError::of(ParcelError::Kind::NotFound));
  if (!loaded) return size_t{0};
  // Taken before the list is moved into the cache below.
  const size_t n = loaded->size();
  groups_.with([&](Groups& groups) {
    // The old entry has to go first: group_records returns the first match, so a stale list ahead
    // of the new one would keep being used.
    std::erase_if(groups, [&](const auto& entry) { return entry.first == group; });
    groups.emplace_back(group, std::move(*loaded));
  });
  return n;
}

// An unreadable MANIFEST gives an empty list, the same as a group with nothing to upload.
std::vector<ParcelKey> ParcelOwner::pending_uploads(const GroupId& group) const {
  auto keys = with_group(group, [&](std::vector<ParcelRecord>& records) -> Result<std::vector<ParcelKey>, ParcelError> {
    std::vector<ParcelKey> out;
    for (const ParcelRecord& r : records)
      if (r.state == ParcelState::Preparing || r.state == ParcelState::Uploading || r.state == ParcelState::Committed)
        out.emplace_back(group, r.peer_lo, r.peer_hi, r.attachment_id, r.client_txn_id);
    return out;
  });
  return keys.ok() ? std::move(keys).value() : std::vector<ParcelKey>{};
}

// An announced or downloading record counts only once it has a handle, because the result carries
// that handle.
std::vector<PendingDownload> ParcelOwner::pending_downloads(const GroupId& group) const {
  auto list =
      with_group(group, [&](std::vector<ParcelRecord>& records) -> Result<std::vector<PendingDownload>, ParcelError> {
        std::vector<PendingDownload> out;
        for (const ParcelRecord& r : records)
          if ((r.state == ParcelState::Announced || r.state == ParcelState::Downloading) && r.handle)
            out.push_back(PendingDownload{
                *r.handle, ParcelKey(group, r.peer_lo, r.peer_hi, r.attachment_id, r.client_txn_id), r.plain_size});
        return out;
      });
  return list.ok() ? std::move(list).value() : std::vector<PendingDownload>{};
}

std::optional<std::string> ParcelOwner::preparing_source_path(const ParcelKey& key) const {
  auto r = find_parcel(key);
  if (!r.ok() || r->state != ParcelState::Preparing) return std::nullopt;
  return r->source_path;
}

// `keep` is the complete list of ids to retain, so an empty one removes every record. With records
// A, B and C and a `keep` of A and C, B is removed and the result is 1.
Result<size_t, ParcelError> ParcelOwner::reconcile_parcels(const GroupId& group, std::span<const AttachmentId> keep) {
  auto listed = [&](const AttachmentId& id) { return std::find(keep.begin(), keep.end(), id) != keep.end(); };
  struct Gone {
    BindingId binding;
    std::string locator;
  };
  TALVIR_TRY(gone, with_group(group, [&](std::vector<ParcelRecord>& records) -> Result<std::vector<Gone>, ParcelError> {
               std::vector<Gone> out;
               for (const ParcelRecord& r : records)
                 if (!listed(r.attachment_id)) out.push_back(Gone{r.binding_id, r.locator});
               return out;
             }));
  // With nothing to remove, the MANIFEST is not rewritten.
  if (gone.empty()) return size_t{0};
  // A store that does not open or fails to remove does not stop the pass; the record is dropped
  // and counted all the same.
  for (const Gone& g : gone)
    if (auto store = open_store(g.binding, group); store.ok()) (void)(*store)->remove(g.locator);
  TALVIR_TRY_VOID(with_group(group, [&](std::vector<ParcelRecord>& records) -> Result<void, ParcelError> {
    std::erase_if(records, [&](const ParcelRecord& r) { return !listed(r.attachment_id); });
    return save_group(group, records);
  }));
  return gone.size();
}

// Unlike reconcile_parcels, this stops when the store fails, and the record stays so that the
// removal can be tried again. find_parcel has already matched the whole key, so the erase needs
// only the attachment id.
Result<void, ParcelError> ParcelOwner::remove_parcel(const ParcelKey& key) {
  TALVIR_TRY(record, find_parcel(key));
  TALVIR_TRY(store, open_store(record.binding_id, key.group_id()));
  TALVIR_TRY_VOID(store->remove(record.locator));
  return with_group(key.group_id(), [&](std::vector<ParcelRecord>& records) -> Result<void, ParcelError> {
    std::erase_if(records, [&](const ParcelRecord& r) { return r.attachment_id == key.attachment_id(); });
    return save_group(key.group_id(), records);
  });
}

Result<void, ParcelError> ParcelOwner::discard_parcel(const ParcelKey& key) { return remove_parcel(key); }

// Drops the list from memory, then deletes the group's folder without reading its MANIFEST, so a
// group whose MANIFEST does not open can be purged as well.
Result<void, ParcelError> ParcelOwner::purge_group_parcels(const GroupId& group) {
  groups_.with([&](Groups& groups) { std::erase_if(groups, [&](const auto& e) { return e.first == group; }); });
  const fsys::path parcels = fsys::absolute(data_root_).lexically_normal() / "parcel";
  // ENOENT counts as success, so purging twice is fine. A failure that carries no system code is
  // reported as EIO, which keeps the Io error from holding 0.
  auto removed = data_erase::remove_tree_nofollow(parcels, parcels / group.to_hex());
  // No "parcel" folder: nothing was ever stored.
  if (!removed.ok() && removed.error().os_code != ENOENT)
    return err(ParcelError::io(removed.error().os_code != 0 ? removed.error().os_code : EIO));
  (void)sync_dir(parcels);
  return {};
}

}  // namespace talvir::parcel
