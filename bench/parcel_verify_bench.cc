// verify_parcel of a 64 MiB parcel beside its references, in one run with the
// repetitions interleaved, so that the load of a shared machine falls on all
// of them alike:
//   one frame per read  verify_parcel as it was: each frame read with its own
//                call into one buffer and opened with open_frame_into;
//   open_frame   the same 1,024 frames from memory, the key expanded for each
//                frame as a one-frame reader does;
//   one key      the same frames from memory through one expanded key (the
//                bare cipher, what no reader of files can beat);
//   commit       one MANIFEST write of the group, which verify_parcel ends
//                with (set_parcel_state Ready).
// The part files are on the disk of TMPDIR (keep it off tmpfs) and, as after
// a download, in the page cache. At the end the medians of wall and CPU time
// and verify_parcel's speed as a share of open_frame's are printed.
//   parcel_verify_bench [--benchmark_repetitions=N] [other benchmark flags]
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "parcel/frame.h"
#include "parcel/owner.h"
#include "parcel/testing/test_support.h"

namespace talvir::parcel {
namespace parcel_verify_bench {

constexpr uint64_t kSize = 64 * 1024 * 1024;

// The parcel, sealed once by a sender and stored by a recipient.
struct Fixture {
  testing::TempDir dir;
  ParcelKey key{test_ids::gid(3), test_ids::pid(1), test_ids::pid(2), test_ids::aid(9), 5};
  std::unique_ptr<ParcelOwner> recipient;
  ParcelRecord record;
  FrameLayout layout;
  Bytes sealed;  // the whole sealed stream
  bool ok = false;

  Fixture() {
    const auto source = dir.path() / "source";
    testing::write_bytes(source, testing::pattern_bytes(kSize, 7));
    auto sender = testing::make_owner(dir.path() / "sender");
    recipient = testing::make_owner(dir.path() / "recipient");
    if (!sender->register_outgoing_parcel(key, kSize, source.string()).ok() ||
        !sender->seal_source_parts(key, source.string()).ok())
      return;
    auto km = sender->parcel_key_material(key);
    if (!km || !recipient
                    ->register_incoming_parcels(key, kSize, km->dek, km->stream_nonce, 0, "h",
                                                ParcelGrant{ParcelGrant::Kind::Recipient, 1, "", "d", ""})
                    .ok())
      return;
    for (uint64_t n = 0; n < recipient->parcel_status(key).part_count; ++n) {
      auto part = sender->read_sealed_part(key, n);
      if (!part.ok() || !recipient->store_fetched_part(key, n, *part).ok()) return;
      sealed.insert(sealed.end(), part->begin(), part->end());
    }
    std::filesystem::remove(source);
    auto found = recipient->find_parcel(key);
    if (!found.ok()) return;
    record = std::move(found).value();
    layout = *frame_layout(kSize);
    ok = recipient->verify_parcel(key).ok();
  }
  ByteView frame(uint64_t i) const {
    const auto [offset, length] = sealed_frame_span(layout, i, i + 1);
    return ByteView(sealed.data() + offset, static_cast<size_t>(length));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool ready(benchmark::State& st) {
  if (fixture().ok) return true;
  st.SkipWithError("could not build the parcel");
  return false;
}

void BM_VerifyParcel(benchmark::State& st) {
  if (!ready(st)) return;
  Fixture& f = fixture();
  for (auto _ : st)
    if (!f.recipient->verify_parcel(f.key).ok()) st.SkipWithError("verify failed");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kSize));
}

void BM_FramePerRead(benchmark::State& st) {
  if (!ready(st)) return;
  Fixture& f = fixture();
  const FrameContext context = FrameContext::of(f.key.group_id(), f.record);
  const LocalParcelStore store(parcel_group_dir(f.recipient->data_root(), f.key.group_id()));
  Bytes sealed(kFrameSealedSize);
  SecretBytes plain(kFramePlainSize);
  for (auto _ : st) {
    auto reader = store.open_reader(f.record.locator);
    for (uint64_t i = 0; reader.ok() && i < f.layout.frame_count; ++i) {
      const auto n = static_cast<size_t>(frame_sealed_size(f.layout, i));
      if (!(*reader)->read(i * kFrameSealedSize, std::span<uint8_t>(sealed.data(), n)).ok() ||
          !open_frame_into(f.record.dek, f.record.stream_nonce, context, static_cast<uint32_t>(i),
                           i + 1 == f.layout.frame_count, ByteView(sealed.data(), n),
                           std::span<uint8_t>(plain.data(), plain.size()))
               .ok())
        st.SkipWithError("open failed");
    }
    if (!f.recipient->set_parcel_state(f.key, ParcelState::Ready).ok()) st.SkipWithError("commit failed");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kSize));
}

void BM_OpenFrame(benchmark::State& st) {
  if (!ready(st)) return;
  Fixture& f = fixture();
  const FrameContext context = FrameContext::of(f.key.group_id(), f.record);
  for (auto _ : st) {
    for (uint64_t i = 0; i < f.layout.frame_count; ++i) {
      auto plain = open_frame(f.record.dek, f.record.stream_nonce, context, static_cast<uint32_t>(i),
                              i + 1 == f.layout.frame_count, f.frame(i));
      if (!plain.ok()) st.SkipWithError("open failed");
      benchmark::DoNotOptimize(plain);
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kSize));
}

void BM_OneKey(benchmark::State& st) {
  if (!ready(st)) return;
  Fixture& f = fixture();
  auto cipher =
      ParcelFrameCipher::create(f.record.dek, f.record.stream_nonce, FrameContext::of(f.key.group_id(), f.record));
  SecretBytes plain(kFramePlainSize);
  for (auto _ : st) {
    for (uint64_t i = 0; i < f.layout.frame_count; ++i) {
      auto n = cipher->open_into(static_cast<uint32_t>(i), i + 1 == f.layout.frame_count, f.frame(i),
                                 std::span<uint8_t>(plain.data(), plain.size()));
      if (!n.ok()) st.SkipWithError("open failed");
      benchmark::DoNotOptimize(plain.data());
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kSize));
}

void BM_Commit(benchmark::State& st) {
  if (!ready(st)) return;
  Fixture& f = fixture();
  for (auto _ : st)
    if (!f.recipient->set_parcel_state(f.key, ParcelState::Ready).ok()) st.SkipWithError("commit failed");
}

BENCHMARK(BM_VerifyParcel)->Name("verify_parcel")->Unit(benchmark::kMillisecond)->MinTime(talvir::bench::min_time(0.3));
BENCHMARK(BM_FramePerRead)
    ->Name("one_frame_per_read")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(talvir::bench::min_time(0.3));
BENCHMARK(BM_OpenFrame)->Name("open_frame")->Unit(benchmark::kMillisecond)->MinTime(talvir::bench::min_time(0.3));
BENCHMARK(BM_OneKey)->Name("one_key")->Unit(benchmark::kMillisecond)->MinTime(talvir::bench::min_time(0.3));
BENCHMARK(BM_Commit)->Name("commit")->Unit(benchmark::kMillisecond)->MinTime(talvir::bench::min_time(0.3));

// The console report, and each repetition's time per iteration kept by name.
class Collector : public benchmark::ConsoleReporter {
 public:
  struct Times {
    std::vector<double> real, cpu;  // ms per iteration
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      Times& t = times_[r.run_name.function_name];
      t.real.push_back(r.GetAdjustedRealTime());
      t.cpu.push_back(r.GetAdjustedCPUTime());
    }
  }
  const std::map<std::string, Times>& times() const { return times_; }

 private:
  std::map<std::string, Times> times_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void print_summary(const Collector& c) {
  const auto& t = c.times();
  std::printf("\nmedians of %zu interleaved repetitions (ms per 64 MiB, commit per write):\n",
              t.count("verify_parcel") ? t.at("verify_parcel").real.size() : size_t{0});
  for (const char* name : {"verify_parcel", "one_frame_per_read", "open_frame", "one_key", "commit"}) {
    if (!t.count(name)) continue;
    std::printf("  %-18s wall %8.2f  cpu %8.2f\n", name, median(t.at(name).real), median(t.at(name).cpu));
  }
  if (!t.count("verify_parcel") || !t.count("open_frame")) return;
  const auto& v = t.at("verify_parcel");
  const auto& o = t.at("open_frame");
  std::printf("verify_parcel speed / open_frame speed: wall %.2f, cpu %.2f (goal >= 0.80)\n",
              median(o.real) / median(v.real), median(o.cpu) / median(v.cpu));
  if (t.count("one_frame_per_read")) {
    const auto& b = t.at("one_frame_per_read");
    std::printf("one frame per read (before) / open_frame speed: wall %.2f, cpu %.2f\n",
                median(o.real) / median(b.real), median(o.cpu) / median(b.cpu));
  }
  if (t.count("commit"))
    std::printf("without its one MANIFEST write: wall %.2f\n",
                median(o.real) / std::max(1e-9, median(v.real) - median(t.at("commit").real)));
}

}  // namespace parcel_verify_bench
}  // namespace talvir::parcel

int main(int argc, char** argv) {
  // Interleaved repetitions by default; flags given later override these.
  std::vector<char*> args{argv[0]};
  std::string reps = "--benchmark_repetitions=9", mix = "--benchmark_enable_random_interleaving=true";
  args.push_back(reps.data());
  args.push_back(mix.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  talvir::parcel::parcel_verify_bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  talvir::parcel::parcel_verify_bench::print_summary(collector);
  benchmark::Shutdown();
  return 0;
}
