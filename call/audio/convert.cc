/*
 * Converts between the sample formats of devices and the floats used inside a call, and folds
 * interleaved channels into one. On input, to_f32 and then downmix_average append to vectors that
 * the caller clears or keeps. On output, from_f32 writes into the device's block in place. Integer
 * samples are read by dividing by the full negative range but written with the largest positive
 * value as the scale, so 1.0 fits.
 */
#include "call/audio/convert.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace talvir::audio {

namespace {

// NaN fails both comparisons and comes back as NaN, so callers test for it before converting to an
// integer.
float clamp_unit(float x) { return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x); }

// Clamps before the cast, because casting a floating value outside the range of T is undefined.
template <class T>
T clamp_to(double v, double lo, double hi) {
  return static_cast<T>(v < lo ? lo : (v > hi ? hi : v));
}

}  // namespace

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
    case SampleFormat::DsdU32: return "DsdU32";
  }
  return "?";
}

size_t format_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8:
    case SampleFormat::DsdU8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::DsdU16: return 2;
    // The 24-bit formats are counted as four-byte containers, not three packed bytes.
    case SampleFormat::I24:
    case SampleFormat::U24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
    case SampleFormat::DsdU32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 1;
}

// These are the formats that to_f32 and from_f32 have cases for. Others would read as zeros and
// write nothing.
bool call_format_supported(SampleFormat f) {
  return f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::U16 || f == SampleFormat::F32;
}

void to_f32(const SampleBlock& b, std::vector<float>& out) {
  for (size_t i = 0; i < b.samples; ++i) {
    float x = 0.0f;
    switch (b.format) {
      case SampleFormat::I16: x = static_cast<const int16_t*>(b.data)[i] / 32768.0f; break;
      // Divides in double so that the value is rounded to float once, at the end.
      case SampleFormat::I32: x = static_cast<float>(static_cast<const int32_t*>(b.data)[i] / 2147483648.0); break;
      case SampleFormat::U16: x = (static_cast<int>(static_cast<const uint16_t*>(b.data)[i]) - 32768) / 32768.0f; break;
      case SampleFormat::F32: x = static_cast<const float*>(b.data)[i]; break;
      default: break;
    }
    out.push_back(x);
  }
}

int16_t f32_to_i16(float x) {
  if (std::isnan(x)) return 0;
  return clamp_to<int16_t>(std::trunc(clamp_unit(x) * 32767.0f), -32768.0, 32767.0);
}

void from_f32(std::span<const float> in, const SampleBlock& b) {
  // When the input is shorter than the block, the rest of the block keeps its old contents.
  size_t n = in.size() < b.samples ? in.size() : b.samples;
  for (size_t i = 0; i < n; ++i) {
    float x = in[i];
    bool nan = std::isnan(x);
    switch (b.format) {
      case SampleFormat::F32: static_cast<float*>(b.data)[i] = nan ? 0.0f : x; break;
      case SampleFormat::I16: static_cast<int16_t*>(b.data)[i] = f32_to_i16(x); break;
      case SampleFormat::U16:
        static_cast<uint16_t*>(b.data)[i] =
            nan ? 32768 : clamp_to<uint16_t>(std::trunc(clamp_unit(x) * 32767.0f + 32768.0f), 0.0, 65535.0);
        break;
      case SampleFormat::I32:
        // Scales in double, since 2147483647 as a float rounds up to 2147483648, one past the
        // int32_t range.
        static_cast<int32_t*>(b.data)[i] =
            nan ? 0
                : clamp_to<int32_t>(std::trunc(static_cast<double>(clamp_unit(x)) * 2147483647.0), -2147483648.0,
                                    2147483647.0);
        break;
      default: break;
    }
  }
}

void downmix_average(std::span<const float> in, size_t channels, std::vector<float>& out) {
  // Catching 0 here also keeps the loop below from running forever on a step of 0.
  if (channels <= 1) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  for (size_t i = 0; i < in.size(); i += channels) {
    float sum = 0.0f;
    for (size_t c = i; c < i + channels && c < in.size(); ++c) sum += in[c];
    out.push_back(sum / static_cast<float>(channels));
  }
}

}  // namespace talvir::audio
