#pragma once
// Sealing of call frames for one peer's call key (HPKE base mode, single
// shot), the statement the sender signs over a sealed packet, the message
// signed when a call key is published, and the keys that name a signal on
// the way out and a packet on the way in. Pure functions apart from the
// random source of key generation and encapsulation.
//
// Order on receipt: the caller verifies the statement's signature and that
// the packet's key id is its own key's id before it opens anything.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "core/bridge/call/frames.h"

namespace talvir::core::call {

inline constexpr size_t kCallKeySize = 32;
inline constexpr size_t kCallEncSize = 32;
inline constexpr size_t kCallAadSize = 56;
inline constexpr size_t kCallStatementSize = 138;

// The first 8 bytes of SHA-256 over the public key, in digest order.
using CallKeyId = std::array<uint8_t, 8>;

struct CallHpkeKeyPair {
  SecretBytes secret_key;  // 32 bytes, never leaves the device
  Bytes public_key;        // 32 bytes
};

// A sealed and signed call frame as it crosses the relay.
struct CallPacket {
  GroupId group_id;
  ParticipantId sender;
  ParticipantId recipient;
  CallIdBytes call_id{};
  uint8_t kind = 0;
  uint64_t sequence = 0;
  uint64_t expires_at = 0;  // Unix seconds
  CallKeyId key_id{};
  Bytes sealed;
  Bytes signature;
  bool operator==(const CallPacket&) const = default;
};

// DeriveKeyPair over 32 bytes of the random source; a failing source is fatal.
CallHpkeKeyPair generate_call_hpke_key_pair(Rng& rng = OsRng::instance());

CallKeyId call_hpke_key_id(ByteView public_key);
CallKeyId call_hpke_key_id(const CallHpkeKeyPair& pair);
// 16 lower-case hex digits, the call service's "hpke_kid".
std::string call_hpke_key_id_text(const CallKeyId& id);

// Encapsulated key (32 bytes) followed by the ciphertext and tag; nothing
// when the public key is not 32 bytes.
std::optional<Bytes> seal_call_packet(ByteView recipient_public, ByteView frame, ByteView aad);
// The frame, or nothing unless the tag verifies. See the order above.
std::optional<Bytes> open_call_packet(ByteView secret_key, ByteView sealed, ByteView aad);

std::array<uint8_t, kCallAadSize> call_packet_aad(const CallPacket& packet);
std::array<uint8_t, kCallStatementSize> call_packet_statement(const CallPacket& packet);
Bytes capability_signature_message(const GroupId& group, const ParticipantId& owner, ByteView public_key,
                                   std::string_view membership_generation, uint64_t expires_at);

// 64 lower-case hex digits. The delivery key names the signal (not its
// sealing), so every post of one signal carries the same key; the dedupe key
// covers the sealed bytes as received.
std::string call_delivery_key(const GroupId& group, const CallFrame& frame);
std::string call_inbound_dedupe_key(const GroupId& group, const CallPacket& packet);

void zeroize_secret32(std::span<uint8_t, 32> secret);

namespace detail {
// The seal and open above with the HPKE info and the random source given, so
// that published test vectors run through the same code.
std::optional<Bytes> seal_call_packet_with(ByteView recipient_public, ByteView info, ByteView frame, ByteView aad,
                                           Rng& rng);
std::optional<Bytes> open_call_packet_with(ByteView secret_key, ByteView info, ByteView sealed, ByteView aad);
}  // namespace detail

}  // namespace talvir::core::call
