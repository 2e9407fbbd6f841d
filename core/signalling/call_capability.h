#pragma once
// The call capability: each device announces its call key in every group,
// signed over the group's membership generation, and trusts a peer's key
// only after checking its signature (under the peer's member key, over this
// device's own view of the membership), key id and expiry. The engine lock is
// taken per engine call and never held across a request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/result.h"
#include "core/bridge/call/call_hpke.h"
#include "core/bridge/call/registry.h"
#include "core/bridge/net/mailbox_proof.h"
#include "core/bridge/net/status.h"
#include "mls/durable_record.h"

namespace talvir::core {

class TalvirBridge;

inline constexpr uint64_t kCapabilityLifetimeSecs = 604'800;
inline constexpr uint64_t kEnsureDeadlineMs = 60'000;

// Whether the scope still describes a possible call: the device's own id in
// the group is the scope's local id, the group is registered, and the peer is
// a current member.
bool call_scope_current(TalvirBridge& b, const call::CallScope& scope);

// The generation of a list of member mailboxes: order and repeats do not
// count; fewer than two distinct names give none.
std::optional<std::string> membership_generation_of(std::vector<std::string> mailboxes);
std::optional<std::string> derive_membership_generation(TalvirBridge& b, const GroupId& group);

// The group's call key pair, created and stored on first use (or when the
// stored one cannot be read). When two threads create one at once, both end
// up with the pair stored first.
std::optional<call::CallHpkeKeyPair> load_or_create_call_hpke_keys(TalvirBridge& b, const GroupId& group);

struct PeerCallKey {
  Bytes public_key;  // 32 bytes
  call::CallKeyId key_id{};
};
struct Incompatible {};
using CapabilityCheck = std::variant<PeerCallKey, Incompatible, net::RelayError>;

// The announcement body, keys in ascending order.
std::string capability_body(uint64_t expires_at, const call::CallKeyId& key_id, ByteView public_key, ByteView signature,
                            std::string_view generation);

// One request under the deadline (Unix ms) with a token for `proof`'s mailbox,
// or the device's own token without one. After an unauthorised answer the
// token is dropped and, unless `refresh_used` is already set, the refresh is
// spent, `before_retry` runs (its failure ends the request) and the request
// goes once more with a fresh token; a second token that cannot be had is
// Rejected. Every copy of a token is wiped.
using TokenRequest =
    std::function<Result<void, net::RelayError>(std::string_view token, std::chrono::milliseconds timeout)>;
Result<void, net::RelayError> request_with_refresh(TalvirBridge& b, std::string_view base,
                                                   const net::MailboxProof* proof, bool& refresh_used,
                                                   uint64_t deadline_ms, const TokenRequest& send,
                                                   const std::function<Result<void, net::RelayError>()>& before_retry);

// POSTs the announcement under the deadline (Unix ms), refreshing the token
// once after an unauthorised answer unless `refresh_used` is already set.
Result<bool, net::RelayError> post_call_capability(TalvirBridge& b, std::string_view base,
                                                   const net::MailboxProof& proof, bool& refresh_used,
                                                   uint64_t deadline_ms, std::string_view body);

// The peer's verified key, or why not. `retry` is updated in place; with a
// delivery key, the stored record of that key gets the changed state before
// the request is repeated.
CapabilityCheck check_call_capabilities(TalvirBridge& b, const GroupId& group, const ParticipantId& local,
                                        const ParticipantId& peer, mls::OutboundRetry& retry, uint64_t deadline_ms,
                                        std::optional<std::string_view> delivery_key);

bool ensure_call_capability(TalvirBridge& b, const call::CallScopeRef& scope);
bool publish_call_capability(TalvirBridge& b);

}  // namespace talvir::core
