#pragma once
// The core's relay authentication state: the relay base URL, the relay's
// clock as seen in its "Date" headers, the Bearer-token cache with its shared
// fetch and per-mailbox back-off, and the queue of pending revocations.
//
// Lock order (ranks, lowest first): fetch lock, token cache, back-off,
// base URL cell, server date cell. The revocation queue's lock is never held
// together with the token cache.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "base/locked.h"
#include "base/result.h"
#include "core/bridge/net/mailbox_proof.h"
#include "core/bridge/net/status.h"

namespace talvir::core::net {

namespace rank {
inline constexpr int kTokenFetch = 601;
inline constexpr int kTokenCache = 602;
inline constexpr int kAuthBackoff = 603;
inline constexpr int kBaseUrl = 604;
inline constexpr int kServerDate = 605;
inline constexpr int kRevocations = 606;
}  // namespace rank

struct ServerDate {
  std::string relay_url;  // the base URL the reply came from
  MonoTime recorded_at;
  uint64_t date = 0;  // Unix seconds from the reply's "Date"
};

using BaseUrlCell = std::shared_ptr<Locked<std::optional<std::string>>>;
using ServerDateCell = std::shared_ptr<Locked<std::optional<ServerDate>>>;

// The relay-corrected wall clock over the two shared cells; the MLS engine
// keeps one of these as its clock.
class RelayClock {
 public:
  RelayClock(BaseUrlCell base, ServerDateCell date, const Clock& clock)
      : base_(std::move(base)), date_(std::move(date)), clock_(&clock) {}
  // The recorded relay date plus the seconds since it was recorded, while it
  // belongs to the configured base URL; the local clock otherwise.
  uint64_t now_unix() const;

 private:
  BaseUrlCell base_;
  ServerDateCell date_;
  const Clock* clock_;
};

struct TokenKey {
  uint8_t kind = 0;  // 0: a mailbox (name = handle); 1: the device (name = base URL)
  std::string name;
  auto operator<=>(const TokenKey&) const = default;
};

// The token is wiped when the entry is released or replaced.
struct CachedToken {
  std::string token;
  std::string relay_url;  // the relay that issued it
  MonoTime refresh_at;
  CachedToken(std::string t, std::string relay, MonoTime at)
      : token(std::move(t)), relay_url(std::move(relay)), refresh_at(at) {}
  CachedToken(const CachedToken&) = delete;
  CachedToken& operator=(const CachedToken&) = delete;
  ~CachedToken();
};

struct TokenFailure {
  uint64_t generation = 0;
  RelayError error;
};

struct AuthBackoff {
  uint32_t refusals = 0;
  MonoTime until;
  // When the relay itself asked for the wait (Retry-After).
  std::optional<MonoTime> relay_asked_at;
  // When a request last failed on the way (no answer at all), and whether the
  // relay ever refused the mailbox's proof: a wait of failed requests only is
  // needless once the relay answers anything after them.
  std::optional<MonoTime> failed_at;
  bool refused = false;
};

struct FetchContext {
  std::string base_url;
  std::optional<MailboxProof> proof;
  std::optional<int64_t> deadline_unix_ms;  // relay_token_before only
};

struct ParcelRevocation {
  std::string handle;
  std::string capability;
  bool operator==(const ParcelRevocation&) const = default;
};

using RevocationTarget = std::variant<MailboxRevocation, ParcelRevocation>;

inline constexpr uint8_t kRevokeMailbox = 0;
inline constexpr uint8_t kRevokeParcel = 1;

uint8_t revocation_kind(const RevocationTarget& t);
const std::string& revocation_handle(const RevocationTarget& t);

struct PendingRevocation {
  RevocationTarget target;
  uint64_t not_before = 0;  // Unix seconds; 0 means at once
  std::optional<GroupId> wait_for_absent_gid;
  bool operator==(const PendingRevocation&) const = default;
};

struct RevocationKey {
  uint8_t kind = 0;
  std::string name;
  auto operator<=>(const RevocationKey&) const = default;
};

// Token lifetimes are served from the cache until shortly before they end.
MonoTime token_refresh_at(MonoTime fetched, std::chrono::seconds expires_in);

class NetAuth {
 public:
  explicit NetAuth(const Clock& clock = SystemClock::instance());
  NetAuth(const NetAuth&) = delete;
  NetAuth& operator=(const NetAuth&) = delete;

  const Clock& clock() const { return *clock_; }

  // Base URL and server clock.
  std::optional<std::string> relay_base_url();
  // A different URL clears the recorded server date and every cached token,
  // which belonged to the old relay.
  void set_relay_base_url(std::string url);
  void record_server_date(std::string_view reply_base_url, std::optional<uint64_t> date);
  uint64_t server_now_unix() const { return relay_clock().now_unix(); }
  RelayClock relay_clock() const { return RelayClock(base_url_, server_date_, *clock_); }
  // Whether the relay's last answer to a token request refused the proof's
  // time although it was stamped from the relay's own clock: the device's
  // clock is then too far off for the relay. Cleared by the next token.
  void note_token_clock(bool refused) { clock_refused_.store(refused); }
  bool clock_refused() const { return clock_refused_.load(); }

  // Tokens.
  static TokenKey token_key(std::string_view base_url, const MailboxProof* proof);
  Result<std::string, RelayError> mailbox_token(std::string_view base_url, const std::optional<MailboxProof>& proof);
  // `deadline_unix_ms` on the system clock.
  Result<std::string, RelayError> call_service_token(std::string_view base_url,
                                                     const std::optional<MailboxProof>& proof,
                                                     int64_t deadline_unix_ms);
  Result<std::string, RelayError> relay_token(const TokenKey& key, const FetchContext& ctx);
  Result<std::string, RelayError> relay_token_before(const TokenKey& key, const FetchContext& ctx);
  // A hit only for a fresh token issued by `relay_url`.
  std::optional<std::string> cached_token(const TokenKey& key, std::string_view relay_url, MonoTime now);
  void invalidate_token(const TokenKey& key, std::string_view rejected);
  void forget_token(std::string_view mailbox_handle);
  uint64_t fetch_generation() const { return fetch_generation_.load(); }

  // Authentication back-off, keyed by the mailbox handle.
  void auth_backoff_note(std::string_view handle);
  void auth_backoff_extend(std::string_view handle, std::optional<uint64_t> delay_secs);
  // A request for the mailbox got no answer (the network, not the relay).
  void auth_backoff_failed(std::string_view handle);
  void auth_backoff_clear(std::string_view handle);
  std::optional<MonoTime> auth_backoff_until(std::string_view handle);
  bool auth_backoff_active(std::string_view handle) { return auth_backoff_until(handle).has_value(); }
  // Ends a wait the relay asked for when the relay has answered well since
  // (`last_ok`): its Retry-After was a guess, and the relay is back. So too a
  // wait that only unanswered requests opened: the network is back.
  void auth_backoff_end_if_answered(std::string_view handle, std::optional<MonoTime> last_ok);
  // Ends every wait that only unanswered requests opened, the relay having
  // answered at `answered` (one it asked for is ended as its mailbox is
  // read); how many ended.
  size_t auth_backoff_end_answered(MonoTime answered);

  // Pending revocations.
  void queue_revocation(const RevocationTarget& target);
  void merge_revocation(const RevocationTarget& target, uint64_t not_before);
  void requeue_revocation(const RevocationTarget& target, const GroupId& gid);
  void remove_revocation(uint8_t kind, std::string_view name);
  // Puts a stored entry back as it was (snapshot restore), replacing any
  // entry of the same key.
  void restore_revocation(const PendingRevocation& entry);
  std::vector<PendingRevocation> list_revocations();
  std::vector<RevocationTarget> due_revocations(uint64_t now_unix);
  void drop_revocations_for_group(const GroupId& gid);
  void release_revocations_for_group(const GroupId& gid);

 private:
  Result<std::string, RelayError> token_with(const TokenKey& key, const FetchContext& ctx, bool deadline);
  void clear_tokens();

  const Clock* clock_;
  BaseUrlCell base_url_;
  ServerDateCell server_date_;
  Locked<std::map<TokenKey, std::unique_ptr<CachedToken>>> cache_;
  Locked<std::map<TokenKey, TokenFailure>> fetch_;
  std::atomic<uint64_t> fetch_generation_{0};
  Locked<std::map<RevocationKey, PendingRevocation>> revocations_;
  Locked<std::map<std::string, AuthBackoff>> backoff_;
  std::atomic<bool> clock_refused_{false};
};

}  // namespace talvir::core::net
