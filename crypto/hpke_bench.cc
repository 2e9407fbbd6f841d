/*
 * Measures the cost of single-shot HPKE on small messages, and of AES-GCM on large blobs with and
 * without a separate output buffer. Keys, inputs and output buffers for the AES runs are prepared
 * before the timed loop, so those figures leave out allocation and key setup. The HPKE run
 * includes its whole setup in each iteration.
 */
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include "base/fatal.h"
#include "crypto/aead.h"
#include "crypto/hpke.h"
#include "crypto/random.h"

namespace talvir::crypto {
namespace hpke_bench {

// One single-shot base-mode message of 1 KiB, sealed and opened.
void BM_HpkeSealOpen1KiB(benchmark::State& state) {
  auto r = hpke::generate_key_pair();
  Bytes info = to_bytes("bench info"), aad(56, 0xa5);
  Bytes pt = random_bytes(1024);
  // Each pass does a full encapsulation and decapsulation, about four X25519 scalar
  // multiplications, which weigh far more than 1 KiB of AES.
  for (auto _ : state) {
    auto sealed = hpke::seal_base(r.public_key, info, aad, pt);
    if (!sealed) fatal("seal failed");
    auto opened = hpke::open_base(sealed->enc, r.private_key, info, aad, sealed->ciphertext);
    if (!opened) fatal("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  // The 1024 bytes are counted once although they are both sealed and opened.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_HpkeSealOpen1KiB)->Repetitions(talvir::bench::repetitions(9))->ReportAggregatesOnly(true);

// A reused AES-256-GCM context over 1 MiB blobs, as the sealer uses it.
void BM_Aes256GcmSeal1MiB(benchmark::State& state) {
  auto ctx = AeadContext::create(random_bytes(32));
  if (!ctx) fatal("context failed");
  Bytes pt = random_bytes(1 << 20), nonce = random_bytes(12);
  // Room for the ciphertext, as long as the plaintext, plus the tag.
  Bytes out(pt.size() + kAeadTagSize);
  for (auto _ : state) {
    if (!ctx->seal_into(nonce, {}, pt, out)) fatal("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Aes256GcmSeal1MiB)->Repetitions(talvir::bench::repetitions(5))->ReportAggregatesOnly(true);

// The same in place (plaintext at the start of the output buffer).
void BM_Aes256GcmSealInPlace1MiB(benchmark::State& state) {
  auto ctx = AeadContext::create(random_bytes(32));
  if (!ctx) fatal("context failed");
  Bytes buf = random_bytes((1 << 20) + kAeadTagSize), nonce = random_bytes(12);
  for (auto _ : state) {
    // Input and output start at the same address. From the second pass on, the plaintext is the
    // previous ciphertext.
    if (!ctx->seal_into(nonce, {}, ByteView(buf).first(1 << 20), buf)) fatal("seal failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Aes256GcmSealInPlace1MiB)->Repetitions(talvir::bench::repetitions(5))->ReportAggregatesOnly(true);

}  // namespace hpke_bench
}  // namespace talvir::crypto
