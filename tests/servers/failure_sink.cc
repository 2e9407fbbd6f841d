/*
 * Records each POST to a loopback server and answers it from a queue of faults. Server threads run
 * State::handle(), while the test's thread queues replies, sets the hook and reads or waits for
 * posts; both sides meet under the lock in State.
 */
#include "tests/servers/failure_sink.h"

#include <httplib.h>

#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace talvir::tests {

// The loopback server's lock guards this state too; its condition also tells
// of new posts.
struct FailureSink::State : LoopbackServer {
  Options options;
  std::deque<RelayFault> script;
  std::vector<SinkPost> posts;
  std::function<void(const SinkPost&)> on_post;

  void handle(const httplib::Request& req, httplib::Response& res) {
    SinkPost p;
    p.target = req.target;
    p.headers = lower_case_headers(req);
    p.body = req.body;
    size_t start = 0;
    // Empty pieces are dropped and a last line needs no newline: "a\n\nb" gives "a" and "b".
    while (start < p.body.size()) {
      size_t lf = p.body.find('\n', start);
      if (lf == std::string::npos) lf = p.body.size();
      if (lf > start) p.lines.push_back(p.body.substr(start, lf - start));
      start = lf + 1;
    }
    std::optional<RelayFault> reply;
    std::function<void(const SinkPost&)> hook;
    {
      std::lock_guard<std::mutex> g(mu);
      if (!script.empty()) {
        reply = script.front();
        script.pop_front();
      }
      hook = on_post;
    }
    // Called without the lock, so the hook may itself call script() or posts(). This POST is not
    // yet counted then, and its reply is already taken, so anything scripted here serves later
    // ones.
    if (hook) hook(p);
    {
      std::lock_guard<std::mutex> g(mu);
      posts.push_back(std::move(p));
    }
    // Waiters are woken before the reply is played, so a stalled or dropped answer does not delay
    // wait_for_posts().
    cv.notify_all();
    res.status = 200;
    if (reply) (void)play_fault(*reply, req, res, *this);
  }
};

FailureSink::FailureSink() : FailureSink(Options{}) {}
FailureSink::FailureSink(Options options) : s_(std::make_unique<State>()) { s_->options = std::move(options); }
// The route's handler uses this object and its State, so serving is stopped before either goes
// away.
FailureSink::~FailureSink() { stop(); }

bool FailureSink::start() {
  return s_->start_serving(s_->options.tls, [this](httplib::Server& svr) {
    svr.set_read_timeout(30);
    svr.Post(".*", [this](const auto& q, auto& r) { s_->handle(q, r); });
  });
}

void FailureSink::stop() { s_->stop_serving(); }

std::string FailureSink::url() const {
  return fmt::format("{}://127.0.0.1:{}/report", s_->options.tls ? "https" : "http", s_->port);
}
int FailureSink::port() const { return s_->port; }

void FailureSink::script(RelayFault reply, int times) {
  std::lock_guard<std::mutex> g(s_->mu);
  for (int i = 0; i < times; ++i) s_->script.push_back(reply);
}

void FailureSink::on_post(std::function<void(const SinkPost&)> f) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->on_post = std::move(f);
}

size_t FailureSink::post_count() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->posts.size();
}

std::vector<SinkPost> FailureSink::posts() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->posts;
}

bool FailureSink::wait_for_posts(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> g(s_->mu);
  // Waiting releases the lock, which lets handle() add posts. Posts that came earlier count too,
  // so the call may return at once.
  return s_->cv.wait_for(g, limit, [&] { return s_->posts.size() >= n; });
}

}  // namespace talvir::tests
