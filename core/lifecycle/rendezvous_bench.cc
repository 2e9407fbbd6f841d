// What an inviter's polling pass spends per live code: the rendezvous key
// derived from the code and a mailbox proof signed with it.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include "core/lifecycle/rendezvous.h"
#include "qr/invite_code.h"

namespace talvir::core::lifecycle {
namespace rendezvous_bench {

void BM_DerivationAndProofPerCode(benchmark::State& state) {
  uint8_t seed[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  uint64_t issued_at = 1'700'000'000;
  for (auto _ : state) {
    ++seed[0];
    // A new code each round, so nothing can be reused between codes.
    std::string code = qr::invite_code_from_bytes(ByteView(seed, sizeof seed));
    benchmark::DoNotOptimize(sign_rendezvous_mailbox_proof(code, issued_at++));
  }
}
BENCHMARK(BM_DerivationAndProofPerCode)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(talvir::bench::repetitions(9))
    ->ReportAggregatesOnly(true);

}  // namespace rendezvous_bench
}  // namespace talvir::core::lifecycle
