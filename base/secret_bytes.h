#pragma once
// Bytes that hold a secret: wiped with OPENSSL_cleanse whenever the buffer is
// released, including on every copy and reallocation.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "base/bytes.h"

namespace talvir {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n);
  explicit SecretBytes(ByteView v);
  SecretBytes(std::initializer_list<uint8_t> v);
  SecretBytes(const SecretBytes& o);
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes();

  // Takes ownership of the contents of v and wipes v.
  static SecretBytes take(Bytes& v);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  ByteView view() const { return ByteView(data_, size_); }
  operator ByteView() const { return view(); }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

  void resize(size_t n);
  void append(ByteView v);
  // Room for `n` bytes, so that appends up to it move nothing.
  void reserve(size_t n) { reserve_exact(n); }
  void clear();  // wipes and releases
  bool operator==(const SecretBytes& o) const;

 private:
  void reserve_exact(size_t n);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Wipes any buffer in place.
void secure_wipe(void* p, size_t n);
inline void secure_wipe(Bytes& b) { secure_wipe(b.data(), b.size()); }
inline void secure_wipe(RawBytes& b) { secure_wipe(b.data(), b.size()); }
// Wipes a text over its whole capacity (earlier, longer contents too) and
// empties it.
void wipe_string(std::string& s);

}  // namespace talvir
