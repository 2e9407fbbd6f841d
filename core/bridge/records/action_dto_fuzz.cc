// Arbitrary bytes through the page's action reader: it must refuse or read,
// never crash.
#include <cstddef>
#include <cstdint>

#include "core/bridge/records/action_dto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = talvir::parse_json(talvir::ByteView(data, size));
  if (!v.ok()) return 0;
  auto dto = talvir::core::records::deserialize_bridge_action(*v);
  if (dto.ok()) (void)talvir::core::action_k(talvir::core::records::bridge_action_from_dto(std::move(dto).value()));
  return 0;
}
