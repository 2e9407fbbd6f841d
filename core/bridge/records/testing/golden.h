#pragma once
// Test support: compares a record's text byte for byte with a checked-in
// golden file. TALVIR_UPDATE_GOLDEN=1 rewrites the files instead, which is
// only ever done on purpose, after reading the difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/bytes.h"
#include "base/fs.h"
#include "talvir_source_dir.h"

namespace talvir::core::records::testing {

inline constexpr const char* kRecordsGoldenFolder = "core/bridge/records/testdata";

inline std::filesystem::path golden_path(const std::string& name, const char* folder = kRecordsGoldenFolder) {
  return std::filesystem::path(TALVIR_SOURCE_DIR) / folder / name;
}

// The file holds the text followed by one line break.
inline void expect_golden(const std::string& name, const std::string& text, const char* folder = kRecordsGoldenFolder) {
  const auto path = golden_path(name, folder);
  const std::string content = text + "\n";
  const char* update = std::getenv("TALVIR_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    auto w = write_file_atomic(path, as_bytes(content));
    ASSERT_TRUE(w.ok()) << path;
    return;
  }
  auto r = read_file(path);
  ASSERT_TRUE(r.ok()) << "missing golden file " << path << " (TALVIR_UPDATE_GOLDEN=1 writes it)";
  EXPECT_EQ(to_string(r.value()), content) << "differs from " << path;
}

}  // namespace talvir::core::records::testing
