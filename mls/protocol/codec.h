#pragma once
// The TLS presentation language as MLS uses it: big-endian fixed-size
// integers, vectors prefixed with a variable-length size (1, 2 or 4 bytes,
// minimal form only) and optional<T> as a presence byte.
//
// The Reader never reads past its input; every length is checked against the
// remaining input and a hard maximum before anything is allocated.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret_bytes.h"

namespace talvir::mls::protocol {

enum class CodecErrc : uint8_t {
  kTruncated,             // input ends before the field does
  kNonMinimalLength,      // a vector size not in its shortest form
  kReservedLengthPrefix,  // a vector size starting with 0b11
  kTooLarge,              // a vector larger than the input or the hard maximum
  kTrailingBytes,         // bytes left after a complete structure
  kInvalidValue,          // an enum or flag value the structure does not allow
  kUnsupported,           // a well-formed value this implementation refuses
};

struct CodecError {
  CodecErrc code = CodecErrc::kInvalidValue;
  std::string context;  // the field being read, for the message
  std::string message() const;
  bool operator==(const CodecError&) const = default;
};

template <class T>
using CodecResult = Result<T, CodecError>;

inline Err<CodecError> codec_err(CodecErrc code, std::string context) {
  return err(CodecError{code, std::move(context)});
}

// Largest vector size the variable-length header can express (2^30 - 1).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 30) - 1;
// Default hard maximum for any single vector.
inline constexpr size_t kDefaultMaxVectorSize = size_t{16} << 20;

class Reader {
 public:
  explicit Reader(ByteView input, size_t max_vector_size = kDefaultMaxVectorSize)
      : in_(input), max_vector_(max_vector_size) {}

  CodecResult<uint8_t> u8(const char* what);
  CodecResult<uint16_t> u16(const char* what);
  CodecResult<uint32_t> u32(const char* what);
  CodecResult<uint64_t> u64(const char* what);
  // A vector size header.
  CodecResult<uint64_t> varint(const char* what);
  // n raw bytes (a fixed-size array).
  CodecResult<ByteView> fixed(size_t n, const char* what);
  // The contents of opaque<V>.
  CodecResult<ByteView> opaque(const char* what);
  CodecResult<Bytes> opaque_bytes(const char* what);
  CodecResult<SecretBytes> opaque_secret(const char* what);
  // A reader over the contents of a vector of structures.
  CodecResult<Reader> vector(const char* what);
  // The presence byte of optional<T>: 0 absent, 1 present, anything else refused.
  CodecResult<bool> presence(const char* what);

  size_t remaining() const { return in_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  size_t position() const { return pos_; }
  size_t max_vector_size() const { return max_vector_; }
  // Fails with kTrailingBytes unless everything was consumed.
  Result<void, CodecError> finish(const char* what) const;

 private:
  CodecResult<ByteView> take(size_t n, const char* what);
  ByteView in_;
  size_t pos_ = 0;
  size_t max_vector_;
};

class Writer {
 public:
  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  // A vector size header; sizes beyond kMaxVarint mark the writer failed.
  void varint(uint64_t v);
  void raw(ByteView v);
  void opaque(ByteView v);

  // Writes a vector whose contents `body(Writer&)` produces.
  template <class F>
  void vector(F&& body) {
    Writer inner;
    body(inner);
    if (inner.failed_) failed_ = true;
    opaque(inner.out_);
  }

  bool failed() const { return failed_; }
  const Bytes& bytes() const { return out_; }
  // The encoding, or kTooLarge when some vector could not be expressed.
  CodecResult<Bytes> finish() &&;
  // The same for encodings that hold secrets: the buffer moves into
  // SecretBytes and the writer's copy is wiped.
  CodecResult<SecretBytes> finish_secret() &&;

 private:
  Bytes out_;
  bool failed_ = false;
};

// Encodes a vector size header on its own (used by tests and by callers that
// frame bytes themselves).
Bytes encode_varint(uint64_t v);

// Vectors and optionals of structures that provide
//   static CodecResult<T> decode(Reader&);
//   void encode(Writer&) const;
template <class T>
CodecResult<std::vector<T>> decode_vector(Reader& r, const char* what) {
  TALVIR_TRY(inner, r.vector(what));
  std::vector<T> out;
  while (!inner.empty()) {
    size_t before = inner.remaining();
    TALVIR_TRY(item, T::decode(inner));
    // Every element takes at least one byte; guard the loop regardless.
    if (inner.remaining() == before) return codec_err(CodecErrc::kInvalidValue, what);
    out.push_back(std::move(item));
  }
  return out;
}

template <class T>
void encode_vector(Writer& w, const std::vector<T>& items) {
  w.vector([&](Writer& inner) {
    for (const auto& item : items) item.encode(inner);
  });
}

template <class T>
CodecResult<std::optional<T>> decode_optional(Reader& r, const char* what) {
  TALVIR_TRY(present, r.presence(what));
  if (!present) return std::optional<T>{};
  TALVIR_TRY(item, T::decode(r));
  return std::optional<T>{std::move(item)};
}

template <class T>
void encode_optional(Writer& w, const std::optional<T>& item) {
  w.u8(item ? 1 : 0);
  if (item) item->encode(w);
}

// Vectors of uint16 (capability lists) and uint32 (unmerged leaves).
CodecResult<std::vector<uint16_t>> decode_u16_vector(Reader& r, const char* what);
void encode_u16_vector(Writer& w, const std::vector<uint16_t>& v);
CodecResult<std::vector<uint32_t>> decode_u32_vector(Reader& r, const char* what);
void encode_u32_vector(Writer& w, const std::vector<uint32_t>& v);

// Decodes a whole buffer as one T: trailing bytes are an error.
template <class T>
CodecResult<T> decode_all(ByteView in, size_t max_vector_size = kDefaultMaxVectorSize) {
  Reader r(in, max_vector_size);
  TALVIR_TRY(v, T::decode(r));
  TALVIR_TRY_VOID(r.finish("trailing bytes"));
  return v;
}

template <class T>
CodecResult<Bytes> encode_all(const T& v) {
  Writer w;
  v.encode(w);
  return std::move(w).finish();
}

// For structures that carry secrets (GroupSecrets, plaintext contents).
template <class T>
CodecResult<SecretBytes> encode_secret(const T& v) {
  Writer w;
  v.encode(w);
  return std::move(w).finish_secret();
}

}  // namespace talvir::mls::protocol
