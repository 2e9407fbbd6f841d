#pragma once
// The one authenticated encryption of data at rest. A store builds a Sealer per
// operation, registers its key under a fixed key id, seals or opens, and drops
// it; dropping wipes every prepared cipher. A sealed blob is the 12-byte nonce,
// the ciphertext and the 16-byte tag; the associated data is never stored.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "crypto/aead.h"

namespace talvir::sealer {

using KeyId = std::array<uint8_t, 32>;

constexpr KeyId key_id_of(uint8_t b) {
  KeyId id{};
  for (auto& x : id) x = b;
  return id;
}
inline constexpr KeyId KEY_ID_MLS_STATE = key_id_of(0x01);
inline constexpr KeyId KEY_ID_BRIDGE_STATE = key_id_of(0x02);
inline constexpr KeyId KEY_ID_CHAT_FEED = key_id_of(0x03);
inline constexpr KeyId KEY_ID_CHAT_MANIFEST = key_id_of(0x04);
inline constexpr KeyId KEY_ID_CHAT_RECORD = key_id_of(0x05);
inline constexpr KeyId KEY_ID_PARCEL_MANIFEST = key_id_of(0x06);

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kOverhead = kNonceSize + kTagSize;

enum class SealError { kCrypto, kUnknownKey, kBufferSize };

class Sealer {
 public:
  Sealer() = default;
  Sealer(Sealer&&) = default;
  Sealer& operator=(Sealer&&) = default;
  ~Sealer() { clear(); }

  // Replaces (and wipes) a cipher already registered under the id. The caller
  // keeps and wipes its own copy of the key.
  void add_key(const KeyId& id, ByteView key32);
  // A new buffer each, left unset until the cipher writes it: zero-filling
  // it first cost a 1 MiB text a tenth of its speed.
  Result<RawBytes, SealError> seal(const KeyId& id, ByteView plaintext, ByteView aad);
  Result<RawBytes, SealError> open(const KeyId& id, ByteView blob, ByteView aad);
  // The same blobs written into the caller's buffer, which must be exactly
  // plaintext.size() + kOverhead (seal) or blob.size() - kOverhead (open)
  // bytes: a store that seals or opens many blobs keeps one buffer, and an
  // opened secret can go straight into a SecretBytes. After a failed open out
  // holds no part of the text.
  Result<void, SealError> seal_into(const KeyId& id, ByteView plaintext, ByteView aad, std::span<uint8_t> out);
  Result<void, SealError> open_into(const KeyId& id, ByteView blob, ByteView aad, std::span<uint8_t> out);
  void clear();
  bool empty() const { return ciphers_.empty(); }

 private:
  // OpenSSL wipes the expanded key schedule when a context is freed.
  std::map<KeyId, crypto::AeadContext> ciphers_;
};

// Flushes a folder (or file) to stable storage; every failure is ignored.
void sync_path(const std::filesystem::path& p);
// 32 bytes from the operating system's random source; failure is fatal.
SecretBytes random_key32();
// Overwrites a key buffer with zeros in a way the compiler may not remove.
void zeroize_key32(std::span<uint8_t, 32> key);

}  // namespace talvir::sealer
