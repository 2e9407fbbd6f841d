/*
 * Gives a test a private folder, a key store and sealed files to run the local-key code against.
 * seal_into writes a file under a key, and the callback from sealed_file_reader later tries a key
 * against each such file, so the two must share the same key id and label. What FileKeyring stores
 * lives only on disk, so a second instance over the same folder finds the same entries.
 */
#pragma once
// Test helpers for the local-key tests: temporary folders, a keyring kept in
// files (so that it survives a killed child process), and a corpus reader
// that opens every "*.sealed" file of a folder with the key.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs.h"
#include "base/hex.h"
#include "desktop/local_key/data_key.h"
#include "desktop/local_key/keyring.h"
#include "sealer/sealer.h"

namespace talvir::desktop::local_key::test {

namespace fsys = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = (fsys::temp_directory_path() / "talvir-localkey-XXXXXX").string();
    // mkdtemp overwrites the X's in place, hence the writable string; canonical then resolves
    // symbolic links, so path() is the real absolute path.
    path_ = fsys::canonical(::mkdtemp(t.data()));
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    fsys::remove_all(path_, ec);
  }
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

// Each entry is one file named by the hex of its name.
class FileKeyring : public KeyringStore {
 public:
  explicit FileKeyring(fsys::path dir) : dir_(std::move(dir)) { fsys::create_directories(dir_); }
  Result<std::optional<SecretBytes>, std::string> read(std::string_view entry) override {
    auto r = read_file(file(entry));
    if (!r.ok()) {
      // A missing entry is a successful read with no value; other read failures stay errors, so
      // callers can tell the two apart.
      if (r.error().code == ENOENT) return std::optional<SecretBytes>();
      return err("read: " + r.error().message());
    }
    return std::optional<SecretBytes>(SecretBytes::take(*r));
  }
  Result<void, std::string> write(std::string_view entry, ByteView secret) override {
    if (!write_file_atomic(file(entry), secret).ok()) return err(std::string("write: failed"));
    return {};
  }
  Result<void, std::string> erase(std::string_view entry) override {
    if (!remove_file(file(entry)).ok()) return err(std::string("erase: failed"));
    return {};
  }
  bool contains(std::string_view entry) const { return fsys::exists(file(entry)); }

 private:
  // Hex keeps a slash or dots in an entry name from forming a path: "a0" becomes the file 6130.
  fsys::path file(std::string_view entry) const { return dir_ / hex_encode(as_bytes(entry)); }
  fsys::path dir_;
};

inline constexpr std::string_view kCorpusLabel = "talvir-localkey-test-corpus";

inline CorpusReader sealed_file_reader() {
  return [](const fsys::path& folder, SecretBytes key) -> Result<void, std::string> {
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(folder, ec)) {
      // Only the last suffix counts: "data.sealed" is opened, "data.sealed.tmp" is skipped.
      if (e.path().extension() != ".sealed") continue;
      auto blob = read_file(e.path());
      if (!blob.ok()) return err(std::string("read corpus: ") + blob.error().message());
      sealer::Sealer s;
      s.add_key(sealer::KEY_ID_BRIDGE_STATE, key);
      if (!s.open(sealer::KEY_ID_BRIDGE_STATE, *blob, as_bytes(kCorpusLabel)).ok())
        return err(std::string("corpus authentication failed"));
    }
    // A folder that cannot be opened yields no entries, so its error surfaces only after the loop;
    // an empty folder succeeds with whatever key is given.
    if (ec) return err("read corpus: " + ec.message());
    return {};
  };
}

// Puts one sealed file into the folder, as the stores would.
inline void seal_into(const fsys::path& folder, ByteView key, std::string_view name = "data.sealed") {
  fsys::create_directories(folder);
  sealer::Sealer s;
  s.add_key(sealer::KEY_ID_BRIDGE_STATE, key);
  auto blob = s.seal(sealer::KEY_ID_BRIDGE_STATE, as_bytes("stored"), as_bytes(kCorpusLabel));
  // A failed ASSERT returns from this helper only, and the calling test runs on.
  ASSERT_TRUE(blob.ok());
  ASSERT_TRUE(write_file_atomic(folder / std::string(name), ByteView(*blob)).ok());
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string slurp(const fsys::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void spit(const fsys::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace talvir::desktop::local_key::test
