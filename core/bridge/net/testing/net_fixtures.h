#pragma once
// Test support for the relay and wake clients: a failure trace that records,
// and a scripted HTTP server.
#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/bridge/net/trace.h"
#include "tests/servers/loopback.h"

namespace talvir::core::net {

// Records spans and failure reports per thread-less stack (the tests call
// endpoints from one thread at a time).
class RecordingTrace : public FailureTrace {
 public:
  struct Report {
    std::string stage;
    FailureClass cls;
    FailureReason reason;
  };
  uint64_t span_enter(std::string_view stage) override {
    std::lock_guard<std::mutex> g(mu);
    stack.emplace_back(stage);
    entered.emplace_back(stage);
    return ++next;
  }
  void span_exit(uint64_t) override {
    std::lock_guard<std::mutex> g(mu);
    if (!stack.empty()) stack.pop_back();
  }
  void report_failure(FailureClass cls, FailureReason reason) override {
    std::lock_guard<std::mutex> g(mu);
    reports.push_back({stack.empty() ? "" : stack.back(), cls, reason});
  }
  std::optional<std::string> current_op_header_value() override {
    std::lock_guard<std::mutex> g(mu);
    if (!enabled || stack.empty()) return std::nullopt;
    return "0123456789abcdef0123456789abcdef-" + std::string(16 - std::to_string(next).size(), '0') +
           std::to_string(next);
  }
  std::mutex mu;
  bool enabled = false;
  uint64_t next = 0;
  std::vector<std::string> stack;
  std::vector<std::string> entered;
  std::vector<Report> reports;
};

// A scripted server: "/s/{status}?retry={value}", "/big/{size}" (a JSON
// string of that many bytes), "/close" (a reply that ends the connection),
// "/hold" (waits until the server stops) and anything else echoes.
struct Scripted {
  // Replaces the reply of every "/wake..." request when set.
  std::function<void(const httplib::Request&, httplib::Response&)> wake;
  tests::LoopbackServer s;
  std::mutex seen_mu;
  std::vector<std::string> targets;
  std::vector<std::multimap<std::string, std::string>> headers;
  std::set<int> peer_ports;

  explicit Scripted(const std::optional<tests::TlsIdentity>& tls = std::nullopt) {
    EXPECT_TRUE(s.start_serving(tls, [this](httplib::Server& svr) {
      svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard<std::mutex> g(seen_mu);
        targets.push_back(req.target);
        headers.push_back(tests::lower_case_headers(req));
        peer_ports.insert(req.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
      });
      auto any = [this](const httplib::Request& req, httplib::Response& res) {
        const std::string& t = req.path;
        if (wake && t.starts_with("/wake")) {
          wake(req, res);
        } else if (t.starts_with("/s/")) {
          res.status = std::stoi(t.substr(3));
          if (req.has_param("retry")) res.set_header("Retry-After", req.get_param_value("retry"));
          if (res.status == 302) res.set_header("Location", "/elsewhere");
          if (res.status != 204) res.set_content("{}", "application/json");
        } else if (t.starts_with("/big/")) {
          size_t n = std::stoul(t.substr(5));
          res.set_content("\"" + std::string(n - 2, 'a') + "\"", "application/json");
        } else if (t == "/close") {
          res.set_header("Connection", "close");
          res.set_content("[1,2]", "application/json");
        } else if (t == "/hold") {
          s.stall(std::chrono::milliseconds(30000));
          res.set_content("{}", "application/json");
        } else {
          res.set_header("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
          res.set_content(R"({"ok":true})", "application/json");
        }
      };
      svr.Get(".*", any);
      svr.Post(".*", any);
    }));
  }
  ~Scripted() { s.stop_serving(); }
  std::string base(std::string_view host = "127.0.0.1", std::string_view scheme = "http") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(s.port);
  }
  size_t connections() {
    std::lock_guard<std::mutex> g(seen_mu);
    return peer_ports.size();
  }
};

}  // namespace talvir::core::net
