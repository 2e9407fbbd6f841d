#pragma once
// The call's Opus encoder and decoder: 48 kHz mono voice.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

struct OpusEncoder;
struct OpusDecoder;

namespace talvir::audio {

inline constexpr size_t kMaxPacketBytes = 1500;
inline constexpr size_t kMaxDecodedSamples = 5760;

class OpusPair {
 public:
  OpusPair(OpusPair&&) noexcept = default;
  OpusPair& operator=(OpusPair&&) noexcept = default;
  ~OpusPair();

  // One 20 ms frame into `out`; the packet's size, or 0 or less to drop it.
  int encode(std::span<const float, 960> frame, std::span<uint8_t, kMaxPacketBytes> out);
  // The decoded sample count in [0, kMaxDecodedSamples]; errors give 0.
  size_t decode(std::span<const uint8_t> packet, std::span<float, kMaxDecodedSamples> out);

 private:
  friend Result<OpusPair, std::string> new_opus_pair();
  OpusPair(OpusEncoder* enc, OpusDecoder* dec) : enc_(enc), dec_(dec) {}
  struct Free {
    void operator()(OpusEncoder* e) const;
    void operator()(OpusDecoder* d) const;
  };
  std::unique_ptr<OpusEncoder, Free> enc_;
  std::unique_ptr<OpusDecoder, Free> dec_;
};

Result<OpusPair, std::string> new_opus_pair();

}  // namespace talvir::audio
