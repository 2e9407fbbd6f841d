// PrivateMessage protect and unprotect of a 1 KiB application message.
#include <benchmark/benchmark.h>

#include "crypto/ed25519.h"
#include "mls/protocol/framing/message_protection.h"

namespace talvir::mls::protocol {
namespace protect_bench {

// Inputs for one benchmark run. The secrets are constant fill bytes, while the signing key pair is
// generated anew for each Setup.
struct Setup {
  GroupContext context;
  crypto::Ed25519KeyPair signer = crypto::ed25519_generate();
  SecretBytes sender_data_secret = SecretBytes(Bytes(32, 0x11));
  RatchetKey key{5, SecretBytes(Bytes(16, 0x22)), SecretBytes(Bytes(12, 0x33))};
  AuthenticatedContent content;

  Setup() {
    context.group_id = Bytes(16, 0x44);
    context.epoch = 42;
    context.tree_hash = Bytes(32, 0x55);
    context.confirmed_transcript_hash = Bytes(32, 0x66);
    content.wire_format = WireFormat::kPrivateMessage;
    // The group id and epoch are copied from the context so that the framed content and the
    // context it is signed against agree.
    content.content.group_id = context.group_id;
    content.content.epoch = context.epoch;
    content.content.sender = Sender{SenderType::kMember, 3};
    content.content.content = ApplicationData{Bytes(1024, 0x77)};
    // Signing comes last because the signature covers the content fields filled in above.
    content.auth = sign_framed_content(signer.private_key, content.wire_format, content.content, context).value();
  }
  // Returns the same key whatever leaf, content type or generation is asked for. The lambda
  // captures this, so the Setup must outlive it.
  RatchetKeyLookup lookup() const {
    return [this](uint32_t, ContentType, uint32_t) -> ProtectionResult<RatchetKey> { return key; };
  }
};

// Setup, with its key generation and signature, runs before the timed loop, so only protection is
// measured.
void BM_ProtectPrivate1KiB(benchmark::State& state) {
  Setup s;
  FakeRng rng(1);
  for (auto _ : state) {
    auto m = protect_private(s.content, s.context, s.sender_data_secret, s.key, rng);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ProtectPrivate1KiB);

void BM_UnprotectPrivate1KiB(benchmark::State& state) {
  Setup s;
  FakeRng rng(1);
  // One message is made up front and opened again in each iteration.
  auto m = protect_private(s.content, s.context, s.sender_data_secret, s.key, rng).value();
  auto lookup = s.lookup();
  for (auto _ : state) {
    auto a = unprotect_private(m, s.context, s.sender_data_secret, lookup);
    // Without this check a failing call would be reported as a fast one.
    if (!a.ok()) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_UnprotectPrivate1KiB);

// With the Ed25519 signature made and checked, as a sender and a receiver do.
void BM_SignAndProtectPrivate1KiB(benchmark::State& state) {
  Setup s;
  FakeRng rng(1);
  for (auto _ : state) {
    // The copy of the 1 KiB content is inside the loop and counts towards the measured time.
    AuthenticatedContent c{s.content.wire_format, s.content.content, {}};
    c.auth = sign_framed_content(s.signer.private_key, c.wire_format, c.content, s.context).value();
    auto m = protect_private(c, s.context, s.sender_data_secret, s.key, rng);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_SignAndProtectPrivate1KiB);

void BM_UnprotectAndVerifyPrivate1KiB(benchmark::State& state) {
  Setup s;
  FakeRng rng(1);
  auto m = protect_private(s.content, s.context, s.sender_data_secret, s.key, rng).value();
  auto lookup = s.lookup();
  for (auto _ : state) {
    auto a = unprotect_private(m, s.context, s.sender_data_secret, lookup);
    // The result is dereferenced only after ok() has held; both failures share one error text.
    if (!a.ok() || !verify_framed_content(s.signer.public_key, *a, s.context).ok()) {
      state.SkipWithError("unprotect failed");
    }
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_UnprotectAndVerifyPrivate1KiB);

}  // namespace protect_bench
}  // namespace talvir::mls::protocol
