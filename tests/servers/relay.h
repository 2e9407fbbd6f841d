#pragma once
// A loopback relay for tests: the message endpoints of the real relay on
// 127.0.0.1 with a free port, over plain HTTP or TLS.
//
//   POST /auth/token       empty body: a device token; JSON proof: a token
//                          bound to that mailbox ({"token", "expires_in"})
//   POST /outbox           Bearer, X-TALVIR-Recipient: queues the body, 202
//   GET  /inbox[?wait=N]   Bearer of a mailbox token: the oldest item that is
//                          not leased (200, "x-talvir-ack" = its id), else
//                          waits up to N s for one (no wait parameter: up to
//                          the hold, by default 30 s as a real relay's), then
//                          204. A handed-out item is leased: it is not
//                          handed out again until the lease ends (30 s unless
//                          set), and then comes back unless acknowledged.
//   POST /ack              Bearer, body = the item, "x-talvir-ack": drops it
//   POST /mailbox/revoke   JSON revocation: drops the mailbox and its tokens, 204;
//                          from then on posts to it and token requests for
//                          it are answered 410
//   /parcel...             a canned reply when the test set one for the
//                          method and path, else the parcel store
//                          (parcel_store.h)
//
// A dropped connection sends the start of a reply head and closes, so that
// the client sees a broken reply rather than silently resending.
//
// Every reply carries "Date" (overridable). Faults can be queued per
// endpoint: a status (with Retry-After), a dropped connection, or a stall.
// Requests are counted and the last one of each endpoint kept. Mailbox
// proofs and revocations are accepted unless the test installs a check; the
// signature check of real mailbox proofs plugs in there.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "tests/servers/loopback.h"

namespace talvir::tests {

class ParcelStore;

enum class RelayEndpoint : uint8_t { Token, Outbox, Inbox, Ack, MailboxRevoke, Parcel, kCount };

struct RelayFault {
  enum class Kind : uint8_t { Status, Drop, Stall };
  Kind kind = Kind::Status;
  uint16_t status = 500;
  std::optional<std::string> retry_after;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Status: extra reply headers
  std::chrono::milliseconds stall{0};                        // Stall: then answers normally; Status: then answers so
  // A lost reply: recipient faults queue the post all the same; endpoint
  // faults of the outbox, the ack and an inbox read that hands out an item
  // let the request take effect, then answer as the fault says.
  bool queue_anyway = false;

  static RelayFault with_status(uint16_t s, std::optional<std::string> retry_after = std::nullopt,
                                std::string body = {}) {
    RelayFault f;
    f.status = s;
    f.retry_after = std::move(retry_after);
    f.body = std::move(body);
    return f;
  }
  RelayFault with_header(std::string name, std::string value) const {
    RelayFault f = *this;
    f.headers.emplace_back(std::move(name), std::move(value));
    return f;
  }
  RelayFault queued_anyway() const {
    RelayFault f = *this;
    f.queue_anyway = true;
    return f;
  }
  RelayFault after(std::chrono::milliseconds d) const {
    RelayFault f = *this;
    f.stall = d;
    return f;
  }
  static RelayFault drop() {
    RelayFault f;
    f.kind = Kind::Drop;
    return f;
  }
  // Holds the request, then answers normally (or until the relay stops).
  static RelayFault stall_for(std::chrono::milliseconds d) {
    RelayFault f;
    f.kind = Kind::Stall;
    f.stall = d;
    return f;
  }
};

// Answers a request to `server` as the fault says, after its stall. False
// for a Stall: the request then goes on to its normal answer.
bool play_fault(const RelayFault& f, const httplib::Request& req, httplib::Response& res, const LoopbackServer& server);

struct CannedReply {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct RecordedRequest {
  std::string method;
  std::string target;                               // path and query
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// What a token request or a revocation states about a mailbox.
struct MailboxStatement {
  std::string handle;
  std::optional<uint64_t> issued_at;  // token requests only
  Bytes public_key;
  Bytes signature;
};

class TestRelay {
 public:
  static constexpr std::chrono::milliseconds kDefaultHold{30000};
  struct Options {
    std::optional<TlsIdentity> tls;
    size_t threads = 32;
    // Further services served on the relay's own listener and base URL (the
    // wake and call services), set up before the relay's routes.
    std::vector<std::function<void(httplib::Server&)>> mounts;
    // Told of every item queued, with its mailbox, after it is queued.
    std::function<void(const std::string& mailbox)> on_queued;
    // Told of every reply, mounted services' too, just before it goes out.
    std::function<void(const httplib::Request&, const httplib::Response&)> on_reply;
    // How long an inbox read without "wait" is held for an item to arrive;
    // 0 answers an empty read at once, as some relays do.
    std::chrono::milliseconds hold{kDefaultHold};
    // The clock an inbox read's hold (and its "wait") is measured on; none:
    // real time. A clock whose waits wait until the test moves it
    // (SteppedClock): a fake clock's wait would move it for everyone.
    // Leases stay on real time.
    const Clock* clock = nullptr;
  };
  TestRelay();
  explicit TestRelay(Options options);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  bool start();
  void stop();
  // Serves again on the port it had (stopping first when it runs), with
  // everything it held (mailboxes, parcels, faults, counts), as a relay back
  // after an outage; its tokens too unless they are dropped, as a relay
  // that lost them in the restart.
  enum class Tokens : uint8_t { Kept, Dropped };
  bool restart(Tokens tokens = Tokens::Kept);
  int port() const;
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
  std::string base_url() const;
  // The same relay named "https://localhost:{port}".
  std::string base_url_for(const std::string& host) const;

  // Told of every outbox post (its recipient) before it is answered, on the
  // serving thread while the client waits: tests act "meanwhile" there.
  void set_on_post(std::function<void(const std::string& recipient)> hook);
  // Faults are used in the order queued, one per request of the endpoint.
  void inject(RelayEndpoint e, RelayFault f, int times = 1);
  // Outbox faults for posts to one recipient mailbox only; the endpoint's
  // own queue comes first. The faulted post is not queued unless the fault
  // says so.
  void inject_for(const std::string& recipient, RelayFault f, int times = 1);
  // A fault that answers every request of the endpoint, after the queued
  // ones, until cleared with none.
  void set_standing(RelayEndpoint e, std::optional<RelayFault> f);
  // The relay's faults and the parcel store's.
  void clear_faults();
  void set_canned(const std::string& method, const std::string& path, CannedReply reply);
  // The next replies' "Date": the given text, or none at all; unset: now.
  void set_date_header(std::optional<std::optional<std::string>> date);
  // "expires_in" of issued tokens (none: left out); or a raw body instead.
  void set_token_expires_in(std::optional<int64_t> secs);
  void set_token_reply_body(std::optional<std::string> raw_body);
  // By default the relay verifies mailbox statements (mailbox_check.h);
  // nullptr accepts every statement.
  void set_mailbox_check(std::function<bool(const MailboxStatement&)> check);
  void set_revocation_check(std::function<bool(const MailboxStatement&)> check);

  size_t count(RelayEndpoint e) const;
  // Revocation requests that reached the relay for this mailbox name or
  // parcel handle, whatever they were answered.
  size_t mailbox_revocations(const std::string& handle) const;
  size_t parcel_revocations(const std::string& handle) const;
  size_t total_requests() const;
  std::optional<RecordedRequest> last(RelayEndpoint e) const;
  size_t queued(const std::string& handle) const;
  // The frames a mailbox holds, oldest first.
  std::vector<Bytes> frames(const std::string& handle) const;
  bool revoked(const std::string& handle) const;
  // The delivery rule's lease; every lease running now ends at once.
  void set_lease(std::chrono::milliseconds lease);
  void expire_leases();
  // Queues raw bytes at the front of a mailbox, as if posted before all else.
  void push_front(const std::string& handle, ByteView bytes);
  // The mailbox holds these items, oldest first, and nothing else (a test
  // sets the relay back to what it held earlier).
  void replace_frames(const std::string& handle, const std::vector<Bytes>& frames);
  // How often each queued item was handed out, oldest first; and how often
  // items with these bytes were, acknowledged ones included.
  std::vector<size_t> fetch_counts(const std::string& handle) const;
  size_t fetches_of(ByteView bytes) const;
  // The next acknowledgement waits inside the relay until released; released
  // with `apply` false it changes nothing and its connection ends unanswered
  // (the client is gone meanwhile) before the release returns.
  void hold_next_ack();
  bool wait_ack_held(std::chrono::milliseconds timeout);
  void release_held_ack(bool apply);
  // Ends every connection open to the relay from the server's side. A child
  // process forked from a test shares the test's pooled connections; after
  // the child is killed mid-request they carry its unanswered request.
  void cut_connections();
  // Tokens issued so far (device and mailbox), for invalidation tests.
  std::vector<std::string> issued_tokens() const;
  void revoke_all_tokens();
  // The mailbox a mailbox token was issued for; none for a device token or
  // an unknown one (services mounted here name their callers so).
  std::optional<std::string> mailbox_of_token(const std::string& token) const;

  // The parcels the relay holds, with their faults and counters.
  ParcelStore& parcels();

 private:
  // On that port, or a free one for 0.
  bool serve(int port);
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace talvir::tests
