/*
 * Measures two costs of call signalling: sealing and opening a 4 KiB Offer packet, and parsing a
 * frame of the largest size. Keys, payloads and frames are built before the timed loops, and their
 * sizes are checked there, so a change in the encoding stops the run instead of quietly measuring
 * something else.
 */
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include "base/fatal.h"
#include "core/bridge/call/call_hpke.h"
#include "core/bridge/call/frames.h"

namespace talvir::core::call {
namespace call_bench {

CallFrame frame_of(CallFrameKind kind, uint32_t epoch, Bytes payload) {
  CallFrame f{kind, {}, ParticipantId(std::array<uint8_t, 16>{3}), 1, epoch, std::move(payload)};
  f.call_id.fill(4);
  return f;
}

// A whole 4 KiB Offer frame, sealed for a peer and opened again.
void BM_CallSealOpen4KiBOffer(benchmark::State& state) {
  auto r = generate_call_hpke_key_pair();
  // The 512 bytes and the string of 4096 - 64 - 8 - 512 = 3512 make 4024; encoding and framing add
  // the other 72 to reach 4096.
  auto payload = encode_offer_payload(Bytes(512, 0x47), std::string(4096 - 64 - 8 - 512, 's'), 0);
  Bytes frame = frame_call_signal(frame_of(CallFrameKind::Offer, 0, *payload)).value();
  if (frame.size() != 4096) fatal("bench frame has the wrong size");
  CallPacket p;
  p.key_id = call_hpke_key_id(r);
  // Sealing and opening must be given the same associated data, or opening fails.
  auto aad = call_packet_aad(p);
  for (auto _ : state) {
    auto sealed = seal_call_packet(r.public_key, frame, aad);
    if (!sealed) fatal("seal failed");
    auto opened = open_call_packet(r.secret_key, *sealed, aad);
    if (!opened) fatal("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_CallSealOpen4KiBOffer)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(talvir::bench::repetitions(9))
    ->ReportAggregatesOnly(true);

// The largest frame there is: 61,440 bytes of Candidates.
void BM_CallParse61440Candidates(benchmark::State& state) {
  std::vector<CallCandidate> list(7, CallCandidate{std::string(4096, 'c'), 0, std::string(4096, 'm')});
  // Seven entries of 10 + 8192 bytes and 3 more make 57,417. The eighth fills the rest exactly: 10
  // bytes of overhead, left - 11 characters and the single "0".
  size_t used = 3 + 7 * (10 + 8192);
  size_t left = kCallPayloadMax - used;  // one more entry takes the rest
  list.push_back({std::string(left - 10 - 1, 'c'), 1, "0"});
  auto payload = encode_candidates_payload(list, true);
  if (!payload) fatal("bench payload refused");
  Bytes frame = frame_call_signal(frame_of(CallFrameKind::Candidates, 0, *payload)).value();
  if (frame.size() != kCallFrameMax) fatal("bench frame has the wrong size");
  for (auto _ : state) {
    auto f = parse_call_signal(frame);
    if (!f.ok()) fatal("parse failed");
    benchmark::DoNotOptimize(f->payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCallFrameMax);
}
BENCHMARK(BM_CallParse61440Candidates)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(talvir::bench::repetitions(9))
    ->ReportAggregatesOnly(true);

}  // namespace call_bench
}  // namespace talvir::core::call
