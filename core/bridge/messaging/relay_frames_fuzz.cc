// Reads arbitrary bytes as a relay frame: nothing may crash or read past the
// end, the dispatching reader agrees with the kind's own reader, and every
// accepted frame is written back to the very same bytes, except where the
// layout lets a reader drop something (a settings frame's trailing bytes, an
// unreadable name, a non-canonical flag byte, the short join request form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/messaging/testing/any_frame_encoding.h"

namespace talvir::core::messaging {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

Bytes encode(const DecodedFrame& f) {
  auto w = encode_any_frame(f);
  check(w.ok());
  return std::move(w).value();
}

template <class T>
void same_as_dispatch(const Result<T, FrameRefusal>& own, const Result<DecodedFrame, FrameRefusal>& any) {
  check(own.ok() == any.ok());
  if (own.ok())
    check(std::get<T>(*any) == *own);
  else
    check(own.error() == any.error());
}

void own_readers_agree(ByteView in, const Result<DecodedFrame, FrameRefusal>& any) {
  switch (static_cast<FrameKind>(in[0])) {
    case FrameKind::Application: return same_as_dispatch(decode_application_frame(in), any);
    case FrameKind::Commit: return same_as_dispatch(decode_commit_frame(in), any);
    case FrameKind::Proposal: return same_as_dispatch(decode_proposal_frame(in), any);
    case FrameKind::Welcome: return same_as_dispatch(decode_welcome_envelope(in), any);
    case FrameKind::GroupSettings: return same_as_dispatch(decode_group_settings(in), any);
    case FrameKind::PriorityAck: return same_as_dispatch(decode_priority_ack(in), any);
    case FrameKind::Block: return same_as_dispatch(decode_block_record(in), any);
    case FrameKind::ShortJoinRequest:
    case FrameKind::JoinRequest: return same_as_dispatch(decode_join_request(in), any);
    case FrameKind::AdmissionNotice: return same_as_dispatch(decode_admission_notice(in), any);
    case FrameKind::CallSignal: return same_as_dispatch(decode_call_frame(in), any);
  }
  check(!any.ok() && any.error() == FrameRefusal::Kind);
}

// Whether the bytes are the one encoding of what they decode to.
bool canonical(ByteView in, const DecodedFrame& f) {
  if (in[0] == static_cast<uint8_t>(FrameKind::ShortJoinRequest)) return false;
  if (const auto* w = std::get_if<WelcomeEnvelope>(&f)) return w->name.has_value() || in[19] == 0;
  if (const auto* s = std::get_if<GroupSettingsFrame>(&f))
    return (s->name.has_value() || in[19] == 0) && in.size() == 36u + in[19];
  if (std::holds_alternative<BlockRecord>(f)) return in[17] <= 1 && in[18] <= 1 && in[27] <= 1;
  return true;
}

}  // namespace
}  // namespace talvir::core::messaging

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir;
  using namespace talvir::core::messaging;
  // An exact-size copy, so that a read past the end is caught.
  Bytes copy(data, data + size);
  ByteView in(copy);
  auto any = decode_relay_frame(in);
  if (in.empty()) {
    check(!any.ok() && any.error() == FrameRefusal::Short);
    return 0;
  }
  own_readers_agree(in, any);
  if (!any.ok()) return 0;
  Bytes again = encode(*any);
  auto back = decode_relay_frame(again);
  check(back.ok() && *back == *any);
  if (canonical(in, *any)) check(again == copy);
  return 0;
}
