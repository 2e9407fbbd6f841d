// talvir-call-probe --relay URL capability: two persistent clients in one
// group, their traffic through the relay at URL, take every call step before
// media: both announce their call key, each checks the other's, A asks for a
// realtime grant that B validates, and both fetch TURN credentials. Prints
// one JSON line with what each step answered (never the grant or the TURN
// password); exits 1 when a step other than TURN failed.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "core/call/registry.h"
#include "core/call_capability.h"
#include "core/call_grants.h"
#include "tests/peers/peers.h"

namespace {

using nlohmann::ordered_json;
namespace core = talvir::core;

// What the peer may learn of TURN credentials: how many servers, whether a
// user name came, and the password's length only.
ordered_json turn_json(const std::optional<core::TurnCredentials>& t) {
  if (!t) return nullptr;
  return ordered_json{{"urls", t->urls.size()}, {"username", !t->username.empty()}, {"password_len", t->password.size()}};
}

ordered_json ttl_json(const std::optional<core::RealtimeGrant>& g) {
  if (!g) return nullptr;
  return g->ttl_ms;
}

int usage(const char* argv0, int code) {
  std::fprintf(stderr, "usage: %s --relay URL capability\n", argv0);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> relay;
  bool capability = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) return usage(argv[0], 0);
    if (!std::strcmp(argv[i], "--relay") && i + 1 < argc) {
      relay = argv[++i];
    } else if (!std::strcmp(argv[i], "capability") && !capability) {
      capability = true;
    } else {
      return usage(argv[0], 2);
    }
  }
  if (!relay || relay->empty() || !capability) return usage(argv[0], 2);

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
  line["a"] = ordered_json{{"pid", a.pid.to_uuid_text()}, {"mailbox", a.mailbox},   {"publish", a_published},
                           {"ensure", a_ensured},       {"grant_ttl_ms", ttl_json(grant)}, {"turn", turn_json(a_turn)}};
  line["b"] = ordered_json{{"pid", b.pid.to_uuid_text()}, {"mailbox", b.mailbox},      {"publish", b_published},
                           {"ensure", b_ensured},       {"validate_ttl_ms", ttl_json(valid)}, {"turn", turn_json(b_turn)}};
  std::printf("%s\n", line.dump().c_str());
  const bool ok = a_published && b_published && a_ensured && b_ensured && grant && valid;
  return ok ? 0 : 1;
}
