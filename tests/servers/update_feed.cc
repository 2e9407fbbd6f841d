/*
 * Answers HTTPS GET requests with replies the test has set. Each request is recorded and matched
 * under the server's mutex, then its answer is built from a copy without the lock. The test may
 * therefore call serve() and requests() while the server runs.
 */
#include "tests/servers/update_feed.h"

#include <httplib.h>

#include <cstdlib>
#include <fstream>

#include "tests/servers/loopback.h"
#include "tests/servers/test_pki.h"

namespace talvir::tests {

// srv.mu guards both replies and requests, which server threads and the test share.
struct TestUpdateFeed::State {
  TlsIdentity tls;
  LoopbackServer srv;
  std::map<std::string, FeedReply> replies;
  std::vector<FeedRequest> requests;

  // Cut from the raw target, so the query is recorded as sent, before any decoding.
  static std::string raw_query(const httplib::Request& q) {
    size_t at = q.target.find('?');
    return at == std::string::npos ? std::string() : q.target.substr(at + 1);
  }

  void handle(const httplib::Request& q, httplib::Response& res) {
    FeedRequest rec;
    rec.path = q.path;
    rec.query = raw_query(q);
    for (const auto& [k, v] : q.headers) {
      std::string name = k;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rec.headers.emplace(name, v);
    }
    std::optional<FeedReply> reply;
    {
      std::unique_lock g(srv.mu);
      // For "/feed?v=1" the full key is tried first, then "/feed". Without a query the first key
      // is "/feed?", so the plain path is found on the second try.
      auto it = replies.find(rec.path + "?" + rec.query);
      if (it == replies.end()) it = replies.find(rec.path);
      if (it != replies.end()) reply = it->second;
      // Recorded before the stall and even when a 404 follows, so a test can see a request whose
      // answer is still held back.
      requests.push_back(std::move(rec));
      // The wait gives up the mutex, so other requests go on during a stall, and it ends early
      // once stopping is set.
      if (reply && reply->stall.count() > 0) srv.cv.wait_for(g, reply->stall, [&] { return srv.stopping; });
    }
    if (!reply) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    if (reply->redirect_to) {
      res.set_header("Location", *reply->redirect_to);
      return;
    }
    if (!reply->chunks.empty()) {
      // The provider is called after handle() has returned and reply is gone, so pieces and
      // position live in shared pointers.
      auto pieces = std::make_shared<std::vector<std::string>>(reply->chunks);
      auto next = std::make_shared<size_t>(0);
      auto write_next = [pieces, next](size_t, httplib::DataSink& sink) {
        if (*next < pieces->size()) {
          const std::string& p = (*pieces)[(*next)++];
          sink.write(p.data(), p.size());
        } else {
          sink.done();
        }
        return true;
      };
      if (!reply->content_length) {
        res.set_chunked_content_provider(reply->content_type, write_next);
        return;
      }
      // The announced length is the sum of the pieces: "ab" and "cde" give 5, sent in two writes.
      size_t total = 0;
      for (const auto& p : *pieces) total += p.size();
      res.set_content_provider(
          total, reply->content_type,
          [write_next](size_t offset, size_t, httplib::DataSink& sink) { return write_next(offset, sink); });
      return;
    }
    if (reply->filler_bytes)
      res.set_content(std::string(reply->filler_bytes, ' '), reply->content_type);
    else if (!reply->body.empty())
      res.set_content(reply->body, reply->content_type);
  }
};

TestUpdateFeed::TestUpdateFeed(TlsIdentity tls) : s_(std::make_unique<State>()) { s_->tls = std::move(tls); }

TestUpdateFeed::~TestUpdateFeed() { stop(); }

bool TestUpdateFeed::start() {
  return s_->srv.start_serving(s_->tls, [this](httplib::Server& svr) {
    // A stalled reply occupies one worker; eight leave room for requests made meanwhile.
    svr.new_task_queue = [] { return new httplib::ThreadPool(8); };
    // One request per connection, so no worker stays tied to an idle client.
    svr.set_keep_alive_max_count(1);
    svr.Get(".*", [this](const httplib::Request& q, httplib::Response& r) { s_->handle(q, r); });
  });
}

void TestUpdateFeed::stop() { s_->srv.stop_serving(); }

int TestUpdateFeed::port() const { return s_->srv.port; }

std::string TestUpdateFeed::base_url() const { return "https://127.0.0.1:" + std::to_string(s_->srv.port); }

// Setting a target again replaces its earlier reply.
void TestUpdateFeed::serve(const std::string& target, FeedReply reply) {
  std::lock_guard g(s_->srv.mu);
  s_->replies[target] = std::move(reply);
}

// Returns a copy made under the lock, which later requests don't change.
std::vector<FeedRequest> TestUpdateFeed::requests() const {
  std::lock_guard g(s_->srv.mu);
  return s_->requests;
}

std::unique_ptr<TestUpdateFeed> start_trusted_feed(const std::string& ca_file) {
  auto ca = TestCa::create();
  if (!ca) return nullptr;
  auto id = ca->issue({"localhost"}, {"127.0.0.1"});
  if (!id) return nullptr;
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the variable names it.
  std::ofstream(ca_file) << ca->cert_pem();
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  auto feed = std::make_unique<TestUpdateFeed>(TlsIdentity{id->cert_pem, id->key_pem});
  if (!feed->start()) return nullptr;
  return feed;
}

}  // namespace talvir::tests
