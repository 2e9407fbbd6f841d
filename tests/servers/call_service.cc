/*
 * Plays the call side of a server over HTTP for tests: clients publish a key capability per
 * mailbox, ask whether a peer's is compatible, obtain a grant for one call, and have it validated
 * or traded for TURN credentials. A handler first passes enter(), which records the request and
 * may play a queued fault, then open(), which finds the caller by token and parses the body; on
 * success it calls leave() just before it writes its reply. Capabilities and grants stored by one
 * endpoint are what the later ones look up. All of this sits in one State under one mutex, which
 * the test's setters share with the handler threads. The same routes run on a port of their own or
 * mounted on a TestRelay.
 */
#include "tests/servers/call_service.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/rng.h"
#include "tests/servers/loopback.h"

namespace talvir::tests {
namespace {

using nlohmann::json;

// A value of another type counts as missing, so callers have a single case to refuse.
std::optional<std::string> string_at(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The parser marks only non-negative whole numbers as unsigned: 60 is taken, while -1, 60.0 and
// "60" count as missing.
std::optional<uint64_t> u64_at(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The result is a hex digit and differs from c whatever c is: '0' gives '1', 'a' gives '0'. An
// altered id thus stays well formed and is merely wrong.
char other_hex(char c) { return c == '0' ? '1' : '0'; }

// Binds a call to the two mailboxes it was issued for; requester comes from the caller's token,
// target from the request body. expires_at is in Unix seconds and is itself already too late for
// validation.
struct Grant {
  std::string call_id;
  std::string requester;
  std::string target;
  uint64_t expires_at = 0;
};

}  // namespace

// Held by shared_ptr, because a relay that mounts the routes may outlive the TestCallService. The
// inherited mu guards the fields below except counts, whose elements are atomic.
struct TestCallService::State : LoopbackServer {
  // When set, it alone decides who a token belongs to; the tokens map is then not consulted.
  TokenLookup lookup;
  std::map<std::string, std::string> tokens;  // alone: token -> mailbox
  std::map<std::string, StoredCapability> capabilities;
  std::map<std::string, Grant> grants;
  std::map<CallEndpoint, std::deque<RelayFault>> faults;
  std::map<CallEndpoint, RecordedRequest> last;
  std::array<std::atomic<size_t>, static_cast<size_t>(CallEndpoint::kCount)> counts{};
  PeerAlteration alteration = PeerAlteration::None;
  std::chrono::seconds grant_lifetime{60};
  std::optional<TurnSettings> turn;
  std::optional<uint64_t> now;
  std::function<void(CallEndpoint)> before_reply;

  // Takes mu itself, and mu is not recursive: call it before locking, as the handlers do.
  uint64_t now_secs() {
    std::lock_guard<std::mutex> g(mu);
    if (now) return *now;
    return static_cast<uint64_t>(std::time(nullptr));
  }

  std::optional<std::string> caller(const httplib::Request& req) {
    std::string t = bearer_of(req);
    if (t.empty()) return std::nullopt;
    TokenLookup l;
    {
      std::lock_guard<std::mutex> g(mu);
      if (!lookup) {
        auto it = tokens.find(t);
        if (it == tokens.end()) return std::nullopt;
        return it->second;
      }
      // Called on a copy after mu is released, so a lookup that takes other locks or calls back
      // into this service cannot deadlock on mu.
      l = lookup;
    }
    return l(t);
  }

  // Counts, records and plays a queued fault; true when the fault answered.
  bool enter(CallEndpoint e, const httplib::Request& req, httplib::Response& res) {
    // Counted ahead of every check, so requests that end in a fault, a 400 or a 401 are included.
    counts[static_cast<size_t>(e)]++;
    std::optional<RelayFault> f;
    {
      std::lock_guard<std::mutex> g(mu);
      last[e] = RecordedRequest{req.method, req.target, lower_case_headers(req), req.body};
      auto& q = faults[e];
      if (!q.empty()) {
        f = q.front();
        q.pop_front();
      }
    }
    // The fault has left the queue by now even if play_fault returns false, in which case the
    // request goes on to its normal handling.
    if (!f || !play_fault(*f, req, res, *this)) return false;
    leave(e);
    return true;
  }

  // The hook runs on a copy without mu, so it may call the setters of this service. What the
  // handler stores is already stored, and the values it answers with are already read: a set_now()
  // in the hook affects later requests, not this reply.
  void leave(CallEndpoint e) {
    std::function<void(CallEndpoint)> hook;
    {
      std::lock_guard<std::mutex> g(mu);
      hook = before_reply;
    }
    if (hook) hook(e);
  }

  // Parses the JSON body and finds the caller; answers 400 or 401 itself.
  std::optional<std::pair<json, std::string>> open(const httplib::Request& req, httplib::Response& res) {
    // The token is checked before the body, so a request wrong in both gets 401.
    auto who = caller(req);
    if (!who) {
      reply(res, 401, json{{"error", "unauthorized"}});
      return std::nullopt;
    }
    // The last argument turns exceptions off: malformed text yields a discarded value, which is
    // tested below.
    auto j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      reply(res, 400, json{{"error", "bad body"}});
      return std::nullopt;
    }
    return std::make_pair(std::move(j), *who);
  }

  void on_capability(const httplib::Request& req, httplib::Response& res) {
    if (enter(CallEndpoint::Capability, req, res)) return;
    auto in = open(req, res);
    if (!in) return;
    auto& [j, who] = *in;
    StoredCapability c;
    auto pub = string_at(j, "hpke_pub");
    auto kid = string_at(j, "hpke_kid");
    auto sig = string_at(j, "hpke_sig");
    auto exp = u64_at(j, "hpke_expires_at");
    auto gen = string_at(j, "membership_generation");
    bool flags =
        j.value("call_hpke_v12", false) && j.value("mls_rx_durable_v1", false) && j.value("voice_webrtc_v1", false);
    // An incomplete offer or a flag not set is a refusal with status 200, not a 400, and a
    // capability the mailbox published earlier stays in force.
    if (!pub || !kid || !sig || !exp || !gen || !flags) {
      leave(CallEndpoint::Capability);
      return reply(res, 200, json{{"accepted", false}});
    }
    c = StoredCapability{*pub, *kid, *sig, *exp, *gen};
    {
      std::lock_guard<std::mutex> g(mu);
      // Keyed by the token's mailbox, never by anything in the body; publishing again replaces the
      // former capability.
      capabilities[who] = std::move(c);
    }
    leave(CallEndpoint::Capability);
    reply(res, 200, json{{"accepted", true}});
  }

  // Builds one peer record for a check reply and alters only that copy, never the stored
  // capability. The caller holds mu, since c refers into the map; that is why the time is passed
  // in rather than read through now_secs(), which would lock mu again.
  json entry(const std::string& mailbox, const StoredCapability& c, PeerAlteration a, uint64_t now_s) {
    json e = {{"mailbox", mailbox},
              {"hpke_pub", c.hpke_pub},
              {"hpke_kid", c.hpke_kid},
              {"hpke_sig", c.hpke_sig},
              {"hpke_expires_at", c.hpke_expires_at}};
    switch (a) {
      case PeerAlteration::None: break;
      case PeerAlteration::SignatureBit: {
        auto sig = base64_decode(c.hpke_sig);
        // Flips one bit of the decoded bytes, so the result is still valid base64 of the same
        // length and only the signature is wrong.
        if (sig && !sig->empty()) {
          (*sig)[0] ^= 0x01;
          e["hpke_sig"] = base64_encode(*sig);
        }
        break;
      }
      case PeerAlteration::KeyIdValue: {
        std::string k = c.hpke_kid;
        if (!k.empty()) k[0] = other_hex(k[0]);
        e["hpke_kid"] = k;
        break;
      }
      // Cuts to 15 characters: an id of 16 loses its last one, while an id of 15 or fewer goes out
      // unchanged.
      case PeerAlteration::KeyIdShort: e["hpke_kid"] = c.hpke_kid.substr(0, 15); break;
      case PeerAlteration::KeyIdLong: e["hpke_kid"] = c.hpke_kid + "0"; break;
      case PeerAlteration::KeyIdUpperCase: {
        std::string k = c.hpke_kid;
        // Digits have no upper case, so "0a1f" becomes "0A1F" but an id of digits alone goes out
        // unchanged.
        for (char& ch : k)
          if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
        e["hpke_kid"] = k;
        break;
      }
      case PeerAlteration::KeyIdNonHex: {
        std::string k = c.hpke_kid;
        // The length stays and one character stops being hex: "ab12" becomes "abg2".
        if (k.size() >= 2) k[k.size() - 2] = 'g';
        e["hpke_kid"] = k;
        break;
      }
      case PeerAlteration::ExpiryNow: e["hpke_expires_at"] = now_s; break;
      case PeerAlteration::KeyLength: {
        auto pub = base64_decode(c.hpke_pub);
        // One byte short but still valid base64: a 32-byte key goes out as 31.
        if (pub && !pub->empty()) {
          pub->pop_back();
          e["hpke_pub"] = base64_encode(*pub);
        }
        break;
      }
      case PeerAlteration::BadBase64: e["hpke_pub"] = "*" + c.hpke_pub.substr(1); break;
      case PeerAlteration::MissingField: e.erase("hpke_sig"); break;
    }
    return e;
  }

  void on_check(const httplib::Request& req, httplib::Response& res) {
    if (enter(CallEndpoint::Check, req, res)) return;
    auto in = open(req, res);
    if (!in) return;
    auto& [j, who] = *in;
    auto list = j.find("mailboxes");
    auto gen = string_at(j, "membership_generation");
    // Exactly two mailboxes, in this order: the caller's own, then the peer's.
    if (list == j.end() || !list->is_array() || list->size() != 2 || !(*list)[0].is_string() ||
        !(*list)[1].is_string() || !gen)
      return reply(res, 400, json{{"error", "bad body"}});
    std::string own = (*list)[0].get<std::string>(), peer = (*list)[1].get<std::string>();
    if (own != who) return reply(res, 403, json{{"error", "not the caller's mailbox"}});
    uint64_t now_s = now_secs();
    json peers = json::array();
    bool compatible = false;
    {
      std::lock_guard<std::mutex> g(mu);
      for (const std::string& m : {own, peer}) {
        auto it = capabilities.find(m);
        // A mailbox that has published nothing is left out, so the reply may carry fewer than two
        // records.
        if (it == capabilities.end()) continue;
        peers.push_back(entry(m, it->second, m == peer ? alteration : PeerAlteration::None, now_s));
      }
      auto mine = capabilities.find(own), theirs = capabilities.find(peer);
      // Judged on the stored capabilities, so an altered record can still come with compatible
      // true. All three generations must agree: asked with "7" while the peer published "6", the
      // answer is false.
      compatible = mine != capabilities.end() && theirs != capabilities.end() && own != peer &&
                   theirs->second.membership_generation == *gen && mine->second.membership_generation == *gen;
    }
    leave(CallEndpoint::Check);
    reply(res, 200, json{{"compatible", compatible}, {"peers", peers}});
  }

  void on_grant(const httplib::Request& req, httplib::Response& res) {
    if (enter(CallEndpoint::Grant, req, res)) return;
    auto in = open(req, res);
    if (!in) return;
    auto& [j, who] = *in;
    auto call_id = string_at(j, "call_id");
    auto target = string_at(j, "target_mailbox");
    // The call id is checked for its length only. The generation must be present but is not kept
    // in the grant.
    if (!call_id || call_id->size() != 32 || !target || !string_at(j, "membership_generation"))
      return reply(res, 400, json{{"error", "bad body"}});
    uint64_t now_s = now_secs();
    Bytes raw(16);
    OsRng::instance().fill(raw);
    std::string text = "grant_" + hex_encode(raw);
    uint64_t expires;
    {
      std::lock_guard<std::mutex> g(mu);
      // The lifetime is added at issue: at 1000 with 60 s the grant ends at 1060, and a later
      // set_grant_lifetime() does not move it.
      expires = now_s + static_cast<uint64_t>(grant_lifetime.count());
      grants[text] = Grant{*call_id, who, *target, expires};
    }
    leave(CallEndpoint::Grant);
    reply(res, 200, json{{"grant", text}, {"expires_at", expires}, {"server_now", now_s}});
  }

  void on_validate(const httplib::Request& req, httplib::Response& res) {
    if (enter(CallEndpoint::Validate, req, res)) return;
    auto in = open(req, res);
    if (!in) return;
    auto& [j, who] = *in;
    auto call_id = string_at(j, "call_id");
    auto grant = string_at(j, "grant");
    auto source = string_at(j, "source_mailbox");
    if (!call_id || !grant || !source) return reply(res, 400, json{{"error", "bad body"}});
    uint64_t now_s = now_secs();
    std::optional<Grant> found;
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = grants.find(*grant);
      if (it != grants.end()) found = it->second;
    }
    // The caller must be the target and must name the requester as source. Unknown, mismatched and
    // expired grants get the same 403. A grant ending at 1060 passes at 1059 and fails at 1060;
    // passing does not use it up.
    if (!found || found->call_id != *call_id || found->target != who || found->requester != *source ||
        found->expires_at <= now_s)
      return reply(res, 403, json{{"error", "grant not valid"}});
    leave(CallEndpoint::Validate);
    reply(res, 200, json{{"grant", *grant}, {"expires_at", found->expires_at}, {"server_now", now_s}});
  }

  void on_turn(const httplib::Request& req, httplib::Response& res) {
    if (enter(CallEndpoint::Turn, req, res)) return;
    auto in = open(req, res);
    if (!in) return;
    auto& [j, who] = *in;
    auto call_id = string_at(j, "call_id");
    auto grant = string_at(j, "grant");
    if (!call_id || !grant) return reply(res, 400, json{{"error", "bad body"}});
    uint64_t now_s = now_secs();
    std::optional<Grant> found;
    std::optional<TurnSettings> t;
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = grants.find(*grant);
      if (it != grants.end()) found = it->second;
      t = turn;
    }
    // Either side of the call may ask here, unlike validation, which is for the target alone.
    if (!found || found->call_id != *call_id || (found->requester != who && found->target != who))
      return reply(res, 403, json{{"error", "grant not valid"}});
    // Comes after the grant check, so a 503 also tells that the grant matched.
    if (!t) return reply(res, 503, json{{"error", "no TURN server"}});
    leave(CallEndpoint::Turn);
    // The expiry here is that of the credentials, counted from now by the TURN settings' own
    // lifetime, not the grant's.
    reply(res, 200,
          json{{"urls", t->urls},
               {"username", t->username},
               {"password", t->password},
               {"expires_at", now_s + static_cast<uint64_t>(t->lifetime.count())},
               {"server_now", now_s}});
  }

  void routes(httplib::Server& svr) {
    // A relay that mounts these keeps the state alive (see mount_on).
    svr.Post(std::string(kCapability), [this](const auto& q, auto& r) { on_capability(q, r); });
    svr.Post(std::string(kCheck), [this](const auto& q, auto& r) { on_check(q, r); });
    svr.Post(std::string(kGrantValidate), [this](const auto& q, auto& r) { on_validate(q, r); });
    svr.Post(std::string(kGrant), [this](const auto& q, auto& r) { on_grant(q, r); });
    svr.Post(std::string(kTurn), [this](const auto& q, auto& r) { on_turn(q, r); });
  }

  static constexpr std::string_view kCapability = "/realtime/v1/capability";
  static constexpr std::string_view kCheck = "/realtime/v1/capabilities/check";
  static constexpr std::string_view kGrant = "/media/v1/realtime-grants";
  static constexpr std::string_view kGrantValidate = "/media/v1/realtime-grants/validate";
  static constexpr std::string_view kTurn = "/media/v1/turn";
};

TestCallService::TestCallService() : s_(std::make_shared<State>()) {}

TestCallService::~TestCallService() { stop(); }

// The mount holds its own reference to the state, so the routes stay usable after this object is
// destroyed.
void TestCallService::mount_on(TestRelay::Options& options) {
  std::shared_ptr<State> s = s_;
  options.mounts.push_back([s](httplib::Server& svr) { s->routes(svr); });
}

// Only a pointer is kept: the relay must live as long as requests may be served with this lookup.
void TestCallService::attach(const TestRelay& relay) {
  const TestRelay* r = &relay;
  set_token_lookup([r](const std::string& token) { return r->mailbox_of_token(token); });
}

// An empty lookup brings the tokens given to add_token() back into use.
void TestCallService::set_token_lookup(TokenLookup lookup) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->lookup = std::move(lookup);
}

bool TestCallService::start() {
  return s_->start_serving(std::nullopt, [this](httplib::Server& svr) {
    svr.set_keep_alive_timeout(10);
    s_->routes(svr);
  });
}

void TestCallService::stop() { s_->stop_serving(); }

std::string TestCallService::base_url() const { return "http://127.0.0.1:" + std::to_string(s_->port); }

void TestCallService::add_token(const std::string& token, const std::string& mailbox) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->tokens[token] = mailbox;
}

// Faults queue behind those already waiting for the endpoint, and each is spent on one request;
// with times of zero or less nothing is added.
void TestCallService::inject(CallEndpoint e, RelayFault f, int times) {
  std::lock_guard<std::mutex> g(s_->mu);
  for (int i = 0; i < times; ++i) s_->faults[e].push_back(f);
}

// Stays in force for every later check until set again, unlike an injected fault.
void TestCallService::set_alteration(PeerAlteration a) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->alteration = a;
}

void TestCallService::set_grant_lifetime(std::chrono::seconds s) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->grant_lifetime = s;
}

// With none, the TURN endpoint answers 503 to a caller whose grant matches.
void TestCallService::set_turn(std::optional<TurnSettings> t) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->turn = std::move(t);
}

// Fixes the service's clock, or returns it to the system's when empty. Grants keep absolute expiry
// times, so one issued at 1000 for 60 s is expired by setting 1060, without waiting.
void TestCallService::set_now(std::optional<uint64_t> unix_secs) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->now = unix_secs;
}

void TestCallService::set_before_reply(std::function<void(CallEndpoint)> hook) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->before_reply = std::move(hook);
}

size_t TestCallService::count(CallEndpoint e) const { return s_->counts[static_cast<size_t>(e)].load(); }

// The counters are read one after another, so a total taken while requests are arriving is not a
// snapshot of one moment.
size_t TestCallService::total_requests() const {
  size_t n = 0;
  for (const auto& c : s_->counts) n += c.load();
  return n;
}

std::optional<RecordedRequest> TestCallService::last(CallEndpoint e) const {
  std::lock_guard<std::mutex> g(s_->mu);
  auto it = s_->last.find(e);
  if (it == s_->last.end()) return std::nullopt;
  return it->second;
}

// Gives the capability as published; a set alteration does not show here.
std::optional<StoredCapability> TestCallService::capability(const std::string& mailbox) const {
  std::lock_guard<std::mutex> g(s_->mu);
  auto it = s_->capabilities.find(mailbox);
  if (it == s_->capabilities.end()) return std::nullopt;
  return it->second;
}

// Grants are not removed when they expire or are validated, so the map's size is the number issued
// so far.
size_t TestCallService::grants_issued() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->grants.size();
}

}  // namespace talvir::tests
