// Arbitrary bytes into the MLSMessage decoder: it must never crash, and
// whatever it accepts must re-encode to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mls/protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir::mls::protocol;
  talvir::ByteView in(data, size);
  auto m = decode_mls_message(in);
  if (m.ok()) {
    auto out = encode_mls_message(*m);
    if (!out.ok() || out->size() != size || std::memcmp(out->data(), data, size) != 0) abort();
  }
  // The tree and group secrets arrive inside encrypted payloads; feed them too.
  if (auto t = decode_all<RatchetTree>(in); t.ok()) {
    auto out = encode_all(*t);
    if (!out.ok() || out->size() != size || std::memcmp(out->data(), data, size) != 0) abort();
  }
  if (auto g = decode_all<GroupSecrets>(in); g.ok()) {
    auto out = encode_all(*g);
    if (!out.ok() || out->size() != size || std::memcmp(out->data(), data, size) != 0) abort();
  }
  return 0;
}
