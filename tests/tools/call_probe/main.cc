// talvir-call-probe --relay URL capability|signal: two persistent clients in
// one group, their traffic through the relay at URL.
//
// capability takes every call step before media: both announce their call
// key, each checks the other's, A asks for a realtime grant that B
// validates, and both fetch TURN credentials. Prints one JSON line with what
// each step answered (never the grant or the TURN password); exits 1 when a
// step other than TURN failed.
//
// signal carries one call's signals: A claims a call and sends an Offer with
// a fresh grant, B takes it, claims and answers, A takes the Answer, releases
// the call and sends a Hangup (still delivered) and then Candidates (refused).
// Prints one JSON line with every attempt's answer and the events each peer
// got; exits 1 when a step went otherwise.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/hex.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "core/bridge/call/registry.h"
#include "core/bridge/queries.h"
#include "core/signalling/call_capability.h"
#include "core/signalling/call_grants.h"
#include "core/signalling/call_signals.h"
#include "tests/peers/call_inbox.h"
#include "tests/peers/peers.h"

namespace {

using nlohmann::ordered_json;
namespace core = talvir::core;

// What the peer may learn of TURN credentials: how many servers, whether a
// user name came, and the password's length only.
ordered_json turn_json(const std::optional<core::TurnCredentials>& t) {
  if (!t) return nullptr;
  return ordered_json{
      {"urls", t->urls.size()}, {"username", !t->username.empty()}, {"password_len", t->password.size()}};
}

ordered_json ttl_json(const std::optional<core::RealtimeGrant>& g) {
  if (!g) return nullptr;
  return g->ttl_ms;
}

int usage(const char* argv0, int code) {
  std::fprintf(stderr, "usage: %s --relay URL capability|signal\n", argv0);
  return code;
}

using talvir::Bytes;
using talvir::tests::PeerBench;
using talvir::tests::PeerMember;
namespace call = core::call;

// One signal from `from` to `to`: every attempt's [code, delay] (retrying as
// the answers say, at most five attempts) and the Frame events the peer took
// and acknowledged.
struct SignalRun {
  ordered_json answers = ordered_json::array();
  std::vector<call::FrameEvent> events;
  uint8_t last = core::kSignalFailed;
};

SignalRun run_signal(PeerBench& bench, PeerMember& from, PeerMember& to, const call::CallScopeRef& scope,
                     const core::OutgoingCallSignal& signal) {
  SignalRun run;
  for (int attempt = 0; attempt < 5; ++attempt) {
    core::SignalAnswer a = core::send_call_signal_entry(*from.core, scope, signal, 30'000);
    run.answers.push_back(ordered_json::array({a.code, a.delay_ms}));
    run.last = a.code;
    if (a.code != core::kSignalRetry) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(a.delay_ms, 5'000)));
  }
  if (!talvir::tests::hand_call_items(*to.core, bench.group())) return run;
  while (auto e = to.core->calls.wait_call_event_capped(0, to.core->calls_enabled.load())) {
    if (auto* f = std::get_if<call::FrameEvent>(&e->body)) run.events.push_back(*f);
    if (!core::ack_call_event(*to.core, e->sequence)) break;
  }
  return run;
}

ordered_json run_json(const SignalRun& r, const core::OutgoingCallSignal& sent) {
  bool same = r.events.size() == 1 && r.events[0].signal.payload == sent.payload;
  bool glare = !r.events.empty() && r.events[0].glare;
  return ordered_json{{"answers", r.answers}, {"events", r.events.size()}, {"same_payload", same}, {"glare", glare}};
}

core::OutgoingCallSignal signal_of(const Bytes& call_id, uint8_t wire_kind, uint64_t sequence, Bytes payload) {
  core::OutgoingCallSignal s;
  s.call_id = call_id;
  s.sequence = sequence;
  s.kind = static_cast<uint8_t>(wire_kind - 1);
  s.payload = std::move(payload);
  return s;
}

int run_signals(PeerBench& bench) {
  auto& a = bench.member(1);
  auto& b = bench.member(2);
  const auto a_scope = call::new_call_scope(bench.group(), a.pid, b.pid);
  const auto b_scope = call::new_call_scope(bench.group(), b.pid, a.pid);
  core::enable_calls(*a.core);
  core::enable_calls(*b.core);
  const bool published = core::publish_call_capability(*a.core) && core::publish_call_capability(*b.core);

  Bytes call_id(16);
  talvir::OsRng::instance().fill(call_id);
  const bool a_claimed = core::claim_call_slot(*a.core, a_scope, call_id);
  auto grant = core::request_realtime_grant(*a.core, a_scope, call_id);
  Bytes grant_bytes = grant ? talvir::to_bytes(grant->grant) : Bytes{};
  auto offer_payload = call::encode_offer_payload(grant_bytes, "v=0\r\ns=probe\r\n", 0);
  talvir::secure_wipe(grant_bytes);
  const auto offer = signal_of(call_id, 1, 1, offer_payload.value_or(Bytes{}));
  SignalRun offer_run = run_signal(bench, a, b, a_scope, offer);

  const bool b_claimed = core::claim_call_slot(*b.core, b_scope, call_id);
  const auto answer = signal_of(call_id, 3, 1, call::encode_answer_payload("v=0\r\ns=probe\r\n").value_or(Bytes{}));
  SignalRun answer_run = run_signal(bench, b, a, b_scope, answer);

  const bool released = core::release_call_slot(*a.core, a_scope, call_id);
  const auto hangup = signal_of(call_id, 8, 2, call::encode_end_payload(0));
  SignalRun hangup_run = run_signal(bench, a, b, a_scope, hangup);
  const auto candidates = signal_of(call_id, 4, 3, call::encode_candidates_payload({}, true).value_or(Bytes{}));
  SignalRun candidates_run = run_signal(bench, a, b, a_scope, candidates);

  ordered_json line;
  line["group"] = bench.group().to_uuid_text();
  line["call_id"] = talvir::hex_encode(call_id);
  line["a"] = ordered_json{{"pid", a.pid.to_uuid_text()}, {"mailbox", a.mailbox}};
  line["b"] = ordered_json{{"pid", b.pid.to_uuid_text()}, {"mailbox", b.mailbox}};
  line["offer"] = run_json(offer_run, offer);
  line["answer"] = run_json(answer_run, answer);
  line["hangup"] = run_json(hangup_run, hangup);
  line["candidates_after_release"] = ordered_json{{"answers", candidates_run.answers}};
  std::printf("%s\n", line.dump().c_str());
  const bool delivered = [&] {
    for (const SignalRun* r : {&offer_run, &answer_run, &hangup_run})
      if (r->last != core::kSignalSent || r->events.size() != 1 || r->events[0].glare) return false;
    return true;
  }();
  const bool ok = published && a_claimed && b_claimed && grant && offer_payload && released && delivered &&
                  candidates_run.last == core::kSignalFailed && candidates_run.events.empty();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> relay;
  bool capability = false;
  bool signal = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) return usage(argv[0], 0);
    if (!std::strcmp(argv[i], "--relay") && i + 1 < argc) {
      relay = argv[++i];
    } else if (!std::strcmp(argv[i], "capability") && !capability && !signal) {
      capability = true;
    } else if (!std::strcmp(argv[i], "signal") && !capability && !signal) {
      signal = true;
    } else {
      return usage(argv[0], 2);
    }
  }
  if (!relay || relay->empty() || (!capability && !signal)) return usage(argv[0], 2);

  talvir::tests::PeerBench::Options o;
  o.members = 2;
  o.relay_url = *relay;
  // Grants and credentials expire against the service's real time.
  o.fake_clock = false;
  auto made = talvir::tests::PeerBench::create(o);
  if (!made.ok()) {
    std::fprintf(stderr, "talvir-call-probe: %s\n", made.error().c_str());
    return 1;
  }
  auto& bench = **made;
  if (signal) return run_signals(bench);
  auto& a = bench.member(1);
  auto& b = bench.member(2);
  const auto a_scope = core::call::new_call_scope(bench.group(), a.pid, b.pid);
  const auto b_scope = core::call::new_call_scope(bench.group(), b.pid, a.pid);

  const bool a_published = core::publish_call_capability(*a.core);
  const bool b_published = core::publish_call_capability(*b.core);
  const bool a_ensured = core::ensure_call_capability(*a.core, a_scope);
  const bool b_ensured = core::ensure_call_capability(*b.core, b_scope);

  talvir::Bytes call_id(16);
  talvir::OsRng::instance().fill(call_id);
  auto grant = core::request_realtime_grant(*a.core, a_scope, call_id);
  std::optional<core::RealtimeGrant> valid;
  std::optional<core::TurnCredentials> a_turn, b_turn;
  if (grant) {
    talvir::Bytes presented = talvir::to_bytes(grant->grant);
    valid = core::validate_realtime_grant(*b.core, b_scope, call_id, presented);
    a_turn = core::fetch_turn_credentials(*a.core, a_scope, call_id, presented);
    if (valid) b_turn = core::fetch_turn_credentials(*b.core, b_scope, call_id, presented);
    talvir::secure_wipe(presented);
  }

  ordered_json line;
  line["group"] = bench.group().to_uuid_text();
  line["a"] = ordered_json{{"pid", a.pid.to_uuid_text()},     {"mailbox", a.mailbox},
                           {"publish", a_published},          {"ensure", a_ensured},
                           {"grant_ttl_ms", ttl_json(grant)}, {"turn", turn_json(a_turn)}};
  line["b"] = ordered_json{
      {"pid", b.pid.to_uuid_text()},        {"mailbox", b.mailbox},     {"publish", b_published}, {"ensure", b_ensured},
      {"validate_ttl_ms", ttl_json(valid)}, {"turn", turn_json(b_turn)}};
  std::printf("%s\n", line.dump().c_str());
  const bool ok = a_published && b_published && a_ensured && b_ensured && grant && valid;
  return ok ? 0 : 1;
}
