/*
 * Loads JSON test cases and converts between hex text and bytes, so that tests can compare
 * computed values with the vectors as strings. A test starts with the macro, then passes JSON
 * fields through unhex and compares results through hex.
 */
#pragma once
// Test support: finds and reads the shared MLS interop vectors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "crypto/testing/test_util.h"

namespace talvir::mls::protocol::testing {

inline std::filesystem::path testdata_root() { return crypto::testing::testdata_dir(); }

// The parsed vector file mls/<name>, or nullopt when the folder is absent.
inline std::optional<nlohmann::json> load_mls_vectors(const std::string& name) {
  std::ifstream in(testdata_root() / "mls" / name);
  if (!in) return std::nullopt;
  // Malformed JSON throws here instead of giving nullopt.
  return nlohmann::json::parse(in);
}

// Expands to several statements and declares two names, so it belongs directly in a test's block.
// The name must be a string literal, since it is joined to "mls/".
#define TALVIR_LOAD_MLS_VECTORS(var, name)                                   \
  auto var##_opt = ::talvir::mls::protocol::testing::load_mls_vectors(name); \
  if (!var##_opt) TALVIR_TESTDATA_MISSING("mls/" name);                      \
  const nlohmann::json& var = *var##_opt

inline Bytes unhex(const std::string& s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with an empty
  // result.
  if (s.size() % 2 != 0) {
    ADD_FAILURE() << "odd hex length";
    return out;
  }
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "bad hex";
      return {};
    }
    // For example "2f" gives 2 << 4 | 15 = 47.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

inline Bytes unhex(const nlohmann::json& j) { return unhex(j.get<std::string>()); }

inline std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

}  // namespace talvir::mls::protocol::testing
