// Two of our stacks talking through a real TURN server on loopback, each
// with its relay address as its only candidate.
#include <gtest/gtest.h>

#include "call/rtc/session.h"
#include "call/turn/client.h"
#include "tests/servers/coturn.h"

namespace talvir::rtc {
namespace desktop_call_rtc_coturn_test {

using namespace std::chrono_literals;

// One end of the call. pass() moves its datagrams and collects what the test looks at later:
// received frames in media, and a session failure in error.
struct Side {
  std::unique_ptr<turn::TurnClient> turn;
  std::unique_ptr<RtcSession> rtc;
  std::vector<MediaData> media;
  std::optional<std::string> error;

  // One pass of the media loop: drive the session, send through the
  // relay, take what the relay received.
  void pass() {
    rtc->handle_timeout(SystemClock::instance().mono());
    while (true) {
      auto o = rtc->poll_output();
      if (!o.ok()) {
        // The relay is not read in a pass that fails here; the connect loop looks at error after
        // both sides have had their pass.
        error = o.error();
        return;
      }
      if (std::holds_alternative<Timeout>(*o)) break;
      if (auto* t = std::get_if<Transmit>(&*o)) (void)turn::turn_send(*turn, t->destination, t->data);
      // Only media is kept; other session events are taken off the queue and dropped, as the test
      // polls srtp_ready() instead.
      if (auto* e = std::get_if<SessionEvent>(&*o))
        if (auto* m = std::get_if<MediaData>(e)) media.push_back(*m);
    }
    auto got = turn::turn_poll(*turn, 2ms);
    // A fatal assertion inside a helper returns from pass() only. The failure is recorded, but the
    // test itself goes on to its next statement.
    ASSERT_TRUE(got.ok()) << got.error();
    for (auto& packet : *got) (void)rtc->handle_datagram(SystemClock::instance().mono(), packet.peer, packet.data);
  }
};

TEST(RtcThroughCoturn, TwoStacksConnectAndTalkOpusThroughTheRelay) {
  std::string why;
  auto server = tests::Coturn::start({}, &why);
  ASSERT_TRUE(server) << why;
  const turn::TurnUrl url{"127.0.0.1", server->port(), turn::TurnTransport::Udp};
  Side a, b;
  for (Side* s : {&a, &b}) {
    auto t = turn::turn_allocate(url, server->user(), server->password(), 5s);
    ASSERT_TRUE(t.ok()) << t.error();
    s->turn = std::move(*t);
    s->rtc = *RtcSession::create(SystemClock::instance().mono());
    const auto& relayed = s->turn->relayed_addr;
    // With no host candidate on offer, media cannot take a direct path between the two and bypass
    // the relay.
    ASSERT_TRUE(s->rtc->add_local_candidate({"1", 1, "udp", 0, relayed.ip.to_string(), relayed.port, "relay"}).ok());
  }
  // Taken before the offer is made, so connect_ms includes creating and applying the descriptions.
  const auto start = SystemClock::instance().mono();
  auto offer = a.rtc->create_offer();
  ASSERT_TRUE(offer.ok());
  auto answer = b.rtc->accept_offer(offer->sdp);
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(a.rtc->accept_answer(offer->pending, *answer).ok());

  while (!(a.rtc->srtp_ready() && b.rtc->srtp_ready()) && SystemClock::instance().mono() - start < 10s) {
    a.pass();
    b.pass();
    ASSERT_FALSE(a.error || b.error) << a.error.value_or("") << b.error.value_or("");
  }
  ASSERT_TRUE(a.rtc->srtp_ready() && b.rtc->srtp_ready()) << server->log();
  const auto connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock::instance().mono() - start);
  RecordProperty("connect_ms", std::to_string(connect_ms.count()));

  // The two directions use different lengths, 40 and 60 bytes, and each payload is filled with its
  // frame number, so a swapped, lost or reordered frame shows up in the comparison. Timestamps
  // advance by 960 per frame, ending at 23040 for frame 24.
  for (uint64_t i = 0; i < 25; ++i) {
    ASSERT_TRUE(a.rtc->write(111, SystemClock::instance().wall_ms(), 960 * i, Bytes(40, uint8_t(i))).ok());
    ASSERT_TRUE(b.rtc->write(111, SystemClock::instance().wall_ms(), 960 * i, Bytes(60, uint8_t(i))).ok());
    a.pass();
    b.pass();
  }
  // Frames may still be on their way when the sending loop ends. This allows up to 50 more passes
  // and stops as soon as both sides have 25.
  for (int i = 0; i < 50 && (a.media.size() < 25 || b.media.size() < 25); ++i) {
    a.pass();
    b.pass();
  }
  // Loopback loses nothing: every frame arrives once, in order.
  ASSERT_EQ(b.media.size(), 25u);
  ASSERT_EQ(a.media.size(), 25u);
  for (size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(b.media[i].payload, Bytes(40, uint8_t(i)));
    EXPECT_EQ(a.media[i].payload, Bytes(60, uint8_t(i)));
  }
  // The selected remote address on each side must be the other's relay address, which shows the
  // path ICE settled on and not just that media arrived.
  EXPECT_EQ(a.rtc->ice().selected(), b.turn->relayed_addr);
  EXPECT_EQ(b.rtc->ice().selected(), a.turn->relayed_addr);
}

}  // namespace desktop_call_rtc_coturn_test
}  // namespace talvir::rtc
