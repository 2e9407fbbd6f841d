/*
 * Runs the persistent core against a temporary folder, so that a test can close it, alter the
 * files and open it again with the same key. A recording sink takes the place of the installed
 * failure sink for the length of the test, and shows both the reported events and the last consent
 * value. Teardown goes in order: core, sink, folder.
 */
#pragma once
// Test support for the persistent core: a fresh data folder per test, a fixed
// data key, a fake clock, and a sink that records failure events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "core/bridge/bridge.h"
#include "core/bridge/engine_slot.h"
#include "core/routing/open.h"
#include "failure_event/trace.h"

namespace talvir::core::persist_testing {
namespace fe = failure_event;

class RecordingSink : public fe::EventSink {
 public:
  bool submit(fe::FailureEvent e) override {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::move(e));
    return true;
  }
  // Both submission paths end in one list, so count does not tell them apart.
  void submit_direct(fe::FailureEvent e) override { submit(std::move(e)); }
  void set_enabled(bool on) override {
    std::lock_guard<std::mutex> g(mu_);
    enabled_ = on;
  }
  bool consent() {
    std::lock_guard<std::mutex> g(mu_);
    return enabled_;
  }
  // Events of one stage with a storage class, taken out.
  size_t count(fe::FailureStage stage, fe::FailureReason reason) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& e : events_)
      if (e.stage == stage && e.cls == fe::FailureClass::storage && e.reason == reason) ++n;
    return n;
  }
  // Counting leaves the events in place; call this between phases to see just the later ones.
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<fe::FailureEvent> events_;
  bool enabled_ = false;
};

inline Bytes test_key() {
  Bytes k(32);
  // Gives the bytes 0x30 to 0x4f, the same on each call, so a restarted core gets the key its data
  // was written with.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x30 + i);
  return k;
}

// A file that cannot be opened reads as empty.
inline Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void write_all(const std::filesystem::path& p, ByteView b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class PersistTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStartMs = 1'700'000'000'500;
  static constexpr uint64_t kStartSecs = 1'700'000'000;

  PersistTest() : clock_(kStartMs) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvir-persist-XXXXXX").string();
    // mkdtemp fills in the X characters inside tmpl itself, so dir_ has to be derived after this
    // call.
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp";
    // This subfolder is not created here; the core is handed a path that does not exist yet.
    dir_ = std::filesystem::path(tmpl) / "data";
    old_sink_ = fe::testing::replace_installed(sink_);
  }
  ~PersistTest() override {
    // Released while the recording sink is still installed, so events reported during shutdown do
    // not reach the old one.
    core_.reset();
    fe::testing::replace_installed(old_sink_);
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_.parent_path(), ec);
  }

  BridgeOptions options() {
    BridgeOptions o;
    o.clock = &clock_;
    o.start_threads = false;
    return o;
  }
  BridgeRef open_core() {
    Bytes k = test_key();
    return open_persistent_bridge(dir_, k, options());
  }
  void start() { core_ = open_core(); }
  void restart() {
    // Without this reset the assignment would open the second core while the first still held the
    // folder.
    core_.reset();
    core_ = open_core();
  }
  TalvirBridge& b() { return *core_; }
  std::filesystem::path snapshot_path() const { return dir_ / "bridge_state.bin"; }

  FakeClock clock_;
  std::filesystem::path dir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<fe::EventSink> old_sink_;
  BridgeRef core_;
};

}  // namespace talvir::core::persist_testing
