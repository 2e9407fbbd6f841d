/*
 * Checks the call packet code against a published HPKE vector, against hand-computed byte layouts
 * and against altered input. The layout tests build a packet from known filler bytes and look for
 * them at fixed offsets, so a moved field shows up as a wrong byte. The change tests alter one
 * field of a fresh copy at a time and expect a different statement or key. Sealing tests go
 * through the public functions with the system random source, except for the vector, which needs
 * its random bytes supplied.
 */
#include "core/bridge/call/call_hpke.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/endian.h"
#include "base/labels.h"
#include "crypto/hash.h"
#include "crypto/testing/test_util.h"
#include "crypto/x25519.h"

namespace talvir::core::call {
namespace call_hpke_test {
using crypto::testing::hex;

// Hands out one given byte string, once, as the random source.
class GivenRng final : public Rng {
 public:
  explicit GivenRng(Bytes b) : bytes_(std::move(b)) {}
  // The ASSERT macros return from this function only, so on a second draw or a wrong length the
  // caller goes on with an unfilled buffer and the test is marked failed. The exact length match
  // also pins how many random bytes the code under test asks for.
  void fill(std::span<uint8_t> out) override {
    ASSERT_FALSE(used_);
    ASSERT_EQ(out.size(), bytes_.size());
    std::copy(bytes_.begin(), bytes_.end(), out.begin());
    used_ = true;
  }

 private:
  Bytes bytes_;
  bool used_ = false;
};

// Repeats one byte over the whole id, so a single byte read at an offset tells which id lies
// there.
template <class Id>
Id id_of(uint8_t b) {
  std::array<uint8_t, 16> a;
  a.fill(b);
  return Id(a);
}

// The three ids, the call id and the key id have different fillers, so swapping two of them
// changes the layout. The signature stays empty.
CallPacket packet() {
  CallPacket p;
  p.group_id = id_of<GroupId>(1);
  p.sender = id_of<ParticipantId>(2);
  p.recipient = id_of<ParticipantId>(3);
  p.call_id.fill(4);
  p.kind = 1;
  // Eight different bytes, so that reading them in the wrong byte order gives another number.
  p.sequence = 0x0102030405060708;
  p.expires_at = 1'800'000'000;
  p.key_id = {9, 9, 9, 9, 9, 9, 9, 9};
  p.sealed = Bytes(80, 0x55);
  return p;
}

TEST(CallHpke, Rfc9180BaseVectorThroughTheCallPath) {
  auto all = crypto::testing::load_testdata("hpke/rfc9180-x25519-sha256-aes128gcm.json");
  if (!all) TALVIR_TESTDATA_MISSING("hpke/rfc9180-x25519-sha256-aes128gcm.json");
  // Only the first vector and its first encryption are used: single-shot sealing matches sequence
  // number 0 of a context, and mode 0 is base mode.
  const auto& c = (*all)[0];
  ASSERT_EQ(c.at("mode").get<int>(), 0);
  auto field = [&](const nlohmann::json& j, const char* k) { return hex(j.at(k).get<std::string>()); };

  GivenRng ikm_r(field(c, "ikmR"));
  auto r = generate_call_hpke_key_pair(ikm_r);
  EXPECT_EQ(Bytes(r.secret_key.begin(), r.secret_key.end()), field(c, "skRm"));
  EXPECT_EQ(r.public_key, field(c, "pkRm"));

  const auto& v = c.at("encryptions")[0];
  ASSERT_EQ(v.at("seq").get<int>(), 0);
  Bytes info = field(c, "info"), aad = field(v, "aad"), pt = field(v, "pt");
  // The random source yields the ephemeral private key itself, not key material to derive one
  // from. The expected enc therefore comes out only if encapsulation uses the drawn bytes directly
  // as its private key.
  GivenRng ephemeral(field(c, "skEm"));
  auto sealed = detail::seal_call_packet_with(r.public_key, info, pt, aad, ephemeral);
  ASSERT_TRUE(sealed);
  // The call path returns one buffer, so the vector's enc and ct are joined before comparing.
  Bytes want = field(c, "enc");
  Bytes ct = field(v, "ct");
  want.insert(want.end(), ct.begin(), ct.end());
  EXPECT_EQ(*sealed, want);
  EXPECT_EQ(detail::open_call_packet_with(r.secret_key, info, *sealed, aad), pt);
  // The call path's own info label is bound in: the vector does not open under it.
  EXPECT_FALSE(open_call_packet(r.secret_key, *sealed, aad));
}

TEST(CallHpke, SealOpenAndEveryChangeRefused) {
  auto r = generate_call_hpke_key_pair();
  CallPacket p = packet();
  p.key_id = call_hpke_key_id(r);
  auto aad = call_packet_aad(p);
  Bytes frame = Bytes(300, 0x42);
  auto sealed = seal_call_packet(r.public_key, frame, aad);
  ASSERT_TRUE(sealed);
  // 32 bytes of encapsulated key, 300 of frame and a 16-byte tag make 348.
  ASSERT_EQ(sealed->size(), kCallEncSize + frame.size() + 16);
  EXPECT_EQ(open_call_packet(r.secret_key, *sealed, aad), frame);

  // The sealed bytes are untouched here; only the associated data differs, through the sender id.
  CallPacket other_sender = p;
  other_sender.sender = id_of<ParticipantId>(7);
  EXPECT_FALSE(open_call_packet(r.secret_key, *sealed, call_packet_aad(other_sender)));
  auto other = generate_call_hpke_key_pair();
  EXPECT_FALSE(open_call_packet(other.secret_key, *sealed, aad));
  // For 348 sealed bytes these are offsets 0 and 31, the ends of the encapsulated key, then 32,
  // the first ciphertext byte, and 347, the last tag byte.
  for (size_t at : {size_t{0}, kCallEncSize - 1, kCallEncSize, sealed->size() - 1}) {
    SCOPED_TRACE(at);
    Bytes changed = *sealed;
    changed[at] ^= 0x01;
    EXPECT_FALSE(open_call_packet(r.secret_key, changed, aad));
  }
  // A 31-byte and an empty secret are stopped by the size test, before HPKE runs.
  Bytes short_secret(r.secret_key.begin(), r.secret_key.end() - 1);
  EXPECT_FALSE(open_call_packet(short_secret, *sealed, aad));
  EXPECT_FALSE(open_call_packet({}, *sealed, aad));
}

TEST(CallHpke, WrongSizesGiveNothing) {
  auto r = generate_call_hpke_key_pair();
  Bytes aad(kCallAadSize, 1);
  for (size_t n : {31u, 33u, 0u}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(seal_call_packet(Bytes(n, 9), as_bytes("frame"), aad));
  }
  // 0 and 32 bytes fail the length test. 33 and 48 pass it, leaving 1 and 16 bytes after the
  // encapsulated key, so there the refusal has to come from HPKE.
  for (size_t n : {0u, 32u, 33u, 48u}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(open_call_packet(r.secret_key, Bytes(n, 0x77), aad));
    EXPECT_FALSE(open_call_packet(r.secret_key, Bytes(n, 0x00), aad));
  }
}

TEST(CallHpke, KeyPairAndKeyId) {
  auto a = generate_call_hpke_key_pair(), b = generate_call_hpke_key_pair();
  ASSERT_EQ(a.secret_key.size(), kCallKeySize);
  ASSERT_EQ(a.public_key.size(), kCallKeySize);
  EXPECT_NE(a.public_key, b.public_key);
  // Recomputes the public key from the secret one, which shows that the two halves belong together
  // and were not swapped.
  EXPECT_EQ(crypto::x25519_public_from_private(a.secret_key).value(), a.public_key);

  auto digest = crypto::sha256(a.public_key);
  CallKeyId want;
  std::copy_n(digest.begin(), 8, want.begin());
  EXPECT_EQ(call_hpke_key_id(a.public_key), want);
  EXPECT_EQ(call_hpke_key_id(a), want);
  EXPECT_EQ(call_hpke_key_id_text(want), hex_encode(digest).substr(0, 16));
  // Bytes below 0x10 must keep their leading zero, or the text would be shorter than 16 digits.
  EXPECT_EQ(call_hpke_key_id_text({0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x7f, 0x80}), "0001abcdef107f80");
}

TEST(CallHpke, AssociatedDataLayout) {
  CallPacket p = packet();
  auto aad = call_packet_aad(p);
  // 16 bytes each of 1, 2 and 3, then eight of 9: 56 in all. Comparing whole byte strings checks
  // the length as well.
  Bytes want;
  for (uint8_t b : {1, 2, 3}) want.insert(want.end(), 16, b);
  want.insert(want.end(), 8, 9);
  EXPECT_EQ(Bytes(aad.begin(), aad.end()), want);
}

TEST(CallHpke, StatementLayoutAndEveryFieldCounts) {
  CallPacket p = packet();
  auto s = call_packet_statement(p);
  static_assert(sizeof(s) == 138);
  // The label fills offsets 0 to 14, so the ids start at 17 and follow in steps of 16. The digest
  // starts at 106 and its 32 bytes end the 138.
  EXPECT_EQ(std::string(s.begin(), s.begin() + 15), labels::kCallStatementLabel);
  EXPECT_EQ(s[15], 0);
  EXPECT_EQ(s[16], 1);
  EXPECT_EQ(s[17], 1);  // group
  EXPECT_EQ(s[33], 2);  // sender
  EXPECT_EQ(s[49], 3);  // recipient
  EXPECT_EQ(s[65], 4);  // call
  EXPECT_EQ(s[81], 1);  // kind
  EXPECT_EQ(ByteReader(ByteView(s).subspan(82, 8)).u64le(), p.sequence);
  EXPECT_EQ(ByteReader(ByteView(s).subspan(90, 8)).u64le(), p.expires_at);
  EXPECT_EQ(s[98], 9);  // key id
  auto digest = crypto::sha256(p.sealed);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), s.begin() + 106));

  // Call id and key id are altered in their last byte, so a copy that stopped short would be
  // noticed. The sealed bytes count only through their digest, hence changes at both ends and in
  // length.
  std::vector<std::pair<const char*, std::function<void(CallPacket&)>>> changes = {
      {"group", [](CallPacket& q) { q.group_id = id_of<GroupId>(0x11); }},
      {"sender", [](CallPacket& q) { q.sender = id_of<ParticipantId>(0x12); }},
      {"recipient", [](CallPacket& q) { q.recipient = id_of<ParticipantId>(0x13); }},
      {"call", [](CallPacket& q) { q.call_id[15] ^= 1; }},
      {"kind", [](CallPacket& q) { q.kind = 2; }},
      {"sequence", [](CallPacket& q) { q.sequence += 1; }},
      {"expiry", [](CallPacket& q) { q.expires_at += 1; }},
      {"key id", [](CallPacket& q) { q.key_id[7] ^= 1; }},
      {"first sealed byte", [](CallPacket& q) { q.sealed[0] ^= 1; }},
      {"last sealed byte", [](CallPacket& q) { q.sealed.back() ^= 1; }},
      {"sealed length", [](CallPacket& q) { q.sealed.push_back(0); }},
  };
  for (auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    CallPacket q = packet();
    change(q);
    EXPECT_NE(call_packet_statement(q), s);
  }
  // The signature is not part of what is signed.
  CallPacket signed_packet = packet();
  signed_packet.signature = Bytes(64, 1);
  EXPECT_EQ(call_packet_statement(signed_packet), s);
}

TEST(CallHpke, CapabilityMessageLayout) {
  Bytes pub(32, 0xee);
  std::string generation(64, 'f');
  Bytes m =
      capability_signature_message(id_of<GroupId>(1), id_of<ParticipantId>(2), pub, generation, 0x0102030405060708);
  // 50 bytes precede the public key: label 16, zero and version 2, two ids 32. The key then runs
  // to 82 and the generation text to 146, where the expiry starts.
  ASSERT_EQ(m.size(), 50u + 32 + 64 + 8);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 16), labels::kCallCapabilityLabel);
  EXPECT_EQ(m[16], 0);
  EXPECT_EQ(m[17], 1);
  EXPECT_EQ(m[18], 1);
  EXPECT_EQ(m[34], 2);
  EXPECT_EQ(m[50], 0xee);
  EXPECT_EQ(m[82], 'f');
  EXPECT_EQ(ByteReader(ByteView(m).last(8)).u64le(), 0x0102030405060708u);
}

bool lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(CallHpke, DeliveryKeyNamesTheSignalDedupeKeyTheSealedBytes) {
  auto r = generate_call_hpke_key_pair();
  GroupId g = id_of<GroupId>(1);
  // The payload is a valid answer, an SDP length of 0 with no text, because frame_call_signal
  // below refuses a malformed one.
  CallFrame f{CallFrameKind::Answer, {}, id_of<ParticipantId>(3), 5, 2, Bytes{0, 0, 0, 0}};
  f.call_id.fill(4);
  std::string delivery = call_delivery_key(g, f);
  EXPECT_TRUE(lower_hex64(delivery));

  // The layout: label, zero, version, ids, big-endian sequence and epoch, kind.
  ByteWriter in;
  in.bytes(as_bytes(labels::kCallDeliveryLabel)).u8(0).u8(1).bytes(g.view()).bytes(f.call_id);
  in.bytes(f.recipient.view()).u64be(5).u32be(2).u8(3);
  // After the label come 2 + 48 + 8 + 4 + 1 = 63 bytes, which leaves 20 for the label.
  ASSERT_EQ(in.size(), 83u);
  EXPECT_EQ(delivery, hex_encode(crypto::sha256(in.view())));

  CallPacket p = packet();
  p.call_id = f.call_id;
  p.sequence = f.sequence;
  Bytes frame = frame_call_signal(f).value();
  auto first = seal_call_packet(r.public_key, frame, call_packet_aad(p));
  // Same frame, key and associated data, yet other bytes, since each sealing draws a new ephemeral
  // key. That is what separates the two dedupe keys below.
  auto second = seal_call_packet(r.public_key, frame, call_packet_aad(p));
  ASSERT_TRUE(first && second);
  p.sealed = *first;
  std::string dedupe_first = call_inbound_dedupe_key(g, p);
  EXPECT_EQ(call_inbound_dedupe_key(g, p), dedupe_first);  // the same stored packet again
  p.sealed = *second;
  EXPECT_NE(call_inbound_dedupe_key(g, p), dedupe_first);
  EXPECT_TRUE(lower_hex64(dedupe_first));
  EXPECT_EQ(call_delivery_key(g, f), delivery);  // the signal, not its sealing

  std::vector<std::pair<const char*, std::function<void(CallFrame&)>>> changes = {
      {"sequence", [](CallFrame& x) { x.sequence += 1; }},
      {"epoch", [](CallFrame& x) { x.media_epoch += 1; }},
      {"kind", [](CallFrame& x) { x.kind = CallFrameKind::Offer; }},
      {"call", [](CallFrame& x) { x.call_id[0] ^= 1; }},
      {"recipient", [](CallFrame& x) { x.recipient = id_of<ParticipantId>(8); }},
  };
  for (auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    CallFrame x = f;
    change(x);
    EXPECT_NE(call_delivery_key(g, x), delivery);
  }
  CallFrame other_payload = f;
  // A well-formed answer again, now one byte of SDP, to show that the payload does not enter the
  // delivery key.
  other_payload.payload = Bytes{0, 0, 0, 1, 'v'};
  EXPECT_EQ(call_delivery_key(g, other_payload), delivery);
  EXPECT_NE(call_delivery_key(id_of<GroupId>(9), f), delivery);
}

TEST(CallHpke, ZeroizeSecret32) {
  std::array<uint8_t, 32> s;
  s.fill(0xab);
  zeroize_secret32(s);
  EXPECT_EQ(s, (std::array<uint8_t, 32>{}));
}

}  // namespace call_hpke_test
}  // namespace talvir::core::call
