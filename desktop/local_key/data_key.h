#pragma once
// The data key in the keyring: reading or creating it when the core opens, and
// the checks that tie keys to the stored data and to the installation record.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "desktop/local_key/error.h"
#include "desktop/local_key/keyring.h"

namespace talvir::desktop::local_key {

inline constexpr size_t kKeySize = 32;

// The core's corpus reader: opens the stored data of a folder with the key
// (which it takes over and wipes) and fails with a message when it cannot.
// Nothing is written. Installed by the shell; tests supply their own.
using CorpusReader = std::function<Result<void, std::string>(const std::filesystem::path& folder, SecretBytes key)>;

struct LoadedDataKey {
  SecretBytes key;
  bool created = false;  // a new key was made for an empty folder
};

// Reads the key (which must be 32 bytes and open the folder's data), or, when
// the entry is absent, allowed and the folder holds no data, makes a new one.
Result<LoadedDataKey, LocalKeyError> load_or_create_data_key(const DataKeyEntry& entry,
                                                             const std::filesystem::path& core_folder,
                                                             bool allow_create, const CorpusReader& read_corpus);

Result<void, LocalKeyError> verify_key_opens_data(const std::filesystem::path& folder, ByteView key,
                                                  const CorpusReader& read_corpus);
// The entry must hold exactly `expected`.
Result<void, LocalKeyError> verify_keyring_entry(KeyringStore& store, std::string_view entry, ByteView expected);
Result<void, LocalKeyError> check_key_hash(ByteView key, std::string_view expected_hash);
Result<SecretBytes, LocalKeyError> read_auth_secret(KeyringStore& store, std::string_view installation_id,
                                                    std::string_view auth_hash);

// A folder holds data when it lists an entry other than ".instance.lock"; a
// missing folder holds none. One that cannot be listed is corpus_unreadable,
// never empty: a new key over it could orphan the data inside.
Result<bool, LocalKeyError> data_dir_has_data(const std::filesystem::path& folder);
// Lower-case hexadecimal SHA-256.
std::string sha256_digest(ByteView data);
// n bytes when the text is exactly 2n hexadecimal digits (either case).
std::optional<Bytes> decode_hex_fixed(std::string_view text, size_t n);

// Reads a 32-byte key entry: failure keyring_unavailable, absent
// key_missing_with_data, other length key_material_changed.
Result<SecretBytes, LocalKeyError> read_key_entry(KeyringStore& store, std::string_view entry);

}  // namespace talvir::desktop::local_key
