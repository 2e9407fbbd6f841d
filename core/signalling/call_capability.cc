/*
 * Announces this device's call key for a group and checks the key a peer has announced, through
 * the call service. A hash over the members' mailboxes, the membership generation, is part of each
 * signed statement, so a signature holds for one view of the member set. Requests made through
 * request_with_refresh share a caller-owned flag that allows one token refresh across several
 * posts. ensure_call_capability announces first and then checks one peer, while
 * publish_call_capability announces for each registered group and checks nobody.
 */
#include "core/signalling/call_capability.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "base/endian.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/labels.h"
#include "core/bridge/bridge.h"
#include "core/bridge/call/service.h"
#include "core/bridge/mailboxes.h"
#include "crypto/hash.h"

namespace talvir::core {
namespace {

using net::RelayError;
using net::RelayErrorKind;

// Either kind means the token was refused, which is the one case where a new token is worth a
// second attempt.
bool unauthorized(const RelayError& e) {
  return e.kind == RelayErrorKind::Unauthorized || e.kind == RelayErrorKind::MailboxUnauthorized;
}

// Clamps instead of casting: a deadline of 2^63 would otherwise turn negative and look long past.
int64_t token_deadline(uint64_t deadline_ms) {
  return deadline_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                  : static_cast<int64_t>(deadline_ms);
}

// The retry helper deals in success or error alone, so the parsed reply is carried out through a
// local. An ok result means the last send filled it, which is why it can be dereferenced at the
// end.
template <class Reply>
Result<Reply, RelayError> post_with_refresh(TalvirBridge& b, std::string_view base, const net::MailboxProof& proof,
                                            bool& refresh_used, uint64_t deadline_ms, std::string_view path,
                                            std::string_view body,
                                            const std::function<Result<void, RelayError>()>& before_retry) {
  std::optional<Reply> reply;
  auto sent = request_with_refresh(
      b, base, &proof, refresh_used, deadline_ms,
      [&](std::string_view token, call::Millis timeout) -> Result<void, RelayError> {
        auto r = call::call_service_post<Reply>(base, token, path, body, timeout);
        if (!r.ok()) return err(r.error());
        reply.emplace(std::move(r).value());
        return {};
      },
      before_retry);
  if (!sent.ok()) return err(sent.error());
  return std::move(*reply);
}

// Rejects a stored pair if either half has the wrong length, before it reaches code that expects
// kCallKeySize bytes.
std::optional<call::CallHpkeKeyPair> usable_pair(mls::CallKeyFile&& f) {
  if (f.secret_key.size() != call::kCallKeySize || f.public_key.size() != call::kCallKeySize) return std::nullopt;
  return call::CallHpkeKeyPair{std::move(f.secret_key), std::move(f.public_key)};
}

// The statement for this device in the group, signed by its group identity.
std::optional<Bytes> sign_capability(TalvirBridge& b, const GroupId& group, const ParticipantId& self,
                                     ByteView public_key, std::string_view generation, uint64_t expires) {
  Bytes msg = call::capability_signature_message(group, self, public_key, generation, expires);
  auto sig = b.mls->with([&](mls::MlsEngine& e) { return e.contour_sign(group, msg); });
  if (!sig.ok()) return std::nullopt;
  return std::move(sig).value();
}

// Saturates at the largest value, because a wrapped sum would give an expiry in the past.
uint64_t capability_expiry(TalvirBridge& b) {
  uint64_t now = call::now_unix_secs(b.clock());
  return now > std::numeric_limits<uint64_t>::max() - kCapabilityLifetimeSecs ? std::numeric_limits<uint64_t>::max()
                                                                              : now + kCapabilityLifetimeSecs;
}

// The announcement of this device in the group, ready to post.
std::optional<std::string> announcement(TalvirBridge& b, const GroupId& group, const ParticipantId& self,
                                        std::string_view generation) {
  auto pair = load_or_create_call_hpke_keys(b, group);
  if (!pair) return std::nullopt;
  uint64_t expires = capability_expiry(b);
  // The signature covers the same key, generation and expiry that go into the body below; changing
  // one of them in between would make the peer's verification fail.
  auto sig = sign_capability(b, group, self, pair->public_key, generation, expires);
  if (!sig) return std::nullopt;
  return capability_body(expires, call::call_hpke_key_id(*pair), pair->public_key, *sig, generation);
}

}  // namespace

// Sends once, and a second time with a new token if the first was refused and refresh_used is
// still false. The token is wiped on the exits that follow its use, and the caller's flag stays
// set after a refresh, so later requests sharing it get no second attempt.
Result<void, RelayError> request_with_refresh(TalvirBridge& b, std::string_view base, const net::MailboxProof* proof,
                                              bool& refresh_used, uint64_t deadline_ms, const TokenRequest& send,
                                              const std::function<Result<void, RelayError>()>& before_retry) {
  const net::TokenKey key = net::NetAuth::token_key(base, proof);
  const std::optional<net::MailboxProof> owner = proof ? std::optional<net::MailboxProof>(*proof) : std::nullopt;
  auto token_before = [&]() { return b.net_auth.call_service_token(base, owner, token_deadline(deadline_ms)); };
  auto first = token_before();
  if (!first.ok()) return err(first.error());
  std::string token = std::move(first).value();
  auto timeout = call::call_request_timeout(deadline_ms, b.clock());
  if (!timeout.ok()) {
    wipe_string(token);
    return err(timeout.error());
  }
  auto reply = send(token, timeout.value());
  // Errors other than a refused token go straight back to the caller without a repeat.
  if (reply.ok() || !unauthorized(reply.error())) {
    wipe_string(token);
    return reply;
  }
  // Dropped even when no refresh is left, so that the next request does not pick up the refused
  // token again.
  b.net_auth.invalidate_token(key, token);
  wipe_string(token);
  if (refresh_used) return reply;
  // Set before before_retry runs, because that callback may store the flag and has to see it as
  // spent.
  refresh_used = true;
  if (before_retry) TALVIR_TRY_VOID(before_retry());
  auto fresh = token_before();
  // Failing to get the second token is reported as a rejection, whereas a failure of the first
  // fetch keeps its own error.
  if (!fresh.ok()) return err(RelayError::rejected());
  token = std::move(fresh).value();
  // The first attempt and the token fetch used up time, so the timeout is worked out again from
  // the same deadline.
  timeout = call::call_request_timeout(deadline_ms, b.clock());
  if (!timeout.ok()) {
    wipe_string(token);
    return err(timeout.error());
  }
  auto again = send(token, timeout.value());
  if (!again.ok() && unauthorized(again.error())) b.net_auth.invalidate_token(key, token);
  wipe_string(token);
  return again;
}

// A scope holds while this device still has the same participant id in the group, the group is
// registered, and the peer is in the roster. It is a snapshot: each part is read under its own
// lock, and the membership can change right after.
bool call_scope_current(TalvirBridge& b, const call::CallScope& scope) {
  auto own = state::local_device_pid(b.local_device, scope.group_id);
  if (!own || *own != scope.local_participant_id) return false;
  bool registered = b.registry.entities.with([&](const state::EntityMap& m) { return m.count(scope.group_id) > 0; });
  if (!registered) return false;
  auto members = b.mls->with([&](mls::MlsEngine& e) { return e.group_members(scope.group_id); });
  return std::find(members.begin(), members.end(), scope.peer_participant_id) != members.end();
}

// Sorting and removing duplicates makes the result independent of roster order and of members
// sharing a mailbox. Fewer than two distinct mailboxes give no generation.
std::optional<std::string> membership_generation_of(std::vector<std::string> mailboxes) {
  std::sort(mailboxes.begin(), mailboxes.end());
  mailboxes.erase(std::unique(mailboxes.begin(), mailboxes.end()), mailboxes.end());
  if (mailboxes.size() < 2) return std::nullopt;
  crypto::Sha256 h;
  h.update(to_bytes(labels::kCallMembershipLabel));
  const uint8_t version[2] = {0x00, 0x01};
  h.update(ByteView(version, 2));
  for (const auto& m : mailboxes) {
    if (m.size() > 0xffff) return std::nullopt;
    // A two-byte big-endian length goes before each name, so 300 is written as 0x01 0x2c. It keeps
    // the boundaries in the hash: "ab","c" and "a","bc" would otherwise feed the same bytes.
    // Longer names than 0xffff were refused above because their length would be cut off.
    uint8_t len[2] = {static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
    h.update(ByteView(len, 2));
    h.update(to_bytes(m));
  }
  auto d = h.finish();
  return hex_encode(d);
}

std::optional<std::string> derive_membership_generation(TalvirBridge& b, const GroupId& group) {
  auto members = b.mls->with([&](mls::MlsEngine& e) { return e.group_members(group); });
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const auto& m : members) {
    auto name = lookup_member_mailbox(b, group, m);
    // One unknown mailbox voids the whole result; hashing the rest would describe a smaller group
    // than the real one.
    if (!name) return std::nullopt;
    names.push_back(std::move(*name));
  }
  return membership_generation_of(std::move(names));
}

// Key generation happens outside the engine lock, which is why the load is repeated under it
// before saving. A stored pair of the wrong size yields nullopt and is not replaced.
std::optional<call::CallHpkeKeyPair> load_or_create_call_hpke_keys(TalvirBridge& b, const GroupId& group) {
  auto loaded = b.mls->with([&](mls::MlsEngine& e) { return e.call_hpke_load(group); });
  if (loaded.ok() && loaded.value()) return usable_pair(std::move(*loaded.value()));
  call::CallHpkeKeyPair fresh = call::generate_call_hpke_key_pair();
  // Another thread may have stored a pair since the first load: that one is
  // kept, so that the group is never announced with two keys.
  return b.mls->with([&](mls::MlsEngine& e) -> std::optional<call::CallHpkeKeyPair> {
    auto again = e.call_hpke_load(group);
    if (again.ok() && again.value()) return usable_pair(std::move(*again.value()));
    // A pair that could not be saved is not returned, so no key is announced that a later load
    // would not find.
    if (!e.call_hpke_save(group, fresh.secret_key, fresh.public_key).ok()) return std::nullopt;
    return std::move(fresh);
  });
}

// The generation and expiry must be the values that were signed, since the peer rebuilds the
// statement from them. The key and signature travel as base64 and the key id as text.
std::string capability_body(uint64_t expires_at, const call::CallKeyId& key_id, ByteView public_key, ByteView signature,
                            std::string_view generation) {
  JsonWriter w(512);
  w.begin_object();
  w.field("call_hpke_v12", true);
  w.field("hpke_expires_at", expires_at);
  w.field("hpke_kid", call::call_hpke_key_id_text(key_id));
  w.field("hpke_pub", base64_encode(public_key));
  w.field("hpke_sig", base64_encode(signature));
  w.field("membership_generation", generation);
  w.field("mls_rx_durable_v1", true);
  w.field("voice_webrtc_v1", true);
  w.end_object();
  return w.take();
}

// An ok result holding false means the service answered but did not accept the announcement; an
// error means there was no usable answer.
Result<bool, RelayError> post_call_capability(TalvirBridge& b, std::string_view base, const net::MailboxProof& proof,
                                              bool& refresh_used, uint64_t deadline_ms, std::string_view body) {
  auto r = post_with_refresh<call::CallCapabilityResponse>(b, base, proof, refresh_used, deadline_ms,
                                                           call::kCapabilityPath, body, {});
  if (!r.ok()) return err(r.error());
  return r.value().accepted;
}

// Yields the peer's key, Incompatible when the answer does not establish a usable key, or a
// RelayError when the check could not be carried out. Missing local facts, such as a mailbox or
// generation, are reported as gone before anything is sent.
CapabilityCheck check_call_capabilities(TalvirBridge& b, const GroupId& group, const ParticipantId& local,
                                        const ParticipantId& peer, mls::OutboundRetry& retry, uint64_t deadline_ms,
                                        std::optional<std::string_view> delivery_key) {
  auto base = b.net_auth.relay_base_url();
  if (!base) return RelayError::transport();
  auto proof = prove_contour_mailbox(b, group);
  if (!proof) return RelayError::gone();
  auto generation = derive_membership_generation(b, group);
  if (!generation) return RelayError::gone();
  auto own_mailbox = lookup_member_mailbox(b, group, local);
  auto peer_mailbox = lookup_member_mailbox(b, group, peer);
  if (!own_mailbox || !peer_mailbox) return RelayError::gone();

  JsonWriter w(256);
  w.begin_object();
  w.key("mailboxes").begin_array().value(*own_mailbox).value(*peer_mailbox).end_array();
  w.field("membership_generation", *generation);
  w.end_object();
  const std::string body = w.take();

  // The refresh is spent before the repeat, so a crash in between cannot
  // hand the stored signal a second one.
  auto store_retry = [&]() -> Result<void, RelayError> {
    // Without a delivery key there is no stored signal whose retry state needs saving.
    if (!delivery_key) return {};
    return b.mls->with([&](mls::MlsEngine& e) -> Result<void, RelayError> {
      auto found = e.outbound_find(*delivery_key);
      if (!found.ok()) return err(RelayError::transport());
      // A signal no longer in the store is not an error: there is nothing to update and the repeat
      // goes ahead.
      if (found.value() && !e.outbound_progress(*delivery_key, retry).ok()) return err(RelayError::transport());
      return {};
    });
  };
  auto reply = post_with_refresh<call::CallCompatibilityResponse>(b, *base, *proof, retry.refresh_used, deadline_ms,
                                                                  call::kCapabilityCheckPath, body, store_retry);
  if (!reply.ok()) return reply.error();
  const call::CallCompatibilityResponse& r = reply.value();
  if (!r.compatible) return Incompatible{};
  // The service's peer list is matched by mailbox, as its order is not relied on.
  auto entry = std::find_if(r.peers.begin(), r.peers.end(),
                            [&](const call::PeerCapabilityWire& p) { return p.mailbox == *peer_mailbox; });
  if (entry == r.peers.end()) return Incompatible{};
  if (!entry->hpke_pub || !entry->hpke_kid || !entry->hpke_sig || !entry->hpke_expires_at) return Incompatible{};
  // An expiry equal to the current second already counts as expired: at 1000, a key valid until
  // 1000 fails and one until 1001 passes.
  if (*entry->hpke_expires_at <= call::now_unix_secs(b.clock())) return Incompatible{};
  // Text that does not decode is a protocol error, while well-formed values that do not fit
  // together are Incompatible.
  auto pub = base64_decode(*entry->hpke_pub);
  if (!pub) return RelayError::protocol();
  auto sig = base64_decode(*entry->hpke_sig);
  if (!sig) return RelayError::protocol();
  if (pub->size() != call::kCallKeySize) return Incompatible{};
  // Sixteen hex digits decode to eight bytes.
  if (entry->hpke_kid->size() != 16) return Incompatible{};
  auto kid = hex_decode(*entry->hpke_kid);
  if (!kid) return RelayError::protocol();
  // The id is recomputed from the received key, so a key paired with another key's id is turned
  // down.
  const call::CallKeyId expected = call::call_hpke_key_id(*pub);
  if (!std::equal(kid->begin(), kid->end(), expected.begin(), expected.end())) return Incompatible{};
  // Signed over this device's own generation: a peer with another view of
  // the member set does not pass.
  Bytes statement = call::capability_signature_message(group, peer, *pub, *generation, *entry->hpke_expires_at);
  bool valid = b.mls->with([&](mls::MlsEngine& e) { return e.verify_member_signature(group, peer, statement, *sig); });
  if (!valid) return Incompatible{};
  return PeerCallKey{std::move(*pub), expected};
}

// Returns true once this device's announcement was accepted and the peer's key passed its check.
// The announcement goes first, and failure at any step gives false without telling which.
bool ensure_call_capability(TalvirBridge& b, const call::CallScopeRef& scope) {
  if (!scope || !call_scope_current(b, *scope)) return false;
  const GroupId& group = scope->group_id;
  auto base = b.net_auth.relay_base_url();
  if (!base) return false;
  auto proof = prove_contour_mailbox(b, group);
  if (!proof) return false;
  uint64_t now = call::now_unix_ms(b.clock());
  // The deadline covers both posts together, not each one.
  uint64_t deadline = now == std::numeric_limits<uint64_t>::max() ? now : now + kEnsureDeadlineMs;
  auto generation = derive_membership_generation(b, group);
  if (!generation) return false;
  // Stops before any announcement if no key pair can be had; announcement loads the stored pair
  // again.
  if (!load_or_create_call_hpke_keys(b, group)) return false;
  auto own_mailbox = lookup_member_mailbox(b, group, scope->local_participant_id);
  auto peer_mailbox = lookup_member_mailbox(b, group, scope->peer_participant_id);
  if (!own_mailbox || !peer_mailbox) return false;
  auto body = announcement(b, group, scope->local_participant_id, *generation);
  if (!body) return false;
  // Both posts below draw on this one flag, so a refresh spent on the announcement leaves none for
  // the check.
  mls::OutboundRetry retry;
  auto accepted = post_call_capability(b, *base, *proof, retry.refresh_used, deadline, *body);
  if (!accepted.ok() || !accepted.value()) return false;
  // No stored signal is behind this check, hence no delivery key.
  auto check = check_call_capabilities(b, group, scope->local_participant_id, scope->peer_participant_id, retry,
                                       deadline, std::nullopt);
  if (!std::holds_alternative<PeerCallKey>(check)) return false;
  // The generation needs two distinct mailboxes somewhere in the group, not between these two:
  // with members on A, A and B it exists even when both call parties use A.
  return *own_mailbox != *peer_mailbox;
}

bool publish_call_capability(TalvirBridge& b) {
  // Works on a copy, so the registry lock is not held during the network requests.
  std::vector<GroupId> ids = b.registry.ordered.with([](const std::vector<GroupId>& v) { return v; });
  // Stays true for an empty registry. A group that fails clears it, and the remaining groups are
  // still tried.
  bool all = true;
  for (const GroupId& group : ids) {
    auto generation = derive_membership_generation(b, group);
    auto proof = generation ? prove_contour_mailbox(b, group) : std::nullopt;
    // Each step depends on the one before, so a base in hand proves that generation and proof are
    // set too.
    auto base = proof ? b.net_auth.relay_base_url() : std::nullopt;
    if (!base) {
      all = false;
      continue;
    }
    net::FetchContext ctx{*base, *proof, std::nullopt};
    auto token = b.net_auth.relay_token(net::NetAuth::token_key(*base, &*proof), ctx);
    if (!token.ok()) {
      all = false;
      continue;
    }
    std::string t = std::move(token).value();
    auto self = state::local_device_pid(b.local_device, group);
    auto body = self ? announcement(b, group, *self, *generation) : std::nullopt;
    // Posts directly with a fixed time cap, so a refused token is not refreshed here and counts as
    // a failure for this group.
    if (body) {
      auto r = call::call_service_post<call::CallCapabilityResponse>(*base, t, call::kCapabilityPath, *body,
                                                                     call::kCallRequestCap);
      if (!r.ok() || !r.value().accepted) all = false;
    } else {
      all = false;
    }
    wipe_string(t);
  }
  return all;
}

}  // namespace talvir::core
