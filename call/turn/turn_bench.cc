// Allocation time against coturn on loopback, for each transport: the whole
// turn_allocate (connect, TLS handshake, challenge, signed Allocate), 20
// allocations, each released before the next; the median is reported.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "call/turn/client.h"
#include "call/turn/testing/trust.h"
#include "tests/servers/coturn.h"

namespace talvir::turn {
namespace turn_bench {

using namespace std::chrono_literals;

// Started by the first benchmark that asks and shared by the later ones. A failed start leaves
// null, which is kept, so each benchmark then skips.
tests::Coturn* server() {
  static std::unique_ptr<tests::Coturn> s = tests::Coturn::start();
  return s.get();
}

void BM_Allocate(benchmark::State& state, TurnTransport transport) {
  tests::Coturn* s = server();
  if (!s) {
    state.SkipWithError("turnserver did not start");
    return;
  }
  // Must come before turn_allocate, which needs the test server's CA to verify it over TLS.
  testing::set_trust_anchors(s->ca_pem());
  const TurnUrl url{"127.0.0.1", transport == TurnTransport::Tls ? s->tls_port() : s->port(), transport};
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = turn_allocate(url, s->user(), s->password(), 5s);
    const auto t1 = std::chrono::steady_clock::now();
    if (!c.ok()) {
      state.SkipWithError(c.error().c_str());
      // SkipWithError does not leave the loop by itself.
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // Outside the timed span, so releasing the allocation does not count.
    turn_close(**c);
  }
  if (!ms.empty()) {
    // Puts only the middle element in place, without a full sort; of 20 samples it is the eleventh
    // smallest, the upper of the two middle ones.
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
  }
}
// Manual time makes the library use the value given to SetIterationTime instead of timing the
// whole loop body, which includes the close.
BENCHMARK_CAPTURE(BM_Allocate, udp, TurnTransport::Udp)
    ->Iterations(talvir::bench::iterations(20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Allocate, tcp, TurnTransport::Tcp)
    ->Iterations(talvir::bench::iterations(20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Allocate, tls, TurnTransport::Tls)
    ->Iterations(talvir::bench::iterations(20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace turn_bench
}  // namespace talvir::turn
