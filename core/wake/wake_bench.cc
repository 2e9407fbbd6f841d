// From an item posted to a group's mailbox to the receiver pass that takes
// its cell as woken, over the loopback relay and its wake service.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include "base/testing/bench_smoke.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/bridge/bridge.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/net/relay_api.h"
#include "core/lifecycle/handlers.h"
#include "core/routing/routing.h"
#include "tests/servers/wake.h"

namespace talvir::core {
namespace wake_bench {

// Returns an empty string when the request fails or the status is not 200. A 200 reply must be
// JSON with a string "token"; anything else makes the parser or get throw.
std::string token_of(httplib::Client& c, const std::string& body) {
  auto r = c.Post("/auth/token", body, "application/json");
  return r && r->status == 200 ? nlohmann::json::parse(r->body)["token"].get<std::string>() : std::string();
}

void BM_PostToReceiverPass(benchmark::State& state) {
  // Declared before the bridge, so it is destroyed after it and the relay outlives its user.
  tests::RelayWithWake srv;
  if (!srv.relay.start()) return state.SkipWithError("relay");
  auto b = new_bridge_state();
  set_relay_server_url(*b, srv.relay.base_url());
  submit_create_group(*b);
  GroupId gid = **b->active_entity.lock();
  auto proof = *prove_contour_mailbox(*b, gid);
  // Keep-alive and no-delay keep connection setup and packet coalescing out of the timed post as
  // far as possible.
  httplib::Client c("127.0.0.1", srv.relay.port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  httplib::Headers post{{"Authorization", "Bearer " + token_of(c, "")}, {"X-TALVIR-Recipient", proof.mailbox}};
  httplib::Headers ack{{"Authorization", "Bearer " + token_of(c, net::token_request_body(proof))}};
  // Polls without a time limit until exactly one wake request is held, so an item is posted only
  // once the receiver is waiting.
  auto held = [&] {
    while (srv.wake.held() != 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    held();
    uint64_t before;
    {
      // The count is read under the pulse's mutex and before the post, so a pass that finishes
      // before the wait begins still satisfies the predicate. If before is 7, the wait ends at 8
      // or more.
      std::lock_guard<std::mutex> g(b->receiver_pulse.mu);
      before = b->receiver_pulse.woken_taken;
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    c.Post("/outbox", post, "\x02item", "application/octet-stream");
    {
      std::unique_lock<std::mutex> g(b->receiver_pulse.mu);
      b->receiver_pulse.cv.wait(g, [&] { return b->receiver_pulse.woken_taken > before; });
    }
    // Each sample covers the post and the wait, and is kept separately because the median needs
    // the single values.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    // What the receiver will do once it fetches: take the item and confirm
    // the cell.
    c.Post("/ack", ack, "\x02item", "application/octet-stream");
    b->wake.update_paused({PausedEntry{gid, std::nullopt}});
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  // Takes the upper middle for an even count: 50 samples give index 25, the 26th smallest.
  if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_PostToReceiverPass)->Iterations(talvir::bench::iterations(50))->Unit(benchmark::kMillisecond);

}  // namespace wake_bench
}  // namespace talvir::core
