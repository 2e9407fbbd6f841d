#pragma once
// A group's parcel records persist together in one sealed "MANIFEST" beside
// the group's part folders: the compact JSON {"version":1,"records":[...]}
// sealed under the installation's data key, with the purpose label and the
// group id as associated data, so it opens only in its own group's folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/result.h"
#include "parcel/types.h"

namespace talvir::parcel {

inline constexpr uint8_t kManifestVersion = 1;

struct ManifestDisk {
  uint8_t version = kManifestVersion;
  std::vector<ParcelRecord> records;
};

// The 42 bytes of associated data: the 26-byte label, then the group id.
Bytes manifest_aad(const GroupId& group);
std::filesystem::path manifest_path(const std::filesystem::path& data_root, const GroupId& group);

// One record in the stored dialect: the 14 fields in order; `source_path`,
// `handle` and `grant` may be null or missing, every other field is required.
// A `locator` other than the 32 lower-case hex digits of the record's own
// attachment id is refused: it is joined to a folder path later.
void write_parcel_record(JsonWriter& w, const ParcelRecord& r);
Result<ParcelRecord, JsonError> read_parcel_record(const JsonValue& v);

// The plaintext of a MANIFEST. The caller wipes the text when done with it.
std::string encode_manifest(const std::vector<ParcelRecord>& records);
Result<ManifestDisk, JsonError> decode_manifest(ByteView plaintext);

// None when the group has no MANIFEST. A file that does not open under the
// key and this group, does not decode, or is not version 1 is NotFound; any
// other read failure Io.
Result<std::optional<std::vector<ParcelRecord>>, ParcelError> load_manifest(const std::filesystem::path& data_root,
                                                                            ByteView data_key, const GroupId& group);
// Writes the whole list atomically; sealing failures are Integrity, file
// failures Io (the previous MANIFEST stays whole).
Result<void, ParcelError> save_manifest(const std::filesystem::path& data_root, ByteView data_key, const GroupId& group,
                                        const std::vector<ParcelRecord>& records);

}  // namespace talvir::parcel
