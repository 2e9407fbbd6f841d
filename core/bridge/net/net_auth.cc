/*
 * Obtains Bearer tokens for relay requests, keeps back-off waits per mailbox, follows the relay's
 * clock and queues revocations. A token request tries the cache, waits for the fetch lock, tries
 * the cache again and only then asks the relay; the outcome is kept for callers that waited
 * meanwhile. A refused mailbox proof lengthens that mailbox's back-off and a new token clears it,
 * but token_with itself does not consult the wait. Nested locks are taken in ascending rank, so
 * several methods finish with one lock before they touch a lower-ranked one.
 */
#include "core/bridge/net/net_auth.h"

#include <algorithm>

#include "base/secret_bytes.h"
#include "core/bridge/net/relay_api.h"

namespace talvir::core::net {

using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {
// Upper limit for one token request; a caller's deadline can only shorten it.
constexpr Millis kTokenFetchLimit{10000};
constexpr uint32_t kBackoffCapSecs = 60;

}  // namespace

CachedToken::~CachedToken() { wipe_string(token); }

uint8_t revocation_kind(const RevocationTarget& t) {
  return std::holds_alternative<MailboxRevocation>(t) ? kRevokeMailbox : kRevokeParcel;
}

// The reference points into `t`, so it must not outlive the target.
const std::string& revocation_handle(const RevocationTarget& t) {
  if (auto* m = std::get_if<MailboxRevocation>(&t)) return m->mailbox;
  return std::get<ParcelRevocation>(t).handle;
}

// Refreshes half of the last two minutes early, or halfway through a shorter lifetime: 3600 s
// gives 3540 s after `fetched`, 60 s gives 30 s.
MonoTime token_refresh_at(MonoTime fetched, seconds expires_in) {
  nanoseconds e = expires_in;
  nanoseconds half_margin = std::min<nanoseconds>(e, seconds(120)) / 2;
  return fetched + e - half_margin;
}

// Counts on from the relay's date with the monotonic clock, so changes to the device's wall clock
// do not matter while a date is held. A date of 1000 recorded 7.9 s ago gives 1007, since part
// seconds are dropped.
uint64_t RelayClock::now_unix() const {
  auto local = [&]() -> uint64_t {
    int64_t s = clock_->wall_secs();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
  };
  // Both cells stay locked, base URL first as their ranks demand, so the URL and the date are
  // compared as one consistent pair.
  auto base_guard = base_->lock();
  auto date_guard = date_->lock();
  const auto& base = *base_guard;
  const auto& date = *date_guard;
  if (!base || !date || date->relay_url != *base) return local();
  MonoTime now = clock_->mono();
  // Without this, a negative elapsed time would become a huge unsigned number in the cast below.
  if (now < date->recorded_at) return local();
  auto elapsed = std::chrono::duration_cast<seconds>(now - date->recorded_at).count();
  uint64_t e = static_cast<uint64_t>(elapsed);
  if (date->date > UINT64_MAX - e) return local();
  return date->date + e;
}

NetAuth::NetAuth(const Clock& clock)
    : clock_(&clock),
      base_url_(std::make_shared<Locked<std::optional<std::string>>>("relay base url", rank::kBaseUrl)),
      server_date_(std::make_shared<Locked<std::optional<ServerDate>>>("relay server date", rank::kServerDate)),
      cache_("relay token cache", rank::kTokenCache),
      fetch_("relay token fetch", rank::kTokenFetch),
      revocations_("relay revocations", rank::kRevocations),
      backoff_("relay auth backoff", rank::kAuthBackoff) {}

std::optional<std::string> NetAuth::relay_base_url() {
  return base_url_->with([](auto& v) { return v; });
}

void NetAuth::set_relay_base_url(std::string url) {
  bool changed = base_url_->with([&](std::optional<std::string>& cur) {
    if (cur && *cur == url) return false;
    // Reset while the base URL is still locked, so record_server_date cannot slip in a date of the
    // old relay between the two changes. The tokens are cleared after the lock is released,
    // because the cache ranks below it.
    server_date_->with([](std::optional<ServerDate>& d) { d.reset(); });
    cur = std::move(url);
    return true;
  });
  // Tokens of the old relay must never be presented to the new one. Entries
  // stored by a fetch still in flight are also tagged with their relay and
  // never served for another.
  if (changed) clear_tokens();
}

void NetAuth::clear_tokens() {
  cache_.with([](auto& m) { m.clear(); });
}

// Ignores a reply from a relay that is no longer the configured one. The base URL lock is held
// until the date is stored, so the URL cannot change between check and write.
void NetAuth::record_server_date(std::string_view reply_base_url, std::optional<uint64_t> date) {
  if (!date) return;
  base_url_->with([&](std::optional<std::string>& base) {
    if (!base || *base != reply_base_url) return;
    MonoTime now = clock_->mono();
    server_date_->with([&](std::optional<ServerDate>& d) { d = ServerDate{std::string(reply_base_url), now, *date}; });
  });
}

// A mailbox key does not name its relay, which is why cached_token also compares the entry's relay
// URL.
TokenKey NetAuth::token_key(std::string_view base_url, const MailboxProof* proof) {
  if (proof) return TokenKey{0, proof->mailbox};
  return TokenKey{1, std::string(base_url)};
}

Result<std::string, RelayError> NetAuth::mailbox_token(std::string_view base_url,
                                                       const std::optional<MailboxProof>& proof) {
  FetchContext ctx{std::string(base_url), proof, std::nullopt};
  return relay_token(token_key(base_url, proof ? &*proof : nullptr), ctx);
}

Result<std::string, RelayError> NetAuth::call_service_token(std::string_view base_url,
                                                            const std::optional<MailboxProof>& proof,
                                                            int64_t deadline_unix_ms) {
  FetchContext ctx{std::string(base_url), proof, deadline_unix_ms};
  return relay_token_before(token_key(base_url, proof ? &*proof : nullptr), ctx);
}

// A token whose refresh time is exactly `now` already counts as stale. Stale entries stay in the
// map until they are replaced or erased.
std::optional<std::string> NetAuth::cached_token(const TokenKey& key, std::string_view relay_url, MonoTime now) {
  return cache_.with([&](auto& m) -> std::optional<std::string> {
    auto it = m.find(key);
    if (it == m.end() || it->second->relay_url != relay_url || !(it->second->refresh_at > now)) return std::nullopt;
    return it->second->token;
  });
}

Result<std::string, RelayError> NetAuth::relay_token(const TokenKey& key, const FetchContext& ctx) {
  return token_with(key, ctx, false);
}

Result<std::string, RelayError> NetAuth::relay_token_before(const TokenKey& key, const FetchContext& ctx) {
  return token_with(key, ctx, true);
}

// One fetch lock covers all keys, so token requests run one at a time and the lock is held during
// the network call. The generation read before waiting tells a failure that happened during the
// wait from an older one.
Result<std::string, RelayError> NetAuth::token_with(const TokenKey& key, const FetchContext& ctx, bool deadline) {
  if (auto hit = cached_token(key, ctx.base_url, clock_->mono())) return *hit;
  uint64_t g0 = fetch_generation_.load();
  return fetch_.with([&](std::map<TokenKey, TokenFailure>& failures) -> Result<std::string, RelayError> {
    // Another caller may have stored the token while this one waited for the lock.
    if (auto hit = cached_token(key, ctx.base_url, clock_->mono())) return *hit;
    // Two callers both read generation 4; the first fails and records 5, so the second returns
    // that error without a request of its own. A later caller reads 5, finds 5 > 5 false and asks
    // the relay again.
    if (auto it = failures.find(key); it != failures.end() && it->second.generation > g0) return err(it->second.error);

    // Taken before the request, so time spent in flight counts against the token's lifetime.
    MonoTime t0 = clock_->mono();
    // Stays as the result when the deadline has passed and nothing is sent.
    Result<TokenResponse, RelayError> reply = err(RelayError::gone());
    bool send = true;
    Millis limit = kTokenFetchLimit;
    if (deadline) {
      int64_t now_ms = clock_->wall_ms();
      int64_t dl = ctx.deadline_unix_ms.value_or(0);
      // A missing deadline counts as 0 and so as passed. Ruling out a negative clock also keeps
      // the subtraction below from overflowing. With 3 s left the limit becomes 3000 ms.
      if (now_ms < 0 || dl <= now_ms)
        send = false;
      else
        limit = std::min(limit, Millis(dl - now_ms));
    }
    // The device key is fetched without a proof, even if the context carries one.
    const MailboxProof* proof = key.kind == 0 && ctx.proof ? &*ctx.proof : nullptr;
    if (send) reply = request_relay_token(*this, ctx.base_url, proof, limit);

    if (!reply.ok()) {
      RelayError e = reply.error();
      if (key.kind == 0 && e.kind == RelayErrorKind::Unauthorized) {
        auth_backoff_note(key.name);
        // Marks the wait as more than a network failure, so only_failed_before no longer matches
        // it.
        backoff_.with([&](auto& m) { m[key.name].refused = true; });
      }
      uint64_t g = ++fetch_generation_;
      failures[key] = TokenFailure{g, e};
      return err(e);
    }
    TokenResponse tr = std::move(reply).value();
    // Drops the whole entry with its refusal count, so the next refusal starts again at one
    // second.
    if (key.kind == 0) auth_backoff_clear(key.name);
    ++fetch_generation_;
    failures.erase(key);
    // A token without a stated lifetime is handed to this caller but not cached.
    if (tr.expires_in) {
      auto entry = std::make_unique<CachedToken>(tr.token, ctx.base_url, token_refresh_at(t0, *tr.expires_in));
      cache_.with([&](auto& m) { m[key] = std::move(entry); });  // the old entry wipes itself
    }
    std::string out = std::move(tr.token);
    return out;
  });
}

// Erases only the token that was rejected. If another caller has already replaced it, a late
// report about the old one leaves the new one in place.
void NetAuth::invalidate_token(const TokenKey& key, std::string_view rejected) {
  cache_.with([&](auto& m) {
    auto it = m.find(key);
    if (it != m.end() && it->second->token == rejected) m.erase(it);
  });
}

void NetAuth::forget_token(std::string_view mailbox_handle) {
  cache_.with([&](auto& m) { m.erase(TokenKey{0, std::string(mailbox_handle)}); });
}

// The wait doubles with each refusal in a row: 1, 2, 4, 8, 16, 32, then 60 s, as the seventh would
// be 64. The exponent stops at 16 to keep the shift defined, and the count saturates so it cannot
// wrap to 0.
void NetAuth::auth_backoff_note(std::string_view handle) {
  MonoTime now = clock_->mono();
  backoff_.with([&](auto& m) {
    AuthBackoff& b = m[std::string(handle)];
    uint32_t n = b.refusals == UINT32_MAX ? UINT32_MAX : b.refusals + 1;
    uint32_t exp = std::min<uint32_t>(n - 1, 16);
    uint64_t delay = std::min<uint64_t>(uint64_t{1} << exp, kBackoffCapSecs);
    b.refusals = n;
    b.until = now + seconds(delay);
  });
}

void NetAuth::auth_backoff_extend(std::string_view handle, std::optional<uint64_t> delay_secs) {
  auth_backoff_note(handle);
  if (!delay_secs) return;
  MonoTime now = clock_->mono();
  // Far-future delays are clamped to a year so that the instant cannot overflow.
  uint64_t d = std::min<uint64_t>(*delay_secs, 365ull * 86400);
  backoff_.with([&](auto& m) {
    AuthBackoff& b = m[std::string(handle)];
    // The relay's delay can lengthen the wait just noted but not shorten it.
    MonoTime end = now + seconds(d);
    if (end > b.until) b.until = end;
    b.relay_asked_at = now;
  });
}

void NetAuth::auth_backoff_failed(std::string_view handle) {
  auth_backoff_note(handle);
  MonoTime now = clock_->mono();
  backoff_.with([&](auto& m) { m[std::string(handle)].failed_at = now; });
}

namespace {
// Strictly later: an answer at the very instant of the failure does not prove that the network
// came back.
bool only_failed_before(const AuthBackoff& b, MonoTime answered) {
  return !b.refused && !b.relay_asked_at && b.failed_at && answered > *b.failed_at;
}
// A wait the relay asked for ends on any later answer, even if the proof was also refused.
bool answered_since(const AuthBackoff& b, MonoTime answered) {
  return (b.relay_asked_at && answered > *b.relay_asked_at) || only_failed_before(b, answered);
}
}  // namespace

void NetAuth::auth_backoff_end_if_answered(std::string_view handle, std::optional<MonoTime> last_ok) {
  if (!last_ok) return;
  backoff_.with([&](auto& m) {
    auto it = m.find(std::string(handle));
    if (it != m.end() && answered_since(it->second, *last_ok)) m.erase(it);
  });
}

size_t NetAuth::auth_backoff_end_answered(MonoTime answered) {
  return backoff_.with([&](auto& m) {
    return std::erase_if(m, [&](const auto& kv) { return only_failed_before(kv.second, answered); });
  });
}

void NetAuth::auth_backoff_clear(std::string_view handle) {
  backoff_.with([&](auto& m) { m.erase(std::string(handle)); });
}

// An expired wait reads as none, but its entry and count remain, so the next refusal goes on
// doubling.
std::optional<MonoTime> NetAuth::auth_backoff_until(std::string_view handle) {
  MonoTime now = clock_->mono();
  return backoff_.with([&](auto& m) -> std::optional<MonoTime> {
    auto it = m.find(std::string(handle));
    if (it == m.end() || !(it->second.until > now)) return std::nullopt;
    return it->second.until;
  });
}

// Pending revocations.

namespace {
RevocationKey key_of(const RevocationTarget& t) { return RevocationKey{revocation_kind(t), revocation_handle(t)}; }
}  // namespace

// Replaces an entry of the same key outright, making it due at once and dropping any wait for a
// group.
void NetAuth::queue_revocation(const RevocationTarget& target) {
  if (revocation_kind(target) == kRevokeMailbox) forget_token(revocation_handle(target));
  revocations_.with([&](auto& m) { m.insert_or_assign(key_of(target), PendingRevocation{target, 0, std::nullopt}); });
}

void NetAuth::merge_revocation(const RevocationTarget& target, uint64_t not_before) {
  if (not_before == 0) forget_token(revocation_handle(target));
  revocations_.with([&](auto& m) {
    auto key = key_of(target);
    auto it = m.find(key);
    if (it == m.end()) {
      m.emplace(std::move(key), PendingRevocation{target, not_before, std::nullopt});
      return;
    }
    // The earlier time wins: 300 replaces a queued 500, while 900 changes nothing. A wait for a
    // group is kept either way.
    if (not_before < it->second.not_before) {
      it->second.target = target;
      it->second.not_before = not_before;
    }
  });
}

// Held back until release_revocations_for_group is called for `gid`; its time of 0 then makes it
// due at once.
void NetAuth::requeue_revocation(const RevocationTarget& target, const GroupId& gid) {
  revocations_.with([&](auto& m) { m.insert_or_assign(key_of(target), PendingRevocation{target, 0, gid}); });
}

void NetAuth::restore_revocation(const PendingRevocation& entry) {
  revocations_.with([&](auto& m) { m.insert_or_assign(key_of(entry.target), entry); });
}

void NetAuth::remove_revocation(uint8_t kind, std::string_view name) {
  revocations_.with([&](auto& m) { m.erase(RevocationKey{kind, std::string(name)}); });
}

std::vector<PendingRevocation> NetAuth::list_revocations() {
  return revocations_.with([](auto& m) {
    std::vector<PendingRevocation> out;
    out.reserve(m.size());
    for (const auto& [k, v] : m) out.push_back(v);
    return out;
  });
}

// Returns copies and leaves the entries queued, so the same targets come back until they are
// removed.
std::vector<RevocationTarget> NetAuth::due_revocations(uint64_t now_unix) {
  return revocations_.with([&](auto& m) {
    std::vector<RevocationTarget> out;
    for (const auto& [k, v] : m)
      if (!v.wait_for_absent_gid && v.not_before <= now_unix) out.push_back(v.target);
    return out;
  });
}

// Entries that wait for no group do not match and stay.
void NetAuth::drop_revocations_for_group(const GroupId& gid) {
  revocations_.with(
      [&](auto& m) { std::erase_if(m, [&](const auto& kv) { return kv.second.wait_for_absent_gid == gid; }); });
}

void NetAuth::release_revocations_for_group(const GroupId& gid) {
  // Handles are collected here and their tokens forgotten after the lock is released, because the
  // token cache ranks below the revocation lock.
  std::vector<std::string> released_mailboxes = revocations_.with([&](auto& m) {
    std::vector<std::string> out;
    for (auto& [k, v] : m) {
      if (v.wait_for_absent_gid != gid) continue;
      v.wait_for_absent_gid.reset();
      if (k.kind == kRevokeMailbox) out.push_back(k.name);
    }
    return out;
  });
  for (const auto& h : released_mailboxes) forget_token(h);
}

}  // namespace talvir::core::net
