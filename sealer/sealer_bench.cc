// Sealing and opening beside the bare cipher they wrap: the same AES-256-GCM
// through EVP with one context keyed once and one buffer worked in place, as
// `openssl speed -evp` measures it. After the runs each sealer figure is
// printed as a share of the bare one of its size (medians when repeated).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/fatal.h"
#include "sealer/sealer.h"

namespace talvir::sealer {
namespace sealer_bench {

constexpr size_t kAadSize = 22;

// A keyed sealer, a text of the run's size and its sealed blob.
struct Setup {
  explicit Setup(benchmark::State& st) : plain(static_cast<size_t>(st.range(0)), 0x11), aad(kAadSize, 'a') {
    s.add_key(KEY_ID_BRIDGE_STATE, Bytes(32, 3));
    blob = to_bytes(*s.seal(KEY_ID_BRIDGE_STATE, plain, aad));
  }
  Sealer s;
  Bytes plain, aad, blob;
};

void BM_Seal(benchmark::State& st) {
  Setup x(st);
  for (auto _ : st) benchmark::DoNotOptimize(x.s.seal(KEY_ID_BRIDGE_STATE, x.plain, x.aad));
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
void BM_Open(benchmark::State& st) {
  Setup x(st);
  for (auto _ : st) benchmark::DoNotOptimize(x.s.open(KEY_ID_BRIDGE_STATE, x.blob, x.aad));
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

// The caller's-buffer forms with one output buffer kept across calls, as a
// store that writes or reads many blobs can keep one.
void BM_SealInto(benchmark::State& st) {
  Setup x(st);
  for (auto _ : st) {
    if (!x.s.seal_into(KEY_ID_BRIDGE_STATE, x.plain, x.aad, x.blob).ok()) fatal("seal failed");
    benchmark::DoNotOptimize(x.blob.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
void BM_OpenInto(benchmark::State& st) {
  Setup x(st);
  for (auto _ : st) {
    if (!x.s.open_into(KEY_ID_BRIDGE_STATE, x.blob, x.aad, x.plain).ok()) fatal("open failed");
    benchmark::DoNotOptimize(x.plain.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

struct EvpCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One whole AEAD operation per call (nonce, associated data, text, tag), on
// a buffer that is already there.
void bare_evp(benchmark::State& st, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, EvpCtxFree> ctx(EVP_CIPHER_CTX_new());
  const Bytes key(32, 3), aad(kAadSize, 'a'), nonce(kNonceSize, 7);
  Bytes buf(static_cast<size_t>(st.range(0)), 0x11);
  uint8_t tag[kTagSize] = {};
  const int n = static_cast<int>(buf.size());
  if (EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1)
    fatal("bare EVP set-up failed");
  for (auto _ : st) {
    int outl = 0;
    bool ok = EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, nonce.data(), -1, nullptr) == 1;
    // Opening takes the tag first; its check fails here, as the buffer is
    // not a sealed text, but costs the same as one that passes.
    if (!encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
    ok = ok && EVP_CipherUpdate(ctx.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) == 1;
    ok = ok && EVP_CipherUpdate(ctx.get(), buf.data(), &outl, buf.data(), n) == 1;
    int last = EVP_CipherFinal_ex(ctx.get(), buf.data() + n, &outl);
    if (encrypt) ok = ok && last == 1 && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok) fatal("bare EVP failed");
    benchmark::DoNotOptimize(buf.data());
    benchmark::DoNotOptimize(tag);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
void BM_BareEvpSeal(benchmark::State& st) { bare_evp(st, true); }
void BM_BareEvpOpen(benchmark::State& st) { bare_evp(st, false); }

BENCHMARK(BM_Seal)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_BareEvpSeal)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Open)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_SealInto)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_OpenInto)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_BareEvpOpen)->Arg(64 << 10)->Arg(1 << 20);

// Console output as usual, plus the throughput of each run by name: the
// median of the repetitions when there are several, else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto bps = r.counters.find("bytes_per_second");
      if (bps == r.counters.end()) continue;
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (single || median) speed_[r.run_name.function_name + "/" + r.run_name.args] = bps->second;
    }
  }
  void print_ratios() const {
    const std::pair<const char*, const char*> forms[] = {
        {"Seal", "Seal"}, {"Open", "Open"}, {"SealInto", "Seal"}, {"OpenInto", "Open"}};
    for (const auto& [form, op] : forms) {
      for (const char* arg : {"65536", "1048576"}) {
        auto ours = speed_.find(std::string("BM_") + form + "/" + arg);
        auto bare = speed_.find(std::string("BM_BareEvp") + op + "/" + arg);
        if (ours == speed_.end() || bare == speed_.end() || bare->second <= 0) continue;
        std::printf("%-8s %7s bytes: sealer %.2f GB/s, bare EVP %.2f GB/s, ratio %.3f\n", form, arg, ours->second / 1e9,
                    bare->second / 1e9, ours->second / bare->second);
      }
    }
  }

 private:
  std::map<std::string, double> speed_;
};

}  // namespace sealer_bench
}  // namespace talvir::sealer

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talvir::sealer::sealer_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
