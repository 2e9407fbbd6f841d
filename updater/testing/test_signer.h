#pragma once
// Test support: a minisign key made with the minisign program in a fresh
// folder, and signatures made with it, so that fixtures are never written
// by hand. Header-only; tests only.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/hex.h"

extern char** environ;

namespace talvir::updater::testing {

class TestSigner {
 public:
  TestSigner() {
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("talvir-signer-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ok_ = run({"minisign", "-G", "-W", "-p", pub().string(), "-s", key().string()});
  }
  ~TestSigner() { std::filesystem::remove_all(dir_); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path pub() const { return dir_ / "k.pub"; }
  std::filesystem::path key() const { return dir_ / "k.key"; }

  // The configured form: base64 of the .pub file.
  std::string pubkey_text() const { return base64_encode(as_bytes(slurp(pub()))); }

  // Base64 of the .minisig file for `data` with this trusted comment;
  // `legacy` makes an "Ed" signature over the data itself. Empty on failure.
  std::string sign(ByteView data, const std::string& comment, bool legacy = false) const {
    std::filesystem::path f = dir_ / ("data-" + std::to_string(count_++));
    std::ofstream(f, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    std::vector<std::string> args = {"minisign", "-S", "-s", key().string(), "-m", f.string(), "-t", comment};
    if (legacy) args.push_back("-l");
    if (!run(args)) return {};
    return base64_encode(as_bytes(slurp(f.string() + ".minisig")));
  }
  std::string sign(std::string_view data, const std::string& comment, bool legacy = false) const {
    return sign(as_bytes(data), comment, legacy);
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs a program found on PATH with stdin from /dev/null and its output
  // discarded; true on exit status 0.
  static bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
  mutable int count_ = 0;
};

}  // namespace talvir::updater::testing
