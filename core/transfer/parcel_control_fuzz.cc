// A member's parcel control messages and a Descriptor's payload: nothing may
// crash, and a control that parses is written back to the very same bytes
// (the layout has one encoding).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/transfer/parcel_receive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir;
  using namespace talvir::core;
  ByteView in(data, size);
  const ParcelControlParse p = parse_parcel_control(in);
  if (p.kind == ParcelControlParse::Kind::Control) {
    const ParcelControl& c = p.control;
    const Bytes again = build_parcel_control(static_cast<uint8_t>(c.kind), c.target, c.client_txn_id, c.attachment_id,
                                             c.generation, c.payload);
    if (again != Bytes(in.begin(), in.end())) std::abort();
    if (c.kind == ParcelControlKind::Descriptor) (void)parse_descriptor_payload(c.payload);
  }
  (void)parse_descriptor_payload(in);
  return 0;
}
