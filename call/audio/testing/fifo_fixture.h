#pragma once
// A test fixture with its own ALSA FIFO folder, removed afterwards.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "call/audio/testing/fifo_alsa.h"

namespace talvir::audio::testing {

class FifoAlsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("call_audio_{}_{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto f = FifoAlsa::create(dir_);
    ASSERT_TRUE(f.ok()) << f.error();
    fifos_ = std::move(f).value();
  }
  void TearDown() override {
    fifos_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The child's environment: this folder as HOME, no data directories.
  std::vector<std::pair<std::string, std::string>> env(const std::string& data_dirs = "") const {
    return {{"HOME", dir_.string()}, {"XDG_DATA_DIRS", data_dirs}};
  }

  std::filesystem::path dir_;
  std::unique_ptr<FifoAlsa> fifos_;
};

}  // namespace talvir::audio::testing
