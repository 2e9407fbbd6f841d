/*
 * Reads, checks and creates the 32-byte data key, and refuses when the key and the folder's data
 * may not belong together. load_or_create_data_key reads the entry first: a key it finds must pass
 * verify_key_opens_data, which combines data_dir_has_data with the caller's corpus reader, and an
 * absent one is replaced only when creation is allowed and the folder lists no data. The remaining
 * helpers compare keyring entries with expected bytes or a recorded SHA-256 digest. No state is
 * kept between calls.
 */
#include "desktop/local_key/data_key.h"

#include <dirent.h>

#include <cerrno>

#include "base/hex.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "sealer/sealer.h"

namespace talvir::desktop::local_key {
namespace fsys = std::filesystem;

std::string sha256_digest(ByteView data) { return hex_encode(crypto::sha256(data)); }

std::optional<Bytes> decode_hex_fixed(std::string_view text, size_t n) {
  // Rejects short, long and odd-length text before decoding: n = 32 needs exactly 64 characters.
  if (text.size() != 2 * n) return std::nullopt;
  return hex_decode(text);
}

Result<bool, LocalKeyError> data_dir_has_data(const fsys::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    if (errno == ENOENT) return false;
    // A folder we cannot look into may hold data sealed under the key.
    return err(LocalKeyError::kCorpusUnreadable);
  }
  bool has = false;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must be zero before the loop.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == ".." || n == ".instance.lock") continue;
    has = true;
    break;
  }
  // Worked out before closedir, which may change errno. One entry found settles the answer,
  // whatever errno holds.
  const bool listed = has || errno == 0;
  ::closedir(d);
  if (!listed) return err(LocalKeyError::kCorpusUnreadable);
  return has;
}

Result<void, LocalKeyError> verify_key_opens_data(const fsys::path& folder, ByteView key,
                                                  const CorpusReader& read_corpus) {
  TALVIR_TRY(has_data, data_dir_has_data(folder));
  // A missing or empty folder accepts the key, even when no reader is installed.
  if (!has_data) return {};
  // Without a reader nothing can show that the key opens the data.
  if (!read_corpus) return err(LocalKeyError::kCorpusUnreadable);
  // The reader gets its own SecretBytes, so the caller's key stays usable afterwards. Its message
  // is dropped and only the error code goes on.
  if (!read_corpus(folder, SecretBytes(key)).ok()) return err(LocalKeyError::kCorpusUnreadable);
  return {};
}

Result<SecretBytes, LocalKeyError> read_key_entry(KeyringStore& store, std::string_view entry) {
  auto r = store.read(entry);
  if (!r.ok()) return err(LocalKeyError::kKeyringUnavailable);
  if (!r->has_value()) return err(LocalKeyError::kKeyMissingWithData);
  SecretBytes key = std::move(**r);
  if (key.size() != kKeySize) return err(LocalKeyError::kKeyMaterialChanged);
  return key;
}

Result<void, LocalKeyError> verify_keyring_entry(KeyringStore& store, std::string_view entry, ByteView expected) {
  auto r = store.read(entry);
  if (!r.ok()) return err(LocalKeyError::kKeyringUnavailable);
  // Absence has its own code here, unlike in read_key_entry, which reports kKeyMissingWithData.
  if (!r->has_value()) return err(LocalKeyError::kMigrationIncomplete);
  const SecretBytes& got = **r;
  if (got.size() != expected.size() || !equal_ct(got.view(), expected)) return err(LocalKeyError::kKeyMaterialChanged);
  return {};
}

// Compares digests as text, so expected_hash must be in the lower-case form sha256_digest writes;
// the same digest in upper case counts as a changed key.
Result<void, LocalKeyError> check_key_hash(ByteView key, std::string_view expected_hash) {
  if (key.size() != kKeySize) return err(LocalKeyError::kKeyMaterialChanged);
  if (!equal_ct(as_bytes(sha256_digest(key)), as_bytes(expected_hash))) return err(LocalKeyError::kKeyMaterialChanged);
  return {};
}

// An absent secret, a wrong length and a wrong digest all mean that the installation record no
// longer matches; only a failed read is reported as a keyring problem.
Result<SecretBytes, LocalKeyError> read_auth_secret(KeyringStore& store, std::string_view installation_id,
                                                    std::string_view auth_hash) {
  auto r = store.read(auth_entry_name(installation_id));
  if (!r.ok()) return err(LocalKeyError::kKeyringUnavailable);
  if (!r->has_value()) return err(LocalKeyError::kInstallationMetadataCorrupt);
  SecretBytes secret = std::move(**r);
  if (secret.size() != kKeySize || !equal_ct(as_bytes(sha256_digest(secret)), as_bytes(auth_hash)))
    return err(LocalKeyError::kInstallationMetadataCorrupt);
  return secret;
}

Result<LoadedDataKey, LocalKeyError> load_or_create_data_key(const DataKeyEntry& entry, const fsys::path& core_folder,
                                                             bool allow_create, const CorpusReader& read_corpus) {
  auto r = entry.read();
  if (!r.ok()) return err(LocalKeyError::kKeyringUnavailable);
  if (r->has_value()) {
    SecretBytes key = std::move(**r);
    if (key.size() != kKeySize) return err(LocalKeyError::kKeyMaterialChanged);
    TALVIR_TRY_VOID(verify_key_opens_data(core_folder, key, read_corpus));
    return LoadedDataKey{std::move(key), false};
  }
  // A new key only ever for an empty folder: a key that merely went missing
  // must not be replaced while data sealed under it exists.
  if (!allow_create) return err(LocalKeyError::kKeyMissingWithData);
  TALVIR_TRY(has_data, data_dir_has_data(core_folder));
  if (has_data) return err(LocalKeyError::kKeyMissingWithData);
  SecretBytes key = sealer::random_key32();
  if (!entry.write(key).ok()) return err(LocalKeyError::kKeyringUnavailable);
  // A successful write is not taken as proof: the entry is read back and compared, so no caller
  // can seal data under a key the keyring does not return.
  auto back = entry.read();
  if (!back.ok() || !back->has_value()) return err(LocalKeyError::kKeyringUnavailable);
  if ((*back)->size() != key.size() || !equal_ct((*back)->view(), key.view()))
    return err(LocalKeyError::kKeyMaterialChanged);
  return LoadedDataKey{std::move(key), true};
}

}  // namespace talvir::desktop::local_key
