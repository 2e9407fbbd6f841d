/*
 * Builds and parses STUN messages, and cuts a TURN byte stream into frames. On the way out,
 * stun_encode writes the header and padded attributes, then the integrity code if a key is given;
 * a fingerprint, if wanted, is appended last because it covers everything before it. On the way
 * in, take_stream_frames yields whole frames and stun_decode parses one. Decoding checks neither
 * integrity nor fingerprint: those have their own functions, which work on the raw frame because
 * the codes cover its exact bytes.
 */
#include "call/turn/stun.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "base/endian.h"
#include "crypto/hash.h"

namespace talvir::turn {
namespace {

// The class bits sit at positions 4 and 8 of the type, so the method is split around them. Method
// 4 with class value 2 gives 0x0104, which stun_decode takes apart again.
uint16_t message_type(uint16_t method, StunClass cls) {
  const auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                               ((c & 1) << 4) | ((c & 2) << 7));
}

void put_u16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Big-endian and without a bounds check: callers make sure that at + 1 is inside the view.
uint16_t get_u16(ByteView b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

// Addresses are XORed with the magic cookie, then (IPv6) the transaction id.
std::array<uint8_t, 16> xor_mask(const TransactionId& id) {
  std::array<uint8_t, 16> m{};
  for (int i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(m.data() + 4, id.data(), id.size());
  return m;
}

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminating null, which a string_view does not promise.
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string SocketAddress::to_string() const {
  return ip.v6 ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  // In "[::1]:80" the "]:" is found at 4, so the host is "::1" and the port "80".
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep the sum far from overflow; 99999 is refused by the range check below.
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  auto ip = IpAddress::parse(host);
  // Brackets are required for IPv6 and refused for IPv4, so "::1:80" fails although its host part
  // parses.
  if (!ip || p > 0xFFFF || ip->v6 != text.starts_with('[')) return std::nullopt;
  return SocketAddress{*ip, static_cast<uint16_t>(p)};
}

// Later duplicates are ignored. The pointer goes into the message and may dangle once an attribute
// is added.
const Bytes* StunMessage::first(uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a.value;
  return nullptr;
}

StunMessage& StunMessage::add(uint16_t type, Bytes value) {
  attributes.push_back({type, std::move(value)});
  return *this;
}

Bytes stun_encode(const StunMessage& m, const ByteView* key) {
  ByteWriter w;
  w.u16be(message_type(m.method, m.cls)).u16be(0).u32be(kMagicCookie).bytes(m.transaction_id);
  for (const auto& a : m.attributes) {
    // The length field leaves out the padding: a value of 5 bytes is written with length 5 and
    // three zero bytes after it.
    w.u16be(a.type).u16be(static_cast<uint16_t>(a.value.size())).bytes(a.value);
    for (size_t i = a.value.size(); i % 4 != 0; ++i) w.u8(0);
  }
  Bytes out = w.take();
  if (key) {
    // The code is computed with a header length that already counts its own 24-byte attribute.
    // With 8 bytes of attributes the length is 8 + 4 + 20 = 32.
    put_u16(out, 2, static_cast<uint16_t>(out.size() - kHeaderSize + 4 + kIntegritySize));
    auto mac = crypto::hmac_sha1(*key, out);
    ByteWriter tail;
    tail.u16be(attr::kMessageIntegrity).u16be(kIntegritySize).bytes(mac);
    out.insert(out.end(), tail.view().begin(), tail.view().end());
  }
  put_u16(out, 2, static_cast<uint16_t>(out.size() - kHeaderSize));
  return out;
}

std::optional<StunMessage> stun_decode(ByteView b) {
  // A STUN message starts with two zero bits, so a first byte of 64 or more is something else.
  if (b.size() < kHeaderSize || b[0] >= 64) return std::nullopt;
  ByteReader r(b.subspan(4, 4));
  if (r.u32be() != kMagicCookie) return std::nullopt;
  const size_t end = kHeaderSize + get_u16(b, 2);
  if (end > b.size()) return std::nullopt;
  const uint16_t type = get_u16(b, 0);
  StunMessage m;
  m.method = static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.transaction_id.data(), b.data() + 8, m.transaction_id.size());
  size_t at = kHeaderSize;
  while (end - at >= 4) {
    const uint16_t t = get_u16(b, at);
    const size_t len = get_u16(b, at + 2);
    if (len > end - at - 4) return std::nullopt;
    m.attributes.push_back({t, Bytes(b.begin() + at + 4, b.begin() + at + 4 + len)});
    at += 4 + padded(len);
    // Padding may run past the end. With a header length of 7 and a 3-byte value, at becomes 28
    // and end is 27; without this break the unsigned end - at would wrap and the loop would read
    // on.
    if (at >= end) break;
  }
  return m;
}

bool stun_integrity_verifies(ByteView frame, ByteView key) {
  if (frame.size() < kHeaderSize) return false;
  const size_t end = std::min(frame.size(), kHeaderSize + get_u16(frame, 2));
  size_t at = kHeaderSize;
  while (end > at && end - at >= 4) {
    const uint16_t t = get_u16(frame, at);
    const size_t len = get_u16(frame, at + 2);
    if (len > end - at - 4) return false;
    if (t == attr::kMessageIntegrity) {
      if (len != kIntegritySize) return false;
      Bytes covered(frame.begin(), frame.begin() + at);
      // Restores the length the sender hashed, whatever follows. With the attribute at 28 and a
      // fingerprint after it, the header says 40 but the code was made with 32.
      put_u16(covered, 2, static_cast<uint16_t>(at - kHeaderSize + 4 + kIntegritySize));
      auto mac = crypto::hmac_sha1(key, covered);
      return equal_ct(mac, frame.subspan(at + 4, kIntegritySize));
    }
    at += 4 + padded(len);
  }
  // A message without the attribute counts as not verified.
  return false;
}

namespace {

constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kFingerprintSize = 8;

uint32_t fingerprint_of(ByteView covered) {
  return static_cast<uint32_t>(crc32(0, covered.data(), static_cast<uInt>(covered.size()))) ^ kFingerprintXor;
}

}  // namespace

void stun_append_fingerprint(Bytes& frame) {
  // The checksum covers a header length that already includes the fingerprint: a 52-byte frame
  // gets 52 - 20 + 8 = 40. Attributes added later would break it.
  put_u16(frame, 2, static_cast<uint16_t>(frame.size() - kHeaderSize + kFingerprintSize));
  const uint32_t crc = fingerprint_of(frame);
  ByteWriter tail;
  tail.u16be(attr::kFingerprint).u16be(4).u32be(crc);
  frame.insert(frame.end(), tail.view().begin(), tail.view().end());
}

bool stun_fingerprint_verifies(ByteView frame) {
  if (frame.size() < kHeaderSize + kFingerprintSize) return false;
  const size_t end = kHeaderSize + get_u16(frame, 2);
  // The frame must be exactly one message, and the fingerprint its last 8 bytes.
  if (end != frame.size()) return false;
  const size_t at = end - kFingerprintSize;
  if (get_u16(frame, at) != attr::kFingerprint || get_u16(frame, at + 2) != 4) return false;
  ByteReader r(frame.subspan(at + 4, 4));
  return *r.u32be() == fingerprint_of(frame.first(at));
}

Bytes stun_encode_xor_address(const SocketAddress& a, const TransactionId& id) {
  ByteWriter w;
  // The port is XORed with the cookie's upper half, 0x2112 in STUN, so 3478 (0x0D96) is sent as
  // 0x2C84.
  w.u8(0).u8(a.ip.v6 ? 2 : 1).u16be(static_cast<uint16_t>(a.port ^ (kMagicCookie >> 16)));
  const auto mask = xor_mask(id);
  const size_t n = a.ip.v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) w.u8(a.ip.bytes[i] ^ mask[i]);
  return w.take();
}

std::optional<SocketAddress> stun_decode_xor_address(ByteView v, const TransactionId& id) {
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  // An unknown family gives 0 and is refused; bytes after the address are ignored.
  const size_t n = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (n == 0 || v.size() < 4 + n) return std::nullopt;
  SocketAddress a;
  a.ip.v6 = family == 2;
  a.port = static_cast<uint16_t>(get_u16(v, 2) ^ (kMagicCookie >> 16));
  const auto mask = xor_mask(id);
  for (size_t i = 0; i < n; ++i) a.ip.bytes[i] = v[4 + i] ^ mask[i];
  return a;
}

std::optional<int> stun_error_code(const StunMessage& m) {
  const Bytes* v = m.first(attr::kErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  // The hundreds are in the low 3 bits of the third byte and the rest in the fourth: 4 and 38 make
  // 438.
  return ((*v)[2] & 7) * 100 + (*v)[3];
}

std::vector<Bytes> take_stream_frames(Bytes& buffer) {
  std::vector<Bytes> frames;
  size_t at = 0;
  while (buffer.size() - at >= 4) {
    const size_t len = get_u16(buffer, at + 2);
    // Both kinds of frame hold their length at offset 2, but STUN's leaves out a 20-byte header
    // and channel data's a 4-byte one plus padding. Channel data of length 5 takes 4 + 8 = 12
    // bytes, and its padding stays in the returned frame.
    const size_t whole = buffer[at] < 64 ? kHeaderSize + len : 4 + padded(len);
    // An incomplete frame stays in the buffer until the caller has appended more bytes.
    if (buffer.size() - at < whole) break;
    frames.emplace_back(buffer.begin() + at, buffer.begin() + at + whole);
    at += whole;
  }
  buffer.erase(buffer.begin(), buffer.begin() + at);
  return frames;
}

}  // namespace talvir::turn
