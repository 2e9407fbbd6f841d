#pragma once
// Ids for tests: the first byte is the number, the rest zero.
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
inline GroupId gid(uint8_t n) { return id_of<GroupId>(n); }
inline ParticipantId pid(uint8_t n) { return id_of<ParticipantId>(n); }
inline AttachmentId aid(uint8_t n) { return id_of<AttachmentId>(n); }

}  // namespace talvir::test_ids
