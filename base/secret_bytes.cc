/*
 * Manages a heap buffer whose contents are cleansed before the block is freed. Growth goes through
 * reserve_exact(), which copies the bytes to a new block and wipes the old one. Assignment and the
 * destructor release through clear(). size_ stays within cap_, and a moved-from object is empty
 * and owns nothing.
 */
#include "base/secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace talvir {

void secure_wipe(void* p, size_t n) {
  // A plain memset just before a free may be removed as a dead store; OPENSSL_cleanse is made not
  // to be.
  if (p && n) OPENSSL_cleanse(p, n);
}

void wipe_string(std::string& s) {
  if (s.capacity() > 0) secure_wipe(s.data(), s.capacity());
  s.clear();
}

bool equal_ct(ByteView a, ByteView b) {
  // A length mismatch returns early, so timing can show that lengths differ, but not where equally
  // long contents do.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes::SecretBytes(size_t n) { resize(n); }
SecretBytes::SecretBytes(ByteView v) { append(v); }
SecretBytes::SecretBytes(std::initializer_list<uint8_t> v) {
  reserve_exact(v.size());
  for (uint8_t b : v) data_[size_++] = b;
}
SecretBytes::SecretBytes(const SecretBytes& o) { append(o.view()); }
SecretBytes::SecretBytes(SecretBytes&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
  // Without this reset both objects would free the same block.
  o.data_ = nullptr;
  o.size_ = o.cap_ = 0;
}
SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  // On self-assignment clear() would destroy the bytes about to be copied.
  if (this != &o) {
    clear();
    append(o.view());
  }
  return *this;
}
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    clear();
    data_ = o.data_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  return *this;
}
SecretBytes::~SecretBytes() { clear(); }

SecretBytes SecretBytes::take(Bytes& v) {
  SecretBytes s{ByteView(v)};
  // Must come before v.clear(), because this overload wipes only size() bytes.
  secure_wipe(v);
  v.clear();
  v.shrink_to_fit();
  return s;
}

void SecretBytes::reserve_exact(size_t n) {
  if (n <= cap_) return;
  auto* fresh = new uint8_t[n];
  if (size_) std::memcpy(fresh, data_, size_);
  if (data_) {
    secure_wipe(data_, cap_);
    delete[] data_;
  }
  data_ = fresh;
  cap_ = n;
}

// Growing zero-fills the new bytes. Shrinking wipes the cut tail at once but keeps the capacity.
void SecretBytes::resize(size_t n) {
  if (n > cap_) reserve_exact(n);
  if (n > size_)
    std::memset(data_ + size_, 0, n - size_);
  else if (n < size_)
    secure_wipe(data_ + n, size_ - n);
  size_ = n;
}

void SecretBytes::append(ByteView v) {
  if (v.empty()) return;
  // Grows to the exact size, so every append beyond the capacity reallocates unless reserve() made
  // room first.
  reserve_exact(size_ + v.size());
  std::memcpy(data_ + size_, v.data(), v.size());
  size_ += v.size();
}

void SecretBytes::clear() {
  if (data_) {
    secure_wipe(data_, cap_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = cap_ = 0;
}

bool SecretBytes::operator==(const SecretBytes& o) const { return equal_ct(view(), o.view()); }

}  // namespace talvir
