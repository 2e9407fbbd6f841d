/*
 * Gives each kind of identifier a type of its own over the same 16 bytes, so that the compiler
 * refuses one kind where another is wanted. A tag struct makes the types distinct and supplies the
 * name that redacted() prints, and both stream output and fmt go through redacted(). The member
 * templates that need the hex and random helpers are defined at the foot, after those headers are
 * included.
 */
#pragma once
// 16-byte identifiers. Their value never reaches a diagnostic: printing one
// gives "GroupId(<redacted>)"; the page and file names get the explicit texts.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/bytes.h"

namespace talvir {

// A declaration is enough here, as random() takes the generator by reference.
class Rng;

struct Id16Bytes {
  std::array<uint8_t, 16> bytes{};
};

std::string uuid_text(const std::array<uint8_t, 16>& b);
std::optional<std::array<uint8_t, 16>> parse_uuid_text(std::string_view s);

template <class Tag>
class Id16 {
 public:
  static constexpr size_t kSize = 16;
  constexpr Id16() = default;
  explicit constexpr Id16(const std::array<uint8_t, 16>& b) : b_(b) {}

  static std::optional<Id16> from_bytes(ByteView v) {
    if (v.size() != kSize) return std::nullopt;
    Id16 id;
    std::memcpy(id.b_.data(), v.data(), kSize);
    return id;
  }
  static std::optional<Id16> from_uuid_text(std::string_view s) {
    auto b = parse_uuid_text(s);
    if (!b) return std::nullopt;
    return Id16(*b);
  }
  // A fresh random id (version-4 UUID layout).
  static Id16 random(Rng& rng);

  const std::array<uint8_t, 16>& bytes() const { return b_; }
  ByteView view() const { return ByteView(b_.data(), b_.size()); }
  Bytes to_vec() const { return Bytes(b_.begin(), b_.end()); }
  // 36-character lower-case hyphenated text.
  std::string to_uuid_text() const { return uuid_text(b_); }
  // 32 lower-case hex digits (file names, attachment ids).
  std::string to_hex() const;
  std::string redacted() const { return std::string(Tag::kName) + "(<redacted>)"; }

  // Compares the bytes in order from the first and brings equality with it; ids of different tags
  // do not compare.
  auto operator<=>(const Id16&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
};

template <class Tag>
std::ostream& operator<<(std::ostream& os, const Id16<Tag>& id) {
  return os << id.redacted();
}

// The last semicolon is left to the place of use.
#define TALVIR_DEFINE_ID(Name)                       \
  struct Name##Tag {                                 \
    static constexpr std::string_view kName = #Name; \
  };                                                 \
  using Name = Id16<Name##Tag>

TALVIR_DEFINE_ID(GroupId);
TALVIR_DEFINE_ID(ParticipantId);
TALVIR_DEFINE_ID(AttachmentId);
TALVIR_DEFINE_ID(InstallationId);
TALVIR_DEFINE_ID(MessageId);
TALVIR_DEFINE_ID(CallId);
TALVIR_DEFINE_ID(ParcelId);

}  // namespace talvir

template <class Tag>
struct std::hash<talvir::Id16<Tag>> {
  size_t operator()(const talvir::Id16<Tag>& id) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    // Multiplying one half first keeps ids whose two halves are equal from all falling on the same
    // hash, as a plain a ^ b would make them.
    return std::hash<uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};

// The inherited parse() accepts string format specs, so width and alignment apply to the redacted
// text.
template <class Tag>
struct fmt::formatter<talvir::Id16<Tag>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const talvir::Id16<Tag>& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.redacted(), ctx);
  }
};

#include "base/hex.h"
#include "base/rng.h"

namespace talvir {
template <class Tag>
std::string Id16<Tag>::to_hex() const {
  return hex_encode(view());
}
template <class Tag>
Id16<Tag> Id16<Tag>::random(Rng& rng) {
  std::array<uint8_t, 16> b;
  rng.fill(b);
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xAB
  // becomes 0x4B here, and 0xFF becomes 0xBF below.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return Id16(b);
}
}  // namespace talvir
