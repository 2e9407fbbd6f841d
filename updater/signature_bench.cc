// Verifying a 64 MiB package: our signature rule (BLAKE2b-512 prehash, the
// Ed25519 check and the signed version) against the minisign program on the
// same file and signature, started once per verification.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include <filesystem>
#include <fstream>

#include "updater/signature.h"
#include "updater/testing/test_signer.h"

namespace signature_bench {

using namespace talvir;

constexpr size_t kSize = 64u << 20;

// One package held in memory for our check and on disk for the minisign program, with the same
// signature for both. The files lie in the signer's folder, so they go when the signer is
// destroyed.
struct Fixture {
  updater::testing::TestSigner signer;
  Bytes data;
  std::string signature;
  std::filesystem::path file;
  Fixture() : data(kSize) {
    // The product is taken before the shift, so a byte holds bits 13 to 20 of it: index 0 gives 0,
    // index 1 gives 187. The package is the same on every run.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    signature = signer.sign(ByteView(data), "timestamp:1\tversion:1.2.3");
    file = signer.dir() / "package";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), kSize);
    // The program looks for the signature beside the package under this suffix and reads it as
    // plain text, so the base64 layer is taken off first.
    std::ofstream(file.string() + ".minisig", std::ios::binary) << base64_decode_text(signature);
  }
  static std::string base64_decode_text(const std::string& b64) {
    auto b = base64_decode(b64);
    return b ? std::string(b->begin(), b->end()) : std::string();
  }
};

Fixture& fixture() {
  // Built on the first call, which both benchmarks make before their timed loop, so key generation
  // and signing are not measured.
  static Fixture f;
  return f;
}

void BM_VerifyOurs64MiB(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = updater::check_update_signature(f.data, f.signature, f.signer.pubkey_text(), "1.2.3", true);
    if (!r) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VerifyOurs64MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(talvir::bench::iterations(1))
    ->Repetitions(talvir::bench::repetitions(10))
    ->ReportAggregatesOnly(true);

void BM_VerifyMinisignProgram64MiB(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Starting the process and reading the package from disk are part of this time.
    if (!updater::testing::TestSigner::run(
            {"minisign", "-V", "-q", "-p", f.signer.pub().string(), "-m", f.file.string()}))
      state.SkipWithError("minisign refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VerifyMinisignProgram64MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(talvir::bench::iterations(1))
    ->Repetitions(talvir::bench::repetitions(10))
    ->ReportAggregatesOnly(true);

}  // namespace signature_bench
