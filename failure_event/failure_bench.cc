// Failure reporting's two costs: one admitted event (serialization,
// validation, a token, and the append flushed to disk) and one upload of a
// full batch of 64 stored lines to the loopback sink. Both report their
// median.
//
// The spool lives under $TALVIR_BENCH_DIR, else the system's temporary
// folder; use a real disk, not tmpfs.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include "base/testing/bench_smoke.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "failure_event/pump.h"
#include "failure_event/reporter.h"
#include "tests/servers/failure_sink.h"

namespace failure_bench {
namespace fsys = std::filesystem;
namespace fe = talvir::failure_event;
using Clock = std::chrono::steady_clock;

// Makes a new folder for each call, so no lines from an earlier run are measured. mkdtemp writes
// the final name over the X's in place, hence the writable string.
fsys::path fresh_dir() {
  const char* base = std::getenv("TALVIR_BENCH_DIR");
  std::string tmpl = ((base ? fsys::path(base) : fsys::temp_directory_path()) / "talvir-failure-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

fe::FailureEvent failure() {
  return fe::build_failure_event(*fe::trace_id_random(), *fe::span_id_random(), std::nullopt,
                                 fe::FailureStage::relay_outbox_send, fe::FailureClass::network,
                                 fe::FailureReason::transport);
}

void report_median(benchmark::State& state, std::vector<double>& us) {
  // Sorts the caller's samples in place. An even count gives the upper of the two middle ones: of
  // 4 samples, index 2.
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["median_us"] = us[us.size() / 2];
}

void BM_ReporterSubmit(benchmark::State& state) {
  const fsys::path dir = fresh_dir();
  talvir::FakeClock clock;
  fe::ReporterConfig c;
  c.spool_dir = dir / "failures";
  c.clock = &clock;
  // Without the pump, nothing competes with the timed appends or takes lines away, so the loop has
  // to trim the spool itself.
  c.start_pump = false;
  auto r = fe::reporter_start(c);
  r->set_enabled(true);
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    clock.advance(std::chrono::seconds(1));  // a token for every event
    // Done with the timer paused: at 500 stored lines the front 500 are removed, so the spool's
    // length stays bounded and the trimming isn't measured.
    if (r->failures_spool()->line_count.load() >= 500) (void)fe::spool_remove_front(*r->failures_spool(), 500);
    auto e = failure();
    state.ResumeTiming();
    auto t0 = Clock::now();
    bool kept = r->submit(std::move(e));
    // The time is taken before push_back can grow the vector, so a reallocation never lands in a
    // sample.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!kept) state.SkipWithError("event refused");
  }
  report_median(state, us);
  // The reporter goes before the folder that its spool is in.
  r.reset();
  std::error_code ec;
  fsys::remove_all(dir, ec);
}

void BM_Upload64Lines(benchmark::State& state) {
  talvir::tests::FailureSink sink;
  if (!sink.start()) std::abort();
  std::string body;
  for (int i = 0; i < 64; ++i) body += fe::write_failure_event(failure()) + "\n";
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Each round covers validation, a new client and the whole exchange, since
    // upload_failure_batch does all three; the body is built once, outside the loop.
    auto out = fe::upload_failure_batch(sink.url(), body);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (out.kind != fe::UploadOutcome::Kind::Delivered) state.SkipWithError("not delivered");
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  report_median(state, us);
}

}  // namespace failure_bench

BENCHMARK(failure_bench::BM_ReporterSubmit)->Unit(benchmark::kMicrosecond)->MinTime(talvir::bench::min_time(2.0));
BENCHMARK(failure_bench::BM_Upload64Lines)->Unit(benchmark::kMicrosecond)->MinTime(talvir::bench::min_time(2.0));
