#pragma once
// Who sat in which leaf, per epoch: a leaf index names a participant only
// within one epoch, so each group keeps the slot list of its current epoch
// and the three before it, stored as "ER01" (all integers big-endian):
//   "ER01", u16 epoch count, then per epoch: u64 epoch, u16 slot count, and
//   per slot 0x00 (empty) or 0x01 followed by the 16-byte participant id.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/result.h"
#include "mls/engine.h"
#include "mls/protocol/group.h"

namespace talvir::mls {

using RosterSlots = std::vector<std::optional<ParticipantId>>;
using EpochRosters = std::map<uint64_t, RosterSlots>;

inline constexpr uint64_t kRosterPastEpochs = 3;
inline constexpr size_t kRosterFileMaxEpochs = 4;

// Indexed by leaf up to the highest member leaf; a slot is empty unless its
// leaf holds a basic credential of exactly 16 bytes.
RosterSlots roster_slots(std::span<const protocol::Member> members);
// Puts `slots` under `epoch` and drops the epochs below epoch - 3 (0 at least).
void put_epoch_roster(EpochRosters& rosters, uint64_t epoch, RosterSlots slots);

// Failures are "epoch roster codec: {}".
Result<Bytes, MlsError> encode_rosters(const EpochRosters& rosters);
Result<EpochRosters, MlsError> decode_rosters(ByteView bytes);

}  // namespace talvir::mls
