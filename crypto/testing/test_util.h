#pragma once
// Test helpers: hex literals and the shared test vectors.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/fatal.h"
#include "base/hex.h"
#include "talvir_source_dir.h"

namespace talvir::crypto::testing {

inline Bytes hex(std::string_view s) {
  auto b = hex_decode(s);
  if (!b) fatal("bad hex literal in test");
  return *b;
}

// Test vectors written elsewhere live outside the repository. Absent means
// skip on a developer's checkout, but under CI a missing folder must fail:
// otherwise every vector test could silently stop running.
inline std::filesystem::path testdata_dir() {
  if (const char* env = std::getenv("TALVIR_TESTDATA"); env && *env) return env;
  return std::filesystem::path(TALVIR_SOURCE_DIR) / ".." / "shared" / "testdata";
}

inline bool testdata_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != 0 && std::string_view(ci) != "false" && std::string_view(ci) != "0";
}

// Skips the test, or fails it under CI, naming the file and the folder.
#define TALVIR_TESTDATA_MISSING(relative)                                                      \
  do {                                                                                         \
    const auto talvir_testdata_where = ::talvir::crypto::testing::testdata_dir() / (relative); \
    if (::talvir::crypto::testing::testdata_required())                                        \
      GTEST_FAIL() << "test data " << talvir_testdata_where                                    \
                   << " is missing or unreadable (CI is set: the shared test data folder "     \
                   << ::talvir::crypto::testing::testdata_dir() << " must be present)";        \
    GTEST_SKIP() << "test data " << talvir_testdata_where << " not found";                     \
  } while (0)

inline std::optional<nlohmann::json> load_testdata(std::string_view relative) {
  std::ifstream in(testdata_dir() / relative);
  if (!in) return std::nullopt;
  return nlohmann::json::parse(in);
}

}  // namespace talvir::crypto::testing
