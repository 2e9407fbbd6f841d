#pragma once
// Sample conversion, channel handling and the streaming resampler between
// device formats and the internal 48 kHz mono float signal.
#include <cstddef>
#include <span>
#include <vector>

#include "call/audio/device.h"

namespace talvir::audio {

inline constexpr uint32_t kInternalRate = 48000;
inline constexpr size_t kFrameSamples = 480;
inline constexpr size_t kOpusFrameSamples = 960;

// Whether the call streams carry this format (16/32-bit signed, 16-bit
// unsigned, 32-bit float).
bool call_format_supported(SampleFormat f);

// Appends `block` (a supported format) as floats to `out`.
void to_f32(const SampleBlock& block, std::vector<float>& out);
// Writes `in` into `block` (a supported format), clamped; NaN gives 0.
void from_f32(std::span<const float> in, const SampleBlock& block);
int16_t f32_to_i16(float x);

// Each group of `channels` samples becomes their mean; a shorter last group
// is still divided by `channels`.
void downmix_average(std::span<const float> in, size_t channels, std::vector<float>& out);

struct LinearResampler {
  double step = 1.0;
  double position = 0.0;
  float last = 0.0f;
};

// Streams `in` through `r`, calling `push` for each output sample; the
// phase carries over from block to block, the output lagging by one sample.
template <class Push>
void resample_linear(LinearResampler& r, std::span<const float> in, Push&& push);

// A fixed-capacity FIFO that keeps the newest samples.
class SampleRing {
 public:
  explicit SampleRing(size_t capacity) : buf_(capacity) {}
  void push(float x) {
    buf_[(head_ + size_) % buf_.size()] = x;
    if (size_ < buf_.size()) {
      ++size_;
    } else {
      head_ = (head_ + 1) % buf_.size();
    }
  }
  // The front sample, or 0.0 when empty.
  float pop() {
    if (size_ == 0) return 0.0f;
    float x = buf_[head_];
    head_ = (head_ + 1) % buf_.size();
    --size_;
    return x;
  }
  size_t size() const { return size_; }
  size_t capacity() const { return buf_.size(); }

 private:
  std::vector<float> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

template <class Push>
void resample_linear(LinearResampler& r, std::span<const float> in, Push&& push) {
  const double d = r.step - 1.0;
  if ((d < 0 ? -d : d) < 0x1p-52) {
    for (float x : in) push(x);
    return;
  }
  const double len = static_cast<double>(in.size());
  auto index = [&] { return r.position < 0 ? size_t{0} : static_cast<size_t>(r.position); };
  for (size_t i = index(); i < in.size(); i = index()) {
    float prev = i == 0 ? r.last : in[i - 1];
    float cur = in[i];
    push(prev + (cur - prev) * static_cast<float>(r.position - static_cast<double>(i)));
    r.position += r.step;
  }
  r.position -= len;
  if (!in.empty()) r.last = in.back();
}

}  // namespace talvir::audio
