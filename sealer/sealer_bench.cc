#include <benchmark/benchmark.h>

#include "sealer/sealer.h"

namespace talvir::sealer {
namespace {

void BM_Seal(benchmark::State& st) {
  Sealer s;
  s.add_key(KEY_ID_BRIDGE_STATE, Bytes(32, 3));
  Bytes plain(static_cast<size_t>(st.range(0)), 0x11);
  Bytes aad(22, 'a');
  for (auto _ : st) benchmark::DoNotOptimize(s.seal(KEY_ID_BRIDGE_STATE, plain, aad));
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
void BM_Open(benchmark::State& st) {
  Sealer s;
  s.add_key(KEY_ID_BRIDGE_STATE, Bytes(32, 3));
  Bytes plain(static_cast<size_t>(st.range(0)), 0x11);
  Bytes aad(22, 'a');
  Bytes blob = *s.seal(KEY_ID_BRIDGE_STATE, plain, aad);
  for (auto _ : st) benchmark::DoNotOptimize(s.open(KEY_ID_BRIDGE_STATE, blob, aad));
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Seal)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Open)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace talvir::sealer
