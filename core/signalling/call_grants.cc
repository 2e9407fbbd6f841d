/*
 * Obtains a call's short-lived credentials with single POSTs to the call service: a realtime
 * grant, the validation of a grant received from the peer, and TURN credentials. Each entry point
 * checks its input, opens a span on the call id, and gathers base URL, proof and token through
 * access. The two grant calls then share timed_grant, which turns the server's times into a
 * remaining lifetime, while the TURN call posts and judges its reply itself. Request bodies are
 * wiped after the post whether or not it succeeded.
 */
#include "core/signalling/call_grants.h"

#include <string_view>

#include "base/hex.h"
#include "base/json.h"
#include "core/bridge/bridge.h"
#include "core/bridge/call/service.h"
#include "core/bridge/call/trace.h"
#include "core/bridge/mailboxes.h"
#include "core/signalling/call_capability.h"
#include "failure_event/trace.h"

namespace talvir::core {
namespace {

namespace fe = failure_event;

constexpr size_t kCallIdSize = 16;

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// What every request needs: the scope current, the base URL, the mailbox
// proof and a token for the group's own mailbox (the caller wipes it).
struct Access {
  std::string base;
  net::MailboxProof proof;
  std::string token;
  Access() = default;
  // The destructor suppresses the implicit move, so it is asked for here; declaring it also rules
  // out copies of the token.
  Access(Access&&) noexcept = default;
  ~Access() { wipe_string(token); }
};

std::optional<Access> access(TalvirBridge& b, const call::CallScope& scope) {
  // The local checks come first, and the token last because it is looked up by both base and
  // proof.
  if (!call_scope_current(b, scope)) return std::nullopt;
  auto base = b.net_auth.relay_base_url();
  if (!base) return std::nullopt;
  auto proof = prove_contour_mailbox(b, scope.group_id);
  if (!proof) return std::nullopt;
  net::FetchContext ctx{*base, *proof, std::nullopt};
  auto token = b.net_auth.relay_token(net::NetAuth::token_key(*base, &*proof), ctx);
  if (!token.ok()) return std::nullopt;
  Access a;
  a.base = std::move(*base);
  a.proof = std::move(*proof);
  a.token = std::move(token).value();
  return a;
}

// POSTs the grant body and applies the lifetime rule, timed from before the
// body was built.
std::optional<uint64_t> timed_grant(TalvirBridge& b, const Access& a, std::string_view path, MonoTime started,
                                    std::string body, std::string* issued) {
  auto reply = call::call_service_post<call::GrantResponse>(a.base, a.token, path, body, call::kCallRequestCap);
  wipe_string(body);
  if (!reply.ok()) return std::nullopt;
  // The server's two times give the lifetime and the local monotonic clock takes off the time
  // spent: expires_at 1060 with server_now 1000 and 250 ms elapsed leaves 59,750 ms.
  auto ttl = call::grant_ttl_ms(reply->expires_at, reply->server_now, call::elapsed_since(started, b.clock().mono()));
  if (!ttl) return std::nullopt;
  // Validation passes null here, so the grant text in its reply is ignored.
  if (issued) *issued = std::move(reply->grant);
  return ttl;
}

}  // namespace

RealtimeGrant::~RealtimeGrant() { wipe_string(grant); }
TurnCredentials::~TurnCredentials() { wipe_string(password); }

std::optional<RealtimeGrant> request_realtime_grant(TalvirBridge& b, const call::CallScopeRef& scope,
                                                    ByteView call_id) {
  if (call_id.size() != kCallIdSize) return std::nullopt;
  call::CallSpan span(call_id, fe::FailureStage::call_grant);
  if (!scope) return std::nullopt;
  auto a = access(b, *scope);
  if (!a) return std::nullopt;
  auto target = lookup_member_mailbox(b, scope->group_id, scope->peer_participant_id);
  if (!target) return std::nullopt;
  auto generation = derive_membership_generation(b, scope->group_id);
  if (!generation) return std::nullopt;
  // Read after the token and mailbox lookups, so the time they took does not shorten the grant.
  MonoTime started = b.clock().mono();
  JsonWriter w(256);
  w.begin_object();
  w.field("call_id", hex_encode(call_id));
  w.field("membership_generation", *generation);
  w.field("target_mailbox", *target);
  w.end_object();
  std::string issued;
  auto ttl = timed_grant(b, *a, call::kGrantPath, started, w.take(), &issued);
  if (!ttl) return std::nullopt;
  return RealtimeGrant(std::move(issued), *ttl);
}

std::optional<RealtimeGrant> validate_realtime_grant(TalvirBridge& b, const call::CallScopeRef& scope, ByteView call_id,
                                                     ByteView grant) {
  // The grant is written into JSON as text, so bytes that are not UTF-8 cannot be sent.
  if (call_id.size() != kCallIdSize || !is_valid_utf8(text_of(grant))) return std::nullopt;
  call::CallSpan span(call_id, fe::FailureStage::call_grant);
  if (!scope) return std::nullopt;
  auto a = access(b, *scope);
  if (!a) return std::nullopt;
  // The peer is the one who requested the grant, so its mailbox is the source here, where a
  // request names it as the target.
  auto source = lookup_member_mailbox(b, scope->group_id, scope->peer_participant_id);
  if (!source) return std::nullopt;
  MonoTime started = b.clock().mono();
  JsonWriter w(256);
  w.begin_object();
  w.field("call_id", hex_encode(call_id));
  w.field("grant", text_of(grant));
  w.field("source_mailbox", *source);
  w.end_object();
  auto ttl = timed_grant(b, *a, call::kGrantValidatePath, started, w.take(), nullptr);
  if (!ttl) return std::nullopt;
  return RealtimeGrant(std::string(text_of(grant)), *ttl);
}

std::optional<TurnCredentials> fetch_turn_credentials(TalvirBridge& b, const call::CallScopeRef& scope,
                                                      ByteView call_id, ByteView grant) {
  if (call_id.size() != kCallIdSize || !is_valid_utf8(text_of(grant))) return std::nullopt;
  call::CallSpan span(call_id, fe::FailureStage::call_turn);
  if (!scope) return std::nullopt;
  auto a = access(b, *scope);
  if (!a) return std::nullopt;
  JsonWriter w(256);
  w.begin_object();
  w.field("call_id", hex_encode(call_id));
  w.field("grant", text_of(grant));
  w.end_object();
  std::string body = w.take();
  auto reply =
      call::call_service_post<call::TurnResponse>(a->base, a->token, call::kTurnPath, body, call::kCallRequestCap);
  wipe_string(body);
  if (!reply.ok()) return std::nullopt;
  call::TurnResponse& r = reply.value();
  // Both times are the server's, so a wrong device clock does not matter: expires_at 1000 with
  // server_now 1000 has already lapsed and is refused.
  if (r.urls.empty() || r.username.empty() || r.password.empty() || r.expires_at <= r.server_now) return std::nullopt;
  TurnCredentials t;
  t.urls = std::move(r.urls);
  t.username = std::move(r.username);
  t.password = std::move(r.password);
  // Kept as the server's absolute time, unlike a grant, whose lifetime is turned into milliseconds
  // left.
  t.expires_at = r.expires_at;
  return t;
}

}  // namespace talvir::core
