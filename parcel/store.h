#pragma once
// Part files: one folder per parcel inside its group's folder, one file per
// sealed part ("part_" and the index padded to 10 digits), each written
// atomically. The store keeps no state and no open files between calls.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/result.h"
#include "parcel/types.h"

namespace talvir::parcel {

// data root / "parcel" / group hex: the group's store root, beside its MANIFEST.
std::filesystem::path parcel_group_dir(const std::filesystem::path& data_root, const GroupId& group);
// "part_0000000003" for part 3.
std::string part_file_name(uint64_t index);

// Reads of one parcel's sealed stream, frame after frame, that may keep the
// part file being read open between calls.
class SealedStreamReader {
 public:
  virtual ~SealedStreamReader() = default;
  // Exactly `out.size()` bytes from `offset`, by the rules of read_range.
  virtual Result<void, ParcelError> read(uint64_t offset, std::span<uint8_t> out) = 0;
};

class ParcelStore {
 public:
  virtual ~ParcelStore() = default;
  // Creates root/<32 hex digits of id> (and missing parents); returns the name.
  virtual Result<std::string, ParcelError> ensure_dir(const std::array<uint8_t, 16>& id) const = 0;
  // Replaces part `index` atomically; a failure leaves the earlier part whole.
  // The part's bytes are durable when it returns, its name only once
  // sync_parts has run after it: a power cut before then may lose the part
  // whole, never leave it listed with bytes it does not hold.
  virtual Result<void, ParcelError> write_part(std::string_view dir, uint64_t index, ByteView bytes) const = 0;
  // Makes the names of the parts written so far durable (one folder sync);
  // call it before anything durable claims them. A missing folder is success.
  virtual Result<void, ParcelError> sync_parts(std::string_view dir) const = 0;
  // The part indexes present, ascending; a missing folder has none.
  virtual Result<std::vector<uint64_t>, ParcelError> list_parts(std::string_view dir) const = 0;
  // Whether the folder holds any file at all, a part's temporary file too.
  virtual Result<bool, ParcelError> holds_files(std::string_view dir) const = 0;
  // Exactly `length` bytes of the sealed stream from `offset`, across parts;
  // PartMissing when a part is absent or the range runs past the last one.
  virtual Result<Bytes, ParcelError> read_range(std::string_view dir, uint64_t offset, uint64_t length) const = 0;
  // Removes the folder with everything in it; a missing folder is success.
  virtual Result<void, ParcelError> remove(std::string_view dir) const = 0;
  // Removes one part; a missing part is success.
  virtual Result<void, ParcelError> remove_part(std::string_view dir, uint64_t index) const = 0;
  // A reader of the folder's sealed stream; by default through read_range.
  // It must not outlive the store.
  virtual Result<std::unique_ptr<SealedStreamReader>, ParcelError> open_reader(std::string_view dir) const;
};

class ParcelStoreFactory {
 public:
  virtual ~ParcelStoreFactory() = default;
  // The store of one group, or the refusal's reason byte.
  virtual Result<std::unique_ptr<ParcelStore>, uint8_t> open_parcel_store(const BindingId& binding,
                                                                          const GroupId& group) const = 0;
};

// Part files under a folder of the local file system.
class LocalParcelStore final : public ParcelStore {
 public:
  explicit LocalParcelStore(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  Result<std::string, ParcelError> ensure_dir(const std::array<uint8_t, 16>& id) const override;
  Result<void, ParcelError> write_part(std::string_view dir, uint64_t index, ByteView bytes) const override;
  Result<void, ParcelError> sync_parts(std::string_view dir) const override;
  Result<std::vector<uint64_t>, ParcelError> list_parts(std::string_view dir) const override;
  Result<bool, ParcelError> holds_files(std::string_view dir) const override;
  Result<void, ParcelError> remove_part(std::string_view dir, uint64_t index) const override;
  Result<Bytes, ParcelError> read_range(std::string_view dir, uint64_t offset, uint64_t length) const override;
  Result<void, ParcelError> remove(std::string_view dir) const override;
  // Keeps the current part file open: one open per part, not per frame.
  Result<std::unique_ptr<SealedStreamReader>, ParcelError> open_reader(std::string_view dir) const override;

 private:
  std::filesystem::path root_;
};

// Opens only the local store (binding id all zero) under the data directory;
// opening creates nothing on disk. Any other binding is refused with reason 0.
class LocalParcelStoreFactory final : public ParcelStoreFactory {
 public:
  static constexpr uint8_t kRefusedBinding = 0;
  explicit LocalParcelStoreFactory(std::filesystem::path data_root) : data_root_(std::move(data_root)) {}
  Result<std::unique_ptr<ParcelStore>, uint8_t> open_parcel_store(const BindingId& binding,
                                                                  const GroupId& group) const override;

 private:
  std::filesystem::path data_root_;
};

}  // namespace talvir::parcel
