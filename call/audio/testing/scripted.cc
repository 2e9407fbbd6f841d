/*
 * Implements an audio host without hardware, whose streams are driven by the test. A device is
 * made from the host's script, and building a stream files a shared record with the caller's
 * callbacks in the host. The stream marks its start and end in that record, which the test can
 * still read after the stream is gone. Devices and streams refer to the host by plain reference,
 * so the host must outlive them.
 */
#include "call/audio/testing/scripted.h"

#include <chrono>

namespace talvir::audio::testing {

namespace {

class Stream final : public audio::Stream {
 public:
  Stream(std::shared_ptr<ScriptedStream> s, std::optional<std::string> start_error, ScriptedHost& host)
      : s_(std::move(s)), start_error_(std::move(start_error)), host_(host) {}
  ~Stream() override { s_->closed = true; }
  Result<void, std::string> start() override {
    // A scripted failure leaves the record unstarted, so wait_started times out on it.
    if (start_error_) return err(*start_error_);
    s_->started = true;
    host_.notify();
    return {};
  }

 private:
  std::shared_ptr<ScriptedStream> s_;
  std::optional<std::string> start_error_;
  ScriptedHost& host_;
};

class Device final : public audio::Device {
 public:
  Device(ScriptedDeviceScript script, ScriptedHost& host) : script_(std::move(script)), host_(host) {}
  Result<DeviceConfig, std::string> default_config() override { return script_.config; }
  Result<std::unique_ptr<audio::Stream>, std::string> build_stream(const DeviceConfig& config, DataFn data,
                                                                   ErrorFn error) override {
    if (script_.build_error) return err(*script_.build_error);
    auto s = std::make_shared<ScriptedStream>();
    s->config = config;
    s->data = std::move(data);
    s->error = std::move(error);
    // Records are filed when built, not when started, so a stream whose start fails still takes an
    // index; a build error takes none.
    host_.add(s);
    return std::unique_ptr<audio::Stream>(std::make_unique<Stream>(s, script_.start_error, host_));
  }

 private:
  ScriptedDeviceScript script_;
  ScriptedHost& host_;
};

}  // namespace

std::vector<std::shared_ptr<ScriptedStream>> ScriptedHost::streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

void ScriptedHost::add(std::shared_ptr<ScriptedStream> s) {
  std::lock_guard lock(mu_);
  streams_.push_back(std::move(s));
}

void ScriptedHost::notify() {
  // The started flag is set outside the lock. Taking the lock here means a waiter has either yet
  // to test the flag or is already asleep, so the wake-up is not lost.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

std::shared_ptr<ScriptedStream> ScriptedHost::wait_started(size_t i) {
  std::unique_lock lock(mu_);
  bool ok =
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return streams_.size() > i && streams_[i]->started.load(); });
  return ok ? streams_[i] : nullptr;
}

std::unique_ptr<audio::Device> ScriptedHost::default_input() {
  if (!input) return nullptr;
  // The device gets a copy of the script; later changes affect only devices made afterwards.
  return std::make_unique<Device>(*input, *this);
}

std::unique_ptr<audio::Device> ScriptedHost::default_output() {
  if (!output) return nullptr;
  return std::make_unique<Device>(*output, *this);
}

}  // namespace talvir::audio::testing
