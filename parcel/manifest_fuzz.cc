// Decodes arbitrary bytes as a MANIFEST plaintext: nothing may crash, every
// refusal has a text, and what decodes writes back to a text that decodes to
// the same records and writes the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "parcel/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir;
  using namespace talvir::parcel;
  auto check = [](bool ok) {
    if (!ok) std::abort();
  };
  auto m = decode_manifest(ByteView(data, size));
  if (!m.ok()) {
    check(!m.error().message.empty());
    return 0;
  }
  for (const ParcelRecord& r : m->records) check(r.locator == r.attachment_id.to_hex() && r.dek.size() == kDekSize);
  const std::string once = encode_manifest(m->records);
  auto again = decode_manifest(as_bytes(once));
  check(again.ok() && again->version == kManifestVersion && again->records == m->records);
  check(encode_manifest(again->records) == once);
  return 0;
}
