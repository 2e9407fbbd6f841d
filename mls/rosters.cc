/*
 * Builds lists that map a leaf index to a participant, limits how far back the per-epoch map
 * reaches, and converts that map to and from bytes. A slot's position is its leaf index, so empty
 * slots are written out too. The codec reports its failures through one helper, and decoding
 * succeeds only when the input is consumed exactly.
 */
#include "mls/rosters.h"

#include <string>

#include "base/endian.h"

namespace talvir::mls {
namespace {
constexpr std::string_view kMagic = "ER01";
constexpr uint8_t kEmpty = 0x00;
constexpr uint8_t kOccupied = 0x01;
constexpr size_t kMaxCount = 65'535;

Err<MlsError> codec_error(std::string_view what) {
  return err(MlsError::provider("epoch roster codec: " + std::string(what)));
}
}  // namespace

RosterSlots roster_slots(std::span<const protocol::Member> members) {
  RosterSlots slots;
  for (const protocol::Member& m : members) {
    // Members may come in any leaf order, and skipped leaves stay empty. Widening first does the +
    // 1 in size_t.
    if (slots.size() <= m.leaf) slots.resize(size_t{m.leaf} + 1);
    const auto& c = m.credential;
    if (c.credential_type == protocol::CredentialType::kBasic) slots[m.leaf] = ParticipantId::from_bytes(c.identity);
  }
  return slots;
}

void put_epoch_roster(EpochRosters& rosters, uint64_t epoch, RosterSlots slots) {
  rosters[epoch] = std::move(slots);
  // The guard prevents unsigned wrap: epoch 2 gives bound 0, while epoch 7 gives bound 4 and drops
  // 3 and lower.
  const uint64_t bound = epoch < kRosterPastEpochs ? 0 : epoch - kRosterPastEpochs;
  rosters.erase(rosters.begin(), rosters.lower_bound(bound));
}

Result<Bytes, MlsError> encode_rosters(const EpochRosters& rosters) {
  if (rosters.size() > kMaxCount) return codec_error("too many epochs");
  ByteWriter w;
  w.bytes(as_bytes(kMagic)).u16be(static_cast<uint16_t>(rosters.size()));
  for (const auto& [epoch, slots] : rosters) {
    // The count field is a u16, so without this check 65536 slots would be written as 0.
    if (slots.size() > kMaxCount) return codec_error("too many roster slots");
    w.u64be(epoch).u16be(static_cast<uint16_t>(slots.size()));
    for (const auto& s : slots) {
      if (!s) {
        w.u8(kEmpty);
      } else {
        w.u8(kOccupied).bytes(s->view());
      }
    }
  }
  return w.take();
}

Result<EpochRosters, MlsError> decode_rosters(ByteView bytes) {
  // Taking the first four bytes of a shorter span would be undefined behaviour.
  if (bytes.size() < 4) return codec_error("truncated");
  if (to_string(bytes.first(4)) != kMagic) return codec_error("unknown version");
  ByteReader r(bytes.subspan(4));
  auto count = r.u16be();
  if (!count) return codec_error("truncated");
  if (*count > kRosterFileMaxEpochs) return codec_error("epoch window exceeds retention");
  EpochRosters out;
  for (uint16_t e = 0; e < *count; ++e) {
    auto epoch = r.u64be();
    auto n = epoch ? r.u16be() : std::nullopt;
    if (!epoch || !n) return codec_error("truncated");
    RosterSlots slots;
    slots.reserve(*n);
    for (uint16_t i = 0; i < *n; ++i) {
      auto marker = r.u8();
      if (!marker) return codec_error("truncated");
      if (*marker == kEmpty) {
        slots.emplace_back();
      } else if (*marker == kOccupied) {
        auto id = r.bytes(ParticipantId::kSize);
        if (!id) return codec_error("truncated");
        slots.push_back(ParticipantId::from_bytes(*id));
      } else {
        return codec_error("invalid slot marker");
      }
    }
    // Epochs may arrive in any order, but emplace does not overwrite, so a repeated one is
    // refused.
    if (!out.emplace(*epoch, std::move(slots)).second) return codec_error("duplicate epoch");
  }
  if (!r.empty()) return codec_error("trailing bytes");
  return out;
}

}  // namespace talvir::mls
