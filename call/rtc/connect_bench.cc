// Connect time of two stacks through coturn on loopback: from both
// descriptions applied to SRTP keys on both sides, ICE and DTLS included.
// Each iteration takes fresh allocations and sessions; median and spread
// are reported as counters.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "call/rtc/session.h"
#include "call/turn/client.h"
#include "tests/servers/coturn.h"

namespace talvir::rtc {
namespace connect_bench {

using namespace std::chrono_literals;

// The function-local static starts the server on the first call and keeps it until the process
// ends, so its start-up never falls inside a measured interval. A failed start leaves a null
// pointer that is kept as well, so later calls return null without trying again.
tests::Coturn* server() {
  static std::unique_ptr<tests::Coturn> s = tests::Coturn::start();
  return s.get();
}

struct Peer {
  std::unique_ptr<turn::TurnClient> turn;
  std::unique_ptr<RtcSession> rtc;

  // Drives the session once and moves datagrams through the relay.
  bool pass() {
    rtc->handle_timeout(SystemClock::instance().mono());
    while (true) {
      auto o = rtc->poll_output();
      if (!o.ok()) return false;
      // Timeout ends the drain, and the deadline is not used: the benchmark loop calls pass()
      // again at once, so the session's timers are served by polling.
      if (std::holds_alternative<Timeout>(*o)) break;
      if (auto* t = std::get_if<Transmit>(&*o)) (void)turn::turn_send(*turn, t->destination, t->data);
    }
    auto got = turn::turn_poll(*turn, 1ms);
    if (!got.ok()) return false;
    for (auto& p : *got) (void)rtc->handle_datagram(SystemClock::instance().mono(), p.peer, p.data);
    return true;
  }
};

void BM_ConnectThroughCoturn(benchmark::State& state) {
  tests::Coturn* s = server();
  if (!s) {
    state.SkipWithError("turnserver did not start");
    return;
  }
  const turn::TurnUrl url{"127.0.0.1", s->port(), turn::TurnTransport::Udp};
  std::vector<double> ms;
  for (auto _ : state) {
    // Both peers live inside the iteration, so no session or relay allocation carries over into
    // the next sample.
    Peer a, b;
    for (Peer* p : {&a, &b}) {
      auto t = turn::turn_allocate(url, s->user(), s->password(), 5s);
      auto r = RtcSession::create(SystemClock::instance().mono());
      if (!t.ok() || !r.ok()) {
        state.SkipWithError("allocation or session failed");
        return;
      }
      p->turn = std::move(*t);
      p->rtc = std::move(*r);
      const auto& relayed = p->turn->relayed_addr;
      (void)p->rtc->add_local_candidate({"1", 1, "udp", 0, relayed.ip.to_string(), relayed.port, "relay"});
    }
    auto offer = a.rtc->create_offer();
    auto answer = b.rtc->accept_offer(offer->sdp);
    if (!answer.ok() || !a.rtc->accept_answer(offer->pending, *answer).ok()) {
      state.SkipWithError("descriptions refused");
      return;
    }
    // The clock starts after allocation and both descriptions, so only the checks, the handshake
    // and the relay round trips are counted.
    const auto t0 = std::chrono::steady_clock::now();
    // Both sides must hold keys, as one usually gets there first. The 10 s limit and a failed
    // pass() both leave the loop without a connection, which the check after it reports.
    while (!(a.rtc->srtp_ready() && b.rtc->srtp_ready()) && std::chrono::steady_clock::now() - t0 < 10s)
      if (!a.pass() || !b.pass()) break;
    const auto t1 = std::chrono::steady_clock::now();
    if (!(a.rtc->srtp_ready() && b.rtc->srtp_ready())) {
      state.SkipWithError("no connection");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // Manual time is taken in seconds, while the vector above holds milliseconds for the counters.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // front() and back() need at least one sample.
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // With ten samples this is index 5, the upper of the two middle values and not their mean.
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["min_ms"] = ms.front();
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_ConnectThroughCoturn)
    ->Iterations(talvir::bench::iterations(10))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace connect_bench
}  // namespace talvir::rtc
