// talvir-mls-vectors FILE...: one line per file, "FILE: N passed, M failed,
// K unsupported", then the notes of failed and unsupported cases; exits 1
// when any case failed or a file could not be read.
// --skip-missing: a file that does not exist is reported as skipped (the
// shared test data folder is absent in some checkouts), except when CI is set.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/tools/mls_vectors/vectors.h"

namespace {
bool ci_run() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != 0 && std::string_view(ci) != "false" && std::string_view(ci) != "0";
}
}  // namespace

int main(int argc, char** argv) {
  bool skip_missing = false;
  bool verbose = false;
  int files = 0;
  bool failed = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--skip-missing") {
      skip_missing = true;
      continue;
    }
    if (arg == "-v" || arg == "--verbose") {
      verbose = true;
      continue;
    }
    ++files;
    std::filesystem::path path = arg;
    if (!std::filesystem::exists(path)) {
      // TALVIR_TESTDATA points at another copy of the shared test data.
      if (const char* env = std::getenv("TALVIR_TESTDATA"); env && *env) {
        auto alt = std::filesystem::path(env) / "mls" / path.filename();
        if (std::filesystem::exists(alt)) path = alt;
      }
    }
    if (!std::filesystem::exists(path) && skip_missing) {
      // Under CI a missing folder is a fault of the run, not a reason to skip.
      if (ci_run()) {
        std::printf("%s: error: test data not found (CI is set: the shared test data folder %s must be present)\n",
                    arg.c_str(), path.parent_path().parent_path().string().c_str());
        failed = true;
        continue;
      }
      std::printf("%s: skipped (test data not found)\n", arg.c_str());
      continue;
    }
    auto r = talvir::mls::vectors::run_file(path.string());
    if (!r.error.empty()) {
      std::printf("%s: error: %s\n", arg.c_str(), r.error.c_str());
      failed = true;
      continue;
    }
    std::printf("%s: %zu passed, %zu failed, %zu unsupported\n", arg.c_str(), r.passed, r.failed, r.unsupported);
    if (r.failed > 0 || verbose) {
      for (const auto& n : r.notes) std::printf("  %s\n", n.c_str());
    } else if (r.unsupported > 0) {
      for (const auto& n : r.notes) std::printf("  %s\n", n.c_str());
    }
    if (r.failed > 0) failed = true;
  }
  if (files == 0) {
    std::fprintf(stderr, "usage: talvir-mls-vectors [--skip-missing] [-v] FILE...\n");
    return 2;
  }
  return failed ? 1 : 0;
}
