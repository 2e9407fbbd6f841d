/*
 * Turns relay frame structs into wire bytes and back, with an encode and a decode function for
 * each layout. A writer appends its fields through a ByteWriter, cutting names and hint lists to
 * what their length fields can hold. A reader proves the frame long enough before it takes the
 * fields from a ByteReader that starts after the kind byte, so the unchecked dereferences rest on
 * the checks above them. decode_relay_frame picks the reader by the first byte and wraps its
 * result in the DecodedFrame variant. No state is kept between calls.
 */
#include "core/bridge/messaging/relay_frames.h"

#include <algorithm>

#include "base/endian.h"
#include "base/json.h"

namespace talvir::core::messaging {

// The switch has no default, so a compiler that warns about unhandled enumerators can point to a
// new refusal without a text. The final return serves only values outside the enum.
std::string_view frame_refusal_text(FrameRefusal r) {
  switch (r) {
    case FrameRefusal::Short: return "frame too short";
    case FrameRefusal::Long: return "frame too long";
    case FrameRefusal::Kind: return "wrong frame kind";
    case FrameRefusal::NameLength: return "name length out of range";
    case FrameRefusal::NameBytes: return "name not printable ASCII";
    case FrameRefusal::SealedLength: return "sealed length out of range";
    case FrameRefusal::SignatureLength: return "signature length out of range";
  }
  return "unknown refusal";
}

namespace {

uint8_t kind_byte(FrameKind k) { return static_cast<uint8_t>(k); }

// Every fixed field has been length-checked before it is read, so these
// reads cannot fail; a failure here would be a broken check above.
template <class Id>
Id take_id(ByteReader& r) {
  // Reading advances r, so a decoder must take its fields in the order the writer appended them.
  // Two ids taken in the wrong order would still parse and merely carry each other's values.
  return *Id::from_bytes(*r.bytes(Id::kSize));
}
// Copies the tail, because r only views the caller's buffer and the returned frame may outlive it.
Bytes take_rest(ByteReader& r) {
  ByteView v = r.rest();
  return Bytes(v.begin(), v.end());
}

// The size test comes first because it is what allows frame[0] to be read, given a min of at least
// 1. A frame that is both too short and of another kind is therefore reported as Short.
Result<void, FrameRefusal> require_min(ByteView frame, size_t min, FrameKind kind) {
  if (frame.size() < min) return err(FrameRefusal::Short);
  if (frame[0] != kind_byte(kind)) return err(FrameRefusal::Kind);
  return {};
}
// Both size tests precede the kind test, so an overlong frame of another kind is reported as Long.
Result<void, FrameRefusal> require_exact(ByteView frame, size_t size, FrameKind kind) {
  if (frame.size() < size) return err(FrameRefusal::Short);
  if (frame.size() > size) return err(FrameRefusal::Long);
  if (frame[0] != kind_byte(kind)) return err(FrameRefusal::Kind);
  return {};
}

// One length byte and the text, cut to 255 bytes so that the length byte
// always matches what follows.
void put_short_text(ByteWriter& w, std::string_view text) {
  // A text of 300 bytes gives n = 255. Without the min, the cast would write a length byte of 44
  // in front of 300 bytes.
  const size_t n = std::min(text.size(), kShortTextMax);
  w.u8(static_cast<uint8_t>(n)).bytes(as_bytes(text.substr(0, n)));
}
// A missing name is written as length 0, the same encoding as an empty one, so a reader cannot
// tell the two apart.
void put_optional_name(ByteWriter& w, const std::optional<std::string>& name) {
  put_short_text(w, name ? std::string_view(*name) : std::string_view());
}
// A name the reader cannot use is dropped, not refused.
std::optional<std::string> read_name(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  std::string s = to_string(bytes);
  // A name cut at 255 bytes can end inside a multi-byte character and fail here even though the
  // writer was given valid text.
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

// K is deduced from the argument here. The decoder has only bytes to go by, so its callers must
// name the kind.
template <FrameKind K>
Bytes encode_group_message(const GroupMessageFrame<K>& f) {
  ByteWriter w(kGroupFrameHeaderSize + f.body.size());
  w.u8(kind_byte(K)).bytes(f.group.view()).bytes(f.body);
  return w.take();
}
template <FrameKind K>
Result<GroupMessageFrame<K>, FrameRefusal> decode_group_message(ByteView frame) {
  // The extra byte demands a non-empty body: 17 bytes are Short, 18 give a body of one byte.
  TALVIR_TRY_VOID(require_min(frame, kGroupFrameHeaderSize + 1, K));
  ByteReader r(frame.subspan(1));
  GroupMessageFrame<K> f;
  f.group = take_id<GroupId>(r);
  f.body = take_rest(r);
  return f;
}

}  // namespace

Bytes encode_application_frame(const ApplicationFrame& f) { return encode_group_message(f); }
Bytes encode_commit_frame(const CommitFrame& f) { return encode_group_message(f); }
Bytes encode_proposal_frame(const ProposalFrame& f) { return encode_group_message(f); }

Result<ApplicationFrame, FrameRefusal> decode_application_frame(ByteView frame) {
  return decode_group_message<FrameKind::Application>(frame);
}
Result<CommitFrame, FrameRefusal> decode_commit_frame(ByteView frame) {
  return decode_group_message<FrameKind::Commit>(frame);
}
Result<ProposalFrame, FrameRefusal> decode_proposal_frame(ByteView frame) {
  return decode_group_message<FrameKind::Proposal>(frame);
}

Bytes encode_welcome_envelope(const WelcomeEnvelope& f) {
  // An upper bound, not the frame's length: with the name "ab" and one welcome byte it comes to
  // 276, while the frame takes 23.
  ByteWriter w(20 + kShortTextMax + f.welcome.size());
  w.u8(kind_byte(FrameKind::Welcome)).bytes(f.group.view()).u8(f.entity_kind).u8(f.size_limit);
  put_optional_name(w, f.name);
  w.bytes(f.welcome);
  return w.take();
}

Result<WelcomeEnvelope, FrameRefusal> decode_welcome_envelope(ByteView frame) {
  // Twenty bytes reach just past the name length at index 19, which is read next.
  TALVIR_TRY_VOID(require_min(frame, 20, FrameKind::Welcome));
  const size_t n = frame[19];
  // Twenty bytes up to the name, n for the name and at least one of welcome: n = 2 needs 23.
  if (frame.size() < 21 + n) return err(FrameRefusal::Short);
  ByteReader r(frame.subspan(1));
  WelcomeEnvelope f;
  f.group = take_id<GroupId>(r);
  f.entity_kind = *r.u8();
  f.size_limit = *r.u8();
  (void)r.u8();
  // The length byte was skipped because n already holds it. The name's bytes are consumed even
  // when read_name drops them, so the welcome still starts at the right place.
  f.name = read_name(*r.bytes(n));
  f.welcome = take_rest(r);
  return f;
}

Bytes encode_group_settings(const GroupSettingsFrame& f) {
  ByteWriter w(36 + kShortTextMax);
  w.u8(kind_byte(FrameKind::GroupSettings)).bytes(f.group.view()).u8(f.size_limit).u8(f.lifetime_code);
  put_optional_name(w, f.name);
  w.u64le(f.version).u64le(f.updated_unix);
  return w.take();
}

Result<GroupSettingsFrame, FrameRefusal> decode_group_settings(ByteView frame) {
  TALVIR_TRY_VOID(require_min(frame, 20, FrameKind::GroupSettings));
  const size_t n = frame[19];
  // Twenty bytes before the name, n for the name and two 8-byte integers after it: "Team" needs
  // 40. There is no upper check, so a longer frame passes.
  if (frame.size() < 36 + n) return err(FrameRefusal::Short);
  ByteReader r(frame.subspan(1));
  GroupSettingsFrame f;
  f.group = take_id<GroupId>(r);
  f.size_limit = *r.u8();
  f.lifetime_code = *r.u8();
  (void)r.u8();
  f.name = read_name(*r.bytes(n));
  f.version = *r.u64le();
  f.updated_unix = *r.u64le();
  return f;
}

Bytes encode_priority_ack(const PriorityAckFrame& f) {
  ByteWriter w(kPriorityAckFrameSize);
  w.u8(kind_byte(FrameKind::PriorityAck)).bytes(f.group.view()).u64le(f.client_txn_id);
  return w.take();
}

Result<PriorityAckFrame, FrameRefusal> decode_priority_ack(ByteView frame) {
  TALVIR_TRY_VOID(require_exact(frame, kPriorityAckFrameSize, FrameKind::PriorityAck));
  ByteReader r(frame.subspan(1));
  PriorityAckFrame f;
  f.group = take_id<GroupId>(r);
  f.client_txn_id = *r.u64le();
  return f;
}

Bytes encode_block_record(const BlockRecord& f) {
  ByteWriter w(kBlockRecordSize);
  // The flags land at bytes 17 and 18, the expiry at 19 to 26, for_all at 27 and the blocker at 28
  // to 43, which makes 44 in all.
  w.u8(kind_byte(FrameKind::Block)).bytes(f.group.view()).u8(f.plain ? 1 : 0).u8(f.priority ? 1 : 0);
  w.u64le(f.expires_at.value_or(0)).u8(f.for_all ? 1 : 0).bytes(f.blocker.view());
  return w.take();
}

Result<BlockRecord, FrameRefusal> decode_block_record(ByteView frame) {
  TALVIR_TRY_VOID(require_exact(frame, kBlockRecordSize, FrameKind::Block));
  ByteReader r(frame.subspan(1));
  BlockRecord f;
  f.group = take_id<GroupId>(r);
  f.plain = *r.u8() != 0;
  f.priority = *r.u8() != 0;
  if (uint64_t at = *r.u64le(); at != 0) f.expires_at = at;
  f.for_all = *r.u8() != 0;
  f.blocker = take_id<ParticipantId>(r);
  return f;
}

Bytes encode_join_request(const JoinRequest& f) {
  // Caps the count so that the u16 cast below is exact. Uncapped, 70,000 hints would be announced
  // as 4,464.
  const size_t count = std::min(f.hints.size(), kMaxMembershipHints);
  ByteWriter w(4 + kShortTextMax + kMembershipHintSize * count + f.key_package.size());
  w.u8(kind_byte(FrameKind::JoinRequest));
  put_short_text(w, f.reply_mailbox);
  w.u16le(static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) w.bytes(f.hints[i]);
  w.bytes(f.key_package);
  return w.take();
}

Result<JoinRequest, FrameRefusal> decode_join_request(ByteView frame) {
  if (frame.empty()) return err(FrameRefusal::Short);
  const bool with_hints = frame[0] == kind_byte(FrameKind::JoinRequest);
  // The kind is settled before the size check, unlike in the other readers, because the minimum
  // length depends on it.
  if (!with_hints && frame[0] != kind_byte(FrameKind::ShortJoinRequest)) return err(FrameRefusal::Kind);
  // Kind byte, name length, the count when hints are carried, one key
  // package byte.
  const size_t fixed = with_hints ? 5 : 3;
  if (frame.size() < fixed) return err(FrameRefusal::Short);
  const size_t n = frame[1];
  // Tested before the name is known to fit, so the five bytes 10, 67, 'a', 'b', 'c' give
  // NameLength rather than Short.
  if (n < 1 || n > kReplyMailboxMaxBytes) return err(FrameRefusal::NameLength);
  if (frame.size() < n + fixed) return err(FrameRefusal::Short);
  ByteView name = frame.subspan(2, n);
  if (!std::all_of(name.begin(), name.end(), [](uint8_t c) { return c >= 0x20 && c <= 0x7E; }))
    return err(FrameRefusal::NameBytes);
  ByteReader r(frame.subspan(2 + n));
  JoinRequest f;
  f.reply_mailbox = to_string(name);
  if (with_hints) {
    const size_t count = *r.u16le();
    // Equality is refused too, since a key package byte must follow the hints: for count 2, 64
    // remaining bytes are Short and 65 pass.
    if (r.remaining() <= kMembershipHintSize * count) return err(FrameRefusal::Short);
    // Resizing only after the check above keeps the allocation within the size of the frame,
    // whatever count it claims.
    f.hints.resize(count);
    for (MembershipHint& h : f.hints) {
      ByteView b = *r.bytes(kMembershipHintSize);
      std::copy(b.begin(), b.end(), h.begin());
    }
  }
  f.key_package = take_rest(r);
  return f;
}

Bytes encode_admission_notice(const AdmissionNotice& f) {
  ByteWriter w(kAdmissionNoticeSize);
  w.u8(kind_byte(FrameKind::AdmissionNotice)).bytes(f.group.view());
  return w.take();
}

Result<AdmissionNotice, FrameRefusal> decode_admission_notice(ByteView frame) {
  TALVIR_TRY_VOID(require_exact(frame, kAdmissionNoticeSize, FrameKind::AdmissionNotice));
  return AdmissionNotice{*GroupId::from_bytes(frame.subspan(1))};
}

Result<Bytes, FrameRefusal> encode_call_frame(const CallSignalFrame& f) {
  // Besides refusing the empty tails that the reader would refuse, these limits make the u32 and
  // u16 length casts below exact.
  if (f.sealed.empty() || f.sealed.size() > kCallSealedMax) return err(FrameRefusal::SealedLength);
  if (f.signature.empty() || f.signature.size() > kCallSignatureMax) return err(FrameRefusal::SignatureLength);
  ByteWriter w(kCallFrameFixedSize + f.sealed.size() + f.signature.size());
  w.u8(kind_byte(FrameKind::CallSignal))
      .bytes(f.group_id.view())
      .bytes(f.sender.view())
      .bytes(f.recipient.view())
      .bytes(f.call_id)
      .u8(f.kind)
      .u64le(f.sequence)
      .u64le(f.expires_at)
      .bytes(f.key_id);
  w.u32le(static_cast<uint32_t>(f.sealed.size())).bytes(f.sealed);
  w.u16le(static_cast<uint16_t>(f.signature.size())).bytes(f.signature);
  return w.take();
}

Result<CallSignalFrame, FrameRefusal> decode_call_frame(ByteView frame) {
  // The fixed 96 bytes include both length fields; the other two are the least possible sealed and
  // signature bytes.
  TALVIR_TRY_VOID(require_min(frame, kCallFrameFixedSize + 2, FrameKind::CallSignal));
  ByteReader r(frame.subspan(1));
  CallSignalFrame f;
  f.group_id = take_id<GroupId>(r);
  f.sender = take_id<ParticipantId>(r);
  f.recipient = take_id<ParticipantId>(r);
  ByteView call = *r.bytes(f.call_id.size());
  std::copy(call.begin(), call.end(), f.call_id.begin());
  f.kind = *r.u8();
  f.sequence = *r.u64le();
  f.expires_at = *r.u64le();
  ByteView kid = *r.bytes(f.key_id.size());
  std::copy(kid.begin(), kid.end(), f.key_id.begin());
  const uint64_t sealed_len = *r.u32le();
  if (sealed_len < 1) return err(FrameRefusal::SealedLength);
  // 64-bit sizes: the sum cannot wrap for any u32 length.
  if (uint64_t{frame.size()} < uint64_t{kCallFrameFixedSize} + sealed_len) return err(FrameRefusal::Short);
  // The check above bounds sealed_len by the frame size, so the narrowing cast loses nothing. It
  // also leaves room for the two signature length bytes read next.
  ByteView sealed = *r.bytes(static_cast<size_t>(sealed_len));
  const size_t sig_len = *r.u16le();
  if (sig_len < 1) return err(FrameRefusal::SignatureLength);
  // The signature must fill the rest exactly, which is why take_rest below returns sig_len bytes.
  if (r.remaining() < sig_len) return err(FrameRefusal::Short);
  if (r.remaining() > sig_len) return err(FrameRefusal::Long);
  f.sealed.assign(sealed.begin(), sealed.end());
  f.signature = take_rest(r);
  return f;
}

namespace {
// Lifts one reader's result into the common variant, moving the frame and passing the refusal code
// on unchanged.
template <class T>
Result<DecodedFrame, FrameRefusal> as_decoded(Result<T, FrameRefusal> r) {
  if (!r) return err(r.error());
  return DecodedFrame(std::move(r).value());
}
}  // namespace

Result<DecodedFrame, FrameRefusal> decode_relay_frame(ByteView frame) {
  if (frame.empty()) return err(FrameRefusal::Short);
  // FrameKind has a fixed uint8_t base, so casting any byte is well defined. A value without a
  // case, such as 8, leaves the switch and ends as Kind.
  switch (static_cast<FrameKind>(frame[0])) {
    case FrameKind::Application: return as_decoded(decode_application_frame(frame));
    case FrameKind::Commit: return as_decoded(decode_commit_frame(frame));
    case FrameKind::Proposal: return as_decoded(decode_proposal_frame(frame));
    case FrameKind::Welcome: return as_decoded(decode_welcome_envelope(frame));
    case FrameKind::GroupSettings: return as_decoded(decode_group_settings(frame));
    case FrameKind::PriorityAck: return as_decoded(decode_priority_ack(frame));
    case FrameKind::Block: return as_decoded(decode_block_record(frame));
    case FrameKind::ShortJoinRequest:
    case FrameKind::JoinRequest: return as_decoded(decode_join_request(frame));
    case FrameKind::AdmissionNotice: return as_decoded(decode_admission_notice(frame));
    case FrameKind::CallSignal: return as_decoded(decode_call_frame(frame));
  }
  return err(FrameRefusal::Kind);
}

}  // namespace talvir::core::messaging
