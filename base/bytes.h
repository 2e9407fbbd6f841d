#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace talvir {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// An allocator whose resize leaves new elements as they come (unset), for
// buffers that a writer fills whole at once: a cipher's output zero-filled
// first costs a large text a whole extra pass over its memory.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
// Bytes whose resize(n) does not zero what it adds.
using RawBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;
inline bool operator==(const RawBytes& a, const Bytes& b) { return std::ranges::equal(a, b); }
inline Bytes to_bytes(const RawBytes& b) { return Bytes(b.begin(), b.end()); }

inline ByteView as_bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(ByteView b) { return std::string(b.begin(), b.end()); }
// Constant-time comparison for secrets and tags.
bool equal_ct(ByteView a, ByteView b);

}  // namespace talvir
