/*
 * Builds the byte strings behind a call packet and seals or opens its frame with HPKE. For
 * sending, the packet's ids and key id go into the associated data, the frame is sealed with it,
 * and only then can the statement be built, because it hashes the sealed bytes. Opening succeeds
 * only with the same associated data, so the receiver rebuilds it from the packet it got. No state
 * is kept between calls. Wrong key sizes and failed HPKE operations give an empty result, while a
 * failed key derivation or a wrong fixed layout is fatal.
 */
#include "core/bridge/call/call_hpke.h"

#include <cstring>

#include "base/endian.h"
#include "base/fatal.h"
#include "base/hex.h"
#include "base/labels.h"
#include "crypto/hash.h"
#include "crypto/hpke.h"

namespace talvir::core::call {
namespace {

constexpr uint8_t kFormatVersion = 1;

// The size is tested before the copy, so memcpy reads N bytes only from a buffer holding exactly
// N. Adding a field to a layout without changing its size constant ends in fatal.
template <size_t N>
std::array<uint8_t, N> exactly(const ByteWriter& w) {
  if (w.size() != N) fatal("call packet layout has the wrong size");
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), w.view().data(), N);
  return out;
}

// A label with its terminating zero byte and the format version.
ByteWriter labelled(std::string_view label, size_t reserve) {
  ByteWriter w(reserve);
  w.bytes(as_bytes(label)).u8(0).u8(kFormatVersion);
  return w;
}

std::string sha256_hex(const ByteWriter& w) { return hex_encode(crypto::sha256(w.view())); }

}  // namespace

CallHpkeKeyPair generate_call_hpke_key_pair(Rng& rng) {
  SecretBytes ikm(kCallKeySize);
  rng.fill(std::span<uint8_t>(ikm.data(), ikm.size()));
  auto pair = crypto::hpke::derive_key_pair(ikm);
  if (!pair) fatal("call key derivation failed");
  return CallHpkeKeyPair{std::move(pair->private_key), std::move(pair->public_key)};
}

CallKeyId call_hpke_key_id(ByteView public_key) {
  auto digest = crypto::sha256(public_key);
  CallKeyId id;
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

CallKeyId call_hpke_key_id(const CallHpkeKeyPair& pair) { return call_hpke_key_id(pair.public_key); }

std::string call_hpke_key_id_text(const CallKeyId& id) { return hex_encode(id); }

namespace detail {

// The result is enc with the ciphertext appended, which open_call_packet_with splits again at
// kCallEncSize. Mind the argument order: seal_base takes aad before frame, the reverse of this
// function.
std::optional<Bytes> seal_call_packet_with(ByteView recipient_public, ByteView info, ByteView frame, ByteView aad,
                                           Rng& rng) {
  if (recipient_public.size() != kCallKeySize) return std::nullopt;
  auto sealed = crypto::hpke::seal_base(recipient_public, info, aad, frame, rng);
  if (!sealed) return std::nullopt;
  Bytes out = std::move(sealed->enc);
  out.insert(out.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  return out;
}

std::optional<Bytes> open_call_packet_with(ByteView secret_key, ByteView info, ByteView sealed, ByteView aad) {
  // Exactly 32 bytes are refused too, since no ciphertext would follow the encapsulated key. This
  // test also keeps first() and subspan() below within the input.
  if (sealed.size() <= kCallEncSize || secret_key.size() != kCallKeySize) return std::nullopt;
  auto frame = crypto::hpke::open_base(sealed.first(kCallEncSize), secret_key, info, aad, sealed.subspan(kCallEncSize));
  if (!frame) return std::nullopt;
  return std::move(frame).value();
}

}  // namespace detail

std::optional<Bytes> seal_call_packet(ByteView recipient_public, ByteView frame, ByteView aad) {
  return detail::seal_call_packet_with(recipient_public, as_bytes(labels::kCallHpkeInfo), frame, aad,
                                       OsRng::instance());
}

std::optional<Bytes> open_call_packet(ByteView secret_key, ByteView sealed, ByteView aad) {
  return detail::open_call_packet_with(secret_key, as_bytes(labels::kCallHpkeInfo), sealed, aad);
}

std::array<uint8_t, kCallAadSize> call_packet_aad(const CallPacket& p) {
  ByteWriter w(kCallAadSize);
  w.bytes(p.group_id.view()).bytes(p.sender.view()).bytes(p.recipient.view()).bytes(p.key_id);
  return exactly<kCallAadSize>(w);
}

std::array<uint8_t, kCallStatementSize> call_packet_statement(const CallPacket& p) {
  // With a 15-byte label the sum is 15 + 2 for the prefix, 48 for three ids, 16 for the call id, 1
  // + 8 + 8 for kind, sequence and expiry, 8 for the key id and 32 for the digest: 138.
  ByteWriter w = labelled(labels::kCallStatementLabel, kCallStatementSize);
  w.bytes(p.group_id.view())
      .bytes(p.sender.view())
      .bytes(p.recipient.view())
      .bytes(p.call_id)
      .u8(p.kind)
      .u64le(p.sequence)
      .u64le(p.expires_at)
      .bytes(p.key_id)
      .bytes(crypto::sha256(p.sealed));
  return exactly<kCallStatementSize>(w);
}

Bytes capability_signature_message(const GroupId& group, const ParticipantId& owner, ByteView public_key,
                                   std::string_view membership_generation, uint64_t expires_at) {
  // The 58 covers a 16-byte label, the zero and version bytes, two 16-byte ids and the 8-byte
  // expiry.
  ByteWriter w = labelled(labels::kCallCapabilityLabel, 58 + public_key.size() + membership_generation.size());
  w.bytes(group.view()).bytes(owner.view()).bytes(public_key).bytes(as_bytes(membership_generation)).u64le(expires_at);
  return w.take();
}

std::string call_delivery_key(const GroupId& group, const CallFrame& f) {
  ByteWriter w = labelled(labels::kCallDeliveryLabel, 83);
  w.bytes(group.view())
      .bytes(f.call_id)
      .bytes(f.recipient.view())
      .u64be(f.sequence)
      .u32be(f.media_epoch)
      .u8(static_cast<uint8_t>(f.kind));
  return sha256_hex(w);
}

std::string call_inbound_dedupe_key(const GroupId& group, const CallPacket& p) {
  ByteWriter w = labelled(labels::kCallDedupeLabel, 77 + p.sealed.size());
  // Sequence is big-endian here and in the delivery key but little-endian in the signed statement;
  // changing either yields different bytes for the same packet.
  w.bytes(group.view()).bytes(p.sender.view()).bytes(p.call_id).u64be(p.sequence).bytes(p.sealed);
  return sha256_hex(w);
}

void zeroize_secret32(std::span<uint8_t, 32> secret) { secure_wipe(secret.data(), secret.size()); }

}  // namespace talvir::core::call
