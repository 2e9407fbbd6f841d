#pragma once
// STUN messages as the TURN client sends and reads them: the header, the
// attributes it uses, XOR-coded addresses, MESSAGE-INTEGRITY (HMAC-SHA1) and
// the framing of STUN and ChannelData frames on a stream.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace talvir::turn {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kIntegritySize = 20;

enum class StunClass : uint8_t { Request, Indication, Success, Error };

namespace method {
inline constexpr uint16_t kBinding = 0x001;
inline constexpr uint16_t kAllocate = 0x003;
inline constexpr uint16_t kRefresh = 0x004;
inline constexpr uint16_t kSend = 0x006;
inline constexpr uint16_t kData = 0x007;
inline constexpr uint16_t kCreatePermission = 0x008;
}  // namespace method

namespace attr {
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
}  // namespace attr

using TransactionId = std::array<uint8_t, 12>;

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  auto operator<=>(const IpAddress&) const = default;
  // "192.0.2.1" or "2001:db8::1".
  std::string to_string() const;
  static std::optional<IpAddress> parse(std::string_view text);
};

struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;
  auto operator<=>(const SocketAddress&) const = default;
  // "192.0.2.1:3478" or "[2001:db8::1]:3478".
  std::string to_string() const;
  // The same two forms.
  static std::optional<SocketAddress> parse(std::string_view text);
};

struct StunAttribute {
  uint16_t type = 0;
  Bytes value;
};

struct StunMessage {
  uint16_t method = 0;  // 12 bits
  StunClass cls = StunClass::Request;
  TransactionId transaction_id{};
  std::vector<StunAttribute> attributes;

  const Bytes* first(uint16_t type) const;
  StunMessage& add(uint16_t type, Bytes value);
};

// With a key, MESSAGE-INTEGRITY over everything before it is appended last.
Bytes stun_encode(const StunMessage& m, const ByteView* key);
inline Bytes stun_encode(const StunMessage& m) { return stun_encode(m, nullptr); }
inline Bytes stun_encode(const StunMessage& m, ByteView key) { return stun_encode(m, &key); }
std::optional<StunMessage> stun_decode(ByteView bytes);

// True when the frame's first MESSAGE-INTEGRITY is the HMAC-SHA1 under `key`
// of the message up to it (attributes after it are not covered).
bool stun_integrity_verifies(ByteView frame, ByteView key);

// FINGERPRINT (CRC-32 of the message before it, XOR 0x5354554E) appended to
// an encoded message, and checked as the frame's last attribute.
void stun_append_fingerprint(Bytes& frame);
bool stun_fingerprint_verifies(ByteView frame);

Bytes stun_encode_xor_address(const SocketAddress& a, const TransactionId& id);
// IPv4 needs at least 8 bytes, IPv6 at least 20; other families fail.
std::optional<SocketAddress> stun_decode_xor_address(ByteView value, const TransactionId& id);

// The first ERROR-CODE of at least 4 bytes, as class * 100 + number.
std::optional<int> stun_error_code(const StunMessage& m);

// Cuts whole frames off the front of a stream buffer: a first byte below 64
// starts a STUN message of 20 + its length, anything else a ChannelData frame
// of 4 + its length rounded up to 4. Both lengths come from 16 bits, so a
// frame never exceeds kMaxStreamFrame and the buffer never holds more than
// that plus one read.
inline constexpr size_t kMaxStreamFrame = 4 + 0xFFFF + 1;
std::vector<Bytes> take_stream_frames(Bytes& buffer);

}  // namespace talvir::turn
