/*
 * Answers HTTP requests for wake tokens and long polls, so tests can drive a client that waits for
 * mailbox items. A token is bound to an ordered list of mailboxes, and a poll answers with
 * positions in that list. Both handlers first pass through enter, which records the request and
 * may play a queued fault instead. Handler threads and the test's thread share State under one
 * mutex; item_queued and shut notify its condition to make held polls look again. RelayWithWake
 * mounts the same routes on a relay.
 */
#include "tests/servers/wake.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/rng.h"
#include "tests/servers/mailbox_check.h"

namespace talvir::tests {
namespace {

// Longest a held poll sleeps before it looks again. Nothing signals the condition when a client
// leaves, so the poll has to wake by itself to notice.
constexpr auto kHoldRecheck = std::chrono::milliseconds(20);

// Returns an empty list for an absent or empty parameter and nullopt for a malformed one. "1,3"
// gives {1, 3}; "1," fails, because the loop runs once more at the end of the text and finds an
// empty part.
std::optional<std::vector<uint32_t>> paused_numbers(const httplib::Request& req) {
  std::vector<uint32_t> out;
  if (!req.has_param("paused")) return out;
  std::string v = req.get_param_value("paused");
  size_t at = 0;
  while (at <= v.size() && !v.empty()) {
    size_t comma = v.find(',', at);
    std::string part = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // Nine digits at most keeps stoul from throwing and the cast from truncating: 999999999 fits
    // in 32 bits.
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    out.push_back(static_cast<uint32_t>(std::stoul(part)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace

// The loopback server's lock guards this state too; its condition also tells
// of new items and its stop flag ends held polls.
struct WakeService::State : LoopbackServer {
  Options options;
  std::map<std::string, std::vector<std::string>> tokens;  // token -> mailboxes in cell order
  // Used only without options.waiting. Nothing lowers these counts, so once an item is queued,
  // later polls that don't pause its mailbox are answered at once.
  std::map<std::string, size_t> own_items;
  std::optional<int64_t> expires_in = 43200;
  std::function<bool(const MailboxStatement&)> check = verify_mailbox_proof;
  std::map<WakeEndpoint, std::deque<RelayFault>> faults;
  std::array<int, static_cast<size_t>(WakeEndpoint::kCount)> closing{};
  std::array<std::atomic<size_t>, static_cast<size_t>(WakeEndpoint::kCount)> counts{};
  std::map<WakeEndpoint, std::vector<RecordedRequest>> seen;
  std::set<int> peers;
  // Polls inside the condition wait at this moment, not all polls being handled.
  size_t holding = 0;

  // Call with mu held. The waiting callback therefore runs under the lock and must not call
  // methods of this service that take it.
  size_t waiting_locked(const std::string& mailbox) {
    if (options.waiting) return options.waiting(mailbox);
    auto it = own_items.find(mailbox);
    return it == own_items.end() ? 0 : it->second;
  }

  // Counts and records the request, applies a queued fault (true when it
  // answered) and marks a reply that is to close its connection.
  bool enter(WakeEndpoint e, const httplib::Request& req, httplib::Response& res) {
    counts[static_cast<size_t>(e)]++;
    std::optional<RelayFault> f;
    {
      std::lock_guard<std::mutex> g(mu);
      seen[e].push_back(RecordedRequest{req.method, req.target, lower_case_headers(req), req.body});
      peers.insert(req.remote_port);
      auto& q = faults[e];
      // Each request uses up one fault, in the order injected. A faulted request leaves the
      // closing count untouched for a later reply.
      if (!q.empty()) {
        f = q.front();
        q.pop_front();
      }
      if (!f && closing[static_cast<size_t>(e)] > 0) {
        --closing[static_cast<size_t>(e)];
        res.set_header("Connection", "close");
      }
    }
    // Played after the lock is released, so a stalling fault doesn't block the other requests or
    // the test's own calls.
    return f && play_fault(*f, req, res, *this);
  }

  std::string new_token() {
    Bytes b(16);
    OsRng::instance().fill(b);
    return "wk-" + hex_encode(b);
  }

  // Malformed input gets 400 before any proof is checked: all statements are parsed first, so one
  // bad entry wins over a failed proof ahead of it.
  void on_token(const httplib::Request& req, httplib::Response& res) {
    if (enter(WakeEndpoint::Token, req, res)) return;
    // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
    // turns into a 400.
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("proofs") || !j["proofs"].is_array() ||
        !j.contains("token") || !(j["token"].is_null() || j["token"].is_string())) {
      res.status = 400;
      return;
    }
    std::vector<MailboxStatement> proofs;
    for (const auto& p : j["proofs"]) {
      auto st = mailbox_statement(p, true);
      if (!st) {
        res.status = 400;
        return;
      }
      proofs.push_back(std::move(*st));
    }
    std::optional<std::string> previous;
    if (j["token"].is_string()) previous = j["token"].get<std::string>();
    std::function<bool(const MailboxStatement&)> verify;
    {
      // The check is copied out and runs unlocked, so a slow one holds up no polls and
      // set_proof_check can replace it meanwhile.
      std::lock_guard<std::mutex> g(mu);
      verify = check;
    }
    for (const auto& p : proofs)
      if (verify && !verify(p)) {
        res.status = 401;
        return;
      }
    std::string token = new_token();
    std::optional<int64_t> exp;
    {
      std::lock_guard<std::mutex> g(mu);
      std::vector<std::string> cells;
      auto old = previous ? tokens.find(*previous) : tokens.end();
      // Without proofs the previous token is the only claim to the mailboxes, so it must be known.
      // With valid proofs an unknown previous token is simply ignored.
      if (proofs.empty()) {
        if (old == tokens.end()) {
          res.status = 401;
          return;
        }
        cells = old->second;
      } else {
        for (const auto& p : proofs) cells.push_back(p.handle);
      }
      // The old token dies with the exchange. This comes after the copy of its cells, which the
      // erase would destroy; a poll still held on it gets 401 at its next look.
      if (old != tokens.end()) tokens.erase(old);
      tokens[token] = std::move(cells);
      exp = expires_in;
    }
    nlohmann::json out;
    out["token"] = token;
    if (exp) out["expires_in"] = *exp;
    res.set_content(out.dump(), "application/json");
  }

  void on_poll(const httplib::Request& req, httplib::Response& res) {
    if (enter(WakeEndpoint::Poll, req, res)) return;
    std::string auth = req.get_header_value("Authorization");
    std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    auto paused = paused_numbers(req);
    if (!paused) {
      res.status = 400;
      return;
    }
    // The hold is one deadline for the whole request, so the short waits below don't extend it. A
    // hold of 0 answers after the first look, even with no cells.
    auto deadline = std::chrono::steady_clock::now() + options.hold;
    std::vector<uint32_t> ready;
    bool announced = false;
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
      // Looked up afresh on each pass, since the lock was released in between and on_token may
      // have erased the entry.
      auto it = tokens.find(token);
      if (token.empty() || it == tokens.end()) {
        res.status = 401;
        return;
      }
      const auto& cells = it->second;
      ready.clear();
      // Cells are numbered from 1. With items in the second and third mailboxes and paused=2,
      // ready becomes {3}; a paused number of 0 or past the end matches nothing.
      for (uint32_t n = 1; n <= cells.size(); ++n)
        if (std::find(paused->begin(), paused->end(), n) == paused->end() && waiting_locked(cells[n - 1]) > 0)
          ready.push_back(n);
      if (!ready.empty() || stopping || std::chrono::steady_clock::now() >= deadline) break;
      if (!announced) {
        announced = true;
        if (options.on_hold) {
          // Unlocked so that on_hold may call back into the service. The poll is not yet in held()
          // then, and an item queued during the call can notify too early; the timed wait below
          // still finds it.
          g.unlock();
          options.on_hold(req);
          g.lock();
        }
      }
      ++holding;
      cv.wait_for(g, kHoldRecheck);
      --holding;
      g.unlock();
      // The connection is probed without the lock, and the loop then starts over because the
      // tokens and items may have changed.
      bool gone = peer_closed(req);
      g.lock();
      if (gone) break;
    }
    g.unlock();
    res.set_content(nlohmann::json{{"cells", ready}}.dump(), "application/json");
  }
};

WakeService::WakeService() : WakeService(Options{}) {}

WakeService::WakeService(Options options) : s_(std::make_unique<State>()) { s_->options = std::move(options); }

WakeService::~WakeService() { stop(); }

// The handlers keep a plain pointer to this service, so it has to outlive any server the routes
// are mounted on.
std::function<void(httplib::Server&)> WakeService::routes() {
  return [this](httplib::Server& svr) {
    svr.Post("/wake/token", [this](const auto& q, auto& r) { s_->on_token(q, r); });
    svr.Get("/wake", [this](const auto& q, auto& r) { s_->on_poll(q, r); });
  };
}

bool WakeService::start() {
  return s_->start_serving(s_->options.tls, [this](httplib::Server& svr) {
    // A held poll occupies its worker thread for the whole hold, so the pool size limits how many
    // polls can wait at once.
    svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
    svr.set_tcp_nodelay(true);
    svr.set_keep_alive_max_count(100000);
    svr.set_keep_alive_timeout(10);
    routes()(svr);
  });
}

// Held polls have to be released first, or their handlers would still be waiting while the server
// stops.
void WakeService::stop() {
  shut();
  s_->stop_serving();
}

std::string WakeService::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", s_->options.tls ? "https" : "http", s_->port);
}

void WakeService::shut() {
  {
    // Set under the lock so that a poll can't test the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard<std::mutex> g(s_->mu);
    s_->stopping = true;
  }
  s_->cv.notify_all();
}

void WakeService::item_queued(const std::string& mailbox) {
  {
    std::lock_guard<std::mutex> g(s_->mu);
    if (!s_->options.waiting) ++s_->own_items[mailbox];
  }
  s_->cv.notify_all();
}

void WakeService::inject(WakeEndpoint e, RelayFault f, int times) {
  std::lock_guard<std::mutex> g(s_->mu);
  for (int i = 0; i < times; ++i) s_->faults[e].push_back(f);
}

void WakeService::close_after_reply(WakeEndpoint e, int times) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->closing[static_cast<size_t>(e)] += times;
}

void WakeService::set_expires_in(std::optional<int64_t> secs) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->expires_in = secs;
}

void WakeService::set_proof_check(std::function<bool(const MailboxStatement&)> check) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->check = std::move(check);
}

// Reads an atomic without the lock. The count rises before the request is stored, so it can
// briefly be ahead of requests().
size_t WakeService::count(WakeEndpoint e) const { return s_->counts[static_cast<size_t>(e)].load(); }

std::vector<RecordedRequest> WakeService::requests(WakeEndpoint e) const {
  std::lock_guard<std::mutex> g(s_->mu);
  auto it = s_->seen.find(e);
  return it == s_->seen.end() ? std::vector<RecordedRequest>{} : it->second;
}

size_t WakeService::connections() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->peers.size();
}

size_t WakeService::held() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->holding;
}

// Runs before relay is constructed, as wake is the earlier member. The lambda only stores self and
// touches the relay when a poll asks.
WakeService::Options RelayWithWake::with_relay(WakeService::Options o, RelayWithWake* self) {
  if (!o.waiting) o.waiting = [self](const std::string& mailbox) { return self->relay.queued(mailbox); };
  return o;
}

// Needs wake already constructed, which the member order in the struct ensures. A caller's own
// on_queued is kept and runs first.
TestRelay::Options RelayWithWake::with_wake(TestRelay::Options o, RelayWithWake* self) {
  o.mounts.push_back(self->wake.routes());
  auto before = std::move(o.on_queued);
  o.on_queued = [self, before](const std::string& mailbox) {
    if (before) before(mailbox);
    self->wake.item_queued(mailbox);
  };
  return o;
}

RelayWithWake::RelayWithWake(TestRelay::Options relay_options, WakeService::Options wake_options)
    : wake(with_relay(std::move(wake_options), this)), relay(with_wake(std::move(relay_options), this)) {}

// Polls held on the relay's listener must end before it stops. The members then go in reverse
// order, relay before wake, so the routes never outlive their service.
RelayWithWake::~RelayWithWake() {
  wake.shut();
  relay.stop();
}

}  // namespace talvir::tests
