#pragma once
// Test helpers: hex literals and the shared test vectors.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/fatal.h"
#include "base/hex.h"

namespace talvir::crypto::testing {

inline Bytes hex(std::string_view s) {
  auto b = hex_decode(s);
  if (!b) fatal("bad hex literal in test");
  return *b;
}

// Test vectors written elsewhere live outside the repository; absent means skip.
inline std::filesystem::path testdata_dir() {
  if (const char* env = std::getenv("TALVIR_TESTDATA"); env && *env) return env;
  return std::filesystem::path(TALVIR_SOURCE_DIR) / ".." / "shared" / "testdata";
}

inline std::optional<nlohmann::json> load_testdata(std::string_view relative) {
  std::ifstream in(testdata_dir() / relative);
  if (!in) return std::nullopt;
  return nlohmann::json::parse(in);
}

}  // namespace talvir::crypto::testing
