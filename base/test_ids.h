#pragma once
// Ids for tests: the first byte is the number, the rest zero; or, where a
// test needs ids of several kinds apart, a tag byte first and the number last.
#include <array>
#include <cstdint>

#include "base/ids.h"

namespace talvir::test_ids {

template <class Id>
Id id_of(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = n;
  return Id(b);
}
inline std::array<uint8_t, 16> tagged_bytes(uint8_t tag, uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = tag;
  b[15] = n;
  return b;
}
template <class Id>
Id tagged(uint8_t tag, uint8_t n) {
  return Id(tagged_bytes(tag, n));
}
inline GroupId gid(uint8_t n) { return id_of<GroupId>(n); }
inline ParticipantId pid(uint8_t n) { return id_of<ParticipantId>(n); }
inline AttachmentId aid(uint8_t n) { return id_of<AttachmentId>(n); }

}  // namespace talvir::test_ids
