#pragma once
// A scripted audio host: devices with set default configurations whose
// streams hand their callbacks to the test, which then drives them.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "call/audio/device.h"

namespace talvir::audio::testing {

struct ScriptedStream {
  DeviceConfig config;
  DataFn data;
  ErrorFn error;
  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};
};

struct ScriptedDeviceScript {
  Result<DeviceConfig, std::string> config = DeviceConfig{48000, 1, SampleFormat::I16};
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
};

class ScriptedHost : public Host {
 public:
  std::optional<ScriptedDeviceScript> input = ScriptedDeviceScript{};
  std::optional<ScriptedDeviceScript> output = ScriptedDeviceScript{DeviceConfig{48000, 2, SampleFormat::I16}, {}, {}};
  // Every stream built, in order.
  std::vector<std::shared_ptr<ScriptedStream>> streams() const;
  // Waits (up to 5 s) until stream `i` has been started; null on time-out.
  std::shared_ptr<ScriptedStream> wait_started(size_t i);
  void add(std::shared_ptr<ScriptedStream> s);
  void notify();

  std::unique_ptr<Device> default_input() override;
  std::unique_ptr<Device> default_output() override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<ScriptedStream>> streams_;
};

}  // namespace talvir::audio::testing
