// talvir-localkey-probe DIR [--hold SECONDS]
//
// Runs the local-key part of the start-up over DIR: takes the runtime lock,
// opens the installation, advances an interrupted key deletion, and loads or
// creates the data key. Prints one line: the installation id and "created" or
// "found", or the error code. With --hold it keeps the lock that long.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/bridge/snapshot/snapshot_file.h"
#include "desktop/local_key/deletion.h"
#include "desktop/local_key/installation.h"

namespace lk = talvir::desktop::local_key;
namespace fsys = std::filesystem;

namespace {

// Stand-in for the core's corpus reader: the core snapshot must open with the key.
talvir::Result<void, std::string> read_snapshot(const fsys::path& folder, talvir::SecretBytes key) {
  auto r = talvir::core::snapshot::load_bridge_snapshot(folder, key);
  if (!r.ok()) return talvir::err(std::string("registry snapshot authentication failed"));
  return {};
}

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int usage() {
  std::fputs("usage: talvir-localkey-probe DIR [--hold SECONDS]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) return usage();
  std::optional<double> hold;
  if (argc == 4) {
    if (std::string_view(argv[2]) != "--hold") return usage();
    char* end = nullptr;
    double secs = std::strtod(argv[3], &end);
    if (end == argv[3] || *end != '\0' || secs < 0) return usage();
    hold = secs;
  }
  std::error_code ec;
  const fsys::path root = fsys::absolute(argv[1], ec);
  if (ec) return usage();

  auto lock = lk::acquire_runtime_lock(root);
  if (!lock.ok()) {
    say(lk::local_key_error_text(lock.error()));
    return 1;
  }
  auto finish = [&](std::string_view line, int code) {
    say(line);
    if (hold) std::this_thread::sleep_for(std::chrono::duration<double>(*hold));
    return code;
  };

  auto handle = lk::open_local_store(root, read_snapshot);
  if (!handle.ok()) return finish(lk::local_key_error_text(handle.error()), 1);
  const std::string id = handle->installation_id;
  lk::LocalStore store(std::move(handle).value(), std::make_shared<lk::RuntimeLease>());
  auto resumed = lk::resume_key_deletion(store);
  if (!resumed.ok()) return finish(lk::local_key_error_text(resumed.error()), 1);
  // The start-up's rule: the earlier store only when no deletion is pending; a
  // new key only for detached data or a folder without a core snapshot.
  bool allow_create;
  if (resumed->may_open_store && !resumed->data_detached) {
    allow_create = lk::core_snapshot_absent(store.handle);
  } else if (resumed->data_detached) {
    allow_create = true;
  } else {
    return finish("lifecycle_corrupt", 1);
  }
  auto key = lk::load_or_create_data_key(store, allow_create);
  if (!key.ok()) return finish(lk::local_key_error_text(key.error()), 1);
  return finish(id + (key->created ? " created" : " found"), 0);
}
