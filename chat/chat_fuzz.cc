// Decoders of bytes that come from peers (messages) and from disk (journal
// records, rows): never crash, and whatever decodes writes back and reads
// again to the same value; a message's two readings agree.
#include <cstdint>
#include <cstdlib>

#include "chat/feed_record.h"
#include "chat/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir;
  using namespace talvir::chat;
  ByteView in(data, size);
  // The direct reading of a message accepts nothing the parsed one refuses
  // and reads each field as it does.
  const auto parsed = detail::decode_v1_parsed(in);
  if (auto d = detail::decode_v1_direct(in); d && (!parsed.ok() || !(*d == *parsed))) std::abort();
  if (auto m = decode_v1(in); m.ok()) {
    auto again = decode_v1(*encode_v1(*m));
    if (!again.ok() || !(*again == *m)) std::abort();
  }
  if (auto r = read_feed_record_json(in); r.ok()) {
    auto again = read_feed_record_json(as_bytes(write_feed_record_json(*r)));
    if (!again.ok() || !(*again == *r)) std::abort();
  }
  return 0;
}
