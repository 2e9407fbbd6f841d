/*
 * Turns bytes into integers, vectors and flags, and back. Reads in Reader go through take, the one
 * place that checks for the end of input and moves pos_; the other methods interpret the bytes it
 * hands out. Writer appends to out_ and records a failure in failed_ instead of returning it from
 * each call, so errors surface only in finish or finish_secret. Views from fixed and opaque, and
 * readers from vector, point into the input buffer, which must outlive them.
 */
#include "mls/protocol/codec.h"

namespace talvir::mls::protocol {

std::string CodecError::message() const {
  // Stays as the text when code holds a value outside the enumerators.
  const char* what = "invalid value";
  switch (code) {
    case CodecErrc::kTruncated: what = "truncated input"; break;
    case CodecErrc::kNonMinimalLength: what = "length not minimally encoded"; break;
    case CodecErrc::kReservedLengthPrefix: what = "reserved length prefix"; break;
    case CodecErrc::kTooLarge: what = "vector too large"; break;
    case CodecErrc::kTrailingBytes: what = "trailing bytes"; break;
    case CodecErrc::kInvalidValue: what = "invalid value"; break;
    case CodecErrc::kUnsupported: what = "unsupported value"; break;
  }
  if (context.empty()) return what;
  return std::string(what) + " in " + context;
}

CodecResult<ByteView> Reader::take(size_t n, const char* what) {
  // Comparing n with what is left avoids computing pos_ + n, which could wrap for a huge n. On
  // failure pos_ does not move.
  if (n > remaining()) return codec_err(CodecErrc::kTruncated, what);
  ByteView v = in_.subspan(pos_, n);
  pos_ += n;
  return v;
}

CodecResult<uint8_t> Reader::u8(const char* what) {
  TALVIR_TRY(b, take(1, what));
  return b[0];
}

CodecResult<uint16_t> Reader::u16(const char* what) {
  TALVIR_TRY(b, take(2, what));
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

CodecResult<uint32_t> Reader::u32(const char* what) {
  TALVIR_TRY(b, take(4, what));
  // Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

CodecResult<uint64_t> Reader::u64(const char* what) {
  TALVIR_TRY(b, take(8, what));
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// The top two bits of the first byte give the header size, 1, 2 or 4 bytes, and the other bits
// start the value. For 40 40 the prefix is 1, len is 2, and v goes from 0 to 0x40, which is 64. If
// the remaining header bytes are missing, the first one has still been consumed.
CodecResult<uint64_t> Reader::varint(const char* what) {
  TALVIR_TRY(first, take(1, what));
  const uint8_t prefix = first[0] >> 6;
  if (prefix == 3) return codec_err(CodecErrc::kReservedLengthPrefix, what);
  const size_t len = size_t{1} << prefix;
  uint64_t v = first[0] & 0x3f;
  if (len > 1) {
    TALVIR_TRY(rest, take(len - 1, what));
    for (uint8_t x : rest) v = (v << 8) | x;
  }
  // The shortest form is the only accepted one, so every value has a single encoding.
  if ((len == 2 && v < 0x40) || (len == 4 && v < 0x4000)) {
    // For example, 40 3f holds 63, which fits one byte, and 80 00 3f ff holds 16383, which fits
    // two.
    return codec_err(CodecErrc::kNonMinimalLength, what);
  }
  return v;
}

CodecResult<ByteView> Reader::fixed(size_t n, const char* what) { return take(n, what); }

CodecResult<ByteView> Reader::opaque(const char* what) {
  TALVIR_TRY(n, varint(what));
  // Both limits are tested while n is still 64 bits wide, so the cast below cannot cut it. A body
  // shorter than its header declares is therefore kTooLarge, not kTruncated, and the header stays
  // consumed.
  if (n > remaining() || n > max_vector_) return codec_err(CodecErrc::kTooLarge, what);
  return take(static_cast<size_t>(n), what);
}

CodecResult<Bytes> Reader::opaque_bytes(const char* what) {
  TALVIR_TRY(v, opaque(what));
  return Bytes(v.begin(), v.end());
}

CodecResult<SecretBytes> Reader::opaque_secret(const char* what) {
  TALVIR_TRY(v, opaque(what));
  return SecretBytes(v);
}

CodecResult<Reader> Reader::vector(const char* what) {
  TALVIR_TRY(v, opaque(what));
  // The outer reader has already moved past the whole vector, so it does not notice bytes left in
  // the inner one. The caller must read that until empty or call its finish.
  return Reader(v, max_vector_);
}

CodecResult<bool> Reader::presence(const char* what) {
  TALVIR_TRY(b, u8(what));
  if (b > 1) return codec_err(CodecErrc::kInvalidValue, what);
  return b == 1;
}

Result<void, CodecError> Reader::finish(const char* what) const {
  if (!empty()) return codec_err(CodecErrc::kTrailingBytes, what);
  return {};
}

void Writer::u8(uint8_t v) { out_.push_back(v); }

void Writer::u16(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

void Writer::u32(uint32_t v) {
  // s has to be signed: it ends the loop by reaching -8, where an unsigned counter would wrap and
  // go on.
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
}

void Writer::u64(uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
}

// Picks the shortest header and sets the size bits above the value, which each range check keeps
// clear: 64 becomes 40 40. A value that is too large writes nothing and sets failed_, which is
// never cleared.
void Writer::varint(uint64_t v) {
  if (v < 0x40) {
    u8(static_cast<uint8_t>(v));
  } else if (v < 0x4000) {
    u16(static_cast<uint16_t>(0x4000 | v));
  } else if (v <= kMaxVarint) {
    u32(static_cast<uint32_t>(0x80000000u | v));
  } else {
    failed_ = true;
  }
}

void Writer::raw(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }

void Writer::opaque(ByteView v) {
  varint(v.size());
  raw(v);
}

CodecResult<Bytes> Writer::finish() && {
  if (failed_) return codec_err(CodecErrc::kTooLarge, "encoding");
  // out_ is a member, so without the move it would be copied.
  return std::move(out_);
}

CodecResult<SecretBytes> Writer::finish_secret() && {
  // Taken before failed_ is tested, so that a partial encoding of secrets leaves the writer on the
  // error path too.
  SecretBytes out = SecretBytes::take(out_);
  if (failed_) return codec_err(CodecErrc::kTooLarge, "encoding");
  return out;
}

Bytes encode_varint(uint64_t v) {
  Writer w;
  w.varint(v);
  // bytes() does not report failed_, so a v above kMaxVarint gives an empty result here.
  return w.bytes();
}

CodecResult<std::vector<uint16_t>> decode_u16_vector(Reader& r, const char* what) {
  TALVIR_TRY(inner, r.vector(what));
  // Checked first so that reserve is exact and no u16 below can run out halfway. Three content
  // bytes are refused before any element is read.
  if (inner.remaining() % 2 != 0) return codec_err(CodecErrc::kTruncated, what);
  std::vector<uint16_t> out;
  out.reserve(inner.remaining() / 2);
  while (!inner.empty()) {
    TALVIR_TRY(v, inner.u16(what));
    out.push_back(v);
  }
  return out;
}

void encode_u16_vector(Writer& w, const std::vector<uint16_t>& v) {
  // The elements go to an inner writer because their total size must be known before the header is
  // written: {1, 0xfffe} gives 04 00 01 ff fe.
  w.vector([&](Writer& inner) {
    for (uint16_t x : v) inner.u16(x);
  });
}

CodecResult<std::vector<uint32_t>> decode_u32_vector(Reader& r, const char* what) {
  TALVIR_TRY(inner, r.vector(what));
  // The same check for four-byte elements: a content size of 6 is refused, while 0 gives an empty
  // vector.
  if (inner.remaining() % 4 != 0) return codec_err(CodecErrc::kTruncated, what);
  std::vector<uint32_t> out;
  out.reserve(inner.remaining() / 4);
  while (!inner.empty()) {
    TALVIR_TRY(v, inner.u32(what));
    out.push_back(v);
  }
  return out;
}

void encode_u32_vector(Writer& w, const std::vector<uint32_t>& v) {
  w.vector([&](Writer& inner) {
    for (uint32_t x : v) inner.u32(x);
  });
}

}  // namespace talvir::mls::protocol
