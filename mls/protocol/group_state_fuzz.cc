// Stored group states from arbitrary bytes: every input either loads or is
// refused with an error, never a crash or a huge allocation.
#include <cstddef>
#include <cstdint>

#include "mls/protocol/group.h"
#include "mls/protocol/testing/memory_storage.h"

using namespace talvir;
using namespace talvir::mls::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SigningIdentity identity = SigningIdentity::generate(Bytes(16, 1));
  const Bytes group_id(16, 0x61);
  MemoryGroupStorage storage;
  (void)storage.write_state(group_id, SecretBytes(ByteView(data, size)));
  auto loaded = Group::load(storage, group_id, identity);
  if (loaded.ok()) (void)loaded->encode_state();
  return 0;
}
