#pragma once
// The device's registry of attachments: one record per attachment, held per
// group and loaded from the group's MANIFEST on first use. A group whose
// MANIFEST cannot be read is never cached, so every use tries it again.
//
// One mutex guards the cache; it is held while records are read or changed
// and while a MANIFEST is written, never while part files are written or
// frames sealed or opened. An operation that works on files between two
// locked steps finds its record again by attachment id in the second.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// What parcel_status answers; `state` is kParcelStateNoRecord (and nothing
// else means anything) when no record matches.
struct ParcelStatus {
  uint64_t plain_size = 0;
  uint64_t part_count = 0;
  uint64_t stored_part_count = 0;
  uint64_t generation = 0;
  uint8_t state = kParcelStateNoRecord;
  bool operator==(const ParcelStatus&) const = default;
};

struct ParcelKeyMaterial {
  SecretBytes dek;
  StreamNonce stream_nonce{};
};

// A download to resume: the record's handle, its address (peers in record
// order) and its size.
struct PendingDownload {
  std::string handle;
  ParcelKey key;
  uint64_t plain_size = 0;
};

// One received descriptor's parcel, as register_incoming_parcels takes it.
struct IncomingParcel {
  ParcelKey key;
  uint64_t plain_size = 0;
  SecretBytes dek;
  StreamNonce stream_nonce{};
  uint64_t generation = 0;
  std::string handle;
  ParcelGrant grant;
};

// Free and whole bytes of the file system that holds a folder.
struct DiskSpace {
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
};
// None when the file system cannot be asked.
using DiskSpaceProbe = std::function<std::optional<DiskSpace>(const std::filesystem::path&)>;
std::optional<DiskSpace> statvfs_disk_space(const std::filesystem::path& folder);
// What a download leaves free at least: the larger of 1 GiB and 5 % of the
// file system, so that the user's own files and this program's records
// always find room.
uint64_t download_space_floor(uint64_t total_bytes);

// Where an overlapped seal sends each part as soon as it is sealed, to be
// taken in order: send() queues the bytes and returns at once; they stay
// untouched until a settle() returns that leaves fewer parts in the sink's
// hands than came after them.
class SealedPartSink {
 public:
  virtual ~SealedPartSink() = default;
  virtual void send(uint64_t part, ByteView sealed) = 0;
  // Waits until at most `keep` of the parts sent are still being taken;
  // false once a part failed (the rest queued are dropped, nothing more is
  // taken).
  virtual bool settle(size_t keep) = 0;
  // True when the sink may hold parts of an earlier attempt that only this
  // seal's parts replace: then a seal that could not send every part stops
  // at once and leaves the record Preparing. False when it holds nothing
  // yet: the record becomes Uploading all the same, and what the sink lacks
  // is sent again from the part files.
  virtual bool needs_every_part() const = 0;
};

class ParcelOwner {
 public:
  ParcelOwner(std::filesystem::path data_root, SecretBytes data_key,
              std::shared_ptr<const ParcelStoreFactory> store_factory);

  // A copy of the record the key binds to: same attachment id, same peers
  // (in either order) and same message; otherwise NotFound.
  Result<ParcelRecord, ParcelError> find_parcel(const ParcelKey& key) const;

  // ---- Outgoing parcels.

  // A new Preparing record with fresh key material, in place of any record
  // of the same attachment id (outgoing ids are drawn on this device).
  Result<void, ParcelError> register_outgoing_parcel(const ParcelKey& key, uint64_t plain_size,
                                                     std::string_view source_path);
  // Seals the first plain_size bytes of the file into part files, then makes
  // the record Uploading. A record that may have sealed frames before (part
  // files in its folder, or a relay parcel that may hold some) first takes
  // fresh key material, written before any frame: a file changed since is
  // never sealed again under a nonce it used. With a sink, each part is sent
  // to it while the next one is sealed and its file written; a part the sink
  // refused ends the sending, and the seal too (Io(ECANCELED)) when the sink
  // needs every part. A failure leaves the record Preparing with its source
  // path.
  Result<void, ParcelError> seal_source_parts(const ParcelKey& key, std::string_view source_path,
                                              SealedPartSink* sink = nullptr);
  Result<void, ParcelError> set_parcel_grant(const ParcelKey& key, std::string_view handle, ParcelGrant grant);
  Result<Bytes, ParcelError> read_sealed_part(const ParcelKey& key, uint64_t index) const;
  // By attachment id alone; a Ready record asked for Failed or Unavailable
  // stays Ready. The MANIFEST is written in every case.
  Result<void, ParcelError> set_parcel_state(const ParcelKey& key, ParcelState state);
  // Only for a generation above the record's; the state is kept.
  Result<void, ParcelError> apply_descriptor(const ParcelKey& key, uint64_t generation, std::string_view handle,
                                             ParcelGrant grant);
  std::optional<ParcelKeyMaterial> parcel_key_material(const ParcelKey& key) const;

  // ---- Incoming parcels.

  // One received descriptor. A handle must be a URL path segment and the
  // download capability a header value, as the relay client sends them; a
  // size above the attachment limit is refused; an id already held by an
  // outgoing record or by another dialog or message is refused (NotFound).
  // A record of the same or a higher generation that is not Unavailable
  // stays as it is.
  Result<void, ParcelError> register_incoming_parcels(const ParcelKey& key, uint64_t plain_size, ByteView dek,
                                                      const StreamNonce& stream_nonce, uint64_t generation,
                                                      std::string_view handle, ParcelGrant grant);
  // The descriptors of one message, all of one group, by the rules above,
  // under one write of the group's MANIFEST: each entry's outcome in order. A
  // failed write fails every entry that was to be written.
  std::vector<Result<void, ParcelError>> register_incoming_parcels(std::vector<IncomingParcel> parcels);
  // A received download given up: the record becomes Failed and its part
  // files go, since nothing fetches or reads a Failed parcel again. A Ready
  // or outgoing record keeps its state and its parts.
  Result<void, ParcelError> fail_download(const ParcelKey& key);
  // Whether `bytes` more can be stored and leave the download floor free on
  // the file system of the parcel folder; true when it cannot be asked, so
  // that the write itself decides.
  bool room_for(uint64_t bytes) const;
  // For tests: the file system as a test describes it.
  void set_disk_space_probe(DiskSpaceProbe probe);
  Result<std::vector<uint64_t>, ParcelError> stored_parts(const ParcelKey& key) const;
  // Writes a part only when it has exactly its sealed size, and with
  // `open_first` only when every frame of it opens to its length (else
  // Integrity, nothing written); Announced becomes Downloading, any other
  // state stays.
  Result<void, ParcelError> store_fetched_part(const ParcelKey& key, uint64_t index, ByteView sealed,
                                               bool open_first = false);
  // Opens every frame; all of them open to their length: Ready. The parts in
  // `opened` were written by store_fetched_part with `open_first`, by this
  // process, since the record took its key: they must be there, and their
  // frames are not read again.
  Result<void, ParcelError> verify_parcel(const ParcelKey& key, std::span<const uint64_t> opened = {});
  // A Ready received parcel whose parts do not all open: those parts are
  // removed and the record goes back to Downloading, so that a download
  // fetches them again. True then; false when every part opens.
  Result<bool, ParcelError> recheck_ready_parts(const ParcelKey& key);
  // Opens only the frames the range touches.
  Result<SecretBytes, ParcelError> read_plain_range(const ParcelKey& key, uint64_t offset, uint64_t length) const;
  // True when the record took the higher generation, its parts deleted.
  Result<bool, ParcelError> refresh_from_descriptor(const ParcelKey& key, uint64_t generation, std::string_view handle,
                                                    ParcelGrant grant);
  ParcelStatus parcel_status(const ParcelKey& key) const;
  std::optional<ParcelGrant> parcel_grant(const ParcelKey& key) const;
  std::optional<std::string> parcel_handle(const ParcelKey& key) const;

  // ---- Restore, removal and purge.

  // Reads and authenticates the group's MANIFEST and installs its records in
  // place of any cached list; 0 and nothing touched when there is none.
  // Gone while part files are there, it is NotFound, as a damaged one is.
  Result<size_t, ParcelError> load_group_manifest(const GroupId& group);
  // Preparing, Uploading and Committed records; empty when the group does
  // not load.
  std::vector<ParcelKey> pending_uploads(const GroupId& group) const;
  // Announced and Downloading records that have a handle.
  std::vector<PendingDownload> pending_downloads(const GroupId& group) const;
  std::optional<std::string> preparing_source_path(const ParcelKey& key) const;
  // Drops every record whose attachment id is not listed, with its part
  // files; the number dropped. Nothing is written when all are listed.
  Result<size_t, ParcelError> reconcile_parcels(const GroupId& group, std::span<const AttachmentId> keep);
  // The record and its part files; the record stays when its folder cannot
  // be removed.
  Result<void, ParcelError> remove_parcel(const ParcelKey& key);
  // For the local deletion of a message: the same as remove_parcel.
  Result<void, ParcelError> discard_parcel(const ParcelKey& key);
  // Forgets the group and removes its parcel folder without following links;
  // a group without one succeeds. Revokes nothing at the relay.
  Result<void, ParcelError> purge_group_parcels(const GroupId& group);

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
  Result<std::unique_ptr<ParcelStore>, ParcelError> open_store(const BindingId& binding, const GroupId& group) const;
  // The second locked step of an operation: `change` runs on the record with
  // the key's attachment id when it is still there (nullptr otherwise), and
  // the group's MANIFEST is written whatever it did.
  Result<void, ParcelError> update_and_save(const GroupId& group, const AttachmentId& id,
                                            const std::function<void(ParcelRecord*)>& change);

  std::filesystem::path data_root_;
  SecretBytes data_key_;
  std::shared_ptr<const ParcelStoreFactory> store_factory_;
  mutable Locked<Groups> groups_{"parcel owner"};
  mutable Locked<DiskSpaceProbe> space_probe_{"parcel owner.space_probe", 0, DiskSpaceProbe(statvfs_disk_space)};
};

}  // namespace talvir::parcel
