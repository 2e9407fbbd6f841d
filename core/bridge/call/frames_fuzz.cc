// Reads arbitrary bytes as a call frame and as every payload: nothing may
// crash, a decoder accepts exactly what the check accepts, and whatever the
// writer or an encoder produces reads back equal (byte for byte, since every
// layout has one encoding).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/bridge/call/frames.h"

namespace talvir::core::call {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool ok(CallFrameError e) { return e == CallFrameError::Ok; }

void frame_round_trip(const CallFrame& f) {
  auto written = frame_call_signal(f);
  if (!written.ok()) return;
  auto back = parse_call_signal(*written);
  check(back.ok() && *back == f);
}

// A frame that parses is written back to the very same bytes.
void parse_round_trip(ByteView in) {
  auto parsed = parse_call_signal(in);
  if (parsed.ok()) {
    auto written = frame_call_signal(*parsed);
    check(written.ok() && *written == Bytes(in.begin(), in.end()));
  } else {
    check(static_cast<uint8_t>(parsed.error()) < 8);
    check(parsed.error() != CallFrameError::NotCallFrame || !is_call_frame(in));
  }
}

void payloads(ByteView in) {
  for (uint32_t epoch : {0u, 1u}) {
    auto offer = decode_offer_payload(in, epoch);
    check(offer.has_value() == ok(check_call_payload(CallFrameKind::Offer, epoch, in)));
    if (offer) check(encode_offer_payload(offer->grant, offer->sdp, epoch) == Bytes(in.begin(), in.end()));
  }
  auto answer = decode_answer_payload(in);
  check(answer.has_value() == ok(check_call_payload(CallFrameKind::Answer, 0, in)));
  if (answer) check(encode_answer_payload(*answer) == Bytes(in.begin(), in.end()));

  auto cands = decode_candidates_payload(in);
  check(cands.has_value() == ok(check_candidates_payload(in)));
  if (cands) {
    auto again = encode_candidates_payload(cands->candidates, cands->end_of_candidates);
    if (in.size() <= kCallPayloadMax)
      check(again == Bytes(in.begin(), in.end()));
    else
      check(!again);
  }
  auto end = decode_end_payload(in);
  check(end.has_value() == (in.size() == 2));
  if (end) check(encode_end_payload(*end) == Bytes(in.begin(), in.end()));
}

}  // namespace
}  // namespace talvir::core::call

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir;
  using namespace talvir::core::call;
  ByteView in(data, size);

  parse_round_trip(in);
  // The same bytes as the header fields after the magic and, with the length
  // field made to match, the payload, so that every later check is reached
  // without first finding the magic and the length.
  constexpr size_t kFields = kCallHeaderSize - kCallMagicSize - 4;
  Bytes framed = {'T', 'A', 'L', 'V', 'I', 'R', '/', 'C', 'A', 'L', 'L', 0};
  framed.insert(framed.end(), in.begin(), in.end());
  parse_round_trip(framed);
  if (size >= kFields) {
    framed.resize(kCallMagicSize + kFields);
    for (int shift = 24; shift >= 0; shift -= 8) framed.push_back(static_cast<uint8_t>((size - kFields) >> shift));
    framed.insert(framed.end(), in.begin() + kFields, in.end());
    parse_round_trip(framed);
  }

  payloads(in);

  // The same bytes as the payload of every kind, at two epochs.
  for (uint8_t kind = 0; kind <= 10; ++kind) {
    for (uint32_t epoch : {0u, 3u}) {
      CallFrame f;
      f.kind = static_cast<CallFrameKind>(kind);
      f.sequence = size + 1;
      f.media_epoch = epoch;
      f.payload.assign(in.begin(), in.end());
      frame_round_trip(f);
    }
  }
  return 0;
}
