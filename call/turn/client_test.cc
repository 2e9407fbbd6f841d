/*
 * Drives the client against a scripted TURN server on loopback and checks both what the client
 * reports and which frames the server received. The TEST_P cases run over UDP and over TCP.
 * Scripts answer the Allocates, while later frames from the server are pushed by hand. An answered
 * Allocate has surely arrived, but a Refresh, CreatePermission or Send gets no reply here, so
 * tests wait on the server or send a marker before they inspect those. Time-dependent cases step a
 * fake clock; those that need a timeout to run out use the real one.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"
#include "base/endian.h"
#include "base/rng.h"
#include "call/turn/client.h"
#include "call/turn/testing/test_server.h"

namespace talvir::turn {
namespace client_test {

using namespace std::chrono_literals;
using testing::long_term_key;
using testing::Reply;
using testing::ScriptedTurnServer;

constexpr std::string_view kUser = "u";
constexpr std::string_view kPass = "pass";
constexpr std::string_view kRealm = "test";
const SocketAddress kRelayed = *SocketAddress::parse("127.0.0.1:40000");
// Has to equal what turn_update_nonce derives from the same three values: the server's replies are
// signed with it and the client's requests are verified against it.
const Bytes kKey = long_term_key(kUser, kRealm, kPass);

// What a frame the server received was, in a word.
std::string kind(const Bytes& frame) {
  // Looks at the method alone, so a request, an indication and a response of one method get the
  // same word.
  auto m = stun_decode(frame);
  if (!m) return "junk";
  switch (m->method) {
    case method::kAllocate: return "allocate";
    case method::kRefresh: return "refresh";
    case method::kCreatePermission: return "permission";
    case method::kSend: return "send";
    default: return "other";
  }
}

std::vector<std::string> kinds(const std::vector<Bytes>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(kind(f));
  return out;
}

// Keeps the order on the wire, so a comparison also pins where an attribute stands, such as
// MESSAGE-INTEGRITY after the credentials.
std::vector<uint16_t> types(const StunMessage& m) {
  std::vector<uint16_t> out;
  for (const auto& a : m.attributes) out.push_back(a.type);
  return out;
}

// Needs a frame that decodes and carries a LIFETIME of four bytes; nothing is checked. The decoded
// message is a temporary, so the pointer into it holds only within this one expression.
uint32_t lifetime_of(const Bytes& frame) { return *ByteReader(*stun_decode(frame)->first(attr::kLifetime)).u32be(); }

// The usual server: one 401 with realm and nonce "n1", then a signed success.
ScriptedTurnServer::Script challenge_then(std::function<Bytes(const StunMessage&)> success) {
  return [success](const StunMessage& req, size_t) -> std::vector<Bytes> {
    // Refresh, CreatePermission and Send stay unanswered, so a later poll sees only what a test
    // pushes.
    if (req.method != method::kAllocate) return {};
    // Decides by the presence of USERNAME instead of counting, since the client adds it only after
    // a challenge. One script therefore serves several allocations in a row.
    if (!req.first(attr::kUsername)) return {Reply(req, StunClass::Error).error(401).realm(kRealm).nonce("n1").plain()};
    return {success(req)};
  };
}

Bytes good_success(const StunMessage& req) {
  // The bytes are big-endian, so this grants 60 s, which the client turns into a refresh every 30
  // s.
  return Reply(req, StunClass::Success).relayed(kRelayed).lifetime({0, 0, 0, 60}).signed_with(kKey);
}

class TurnClientTest : public ::testing::TestWithParam<TurnTransport> {
 protected:
  TurnClientTest() : server(GetParam()) {}
  Result<std::unique_ptr<TurnClient>, std::string> allocate(std::chrono::milliseconds timeout = 3s) {
    // The client keeps bare pointers to both, and its destructor draws a transaction id for the
    // closing Refresh. A client held in the test body is gone before these fixture members are.
    return turn_allocate(server.url(), kUser, kPass, timeout, TurnEnv{&clock, &rng});
  }
  // Allocated against the usual server with the given success.
  std::unique_ptr<TurnClient> allocated(std::function<Bytes(const StunMessage&)> success = good_success) {
    server.set_script(challenge_then(success));
    auto c = allocate();
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    // A failure has been recorded above by EXPECT, which does not stop the test; callers must
    // check for null before going on.
    return c.ok() ? std::move(*c) : nullptr;
  }
  // Everything the client wrote so far has arrived once a marker sent after
  // it has: one Send indication to a peer that already has its permission.
  std::vector<Bytes> received_after_marker(TurnClient& c) {
    // Shares no IP with the peers the tests use, so the permission entered for it does not hide
    // one they count.
    const SocketAddress marker = *SocketAddress::parse("127.0.0.2:9");
    // Entered by hand so that turn_send writes a single frame; otherwise a CreatePermission of the
    // helper's own would show up in the result.
    c.permissions[marker.ip] = clock.mono();
    const Bytes text = to_bytes("marker");
    EXPECT_TRUE(turn_send(c, marker, text).ok());
    auto is_marker = [&](const Bytes& f) {
      auto m = stun_decode(f);
      return m && m->first(attr::kData) && *m->first(attr::kData) == text;
    };
    // Waits for the marker to be the last frame received, which shows that the frames written
    // before it are in.
    EXPECT_TRUE(server.wait_until([&](const std::vector<Bytes>& r) { return !r.empty() && is_marker(r.back()); }));
    auto all = server.received();
    // Drops the marker, so callers see only the frames their own steps caused.
    all.pop_back();
    return all;
  }

  FakeClock clock;
  FakeRng rng{7};
  ScriptedTurnServer server;
};

TEST_P(TurnClientTest, ChallengeThenSignedSuccessAllocates) {
  auto c = allocated();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->relayed_addr, kRelayed);
  // Only the address is compared; the port in the literal is there because parse is given one.
  EXPECT_EQ(c->local_addr.ip, SocketAddress::parse("127.0.0.1:1")->ip);
  EXPECT_NE(c->local_addr.port, 0);
  EXPECT_EQ(c->lifetime, 60s);
  EXPECT_EQ(c->realm, "test");
  // 60 s less the one-minute margin is 0, so the 30 s floor applies.
  EXPECT_EQ(c->refresh_at, clock.mono() + 30s);

  auto got = server.received();
  // One unsigned request that draws the 401, then the signed one.
  ASSERT_EQ(got.size(), 2u);
  auto first = *stun_decode(got[0]);
  auto second = *stun_decode(got[1]);
  EXPECT_EQ(types(first), (std::vector<uint16_t>{attr::kRequestedTransport, attr::kSoftware}));
  EXPECT_EQ(*first.first(attr::kRequestedTransport), (Bytes{17, 0, 0, 0}));
  EXPECT_EQ(to_string(*first.first(attr::kSoftware)), "TALVIR Desktop");
  EXPECT_EQ(types(second), (std::vector<uint16_t>{attr::kRequestedTransport, attr::kSoftware, attr::kUsername,
                                                  attr::kRealm, attr::kNonce, attr::kMessageIntegrity}));
  EXPECT_EQ(to_string(*second.first(attr::kNonce)), "n1");
  EXPECT_TRUE(stun_integrity_verifies(got[1], kKey));
  // A retry must not reuse the id, or an answer to the first request could pass for one to the
  // second.
  EXPECT_NE(first.transaction_id, second.transaction_id);
}

// Runs a table of server behaviours, each against its own server, and checks the result, the error
// text and how many Allocates it took.
TEST_P(TurnClientTest, AllocateOutcomes) {
  using Script = ScriptedTurnServer::Script;
  auto challenge = [](int code, std::string nonce) {
    return [code, nonce](const StunMessage& r) {
      return Reply(r, StunClass::Error).error(code).realm(kRealm).nonce(nonce).plain();
    };
  };
  // Answers the n-th Allocate with the n-th reply (none past the end).
  auto in_turn = [](std::vector<std::function<Bytes(const StunMessage&)>> replies) -> Script {
    // The counter is shared because a Script is copied on its way from the table to the server;
    // each copy must continue the same count.
    auto n = std::make_shared<size_t>(0);
    return [replies, n](const StunMessage& req, size_t) -> std::vector<Bytes> {
      // Past the last reply the server falls silent, which is how the timeout cases come about.
      if (req.method != method::kAllocate || *n >= replies.size()) return {};
      return {replies[(*n)++](req)};
    };
  };
  // The edit adds the attributes under test before the reply is signed, so the signature covers
  // them.
  auto success = [](std::function<void(Reply&)> edit, bool sign) {
    return [edit, sign](const StunMessage& r) {
      Reply rep(r, StunClass::Success);
      edit(rep);
      return sign ? rep.signed_with(kKey) : rep.plain();
    };
  };
  auto with_relay = [](Reply& r) { r.relayed(kRelayed); };
  struct Case {
    const char* name;
    Script script;
    std::string error;  // empty: allocates
    size_t allocates;
    // The default is the client's own fallback, which applies because no successful case here
    // sends a usable LIFETIME.
    std::chrono::seconds lifetime{600};
  };
  // Three requests are the limit. A success on the third still allocates, as in the first case,
  // while a challenge on the third gives "auth loop", as in the second.
  const Case cases[] = {
      {"401, 438, then success", in_turn({challenge(401, "n1"), challenge(438, "n2"), success(with_relay, true)}), "",
       3},
      {"three challenges", in_turn({challenge(401, "n1"), challenge(438, "n2"), challenge(401, "n3")}),
       "allocate: auth loop", 3},
      {"no relayed address", in_turn({challenge(401, "n1"), success([](Reply&) {}, true)}),
       "allocate: no relayed address", 2},
      {"two-byte lifetime",
       in_turn({challenge(401, "n1"), success(
                                          [](Reply& r) {
                                            // Two bytes instead of four: the value is ignored, and
                                            // 600 s is expected rather than 60 s.
                                            r.relayed(kRelayed).lifetime({0, 60});
                                          },
                                          true)}),
       "", 2},
      {"success without integrity", in_turn({challenge(401, "n1"), success(with_relay, false)}), "turn timeout", 2},
      {"success under another key",
       in_turn({challenge(401, "n1"),
                [](const StunMessage& r) {
                  // Well formed but signed with a key the client does not hold, so it is passed
                  // over as if nothing had come.
                  return Reply(r, StunClass::Success).relayed(kRelayed).signed_with(as_bytes("other"));
                }}),
       "turn timeout", 2},
      {"403 first", in_turn({[](const StunMessage& r) { return Reply(r, StunClass::Error).error(403).plain(); }}),
       "allocate error Some(403)", 1},
      {"error without a code", in_turn({[](const StunMessage& r) { return Reply(r, StunClass::Error).plain(); }}),
       "allocate error None", 1},
      {"challenge without nonce",
       in_turn({[](const StunMessage& r) { return Reply(r, StunClass::Error).error(401).realm(kRealm).plain(); }}),
       "no nonce", 1},
      {"a request back", in_turn({[](const StunMessage& r) { return Reply(r, StunClass::Request).plain(); }}),
       "allocate: unexpected", 1},
      {"no answer", in_turn({}), "turn timeout", 1},
      {"unsigned success without a challenge", in_turn({success(with_relay, false)}), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTurnServer s(GetParam());
    s.set_script(c.script);
    // The null clock selects the system clock, because the deadline must really arrive; the fake
    // clock would have to be stepped while the call blocks. 1200 ms exceeds the 500 ms cap on one
    // read, so a silent server is read about three times: 500, 500 and the remaining 200.
    auto got = turn_allocate(s.url(), kUser, kPass, 1200ms, TurnEnv{nullptr, &rng});
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ((*got)->lifetime, c.lifetime);
      EXPECT_EQ((*got)->relayed_addr, kRelayed);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      // Nothing allocated, so nothing is released: only Allocates went out.
      EXPECT_EQ(kinds(s.received()), std::vector<std::string>(c.allocates, "allocate"));
    }
    // The client is still in scope here, so a successful case has not yet sent the Refresh that
    // closes it.
    EXPECT_EQ(s.received().size(), c.allocates);
  }
}

TEST_P(TurnClientTest, RefreshFollowsTheLifetime) {
  struct {
    uint8_t lifetime;
    // Expected interval per lifetime: max(60 - 60, 30) = 30 and max(100 - 60, 30) = 40, one case
    // on each side of the floor.
    std::chrono::seconds every;
  } cases[] = {{60, 30s}, {100, 40s}};
  for (const auto& k : cases) {
    SCOPED_TRACE(int(k.lifetime));
    ScriptedTurnServer s(GetParam());
    s.set_script(challenge_then([&](const StunMessage& r) {
      return Reply(r, StunClass::Success).relayed(kRelayed).lifetime({0, 0, 0, k.lifetime}).signed_with(kKey);
    }));
    auto c = turn_allocate(s.url(), kUser, kPass, 3s, TurnEnv{&clock, &rng});
    ASSERT_TRUE(c.ok());
    // The server leaves the Refresh unanswered, so the second round shows that the next one is
    // scheduled by the sending, not by a reply.
    for (int round = 0; round < 2; ++round) {
      clock.advance(k.every - 1s);
      ASSERT_TRUE(turn_poll(**c, 1ms).ok());
      // Two Allocates plus one Refresh for each finished round: one second before the interval
      // ends nothing new is due.
      EXPECT_EQ(s.received().size(), 2u + round);
      clock.advance(1s);
      ASSERT_TRUE(turn_poll(**c, 1ms).ok());
      ASSERT_TRUE(s.wait_received(3u + round));
      const Bytes refresh = s.received().back();
      EXPECT_EQ(kind(refresh), "refresh");
      // The client asks again for the lifetime it was granted, not for the default.
      EXPECT_EQ(lifetime_of(refresh), k.lifetime);
      EXPECT_TRUE(stun_integrity_verifies(refresh, kKey));
    }
  }
}

TEST_P(TurnClientTest, PermissionsPerAddressFor240Seconds) {
  auto c = allocated();
  ASSERT_TRUE(c);
  const auto a = *SocketAddress::parse("127.0.0.1:5000");
  // Same IP as the first peer with another port, so both share one permission.
  const auto b = *SocketAddress::parse("127.0.0.1:5001");
  ASSERT_TRUE(turn_send(*c, a, to_bytes("one")).ok());
  ASSERT_TRUE(turn_send(*c, b, to_bytes("two")).ok());
  // At 239 s the permission still holds and only a Send goes out; one second later its age equals
  // the 240 s limit and it is requested again.
  clock.advance(239s);
  ASSERT_TRUE(turn_send(*c, a, to_bytes("three")).ok());
  clock.advance(1s);
  ASSERT_TRUE(turn_send(*c, b, to_bytes("four")).ok());
  // Two Allocates, then six frames: a permission and a Send, two bare Sends, and again a
  // permission and a Send.
  ASSERT_TRUE(server.wait_received(2 + 6));
  auto got = server.received();
  got.erase(got.begin(), got.begin() + 2);
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"permission", "send", "send", "send", "permission", "send"}));

  auto perm = *stun_decode(got[0]);
  // The permission names the address with port 0, whereas the Send indication checked below keeps
  // the peer's real port.
  EXPECT_EQ(stun_decode_xor_address(*perm.first(attr::kXorPeerAddress), perm.transaction_id), (SocketAddress{a.ip, 0}));
  EXPECT_TRUE(stun_integrity_verifies(got[0], kKey));
  auto send = *stun_decode(got[2]);
  EXPECT_EQ(send.cls, StunClass::Indication);
  EXPECT_EQ(types(send), (std::vector<uint16_t>{attr::kXorPeerAddress, attr::kData}));
  EXPECT_EQ(stun_decode_xor_address(*send.first(attr::kXorPeerAddress), send.transaction_id), b);
  EXPECT_EQ(to_string(*send.first(attr::kData)), "two");
}

TEST_P(TurnClientTest, DataIndicationsComeOutAndOthersAreIgnored) {
  auto c = allocated();
  ASSERT_TRUE(c);
  const auto peer = *SocketAddress::parse("127.0.0.1:6000");
  auto data = [&](std::string_view text, bool with_data = true) {
    StunMessage m{method::kData, StunClass::Indication, {}, {}};
    // The id must be set before the address is encoded, since the encoding depends on it.
    rng.fill(m.transaction_id);
    m.add(attr::kXorPeerAddress, stun_encode_xor_address(peer, m.transaction_id));
    if (with_data) m.add(attr::kData, to_bytes(text));
    return stun_encode(m);
  };
  Bytes channel_data = {0x40, 0x01, 0x00, 0x01, 0xAA, 0, 0, 0};
  Bytes success = Reply(*stun_decode(data("x")), StunClass::Success).plain();

  if (GetParam() == TurnTransport::Tcp) {
    // One Data indication split over two reads comes out of the second.
    Bytes whole = data("split");
    // 13 bytes are fewer than the 20 of a STUN header, so the client cannot yet know how long the
    // frame is.
    server.push(Bytes(whole.begin(), whole.begin() + 13));
    auto first = turn_poll(*c, 2s);
    ASSERT_TRUE(first.ok());
    // An unfinished frame is no error: the poll succeeds with nothing, and the bytes wait in
    // stream_buffer.
    EXPECT_TRUE(first->empty());
    Bytes rest(whole.begin() + 13, whole.end());
    // Appended so that one read carries the rest of one frame and the whole of another; the second
    // yields no packet but must still leave the buffer.
    rest.insert(rest.end(), channel_data.begin(), channel_data.end());
    server.push(rest);
    auto second = turn_poll(*c, 2s);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, (std::vector<TurnPacket>{{to_bytes("split"), peer}}));
    EXPECT_TRUE(c->stream_buffer.empty());
  } else {
    // A 0-byte datagram is a frame that decodes as nothing.
    server.push({});
    auto empty = turn_poll(*c, 2s);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
  }
  // One packet per Data indication; one without DATA, a success response
  // and a ChannelData frame give none.
  const std::pair<Bytes, const char*> frames[] = {
      {data("a"), "a"}, {data("b", false), nullptr}, {success, nullptr}, {channel_data, nullptr}, {data("c"), "c"}};
  // A null text means the frame must be dropped without failing the poll. The last entry shows
  // that real data still gets through after the ignored ones.
  for (const auto& [frame, text] : frames) {
    server.push(frame);
    auto got = turn_poll(*c, 2s);
    ASSERT_TRUE(got.ok());
    if (text) {
      EXPECT_EQ(*got, (std::vector<TurnPacket>{{to_bytes(text), peer}}));
    } else {
      EXPECT_TRUE(got->empty());
    }
  }
}

TEST_P(TurnClientTest, A438DuringTheCallRenewsTheNonceAndRefreshesNext) {
  auto c = allocated();
  ASSERT_TRUE(c);
  const auto peer = *SocketAddress::parse("127.0.0.1:6000");
  ASSERT_TRUE(turn_send(*c, peer, to_bytes("hi")).ok());
  ASSERT_EQ(c->permissions.size(), 1u);
  // Not tied to a request the client sent: turn_poll acts on a 438 without comparing transaction
  // ids.
  StunMessage stale{method::kRefresh, StunClass::Error, {}, {}};
  server.push(Reply(stale, StunClass::Error).error(438).realm(kRealm).nonce("n9").plain());
  // This poll only takes in the new nonce and marks the refresh as due, since the due check runs
  // before the read.
  ASSERT_TRUE(turn_poll(*c, 2s).ok());
  EXPECT_TRUE(c->permissions.empty());
  EXPECT_EQ(to_string(c->nonce), "n9");
  // The clock has not moved, but refresh_at equal to now already counts as due, so the Refresh
  // leaves here.
  ASSERT_TRUE(turn_poll(*c, 1ms).ok());
  auto got = received_after_marker(*c);
  ASSERT_EQ(kind(got.back()), "refresh");
  EXPECT_EQ(to_string(*stun_decode(got.back())->first(attr::kNonce)), "n9");
  // The key is unchanged because only the nonce is new; realm, username and password are the same.
  EXPECT_TRUE(stun_integrity_verifies(got.back(), kKey));

  // A 438 without a nonce ends the step with "no nonce".
  server.push(Reply(stale, StunClass::Error).error(438).plain());
  auto bad = turn_poll(*c, 2s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no nonce");
}

TEST_P(TurnClientTest, CloseReleasesOnceAndAServerCloseEndsPolling) {
  auto c = allocated();
  ASSERT_TRUE(c);
  turn_close(*c);
  turn_close(*c);
  // Two Allocates and a single Refresh, although turn_close ran twice.
  ASSERT_TRUE(server.wait_received(3));
  auto got = server.received();
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"allocate", "allocate", "refresh"}));
  EXPECT_EQ(lifetime_of(got[2]), 0u);
  EXPECT_TRUE(stun_integrity_verifies(got[2], kKey));
  c.reset();  // the destructor sends nothing more
  auto again = allocated();
  ASSERT_TRUE(again);
  ASSERT_TRUE(server.wait_received(5));
  // Three frames from the first client and two Allocates from the second; a Refresh from the first
  // one's destructor would make six.
  EXPECT_EQ(server.received().size(), 5u);

  // Only a stream reports a close; over UDP turn_read_frames returns an empty list instead.
  if (GetParam() == TurnTransport::Tcp) {
    server.drop_connection();
    auto r = turn_poll(*again, 2s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "turn closed");
  }
}

TEST_P(TurnClientTest, WithoutAChallengeNothingIsSignedUnderAnEmptyKey) {
  server.set_script([](const StunMessage& req, size_t) -> std::vector<Bytes> {
    if (req.method != method::kAllocate) return {};
    return {Reply(req, StunClass::Success).relayed(kRelayed).plain()};
  });
  auto c = allocate();
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*c)->key.empty());
  // The reply has no LIFETIME, so 600 s applies and the Refresh is due at 600 - 60 = 540 s.
  clock.advance(540s);
  ASSERT_TRUE(turn_poll(**c, 1ms).ok());
  ASSERT_TRUE(turn_send(**c, *SocketAddress::parse("127.0.0.1:7000"), to_bytes("x")).ok());
  auto got = received_after_marker(**c);
  // A single Allocate, since nothing challenged it; the frames after it take the unsigned path
  // too.
  EXPECT_EQ(kinds(got), (std::vector<std::string>{"allocate", "refresh", "permission", "send"}));
  for (const auto& f : got) {
    EXPECT_FALSE(stun_decode(f)->first(attr::kMessageIntegrity));
    EXPECT_FALSE(stun_decode(f)->first(attr::kUsername));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnClientTest, ::testing::Values(TurnTransport::Udp, TurnTransport::Tcp),
                         [](const auto& info) { return info.param == TurnTransport::Udp ? "Udp" : "Tcp"; });

TEST(TurnClientErrors, ConnectAndWriteFailuresNameTheirStep) {
  // A port nobody listens on: TCP refuses the connection.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one. The socket is bound but never listens,
  // and is closed before the client tries that port.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  ::close(probe);
  auto tcp = turn_allocate({"127.0.0.1", port, TurnTransport::Tcp}, kUser, kPass, 1s);
  ASSERT_FALSE(tcp.ok());
  // turn_allocate hands on the error from opening the socket as it is; no client exists at that
  // point.
  EXPECT_EQ(tcp.error(), "connect: Connection refused");
  // A TLS server that never answers the handshake: bounded by the timeout
  // (the margin covers a loaded machine; unbounded, it would never return).
  ScriptedTurnServer silent(TurnTransport::Tcp);
  auto start = std::chrono::steady_clock::now();
  auto tls = turn_allocate({"127.0.0.1", silent.port(), TurnTransport::Tls}, kUser, kPass, 300ms);
  ASSERT_FALSE(tls.ok());
  // The expected text starts with the prefix allocate_exchange puts on a failed write.
  EXPECT_EQ(tls.error(), "write: Connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace client_test
}  // namespace talvir::turn
