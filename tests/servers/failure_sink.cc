#include "tests/servers/failure_sink.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace talvir::tests {

struct FailureSink::State {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // new posts, stop
  bool stopping = false;
  std::deque<RelayFault> script;
  std::vector<SinkPost> posts;
  std::function<void(const SinkPost&)> on_post;

  void handle(const httplib::Request& req, httplib::Response& res) {
    SinkPost p;
    p.target = req.target;
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      p.headers.emplace(lower, v);
    }
    p.body = req.body;
    size_t start = 0;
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
    if (hook) hook(p);
    {
      std::lock_guard<std::mutex> g(mu);
      posts.push_back(std::move(p));
    }
    cv.notify_all();
    if (!reply) {
      res.status = 200;
      return;
    }
    if (reply->stall.count() > 0) {
      std::unique_lock<std::mutex> g(mu);
      cv.wait_for(g, reply->stall, [&] { return stopping; });
    }
    switch (reply->kind) {
      case RelayFault::Kind::Status:
        res.status = reply->status;
        if (reply->retry_after) res.set_header("Retry-After", *reply->retry_after);
        for (const auto& [k, v] : reply->headers) res.set_header(k, v);
        if (!reply->body.empty()) res.set_content(reply->body, "text/plain");
        return;
      case RelayFault::Kind::Drop:
        drop_connection(req);
        res.status = 500;
        return;
      case RelayFault::Kind::Stall:
        res.status = 200;
        return;
    }
  }
};

FailureSink::FailureSink() : FailureSink(Options{}) {}
FailureSink::FailureSink(Options options) : s_(std::make_unique<State>()) { s_->options = std::move(options); }
FailureSink::~FailureSink() { stop(); }

bool FailureSink::start() {
  State& s = *s_;
  if (s.server) return true;
  s.server = make_loopback_server(s.options.tls);
  httplib::Server& svr = *s.server;
  if (!svr.is_valid()) {
    s.server.reset();
    return false;
  }
  svr.set_read_timeout(30);
  svr.Post(".*", [this](const auto& q, auto& r) { s_->handle(q, r); });
  s.port = svr.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) {
    s.server.reset();
    return false;
  }
  s.thread = std::thread([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void FailureSink::stop() {
  State& s = *s_;
  if (!s.server) return;
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  s.server->stop();
  shutdown_connections(s.port, -1);
  if (s.thread.joinable()) s.thread.join();
  s.server.reset();
}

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
  return s_->cv.wait_for(g, limit, [&] { return s_->posts.size() >= n; });
}

}  // namespace talvir::tests
