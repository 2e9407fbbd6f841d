// talvir-desktop-seed MEMBER_DIR KEY_HEX DATA_ROOT
//
// Gives a fresh desktop data folder the stored client of a member that
// talvir-test-group made (its data folder and key), so that a window test's
// program starts as that member. The data goes to DATA_ROOT's core folder and
// the key to the session keyring under the entry name of installations made
// before installation records existed; the installation is then opened as the
// program opens it at start-up (which moves the key to its own entry), with
// the core's own check that the key opens the data. Prints the installation
// id; refuses a DATA_ROOT that holds anything already.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/bytes.h"
#include "base/secret_bytes.h"
#include "core/routing/open.h"
#include "desktop/local_key/data_key.h"
#include "desktop/local_key/error.h"
#include "desktop/local_key/installation.h"
#include "desktop/local_key/keyring.h"

namespace lk = talvir::desktop::local_key;
namespace fsys = std::filesystem;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "talvir-desktop-seed: %s\n", what.c_str());
  return 1;
}

talvir::Result<void, std::string> read_corpus(const fsys::path& folder, talvir::SecretBytes key) {
  talvir::Bytes k(key.begin(), key.end());
  auto r = talvir::core::read_corpus(folder, k);
  if (!r.ok()) return talvir::err(r.error());
  if (!*r) return talvir::err(std::string("no stored data"));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: talvir-desktop-seed MEMBER_DIR KEY_HEX DATA_ROOT\n", stderr);
    return 2;
  }
  const fsys::path member = argv[1];
  auto key = lk::decode_hex_fixed(argv[2], lk::kKeySize);
  if (!key) return fail("KEY_HEX: 64 hexadecimal digits");
  std::error_code ec;
  if (!fsys::is_directory(member, ec)) return fail("MEMBER_DIR is no folder: " + member.string());
  const fsys::path root = fsys::absolute(argv[3], ec);
  if (ec) return fail("DATA_ROOT: " + ec.message());
  fsys::create_directories(root, ec);
  if (ec) return fail("DATA_ROOT: " + ec.message());
  if (!fsys::is_empty(root, ec) || ec) return fail("DATA_ROOT holds something already: " + root.string());

  const fsys::path core = root / lk::kCoreFolder;
  fsys::create_directory(core, ec);
  for (const auto& e : fsys::directory_iterator(member, ec)) {
    // The member's instance lock belongs to the process that made it.
    if (e.path().filename() == ".instance.lock") continue;
    fsys::copy(e.path(), core / e.path().filename(), fsys::copy_options::recursive, ec);
    if (ec) break;
  }
  if (ec) return fail("copying the member's data: " + ec.message());

  auto keyring = lk::secret_service_keyring(std::string(lk::kKeyringService));
  if (auto w = keyring->write(lk::kLegacyDataKeyEntry, *key); !w.ok()) return fail("keyring " + w.error());
  talvir::secure_wipe(*key);

  auto lock = lk::acquire_runtime_lock(root);
  if (!lock.ok()) return fail(std::string(lk::local_key_error_text(lock.error())));
  auto opened = lk::open_local_store(root, read_corpus);
  if (!opened.ok()) return fail(std::string(lk::local_key_error_text(opened.error())));
  std::printf("%s\n", opened->installation_id.c_str());
  return 0;
}
