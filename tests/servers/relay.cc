/*
 * Answers a relay's token, outbox, inbox, ack, revocation and parcel requests from memory on a
 * loopback HTTP server, so that tests can steer and inspect them. A handler goes through enter,
 * which counts and records the request and plays a queued fault, before it checks a token or
 * touches a mailbox. A post puts an Item into its recipient's deque, an inbox read leases it and
 * an ack erases it. Pool threads and the test's own calls share State under one mutex, mu, whose
 * condition cv signals new items, ended leases and the steps of a held ack. That mutex is not
 * recursive, so hooks, statement checks, faults and the parcel store are called with it released.
 */
#include "tests/servers/relay.h"
#include "tests/servers/mailbox_check.h"
#include "tests/servers/parcel_store.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/rng.h"

namespace talvir::tests {
namespace {

// Gives the form "Sun, 06 Nov 1994 08:49:37 GMT". strftime takes the day and month names from the
// process locale, so the text is a valid HTTP date in the C locale, which a program starts with.
std::string http_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Reads a statement without judging it: the signature is decoded here and checked later by the
// caller's check function. Malformed JSON, a missing or mistyped field, bad base64 or an empty
// handle gives nullopt; parsing runs with exceptions off, so bad JSON does not throw.
std::optional<MailboxStatement> statement_of(const std::string& body, bool with_stamp) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  MailboxStatement s;
  auto h = j.find("handle");
  auto pk = j.find("public_key");
  auto sig = j.find("signature");
  if (h == j.end() || !h->is_string() || pk == j.end() || !pk->is_string() || sig == j.end() || !sig->is_string())
    return std::nullopt;
  s.handle = h->get<std::string>();
  auto pkb = base64_decode(pk->get<std::string>());
  auto sigb = base64_decode(sig->get<std::string>());
  if (!pkb || !sigb || s.handle.empty()) return std::nullopt;
  s.public_key = *pkb;
  s.signature = *sigb;
  if (with_stamp) {
    auto ia = j.find("issued_at");
    // Only a non-negative integer passes: 1700000000 is taken, while -1, 1.5 and "1700000000" in
    // quotes are refused.
    if (ia == j.end() || !ia->is_number_unsigned()) return std::nullopt;
    s.issued_at = ia->get<uint64_t>();
  }
  return s;
}

struct Item {
  uint64_t id;
  std::string bytes;
  // The zero time point lies before any current time, so a new item counts as free at once;
  // expire_leases writes the same value back.
  std::chrono::steady_clock::time_point leased_until{};
  size_t fetches = 0;
};

// The steps of one held ack: hold_next_ack sets Armed, the next on_ack turns that into Held and
// waits, release_held_ack sets Apply or Drop, and the waiting handler goes back to None, which
// lets the release return.
enum class AckHold : uint8_t { None, Armed, Held, Apply, Drop };

}  // namespace

// Serialises the parsed value and reads it again, so that callers with ready JSON get exactly the
// rules of a request body.
std::optional<MailboxStatement> mailbox_statement(const nlohmann::json& j, bool with_stamp) {
  return statement_of(j.dump(), with_stamp);
}

bool play_fault(const RelayFault& f, const httplib::Request& req, httplib::Response& res,
                const LoopbackServer& server) {
  // The stall comes first for every kind, so a Status or Drop fault can also be delayed. Callers
  // must have released mu, or the pause would block the handlers and test calls that need it.
  if (f.stall.count() > 0) server.stall(f.stall);
  switch (f.kind) {
    case RelayFault::Kind::Status:
      res.status = f.status;
      if (f.retry_after) res.set_header("Retry-After", *f.retry_after);
      for (const auto& [k, v] : f.headers) res.set_header(k, v);
      if (!f.body.empty()) res.set_content(f.body, "text/plain");
      return true;
    case RelayFault::Kind::Drop:
      drop_connection(req);
      // True tells the caller that the request is finished; the status only fills the response
      // object, as the connection has been dropped.
      res.status = 500;
      return true;
    case RelayFault::Kind::Stall: return false;
  }
  return false;
}

// The lock and condition of the loopback server guard this state too; the
// condition also tells of new items.
struct TestRelay::State : LoopbackServer {
  Options options;
  std::map<std::string, std::deque<Item>> mailboxes;
  std::map<std::string, std::optional<std::string>> tokens;  // token -> mailbox (none: device)
  std::set<std::string> revoked;
  std::vector<std::string> issued;
  // One counter serves all mailboxes, so an id is not given out twice, and an old ack cursor
  // cannot hit a later item.
  uint64_t next_item = 1;
  std::map<RelayEndpoint, std::deque<RelayFault>> faults;
  std::map<std::string, std::deque<RelayFault>> recipient_faults;
  std::map<RelayEndpoint, RelayFault> standing;
  std::function<void(const std::string&)> on_post;
  std::map<std::string, size_t> mailbox_revokes;
  std::map<std::string, size_t> parcel_revokes;
  std::map<std::pair<std::string, std::string>, CannedReply> canned;
  // Two levels: outer none means the current time, outer set with inner none means no Date header,
  // and both set means that text.
  std::optional<std::optional<std::string>> date;
  std::optional<int64_t> expires_in = 3600;
  std::optional<std::string> token_body;
  // Statements are verified unless a test with made-up ones switches it off.
  std::function<bool(const MailboxStatement&)> mailbox_check = verify_mailbox_proof;
  std::function<bool(const MailboxStatement&)> revocation_check = verify_mailbox_revocation;
  // Atomic because enter raises them before it takes mu and the count methods read them without
  // it.
  std::array<std::atomic<size_t>, static_cast<size_t>(RelayEndpoint::kCount)> counts{};
  std::map<RelayEndpoint, RecordedRequest> last;
  std::chrono::milliseconds lease{30000};
  std::map<std::string, size_t> fetched;  // item bytes -> times handed out
  AckHold ack_hold = AckHold::None;
  // A token is a device token when it is known and has no mailbox. The callback locks mu itself,
  // so the store must not be entered by a thread that already holds mu.
  ParcelStore parcels{*this, [this](const std::string& t) {
                        std::lock_guard<std::mutex> g(mu);
                        auto it = tokens.find(t);
                        return !t.empty() && it != tokens.end() && !it->second;
                      }};

  void stamp(httplib::Response& res) {
    std::optional<std::string> d;
    {
      std::lock_guard<std::mutex> g(mu);
      if (date)
        d = *date;
      else
        d = http_date_now();
    }
    if (d) res.set_header("Date", *d);
  }

  // Counts and records the request and applies a queued fault. True when the
  // fault answered the request.
  bool enter(RelayEndpoint e, const httplib::Request& req, httplib::Response& res) {
    // Pool threads are reused, and an earlier request may have stashed a fault and then ended
    // early, such as a post answered 401. Without the reset that fault could spoil an unrelated
    // reply.
    t_lost_reply.reset();
    counts[static_cast<size_t>(e)]++;
    std::optional<RelayFault> f;
    {
      std::lock_guard<std::mutex> g(mu);
      RecordedRequest r{req.method, req.target, lower_case_headers(req), req.body};
      last[e] = std::move(r);
      // Queued faults are used up one per request, and the standing one applies only when the
      // queue is empty: with two queued 500s and a standing 503 the replies are 500, 500, 503, 503
      // and so on.
      auto& q = faults[e];
      if (!q.empty()) {
        f = q.front();
        q.pop_front();
      } else if (auto it = standing.find(e); it != standing.end()) {
        f = it->second;
      }
    }
    if (!f) return false;
    if (f->queue_anyway) {
      // Handled first, answered by the fault after (`lose_reply`): this
      // request's own thread runs the rest of it.
      t_lost_reply = std::move(f);
      return false;
    }
    return play_fault(*f, req, res, *this);
  }

  // The reply of a request that took effect: as the fault says when one was
  // stashed for it (a status, or a dropped connection), else as handled.
  void lose_reply(const httplib::Request& req, httplib::Response& res) {
    // The exchange empties the stash, so the fault plays once. A stashed Stall only delays the
    // reply that the handler has already filled in.
    if (auto f = std::exchange(t_lost_reply, std::nullopt)) (void)play_fault(*f, req, res, *this);
  }
  static thread_local std::optional<RelayFault> t_lost_reply;

  // The mailbox a Bearer token stands for; nullopt when the token is unknown.
  std::optional<std::optional<std::string>> token_owner(const httplib::Request& req) {
    std::string t = bearer_of(req);
    std::lock_guard<std::mutex> g(mu);
    auto it = tokens.find(t);
    if (t.empty() || it == tokens.end()) return std::nullopt;
    // A known token with an empty inner value is a device token. The outbox accepts it; the inbox
    // and the ack need a mailbox and answer 401.
    return it->second;
  }

  std::string new_token() {
    Bytes b(16);
    OsRng::instance().fill(b);
    return "tok-" + hex_encode(b);
  }

  void on_token(const httplib::Request& req, httplib::Response& res) {
    if (enter(RelayEndpoint::Token, req, res)) return;
    std::optional<std::string> mailbox;
    // An empty body asks for a device token, so mailbox stays none and no check runs.
    if (!req.body.empty()) {
      auto st = statement_of(req.body, true);
      if (!st) {
        res.status = 400;
        return;
      }
      std::function<bool(const MailboxStatement&)> check;
      {
        std::lock_guard<std::mutex> g(mu);
        // The check is copied out and run without the lock, so a test may replace it meanwhile and
        // the check may itself call the relay.
        check = mailbox_check;
      }
      if (check && !check(*st)) {
        res.status = 401;
        return;
      }
      mailbox = st->handle;
      std::lock_guard<std::mutex> g(mu);
      if (revoked.count(*mailbox)) {
        res.status = 410;
        return;
      }
    }
    std::string t = new_token();
    std::optional<int64_t> exp;
    std::optional<std::string> raw;
    {
      std::lock_guard<std::mutex> g(mu);
      // The token is valid from here on, even when a raw body set by the test replaces the reply
      // and the client never learns it.
      tokens[t] = mailbox;
      issued.push_back(t);
      exp = expires_in;
      raw = token_body;
    }
    if (raw) {
      res.set_content(*raw, "application/json");
      return;
    }
    nlohmann::json j;
    j["token"] = t;
    if (exp) j["expires_in"] = *exp;
    res.set_content(j.dump(), "application/json");
  }

  void on_outbox(const httplib::Request& req, httplib::Response& res) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> g(mu);
      hook = on_post;
    }
    // Runs before the post is counted, authenticated or queued, and without the lock, so the hook
    // can call the relay's own methods, for instance to revoke the recipient.
    if (hook) hook(req.get_header_value("X-TALVIR-Recipient"));
    if (enter(RelayEndpoint::Outbox, req, res)) return;
    if (!token_owner(req)) {
      res.status = 401;
      return;
    }
    std::string to = req.get_header_value("X-TALVIR-Recipient");
    if (to.empty()) {
      res.status = 400;
      return;
    }
    std::optional<RelayFault> f;
    {
      std::lock_guard<std::mutex> g(mu);
      if (auto it = recipient_faults.find(to); it != recipient_faults.end() && !it->second.empty()) {
        f = it->second.front();
        it->second.pop_front();
      }
      if (!f && revoked.count(to)) {
        res.status = 410;
        return;
      }
      // Without a fault, or with one that says queue_anyway, the item goes in before any reply.
      // With another fault it waits: Status and Drop end the request unqueued, and only a Stall
      // goes on to the push below.
      if (!f || f->queue_anyway) mailboxes[to].push_back(Item{next_item++, req.body});
    }
    if (f && f->queue_anyway) cv.notify_all();
    if (f && play_fault(*f, req, res, *this)) return;
    if (f && !f->queue_anyway) {
      std::lock_guard<std::mutex> g(mu);
      // The lock was free during the stall, so the mailbox may have been revoked meanwhile and has
      // to be looked up again.
      if (revoked.count(to)) {
        res.status = 410;
        return;
      }
      mailboxes[to].push_back(Item{next_item++, req.body});
    }
    // Wakes every waiter, because inbox reads of different mailboxes share this condition; waking
    // a single one could pick a reader of another mailbox and leave the right one asleep.
    cv.notify_all();
    if (options.on_queued) options.on_queued(to);
    res.status = 202;
    lose_reply(req, res);
  }

  void on_inbox(const httplib::Request& req, httplib::Response& res) {
    if (enter(RelayEndpoint::Inbox, req, res)) return;
    auto owner = token_owner(req);
    if (!owner || !*owner) {
      res.status = 401;
      return;
    }
    std::chrono::milliseconds wait = options.hold;
    // The wait is in seconds and capped at an hour: "5" waits 5 s, "5000" waits 3600 s, and text
    // that is not a number gives 0, which still scans the mailbox once.
    if (req.has_param("wait"))
      wait = std::chrono::seconds(
          std::min<uint64_t>(std::strtoull(req.get_param_value("wait").c_str(), nullptr, 10), 3600));
    const std::string& box = **owner;
    std::unique_lock<std::mutex> g(mu);
    const Clock* clock = options.clock;
    auto deadline = std::chrono::steady_clock::now() + wait;
    const MonoTime held_until = clock ? clock->mono() + wait : MonoTime{};
    Item* item = nullptr;
    // The lock is held from the scan that finds an item to its lease, so two reads cannot get the
    // same one and the pointer into the deque stays valid.
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      auto next_free = deadline;
      // Looked up afresh on every turn, since a revocation can erase the mailbox while this read
      // waits; the lookup then makes an empty one.
      for (auto& it : mailboxes[box]) {
        if (it.leased_until <= now) {
          item = &it;
          break;
        }
        // The wait ends at the deadline or at the earliest lease end, whichever is first: with 30
        // s to wait and a lease ending in 10 s, the read wakes after 10 s and hands that item out
        // again.
        next_free = std::min(next_free, it.leased_until);
      }
      if (item || stopping) break;
      if (clock) {
        if (clock->mono() >= held_until) break;
        // A stepped clock's wait comes back within a millisecond of real
        // time, so that a lease ending meanwhile is seen too.
        clock->wait_until(cv, g, held_until);
        continue;
      }
      if (now >= deadline) break;
      cv.wait_until(g, next_free);
    }
    // Reached when the wait ran out or the server is stopping. No item was leased, so a stashed
    // lost-reply fault is not played either.
    if (!item) {
      res.status = 204;
      return;
    }
    // The item stays in the mailbox until it is acknowledged. If the reply is lost, it becomes
    // free again when this lease ends.
    item->leased_until = std::chrono::steady_clock::now() + lease;
    ++item->fetches;
    ++fetched[item->bytes];
    res.status = 200;
    res.set_header("x-talvir-ack", std::to_string(item->id));
    res.set_content(item->bytes, "application/octet-stream");
    // The fault may stall, so the lock goes first. The response already holds its own content and
    // no longer needs the item.
    g.unlock();
    lose_reply(req, res);
  }

  void on_ack(const httplib::Request& req, httplib::Response& res) {
    if (enter(RelayEndpoint::Ack, req, res)) return;
    auto owner = token_owner(req);
    if (!owner || !*owner) {
      res.status = 401;
      return;
    }
    std::string cursor = req.get_header_value("x-talvir-ack");
    std::unique_lock<std::mutex> g(mu);
    if (ack_hold == AckHold::Armed) {
      ack_hold = AckHold::Held;
      cv.notify_all();
      // Waiting releases mu, so other requests and the test go on while this ack is held. A stop
      // ends the wait too and is treated as a drop unless Apply was already set.
      cv.wait(g, [&] { return stopping || ack_hold == AckHold::Apply || ack_hold == AckHold::Drop; });
      bool apply = ack_hold == AckHold::Apply;
      if (!apply) {
        // Its client is gone: the connection ends without a reply, before
        // the test goes on.
        shutdown_connections(req.local_port, req.remote_port);
        ack_hold = AckHold::None;
        cv.notify_all();
        res.status = 500;
        return;
      }
      // The releasing test wakes on None but cannot take mu before this handler unlocks it, so the
      // item is already gone when release_held_ack returns.
      ack_hold = AckHold::None;
      cv.notify_all();
    }
    auto& q = mailboxes[**owner];
    for (auto it = q.begin(); it != q.end(); ++it) {
      // With a cursor the id decides; without one the first item with the same bytes goes. Nothing
      // matching still gives 200, so repeating an ack does no harm.
      bool match = cursor.empty() ? it->bytes == req.body : std::to_string(it->id) == cursor;
      if (match) {
        q.erase(it);
        break;
      }
    }
    res.status = 200;
    g.unlock();
    lose_reply(req, res);
  }

  void on_revoke(const httplib::Request& req, httplib::Response& res) {
    // Counted ahead of enter, so that a revocation answered by a fault or refused by the check
    // still shows in mailbox_revocations. A body that names no mailbox is not counted here.
    if (auto st = statement_of(req.body, false)) {
      std::lock_guard<std::mutex> g(mu);
      ++mailbox_revokes[st->handle];
    }
    if (enter(RelayEndpoint::MailboxRevoke, req, res)) return;
    auto st = statement_of(req.body, false);
    if (!st) {
      res.status = 400;
      return;
    }
    std::function<bool(const MailboxStatement&)> check;
    {
      std::lock_guard<std::mutex> g(mu);
      check = revocation_check;
    }
    if (check && !check(*st)) {
      res.status = 403;
      return;
    }
    std::lock_guard<std::mutex> g(mu);
    mailboxes.erase(st->handle);
    // The handle stays in this set, and later posts and token requests read it to answer 410.
    // Revoking an unknown or already revoked mailbox works the same way and gives 204.
    revoked.insert(st->handle);
    // Only tokens bound to this mailbox go; device tokens have no mailbox and are kept.
    std::erase_if(tokens, [&](const auto& kv) { return kv.second && *kv.second == st->handle; });
    res.status = 204;
  }

  void on_parcel(const httplib::Request& req, httplib::Response& res) {
    static constexpr std::string_view kPrefix = "/parcel/", kRevoke = "/revoke";
    const std::string_view path = req.path;
    // The length test keeps the substr below from wrapping. "/parcel/revoke" has 14 characters and
    // matches both ends through a shared slash, but 14 is not above 8 + 7. "/parcel/h1/revoke" has
    // 17 and yields the 2 characters "h1".
    const bool revoke = req.method == "POST" && path.size() > kPrefix.size() + kRevoke.size() &&
                        path.starts_with(kPrefix) && path.ends_with(kRevoke);
    if (revoke) {
      std::lock_guard<std::mutex> g(mu);
      ++parcel_revokes[std::string(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kRevoke.size()))];
    }
    if (enter(RelayEndpoint::Parcel, req, res)) return;
    std::optional<CannedReply> c;
    {
      std::lock_guard<std::mutex> g(mu);
      // A canned reply is matched on the exact method and path, without the query, and wins over
      // the parcel store, which then does not see the request.
      auto it = canned.find({req.method, req.path});
      if (it != canned.end()) c = it->second;
    }
    if (!c) {
      parcels.serve(req, res);
      return;
    }
    // Canned bodies go out verbatim: the server must not apply the Range
    // header itself. (The request object is the server's own, not const.)
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = c->status;
    for (const auto& [k, v] : c->headers) res.set_header(k, v);
    if (!c->body.empty()) res.set_content(c->body, "application/octet-stream");
  }
};

thread_local std::optional<RelayFault> TestRelay::State::t_lost_reply;

TestRelay::TestRelay() : TestRelay(Options{}) {}

TestRelay::TestRelay(Options options) : s_(std::make_unique<State>()) { s_->options = std::move(options); }

// The serving threads use s_ through the captured this, so they must have ended before the members
// are destroyed.
TestRelay::~TestRelay() { stop(); }

bool TestRelay::start() { return serve(0); }

bool TestRelay::serve(int port) {
  State& s = *s_;
  return s.start_serving(s.options.tls, port, [&](httplib::Server& svr) {
    size_t threads = s.options.threads;
    // httplib keeps a worker busy for as long as a connection is open, and a held inbox read
    // occupies one for its whole wait. Connections beyond this number have to queue.
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    svr.set_tcp_nodelay(true);
    svr.set_keep_alive_max_count(100000);
    svr.set_keep_alive_timeout(10);
    svr.set_read_timeout(30);
    svr.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // The Date is set first, so that on_reply sees the header as it will be sent.
      s_->stamp(res);
      if (s_->options.on_reply) s_->options.on_reply(req, res);
    });
    // httplib takes the first route that matches, so a mounted service wins over a relay route
    // with the same pattern.
    for (const auto& mount : s.options.mounts) mount(svr);
    svr.Post("/auth/token", [this](const auto& q, auto& r) { s_->on_token(q, r); });
    svr.Post("/outbox", [this](const auto& q, auto& r) { s_->on_outbox(q, r); });
    svr.Get("/inbox", [this](const auto& q, auto& r) { s_->on_inbox(q, r); });
    svr.Post("/ack", [this](const auto& q, auto& r) { s_->on_ack(q, r); });
    svr.Post("/mailbox/revoke", [this](const auto& q, auto& r) { s_->on_revoke(q, r); });
    svr.Get("/parcel.*", [this](const auto& q, auto& r) { s_->on_parcel(q, r); });
    svr.Post("/parcel.*", [this](const auto& q, auto& r) { s_->on_parcel(q, r); });
    // Parts are read here, so that a fault can cut one off mid-body.
    svr.Put("/parcel.*", [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& read) {
      std::string body;
      // A PUT cut off here is already answered and does not reach on_parcel, so the relay's own
      // Parcel count and last request leave it out.
      if (s_->parcels.receive_put(q, r, read, body)) return;
      // With a content reader httplib leaves the request's body empty. Putting it back lets enter
      // record it and the store serve it as for a POST.
      const_cast<httplib::Request&>(q).body = std::move(body);
      s_->on_parcel(q, r);
    });
  });
}

void TestRelay::stop() { s_->stop_serving(); }

bool TestRelay::restart(Tokens tokens) {
  const int old = s_->port;
  stop();
  {
    std::lock_guard<std::mutex> g(s_->mu);
    // Must be cleared before serving again, or each inbox read would take the server as stopping
    // and answer without waiting.
    s_->stopping = false;
    if (tokens == Tokens::Dropped) s_->tokens.clear();
  }
  // A relay without an earlier port has no address to keep and takes a free one.
  if (old <= 0) return start();
  // The clients keep the address they were given; the old port may take a
  // moment to be free again.
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Up to 200 tries with 10 ms between them, so about two seconds of pauses before giving up.
    if (serve(old)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Puts the port back whatever the failed tries left there, so that base_url stays the same and a
  // later restart aims at it again.
  s_->port = old;
  return false;
}

ParcelStore& TestRelay::parcels() { return s_->parcels; }

int TestRelay::port() const { return s_->port; }

std::string TestRelay::base_url() const { return base_url_for("127.0.0.1"); }

std::string TestRelay::base_url_for(const std::string& host) const {
  return fmt::format("{}://{}:{}", s_->options.tls ? "https" : "http", host, s_->port);
}

void TestRelay::inject(RelayEndpoint e, RelayFault f, int times) {
  std::lock_guard<std::mutex> g(s_->mu);
  // Each round queues its own copy; zero or fewer times queues nothing.
  for (int i = 0; i < times; ++i) s_->faults[e].push_back(f);
}

void TestRelay::inject_for(const std::string& recipient, RelayFault f, int times) {
  std::lock_guard<std::mutex> g(s_->mu);
  for (int i = 0; i < times; ++i) s_->recipient_faults[recipient].push_back(f);
}

void TestRelay::set_on_post(std::function<void(const std::string& recipient)> hook) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->on_post = std::move(hook);
}

void TestRelay::set_standing(RelayEndpoint e, std::optional<RelayFault> f) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (f)
    s_->standing[e] = std::move(*f);
  else
    s_->standing.erase(e);
}

void TestRelay::clear_faults() {
  {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->faults.clear();
    s_->recipient_faults.clear();
    s_->standing.clear();
  }
  // Called after mu is released, so that this thread does not hold the relay's lock while it is in
  // the store. Canned replies are not faults and stay.
  s_->parcels.clear_faults();
}

size_t TestRelay::mailbox_revocations(const std::string& handle) const {
  std::lock_guard<std::mutex> g(s_->mu);
  auto it = s_->mailbox_revokes.find(handle);
  return it == s_->mailbox_revokes.end() ? 0 : it->second;
}

size_t TestRelay::parcel_revocations(const std::string& handle) const {
  std::lock_guard<std::mutex> g(s_->mu);
  auto it = s_->parcel_revokes.find(handle);
  return it == s_->parcel_revokes.end() ? 0 : it->second;
}

void TestRelay::set_canned(const std::string& method, const std::string& path, CannedReply reply) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->canned[{method, path}] = std::move(reply);
}

void TestRelay::set_date_header(std::optional<std::optional<std::string>> date) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->date = std::move(date);
}

void TestRelay::set_token_expires_in(std::optional<int64_t> secs) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->expires_in = secs;
}

void TestRelay::set_token_reply_body(std::optional<std::string> raw_body) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->token_body = std::move(raw_body);
}

void TestRelay::set_mailbox_check(std::function<bool(const MailboxStatement&)> check) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->mailbox_check = std::move(check);
}

void TestRelay::set_revocation_check(std::function<bool(const MailboxStatement&)> check) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->revocation_check = std::move(check);
}

size_t TestRelay::count(RelayEndpoint e) const { return s_->counts[static_cast<size_t>(e)].load(); }

size_t TestRelay::total_requests() const {
  size_t n = 0;
  // The counters are read one by one, so requests arriving meanwhile may be only partly included.
  for (const auto& c : s_->counts) n += c.load();
  return n;
}

std::optional<RecordedRequest> TestRelay::last(RelayEndpoint e) const {
  std::lock_guard<std::mutex> g(s_->mu);
  auto it = s_->last.find(e);
  if (it == s_->last.end()) return std::nullopt;
  return it->second;
}

size_t TestRelay::queued(const std::string& handle) const {
  std::lock_guard<std::mutex> g(s_->mu);
  auto it = s_->mailboxes.find(handle);
  // Leased items count as queued until they are acknowledged.
  return it == s_->mailboxes.end() ? 0 : it->second.size();
}

bool TestRelay::revoked(const std::string& handle) const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->revoked.count(handle) > 0;
}

std::vector<Bytes> TestRelay::frames(const std::string& handle) const {
  std::lock_guard<std::mutex> g(s_->mu);
  std::vector<Bytes> out;
  if (auto it = s_->mailboxes.find(handle); it != s_->mailboxes.end())
    for (const auto& item : it->second) out.emplace_back(item.bytes.begin(), item.bytes.end());
  return out;
}

void TestRelay::set_lease(std::chrono::milliseconds lease) {
  std::lock_guard<std::mutex> g(s_->mu);
  // Used for items handed out from now on; leases already running keep their end.
  s_->lease = lease;
}

void TestRelay::expire_leases() {
  {
    std::lock_guard<std::mutex> g(s_->mu);
    for (auto& [_, q] : s_->mailboxes)
      for (auto& item : q) item.leased_until = {};
  }
  // Waiting reads sleep until the lease end they computed earlier, so they have to be woken to
  // scan again.
  s_->cv.notify_all();
}

void TestRelay::push_front(const std::string& handle, ByteView bytes) {
  {
    std::lock_guard<std::mutex> g(s_->mu);
    // The item gets the newest id although it comes first, so ids do not tell the order of a
    // mailbox.
    s_->mailboxes[handle].push_front(Item{s_->next_item++, std::string(bytes.begin(), bytes.end())});
  }
  s_->cv.notify_all();
}

void TestRelay::replace_frames(const std::string& handle, const std::vector<Bytes>& frames) {
  {
    std::lock_guard<std::mutex> g(s_->mu);
    auto& q = s_->mailboxes[handle];
    q.clear();
    // Even unchanged frames become new items: free, with no fetches and with fresh ids, so a
    // cursor from before matches nothing. The totals behind fetches_of are kept.
    for (const auto& f : frames) q.push_back(Item{s_->next_item++, std::string(f.begin(), f.end())});
  }
  s_->cv.notify_all();
}

std::vector<size_t> TestRelay::fetch_counts(const std::string& handle) const {
  std::lock_guard<std::mutex> g(s_->mu);
  std::vector<size_t> out;
  if (auto it = s_->mailboxes.find(handle); it != s_->mailboxes.end())
    for (const auto& item : it->second) out.push_back(item.fetches);
  return out;
}

size_t TestRelay::fetches_of(ByteView bytes) const {
  std::lock_guard<std::mutex> g(s_->mu);
  // Counted by content across all mailboxes, so equal bytes posted twice add up.
  auto it = s_->fetched.find(std::string(bytes.begin(), bytes.end()));
  return it == s_->fetched.end() ? 0 : it->second;
}

void TestRelay::hold_next_ack() {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->ack_hold = AckHold::Armed;
}

bool TestRelay::wait_ack_held(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(s_->mu);
  return s_->cv.wait_for(g, timeout, [&] { return s_->ack_hold == AckHold::Held; });
}

void TestRelay::release_held_ack(bool apply) {
  std::unique_lock<std::mutex> g(s_->mu);
  // If no ack has arrived yet, this only disarms the hold and returns; with nothing armed or held
  // it does nothing.
  if (s_->ack_hold == AckHold::Armed) s_->ack_hold = AckHold::None;
  if (s_->ack_hold != AckHold::Held) return;
  s_->ack_hold = apply ? AckHold::Apply : AckHold::Drop;
  s_->cv.notify_all();
  // Blocks until the handler has applied or dropped the ack, or the server stops, so the test can
  // rely on the result afterwards.
  s_->cv.wait(g, [&] { return s_->stopping || s_->ack_hold == AckHold::None; });
}

std::vector<std::string> TestRelay::issued_tokens() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->issued;
}

std::optional<std::string> TestRelay::mailbox_of_token(const std::string& token) const {
  std::lock_guard<std::mutex> g(s_->mu);
  auto it = s_->tokens.find(token);
  if (it == s_->tokens.end()) return std::nullopt;
  return it->second;
}

void TestRelay::cut_connections() { shutdown_connections(port(), -1); }

void TestRelay::revoke_all_tokens() {
  std::lock_guard<std::mutex> g(s_->mu);
  // Requests with an old token now get 401, but an inbox read already waiting passed its token
  // check and may still hand out an item. Mailboxes and the issued list are untouched.
  s_->tokens.clear();
}

}  // namespace talvir::tests
