// Names of frame kinds, the signal ledger and the duplicate digest.
#include <algorithm>

#include "base/hex.h"
#include "call/owner/owner.h"
#include "crypto/hash.h"

namespace talvir::desktop::call {
namespace {

// Indexed by the numeric value of SignalKind, as is the wire table below, so both must keep the
// enum's order: value 3 gives Ice here and CANDIDATES there.
constexpr std::string_view kKindNames[] = {"Offer", "Ringing", "Answer", "Ice",           "Decline",
                                           "Busy",  "Cancel",  "Hangup", "RestartRequest"};
constexpr std::string_view kWireNames[] = {"OFFER", "RINGING",   "ANSWER", "CANDIDATES",     "DECLINED",
                                           "BUSY",  "CANCELLED", "HANGUP", "RESTART_REQUEST"};
constexpr std::string_view kPhaseNames[] = {"Hidden",   "ConfirmOutgoing", "FetchingMedia", "Outgoing",
                                            "Incoming", "Answering",       "Connecting",    "Reconnecting",
                                            "Active",   "Ending",          "Failed"};

bool same_scope(const SignalLedgerEntry& e, ByteView scope_key) { return std::ranges::equal(e.scope_key, scope_key); }
bool same_call(const SignalLedgerEntry& e, ByteView scope_key, const CallIdBytes& call_id) {
  return e.call_id == call_id && same_scope(e, scope_key);
}

}  // namespace

// The modulo keeps a value outside the enum inside the nine-entry table: 9 wraps round to the
// first name.
std::string_view signal_kind_name(SignalKind k) { return kKindNames[static_cast<uint8_t>(k) % 9]; }
std::string_view signal_wire_name(SignalKind k) { return kWireNames[static_cast<uint8_t>(k) % 9]; }
// Wire numbers start at 1, so 1 becomes enum value 0 and 9 becomes 8; 0 and anything above 9 give
// nullopt.
std::optional<SignalKind> signal_kind_from_wire(uint8_t wire) {
  if (wire < 1 || wire > 9) return std::nullopt;
  return static_cast<SignalKind>(wire - 1);
}
std::string_view send_outcome_name(SendOutcome::Kind k) {
  switch (k) {
    case SendOutcome::Kind::Sent: return "Sent";
    case SendOutcome::Kind::RetryAfter: return "RetryAfter";
    case SendOutcome::Kind::Failed: return "Failed";
  }
  return "Failed";
}

// An unknown phase falls back to the first name, Hidden, instead of wrapping round as the kind
// names do.
std::string_view phase_log_name(CallPhase p) {
  auto i = static_cast<uint8_t>(p);
  return i < std::size(kPhaseNames) ? kPhaseNames[i] : kPhaseNames[0];
}

std::string call_id_text(const CallIdBytes& id) { return hex_encode(id); }

// A call id has 16 bytes, two hex digits each. Both letter cases are accepted.
bool is_call_id_text(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The oldest entries go first, so an end pushed long ago can drop out, and end_known then answers
// false for that call.
void SignalLedger::push(SignalLedgerEntry e) {
  entries_.push_back(std::move(e));
  while (entries_.size() > kCapacity) entries_.pop_front();
}

// The scope must match too: the same call id ended in another scope does not count.
bool SignalLedger::end_known(ByteView scope_key, const CallIdBytes& call_id) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const SignalLedgerEntry& e) {
    return is_end_kind(e.kind) && same_call(e, scope_key, call_id);
  });
}

// End entries go as well, so end_known is false for the call afterwards.
void SignalLedger::forget_call(ByteView scope_key, const CallIdBytes& call_id) {
  std::erase_if(entries_, [&](const SignalLedgerEntry& e) { return same_call(e, scope_key, call_id); });
}

void SignalLedger::forget_scope(ByteView scope_key) {
  std::erase_if(entries_, [&](const SignalLedgerEntry& e) { return same_scope(e, scope_key); });
}

// Hashes the wire number of the kind, the epoch in big-endian order, then the payload. Kind value
// 2 with epoch 258 gives the head 03 00 00 01 02. The sequence number is left out, so frames
// differing only in that share a digest.
FrameDigest frame_digest(SignalKind kind, uint32_t media_epoch, ByteView payload) {
  uint8_t head[5] = {static_cast<uint8_t>(static_cast<uint8_t>(kind) + 1), static_cast<uint8_t>(media_epoch >> 24),
                     static_cast<uint8_t>(media_epoch >> 16), static_cast<uint8_t>(media_epoch >> 8),
                     static_cast<uint8_t>(media_epoch)};
  crypto::Sha256 h;
  h.update(ByteView(head, sizeof head)).update(payload);
  return h.finish();
}

}  // namespace talvir::desktop::call
