// One update check against the loopback TLS feed: a new connection with its
// TLS handshake, the request, and reading the release description.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include "base/testing/bench_smoke.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/servers/test_pki.h"
#include "tests/servers/update_feed.h"
#include "updater/check.h"

namespace check_bench {

using namespace talvir;

// Setup and teardown sit outside the state loop, so only the check itself is timed. The process id
// in the directory name keeps concurrent runs from overwriting each other's ca.pem.
void BM_UpdateCheckLoopbackTls(benchmark::State& state) {
  auto ca = tests::TestCa::create();
  auto id = ca ? ca->issue({"localhost"}, {"127.0.0.1"}) : std::nullopt;
  if (!id) {
    state.SkipWithError("test PKI");
    return;
  }
  auto dir = std::filesystem::temp_directory_path() / ("talvir-feed-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the certificate is complete on
  // disk before a check reads it.
  std::ofstream(dir / "ca.pem") << ca->cert_pem();
  tests::TestUpdateFeed feed(tests::TlsIdentity{id->cert_pem, id->key_pem});
  if (!feed.start()) {
    state.SkipWithError("feed");
    return;
  }
  // 1.3.0 is newer than the 1.2.0 set below, and the deb entry matches the bundle type, so a check
  // reads the whole release and yields an update.
  feed.serve("/feed.json",
             tests::FeedReply::json(
                 R"({"version":"1.3.0","notes":"Fixes","pub_date":"2024-05-01T10:00:00Z",)"
                 R"("platforms":{"linux-x86_64-deb":{"url":"https://dl.example/t.deb","signature":"c2ln"}}})"));
  updater::Updater u;
  u.endpoints.push_back(*updater::parse_url(feed.base_url() + "/feed.json"));
  u.current_version = *updater::parse_version("1.2.0");
  u.bundle_type = [] { return updater::BundleType::Deb; };
  std::string ca_file = (dir / "ca.pem").string();
  // The lambda owns a copy of the path, because the shared setup may outlive this scope's string.
  u.client_setup = std::make_shared<const http::ClientSetup>([ca_file](http::FetchSettings s) {
    s.trust.ca_file = ca_file;
    return s;
  });
  for (auto _ : state) {
    auto r = updater::check_for_update(u);
    // An answer of no update also stops the run, since it would time a different path.
    if (!r || !r->has_value()) {
      state.SkipWithError("check failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  feed.stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpdateCheckLoopbackTls)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(talvir::bench::iterations(1))
    ->Repetitions(talvir::bench::repetitions(20))
    ->ReportAggregatesOnly(true);

}  // namespace check_bench
