#pragma once
// The audio device layer: a host with one default input and one default
// output device, each with a default configuration and streams built on it.
// The ALSA host is the real one; tests script their own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talvir::audio {

enum class SampleFormat {
  I8,
  I16,
  I24,
  I32,
  I64,
  U8,
  U16,
  U24,
  U32,
  U64,
  F32,
  F64,
  DsdU8,
  DsdU16,
  DsdU32,
};
std::string_view format_name(SampleFormat f);
size_t format_bytes(SampleFormat f);

struct DeviceConfig {
  uint32_t rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::I16;
  bool operator==(const DeviceConfig&) const = default;
};

// Interleaved samples in the stream's format: filled by an input stream,
// to be filled by the callback of an output stream.
struct SampleBlock {
  SampleFormat format;
  void* data;
  size_t samples;
};

using DataFn = std::function<void(const SampleBlock&)>;
using ErrorFn = std::function<void(const std::string&)>;

// A built stream; destroying it stops it and joins its thread.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void, std::string> start() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<DeviceConfig, std::string> default_config() = 0;
  // The callbacks run on the stream's own thread.
  virtual Result<std::unique_ptr<Stream>, std::string> build_stream(const DeviceConfig& config, DataFn data,
                                                                    ErrorFn error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Null when the host has no such device.
  virtual std::unique_ptr<Device> default_input() = 0;
  virtual std::unique_ptr<Device> default_output() = 0;
};

// ALSA's "default" device in both directions.
std::shared_ptr<Host> alsa_host();

}  // namespace talvir::audio
