#pragma once
// A loopback update feed for tests: serves release descriptions (or any
// answer the test sets) by path, or by path and query, over TLS on
// 127.0.0.1 with a free port, and records every request.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/servers/relay.h"

namespace talvir::tests {

struct FeedReply {
  uint16_t status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> redirect_to;  // a 302 to this URL instead
  size_t filler_bytes = 0;                 // a body of this many spaces instead
  std::chrono::milliseconds stall{0};      // held this long (or until stop) first
  // A body written in these pieces, one write each, instead of `body`:
  // with its Content-Length, or chunked without one.
  std::vector<std::string> chunks;
  bool content_length = true;

  static FeedReply make(uint16_t status, std::string type, std::string body) {
    FeedReply r;
    r.status = status;
    r.content_type = std::move(type);
    r.body = std::move(body);
    return r;
  }
  static FeedReply json(std::string body) { return make(200, "application/json", std::move(body)); }
  static FeedReply with_status(uint16_t s) { return make(s, "text/plain", {}); }
  static FeedReply html() { return make(200, "text/html", "<!doctype html><html><body>Hi</body></html>"); }
  static FeedReply pieces(std::vector<std::string> pieces, bool content_length) {
    FeedReply r = make(200, "application/octet-stream", {});
    r.chunks = std::move(pieces);
    r.content_length = std::move(content_length);
    return r;
  }
  static FeedReply redirect(std::string to) {
    FeedReply r;
    r.status = 302;
    r.redirect_to = std::move(to);
    return r;
  }
};

struct FeedRequest {
  std::string path;
  std::string query;                                // as sent, without "?"
  std::multimap<std::string, std::string> headers;  // names in lower case
  size_t count(const std::string& lower_name) const { return headers.count(lower_name); }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class TestUpdateFeed {
 public:
  explicit TestUpdateFeed(TlsIdentity tls);
  ~TestUpdateFeed();
  TestUpdateFeed(const TestUpdateFeed&) = delete;
  TestUpdateFeed& operator=(const TestUpdateFeed&) = delete;

  bool start();
  void stop();
  int port() const;
  std::string base_url() const;  // "https://127.0.0.1:{port}"

  // "path" answers every query of that path; "path?query" only that query
  // and wins over the path alone. Anything else is a 404.
  void serve(const std::string& target, FeedReply reply);
  std::vector<FeedRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A started feed with a fresh test CA, written to `ca_file` and trusted by
// this process through SSL_CERT_FILE; null when either step fails.
std::unique_ptr<TestUpdateFeed> start_trusted_feed(const std::string& ca_file);

}  // namespace talvir::tests
