#pragma once
// A loopback call service for tests. It is mounted on the loopback relay's
// listener (the client reaches it at the relay's base URL) or runs alone on
// 127.0.0.1 with a free port.
//
//   POST /realtime/v1/capability            stores the caller's capability
//                                           (one per mailbox): {"accepted"}
//   POST /realtime/v1/capabilities/check    {"compatible","peers"} from the
//                                           stored entries of both mailboxes
//   POST /media/v1/realtime-grants          a grant bound to call id,
//                                           requester and target
//   POST /media/v1/realtime-grants/validate valid only for that target
//                                           (the caller) and source
//   POST /media/v1/turn                     the TURN credentials the test set,
//                                           for a party of a valid grant
//
// The caller's mailbox comes from its Bearer token: the relay's mailbox
// token when mounted, or the tokens the test registers when alone. Faults
// (the relay's) can be queued per endpoint; alterations change the peer
// entry a check returns, so that clients meet every kind of bad entry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/servers/relay.h"

namespace talvir::tests {

enum class CallEndpoint : uint8_t { Capability, Check, Grant, Validate, Turn, kCount };

// How the peer entry of a check reply is spoiled.
enum class PeerAlteration : uint8_t {
  None,
  SignatureBit,    // one bit of the signature flipped
  KeyIdValue,      // a key id of the right form for another key
  KeyIdShort,      // 15 characters
  KeyIdLong,       // 17 characters
  KeyIdUpperCase,  // the right key id in upper case
  KeyIdNonHex,     // 16 characters, one pair not hexadecimal
  ExpiryNow,       // expires at the service's current second
  KeyLength,       // a 31-byte key
  BadBase64,       // a key text that is not base64
  MissingField,    // no signature
};

struct TurnSettings {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
  std::chrono::seconds lifetime{600};
};

struct StoredCapability {
  std::string hpke_pub;
  std::string hpke_kid;
  std::string hpke_sig;
  uint64_t hpke_expires_at = 0;
  std::string membership_generation;
};

class TestCallService {
 public:
  // The mailbox a Bearer token was issued for; none when it names none.
  using TokenLookup = std::function<std::optional<std::string>(const std::string& token)>;

  TestCallService();
  ~TestCallService();
  TestCallService(const TestCallService&) = delete;
  TestCallService& operator=(const TestCallService&) = delete;

  // Serves on the relay's listener, taking callers from its mailbox tokens.
  // Put mount_on(relay_options) before the relay is made, then attach(relay).
  void mount_on(TestRelay::Options& options);
  void attach(const TestRelay& relay);
  void set_token_lookup(TokenLookup lookup);

  // Alone: binds 127.0.0.1 on a free port; callers are the tokens added.
  bool start();
  void stop();
  std::string base_url() const;
  void add_token(const std::string& token, const std::string& mailbox);

  void inject(CallEndpoint e, RelayFault f, int times = 1);
  void set_alteration(PeerAlteration a);
  void set_grant_lifetime(std::chrono::seconds s);
  void set_turn(std::optional<TurnSettings> t);
  // The service's clock (Unix seconds); unset: the system clock.
  void set_now(std::optional<uint64_t> unix_secs);
  // Runs just before every reply is sent (tests move their clocks there).
  void set_before_reply(std::function<void(CallEndpoint)> hook);

  size_t count(CallEndpoint e) const;
  size_t total_requests() const;
  std::optional<RecordedRequest> last(CallEndpoint e) const;
  std::optional<StoredCapability> capability(const std::string& mailbox) const;
  size_t grants_issued() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace talvir::tests
