/*
 * Gives each test its own directory, made before the body and removed after it, in which stores
 * can be opened and reopened and their files listed or swapped.
 */
#pragma once
// A store over a fresh temporary directory, for the storage tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/test_ids.h"
#include "mls/durable.h"
#include "mls/file_store.h"

namespace talvir::mls::test {

inline const Bytes& test_key() {
  static const Bytes k(32, 0x5a);
  return k;
}

// A delivery key: 64 hex digits, the last two from `n`.
inline std::string dkey(uint8_t n) {
  // For n = 0x2f the key ends in "2f", so different values of `n` give different keys.
  static const char* hex = "0123456789abcdef";
  std::string k(62, 'a');
  k.push_back(hex[n >> 4]);
  k.push_back(hex[n & 15]);
  return k;
}

inline OutboundDelivery delivery(std::string key, const GroupId& g) {
  OutboundDelivery d;
  d.delivery_key = std::move(key);
  d.group_id = g;
  return d;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/talvir-mls-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  MlsFileStore open(const Bytes& key = test_key()) {
    auto s = MlsFileStore::create(dir_, key);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
  std::set<std::string> names() const {
    // A sorted set, since directory iteration has no fixed order; subdirectories are not entered.
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  void rename(const std::string& from, const std::string& to) const { std::filesystem::rename(dir_ / from, dir_ / to); }

  std::filesystem::path dir_;
};

}  // namespace talvir::mls::test
