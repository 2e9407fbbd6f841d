#pragma once
// A loopback wake service for tests, on the relay's own listener and base
// URL or alone on 127.0.0.1 with a free port, over plain HTTP or TLS.
//
//   POST /wake/token   {"proofs":[...],"token":previous|null}: a wake token
//                      for the mailboxes proven, in proof order, each proof
//                      checked as the relay checks it ({"token","expires_in"});
//                      no proofs and a known previous token renew it for the
//                      same mailboxes; an unknown token or a bad proof: 401
//   GET  /wake[?paused=a,b]
//                      Bearer wake token: {"cells":[n,...]}, the numbers of
//                      the cells not paused whose mailbox holds items; held
//                      until one does, the client leaves or the hold ends
//
// Faults can be queued per endpoint (relay.h's RelayFault: a status with
// Retry-After, a raw or oversized body, a dropped connection, a stall), and
// a normal reply can close its connection. Requests and client connections
// are counted.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/servers/relay.h"

namespace talvir::tests {

enum class WakeEndpoint : uint8_t { Token, Poll, kCount };

class WakeService {
 public:
  struct Options {
    std::optional<TlsIdentity> tls;  // alone only; a mounted service has the relay's
    // How many items wait in a mailbox; none: the service's own count, which
    // item_queued raises.
    std::function<size_t(const std::string& mailbox)> waiting;
    std::chrono::milliseconds hold{60000};
    // Told when a poll starts to wait.
    std::function<void(const httplib::Request&)> on_hold;
  };
  WakeService();
  explicit WakeService(Options options);
  ~WakeService();
  WakeService(const WakeService&) = delete;
  WakeService& operator=(const WakeService&) = delete;

  // The routes, for TestRelay::Options::mounts.
  std::function<void(httplib::Server&)> routes();
  // Alone: binds 127.0.0.1 on a free port.
  bool start();
  void stop();
  std::string base_url() const;
  // Ends held polls and stalls; the server that carries them can then stop.
  void shut();

  // An item landed in `mailbox`: held polls look again.
  void item_queued(const std::string& mailbox);

  void inject(WakeEndpoint e, RelayFault f, int times = 1);
  // The next normal replies of `e` close their connection.
  void close_after_reply(WakeEndpoint e, int times = 1);
  // "expires_in" of new tokens (none: left out).
  void set_expires_in(std::optional<int64_t> secs);
  // By default proofs are verified (mailbox_check.h); nullptr accepts all.
  void set_proof_check(std::function<bool(const MailboxStatement&)> check);

  size_t count(WakeEndpoint e) const;
  std::vector<RecordedRequest> requests(WakeEndpoint e) const;
  // Client connections seen (distinct peer ports).
  size_t connections() const;
  // Polls waiting now.
  size_t held() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A relay that serves the wake service on its own listener; an item posted
// to a mailbox ends the polls held for it.
struct RelayWithWake {
  explicit RelayWithWake(TestRelay::Options relay_options = {}, WakeService::Options wake_options = {});
  ~RelayWithWake();
  WakeService wake;
  TestRelay relay;

 private:
  static WakeService::Options with_relay(WakeService::Options o, RelayWithWake* self);
  static TestRelay::Options with_wake(TestRelay::Options o, RelayWithWake* self);
};

}  // namespace talvir::tests
