// Post a 1 KiB item to an outbox and fetch it back (then acknowledge it)
// through the loopback relay, one round trip after another.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/bridge/net/net_auth.h"
#include "core/bridge/net/relay_api.h"
#include "tests/servers/relay.h"

namespace talvir::core::net {
namespace relay_bench {

void BM_OutboxInboxRoundTrip(benchmark::State& state) {
  tests::TestRelay relay;
  // The round trip is what is measured, not the proof: the made-up one below
  // would not verify.
  relay.set_mailbox_check(nullptr);
  if (!relay.start()) {
    state.SkipWithError("relay did not start");
    return;
  }
  const std::string base = relay.base_url();
  NetAuth auth;
  auth.set_relay_base_url(base);
  MailboxProof proof{"p_bench", Bytes(32, 1), Bytes(64, 2), 1};
  auto sender = auth.mailbox_token(base, std::nullopt);
  auto me = auth.mailbox_token(base, proof);
  if (!sender.ok() || !me.ok()) {
    const std::string why = "no token: " + to_string(!sender.ok() ? sender.error() : me.error());
    state.SkipWithError(why.c_str());
    return;
  }
  const Bytes item(1024, 0x5a);
  std::vector<double> trips;
  size_t before = relay.total_requests();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!post_outbox(base, *sender, "p_bench", item).ok()) {
      state.SkipWithError("post failed");
      break;
    }
    InboxFetch f = fetch_inbox_now(base, *me);
    if (f.kind != InboxFetchKind::Items || f.body.size() != item.size()) {
      state.SkipWithError("fetch failed");
      break;
    }
    trips.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    post_ack(base, *me, f.body, f.ack);
  }
  size_t requests = relay.total_requests() - before;
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(trips.size()), benchmark::Counter::kIsRate);
  if (!trips.empty()) {
    std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
    state.counters["median_round_trip_us"] = trips[trips.size() / 2];
  }
}
BENCHMARK(BM_OutboxInboxRoundTrip)->UseRealTime()->MinTime(talvir::bench::min_time(3.0));

}  // namespace relay_bench
}  // namespace talvir::core::net
