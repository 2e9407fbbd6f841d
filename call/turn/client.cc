/*
 * Obtains a relayed address from a TURN server and then carries packets through it. turn_allocate
 * opens the socket and repeats request, challenge and signed retry until a success, an error or
 * the deadline. Refresh and CreatePermission go out without waiting for an answer, so what comes
 * back is met later in turn_poll, where a 438 replaces the nonce and key, forgets the permissions
 * and makes the next poll refresh. The allocation is kept alive from turn_poll alone, so the owner
 * has to keep polling even when it expects no data. Closing asks for a zero lifetime and marks the
 * client closed.
 */
#include "call/turn/client.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/endian.h"
#include "base/fatal.h"
#include "crypto/hash.h"

namespace talvir::turn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounds one read, not the exchange: the loop reads again until the deadline, so a slower answer
// still counts.
constexpr milliseconds kMaxAllocateWait{500};

// Transaction ids come straight from the operating system; without it the
// client cannot go on.
class SystemRandom final : public Rng {
 public:
  void fill(std::span<uint8_t> out) override {
    if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fatal("system random");
  }
};

SystemRandom& system_random() {
  // Clients keep a bare pointer to this generator, so it must be one lasting object rather than
  // one per call.
  static SystemRandom r;
  return r;
}

StunMessage new_message(TurnClient& c, uint16_t m, StunClass cls) {
  StunMessage msg;
  msg.method = m;
  msg.cls = cls;
  // The id is filled in before any attribute is added, because callers encode XOR addresses with
  // it.
  c.env.rng->fill(msg.transaction_id);
  return msg;
}

Bytes u32_bytes(uint32_t v) { return ByteWriter().u32be(v).take(); }

// Refreshes a minute early but no sooner than 30 s: 600 gives 540, 100 gives 40, 60 gives max(0,
// 30) = 30. Without the floor a lifetime of 60 s or less would make a refresh due at every poll.
seconds refresh_interval(seconds lifetime) { return std::max(lifetime - seconds(60), seconds(30)); }

// Invalid sequences become U+FFFD, one per offending byte.
std::string utf8_lossy(ByteView b) {
  std::string out;
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    // The lead byte's top bits give the sequence length; 0 marks a stray continuation byte or a
    // lead that UTF-8 does not have.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= b.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (b[i + k] & 0xC0) == 0x80;
    if (ok && n > 1) {
      // The mask keeps the lead byte's payload bits. For C3 A9, n is 2, so C3 & 1F = 3, and 3 << 6
      // | 29 gives E9.
      uint32_t cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
      // Smallest code point allowed per length, which rejects overlong forms: C0 80 decodes to 0,
      // below 0x80, and comes out as two U+FFFD.
      const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(b.data() + i), n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a valid character right after a broken lead survives: E2 41
      // becomes U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

void turn_add_credentials(const TurnClient& c, StunMessage& m) {
  m.add(attr::kUsername, to_bytes(c.username));
  m.add(attr::kRealm, to_bytes(c.realm));
  m.add(attr::kNonce, c.nonce);
}

Result<void, std::string> turn_write(TurnClient& c, ByteView bytes, milliseconds bound) {
  return c.socket->write(bytes, bound);
}

milliseconds time_left(const TurnClient& c, MonoTime deadline) {
  // The cast drops fractions, so less than a millisecond left reads as 0, which the Allocate loop
  // takes as expired.
  return std::chrono::duration_cast<milliseconds>(deadline - c.now());
}

enum class Verdict : uint8_t { Pending, Done, Retry };

// One response of the Allocate exchange; Pending means it did not count.
Result<Verdict, std::string> handle_allocate_response(TurnClient& c, ByteView frame, const StunMessage& m,
                                                      bool signed_request, int attempt) {
  const auto code = m.cls == StunClass::Error ? stun_error_code(m) : std::nullopt;
  const bool challenge = code == 401 || code == 438;
  // An answer to a signed request that fails the integrity check is passed over, not reported, so
  // the wait goes on until the deadline. Challenges are exempt, since they are what supplies the
  // nonce and realm for the next key.
  if (signed_request && !challenge && !stun_integrity_verifies(frame, c.key)) return Verdict::Pending;
  switch (m.cls) {
    case StunClass::Success: {
      const Bytes* relayed = m.first(attr::kXorRelayedAddress);
      auto addr = relayed ? stun_decode_xor_address(*relayed, m.transaction_id) : std::nullopt;
      if (!addr) return err(std::string("allocate: no relayed address"));
      c.relayed_addr = *addr;
      const Bytes* life = m.first(attr::kLifetime);
      // A LIFETIME that is absent or not four bytes long falls back to the default of 600 s.
      c.lifetime = life && life->size() == 4 ? seconds(*ByteReader(*life).u32be()) : kDefaultLifetime;
      c.refresh_at = c.now() + refresh_interval(c.lifetime);
      return Verdict::Done;
    }
    case StunClass::Error:
      if (challenge) {
        TALVIR_TRY_VOID(turn_update_nonce(c, m));
        // Attempt 1 is unsigned, 2 and 3 are signed; a challenge to the third ends the exchange.
        // This comes after the nonce update, so a third challenge without a nonce reports "no
        // nonce" instead.
        if (attempt == 3) return err(std::string("allocate: auth loop"));
        return Verdict::Retry;
      }
      return err("allocate error " + (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")));
    default: return err(std::string("allocate: unexpected"));
  }
}

Result<void, std::string> allocate_exchange(TurnClient& c, MonoTime deadline) {
  for (int attempt = 1;; ++attempt) {
    // A new id per attempt lets the reader below tell a late answer to an earlier request from the
    // current one.
    StunMessage req = new_message(c, method::kAllocate, StunClass::Request);
    req.add(attr::kRequestedTransport, Bytes{17, 0, 0, 0});
    req.add(attr::kSoftware, to_bytes(kSoftware));
    // Credentials exist only after a challenge: the first request goes
    // without them and without MESSAGE-INTEGRITY.
    const bool signed_request = attempt > 1;
    if (signed_request) turn_add_credentials(c, req);
    Bytes wire = signed_request ? stun_encode(req, ByteView(c.key)) : stun_encode(req);
    // The 1 ms floor keeps the bound positive; an expired deadline is reported by the read loop.
    auto written = turn_write(c, wire, std::max(time_left(c, deadline), milliseconds(1)));
    if (!written) return err("write: " + written.error());

    Verdict verdict = Verdict::Pending;
    while (verdict == Verdict::Pending) {
      const milliseconds left = time_left(c, deadline);
      if (left <= milliseconds(0)) return err(std::string("turn timeout"));
      TALVIR_TRY(frames, turn_read_frames(c, std::min(left, kMaxAllocateWait)));
      for (const auto& frame : frames) {
        auto m = stun_decode(frame);
        if (!m || m->transaction_id != req.transaction_id) continue;
        TALVIR_TRY(v, handle_allocate_response(c, frame, *m, signed_request, attempt));
        verdict = v;
        if (verdict != Verdict::Pending) break;
      }
    }
    if (verdict == Verdict::Done) return {};
  }
}

}  // namespace

TurnClient::~TurnClient() { turn_close(*this); }

// The nonce is checked first, so a challenge lacking one leaves realm, nonce and key untouched. A
// challenge without a realm keeps the old one. The key is MD5 over username:realm:password, for
// example "u:test:pass".
Result<void, std::string> turn_update_nonce(TurnClient& c, const StunMessage& challenge) {
  const Bytes* nonce = challenge.first(attr::kNonce);
  if (!nonce) return err(std::string("no nonce"));
  if (const Bytes* realm = challenge.first(attr::kRealm)) c.realm = utf8_lossy(*realm);
  c.nonce = *nonce;
  SecretBytes text;
  text.append(as_bytes(c.username));
  text.append(as_bytes(":"));
  text.append(as_bytes(c.realm));
  text.append(as_bytes(":"));
  text.append(c.password);
  auto digest = crypto::md5(text);
  c.key = SecretBytes(ByteView(digest));
  // The digest is a second copy of the key in plain memory, so it is wiped once c.key holds its
  // own.
  secure_wipe(digest.data(), digest.size());
  return {};
}

Result<TransactionId, std::string> turn_send_authenticated(TurnClient& c, StunMessage request) {
  // A server that never challenged has given no key: the request then goes
  // as the first Allocate did, rather than signed under an empty key.
  Bytes wire;
  if (c.key.empty()) {
    wire = stun_encode(request);
  } else {
    turn_add_credentials(c, request);
    wire = stun_encode(request, ByteView(c.key));
  }
  TALVIR_TRY_VOID(turn_write(c, wire, c.write_bound));
  return request.transaction_id;
}

Result<std::vector<Bytes>, std::string> turn_read_frames(TurnClient& c, milliseconds timeout) {
  TALVIR_TRY(got, c.socket->read(std::max(timeout, milliseconds(1))));
  std::vector<Bytes> frames;
  if (c.socket->transport() == TurnTransport::Udp) {
    if (got.kind == SocketRead::Kind::Data) frames.push_back(std::move(got.bytes));
    return frames;
  }
  if (got.kind == SocketRead::Kind::Closed) return err(std::string("turn closed"));
  // A read may end in the middle of a frame; the unfinished tail waits in stream_buffer for the
  // next call.
  c.stream_buffer.insert(c.stream_buffer.end(), got.bytes.begin(), got.bytes.end());
  return take_stream_frames(c.stream_buffer);
}

Result<std::unique_ptr<TurnClient>, std::string> turn_allocate(const TurnUrl& url, std::string_view username,
                                                               std::string_view password, milliseconds timeout,
                                                               TurnEnv env) {
  if (!env.clock) env.clock = &SystemClock::instance();
  if (!env.rng) env.rng = &system_random();
  // Taken before the socket opens, so connecting uses up part of the same timeout.
  const MonoTime deadline = env.clock->mono() + timeout;
  TALVIR_TRY(socket, TurnSocket::open(url, timeout));
  auto c = std::make_unique<TurnClient>();
  c->username = std::string(username);
  c->password = SecretBytes(as_bytes(password));
  c->env = env;
  c->write_bound = timeout;
  c->local_addr = socket->local_addr();
  // Placeholder until the Allocate success overwrites it, as with refresh_at below.
  c->relayed_addr = c->local_addr;
  c->socket = std::move(socket);
  c->refresh_at = c->now();
  auto done = allocate_exchange(*c, deadline);
  if (!done) {
    // Nothing was allocated, so there is nothing to release.
    c->closed = true;
    return err(std::move(done).error());
  }
  return c;
}

Result<std::vector<TurnPacket>, std::string> turn_poll(TurnClient& c, milliseconds timeout) {
  if (c.closed) return err(std::string("turn closed"));
  if (c.now() >= c.refresh_at) {
    StunMessage refresh = new_message(c, method::kRefresh, StunClass::Request);
    refresh.add(attr::kLifetime, u32_bytes(static_cast<uint32_t>(c.lifetime.count())));
    TALVIR_TRY_VOID(turn_send_authenticated(c, std::move(refresh)));
    // Moved only after the write succeeded, so a failed Refresh stays due.
    c.refresh_at = c.now() + refresh_interval(c.lifetime);
  }
  TALVIR_TRY(frames, turn_read_frames(c, timeout));
  std::vector<TurnPacket> out;
  for (const auto& frame : frames) {
    auto m = stun_decode(frame);
    if (!m) continue;
    if (m->method == method::kData && m->cls == StunClass::Indication) {
      const Bytes* peer = m->first(attr::kXorPeerAddress);
      const Bytes* data = m->first(attr::kData);
      auto addr = peer ? stun_decode_xor_address(*peer, m->transaction_id) : std::nullopt;
      if (addr && data) out.push_back({*data, *addr});
    } else if (m->cls == StunClass::Error && stun_error_code(*m) == 438) {
      TALVIR_TRY_VOID(turn_update_nonce(c, *m));
      // Replies are not matched to requests, so the refused one may have been a Refresh or a
      // CreatePermission; both are made to go out again.
      c.permissions.clear();
      c.refresh_at = c.now();
    }
  }
  return out;
}

Result<void, std::string> turn_send(TurnClient& c, const SocketAddress& peer, ByteView packet) {
  if (c.closed) return err(std::string("turn closed"));
  const MonoTime now = c.now();
  auto it = c.permissions.find(peer.ip);
  // A permission exactly 240 s old counts as expired.
  if (it == c.permissions.end() || now - it->second >= kPermissionLifetime) {
    StunMessage perm = new_message(c, method::kCreatePermission, StunClass::Request);
    // Permissions hold per address, so the port is sent as 0 and the map is keyed by IP alone.
    perm.add(attr::kXorPeerAddress, stun_encode_xor_address({peer.ip, 0}, perm.transaction_id));
    TALVIR_TRY_VOID(turn_send_authenticated(c, std::move(perm)));
    c.permissions[peer.ip] = now;
  }
  StunMessage send = new_message(c, method::kSend, StunClass::Indication);
  send.add(attr::kXorPeerAddress, stun_encode_xor_address(peer, send.transaction_id));
  send.add(attr::kData, Bytes(packet.begin(), packet.end()));
  return turn_write(c, stun_encode(send), c.write_bound);
}

void turn_close(TurnClient& c) {
  if (c.closed) return;
  // Set before sending, so a second close, including the destructor's, returns at once.
  c.closed = true;
  // A client that never got a socket may have no generator either, so this must come before
  // new_message.
  if (!c.socket) return;
  StunMessage refresh = new_message(c, method::kRefresh, StunClass::Request);
  refresh.add(attr::kLifetime, u32_bytes(0));
  (void)turn_send_authenticated(c, std::move(refresh));
  c.socket->close_notify(c.write_bound);
}

}  // namespace talvir::turn
