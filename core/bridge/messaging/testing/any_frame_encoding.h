/*
 * Turns a decoded frame of whatever kind back into bytes by passing it to the encoder for that
 * kind, and returns that encoder's bytes or refusal unchanged.
 */
#pragma once
// The writer for whichever frame a reader gave back, for round-trip tests and
// the fuzzer.
#include <variant>

#include "core/bridge/messaging/relay_frames.h"

namespace talvir::core::messaging {

// The visitor lists its overloads by frame type and has no generic fallback, so a DecodedFrame
// alternative that no overload accepts stops the build instead of failing at run time. The
// overloads share one return type because std::visit requires it.
inline Result<Bytes, FrameRefusal> encode_any_frame(const DecodedFrame& f) {
  struct {
    Result<Bytes, FrameRefusal> operator()(const ApplicationFrame& x) { return encode_application_frame(x); }
    Result<Bytes, FrameRefusal> operator()(const CommitFrame& x) { return encode_commit_frame(x); }
    Result<Bytes, FrameRefusal> operator()(const ProposalFrame& x) { return encode_proposal_frame(x); }
    Result<Bytes, FrameRefusal> operator()(const WelcomeEnvelope& x) { return encode_welcome_envelope(x); }
    Result<Bytes, FrameRefusal> operator()(const GroupSettingsFrame& x) { return encode_group_settings(x); }
    Result<Bytes, FrameRefusal> operator()(const PriorityAckFrame& x) { return encode_priority_ack(x); }
    Result<Bytes, FrameRefusal> operator()(const BlockRecord& x) { return encode_block_record(x); }
    Result<Bytes, FrameRefusal> operator()(const JoinRequest& x) { return encode_join_request(x); }
    Result<Bytes, FrameRefusal> operator()(const AdmissionNotice& x) { return encode_admission_notice(x); }
    Result<Bytes, FrameRefusal> operator()(const CallSignalFrame& x) { return encode_call_frame(x); }
  } enc;
  return std::visit(enc, f);
}

}  // namespace talvir::core::messaging
