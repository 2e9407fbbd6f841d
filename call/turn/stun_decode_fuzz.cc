// Decoding any bytes neither crashes nor reads past them; what decodes
// encodes back to a message that decodes to the same attributes.
#include <cstdlib>

#include "call/turn/stun.h"

using namespace talvir;
using namespace talvir::turn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  (void)stun_integrity_verifies(in, as_bytes("key"));
  (void)stun_fingerprint_verifies(in);
  auto m = stun_decode(in);
  if (!m) return 0;
  for (const auto& a : m->attributes) (void)stun_decode_xor_address(a.value, m->transaction_id);
  (void)stun_error_code(*m);
  auto again = stun_decode(stun_encode(*m));
  if (!again || again->attributes.size() != m->attributes.size() || again->method != m->method || again->cls != m->cls)
    std::abort();
  for (size_t i = 0; i < m->attributes.size(); ++i)
    if (again->attributes[i].type != m->attributes[i].type || again->attributes[i].value != m->attributes[i].value)
      std::abort();
  return 0;
}
