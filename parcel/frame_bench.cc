// seal_frame and open_frame over full 64 KiB frames, the key expanded and
// wiped for every frame as in real use. Compare with
// `openssl speed -evp aes-256-gcm -bytes 65536` on the same machine.
#include <benchmark/benchmark.h>

#include "parcel/frame.h"

namespace talvir::parcel {
namespace frame_bench {

struct Setup {
  SecretBytes dek = SecretBytes(32);
  StreamNonce nonce{1, 2, 3, 4, 5, 6, 7};
  FrameContext context{GroupId(), ParticipantId(), ParticipantId(), AttachmentId(), 1, 1'000'000};
  Bytes plain = Bytes(kFramePlainSize, 0x11);
  Setup() {
    for (size_t i = 0; i < dek.size(); ++i) dek[i] = static_cast<uint8_t>(i);
  }
};

void BM_SealFrame(benchmark::State& st) {
  Setup s;
  for (auto _ : st) {
    auto sealed = seal_frame(s.dek, s.nonce, s.context, 3, false, s.plain);
    benchmark::DoNotOptimize(sealed);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kFramePlainSize));
}

void BM_OpenFrame(benchmark::State& st) {
  Setup s;
  const Bytes sealed = *seal_frame(s.dek, s.nonce, s.context, 3, false, s.plain);
  for (auto _ : st) {
    auto plain = open_frame(s.dek, s.nonce, s.context, 3, false, sealed);
    benchmark::DoNotOptimize(plain);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kFramePlainSize));
}

BENCHMARK(BM_SealFrame);
BENCHMARK(BM_OpenFrame);

}  // namespace frame_bench
}  // namespace talvir::parcel
