/*
 * Gives tests a scratch directory, whole-file reads and writes, and records, keys and contents
 * computed from small arguments, so an expected value can be rebuilt instead of stored. TempDir
 * owns its directory and deletes the whole tree when it goes, so it must outlive an owner made on
 * its path.
 */
#pragma once
// Fixtures shared by the parcel tests.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/bytes.h"
#include "base/test_ids.h"
#include "parcel/owner.h"
#include "parcel/store.h"
#include "parcel/types.h"

namespace talvir::parcel::testing {

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "talvir-parcel-XXXXXX").string();
    // mkdtemp replaces the X's inside t, so it needs the string's own writable buffer; canonical
    // then resolves symbolic links in the temporary path.
    path_ = std::filesystem::canonical(::mkdtemp(t.data()));
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& p, ByteView b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A complete record whose every field differs from its default.
inline ParcelRecord sample_record(uint8_t n) {
  ParcelRecord r;
  r.attachment_id = test_ids::tagged<AttachmentId>(0xA0, n);
  r.locator = r.attachment_id.to_hex();
  r.dek = SecretBytes(32);
  // The cast wraps at 256: for n = 250, byte 10 is 260 - 256 = 4.
  for (size_t i = 0; i < 32; ++i) r.dek[i] = static_cast<uint8_t>(n + i);
  r.stream_nonce = {1, 2, 3, 4, 5, 6, n};
  r.plain_size = 70'000 + n;
  r.peer_lo = test_ids::tagged<ParticipantId>(0x10, n);
  r.peer_hi = test_ids::tagged<ParticipantId>(0x20, n);
  r.client_txn_id = 900 + n;
  r.source_path = "/home/u/file " + std::to_string(n) + ".pdf";
  r.handle = "h-" + std::to_string(n);
  r.grant = ParcelGrant{ParcelGrant::Kind::Sender, uint64_t{1'700'000'000} + n, "up", "down", "rev"};
  r.state = ParcelState::Uploading;
  r.generation = n;
  return r;
}

inline SecretBytes data_key() {
  SecretBytes k(32);
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(0x40 + i);
  return k;
}

// An owner over a data folder with the local part store, as the core builds it.
inline std::unique_ptr<ParcelOwner> make_owner(const std::filesystem::path& root) {
  return std::make_unique<ParcelOwner>(root, data_key(), std::make_shared<LocalParcelStoreFactory>(root));
}

inline Bytes pattern_bytes(size_t n, uint8_t seed) {
  Bytes b(n);
  // 31 is odd, so i * 31 alone repeats every 256 bytes; i >> 9 adds one more for each 512-byte
  // block. With seed 0, byte 0 is 0 and byte 512 is 1, so neighbouring blocks differ.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return b;
}

}  // namespace talvir::parcel::testing
