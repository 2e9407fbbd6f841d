/*
 * Builds and parses binary data field by field, in either byte order. The writer appends to a
 * buffer it owns and returns itself, so calls can be chained; the reader walks a view it does not
 * own, so the input must outlive it. Both funnel their integer methods through one big-endian and
 * one little-endian helper.
 */
#pragma once
// Fixed-width integer codecs and a bounds-checked reader for binary formats.
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/bytes.h"

namespace talvir {

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { buf_.reserve(reserve); }
  ByteWriter& u8(uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  ByteWriter& u16be(uint16_t v) { return be(v, 2); }
  ByteWriter& u32be(uint32_t v) { return be(v, 4); }
  ByteWriter& u64be(uint64_t v) { return be(v, 8); }
  ByteWriter& u16le(uint16_t v) { return le(v, 2); }
  ByteWriter& u32le(uint32_t v) { return le(v, 4); }
  ByteWriter& u64le(uint64_t v) { return le(v, 8); }
  ByteWriter& bytes(ByteView v) {
    buf_.insert(buf_.end(), v.begin(), v.end());
    return *this;
  }
  size_t size() const { return buf_.size(); }
  const Bytes& view() const { return buf_; }
  // Moves the buffer out without a copy, so take the result last.
  Bytes take() { return std::move(buf_); }

 private:
  ByteWriter& be(uint64_t v, int n) {
    // Highest byte first: 0x0203 with n = 2 is shifted by 8 and then by 0, giving 02 03. The cast
    // keeps the low 8 bits.
    for (int i = n - 1; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteWriter& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes buf_;
};

// Every read checks the remaining length; a failed read returns nullopt and
// leaves the position unchanged.
class ByteReader {
 public:
  explicit ByteReader(ByteView in) : in_(in) {}
  std::optional<uint8_t> u8() {
    auto v = be(1);
    return v ? std::optional<uint8_t>(uint8_t(*v)) : std::nullopt;
  }
  std::optional<uint16_t> u16be() {
    auto v = be(2);
    return v ? std::optional<uint16_t>(uint16_t(*v)) : std::nullopt;
  }
  std::optional<uint32_t> u32be() {
    auto v = be(4);
    return v ? std::optional<uint32_t>(uint32_t(*v)) : std::nullopt;
  }
  std::optional<uint64_t> u64be() { return be(8); }
  std::optional<uint16_t> u16le() {
    auto v = le(2);
    return v ? std::optional<uint16_t>(uint16_t(*v)) : std::nullopt;
  }
  std::optional<uint32_t> u32le() {
    auto v = le(4);
    return v ? std::optional<uint32_t>(uint32_t(*v)) : std::nullopt;
  }
  std::optional<uint64_t> u64le() { return le(8); }
  std::optional<ByteView> bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    // A view into the input, not a copy.
    ByteView v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  ByteView rest() {
    ByteView v = in_.subspan(pos_);
    pos_ = in_.size();
    return v;
  }
  // Cannot wrap below zero, because pos_ moves only after a length check or to the very end.
  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }

 private:
  std::optional<uint64_t> be(size_t n) {
    if (remaining() < n) return std::nullopt;
    uint64_t v = 0;
    // The bytes 02 03 give 0x02, then 0x0203.
    for (size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += n;
    return v;
  }
  std::optional<uint64_t> le(size_t n) {
    if (remaining() < n) return std::nullopt;
    uint64_t v = 0;
    // Widened before the shift, since a promoted int could not be shifted by up to 56 bits.
    for (size_t i = 0; i < n; ++i) v |= uint64_t(in_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  ByteView in_;
  size_t pos_ = 0;
};

}  // namespace talvir
