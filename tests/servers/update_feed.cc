#include "tests/servers/update_feed.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace talvir::tests {

struct TestUpdateFeed::State {
  TlsIdentity tls;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, FeedReply> replies;
  std::vector<FeedRequest> requests;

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
      std::unique_lock g(mu);
      auto it = replies.find(rec.path + "?" + rec.query);
      if (it == replies.end()) it = replies.find(rec.path);
      if (it != replies.end()) reply = it->second;
      requests.push_back(std::move(rec));
      if (reply && reply->stall.count() > 0) cv.wait_for(g, reply->stall, [&] { return stopping; });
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
    if (reply->filler_bytes) res.set_content(std::string(reply->filler_bytes, ' '), reply->content_type);
    else if (!reply->body.empty()) res.set_content(reply->body, reply->content_type);
  }
};

TestUpdateFeed::TestUpdateFeed(TlsIdentity tls) : s_(std::make_unique<State>()) { s_->tls = std::move(tls); }

TestUpdateFeed::~TestUpdateFeed() { stop(); }

bool TestUpdateFeed::start() {
  State& s = *s_;
  if (s.server) return true;
  TlsIdentity id = s.tls;
  s.server = std::make_unique<httplib::SSLServer>([id](SSL_CTX& ctx) {
    BIO* cb = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
    X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
              SSL_CTX_check_private_key(&ctx) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    return ok;
  });
  httplib::Server& svr = *s.server;
  if (!svr.is_valid()) {
    s.server.reset();
    return false;
  }
  svr.new_task_queue = [] { return new httplib::ThreadPool(8); };
  svr.set_keep_alive_max_count(1);
  svr.Get(".*", [this](const httplib::Request& q, httplib::Response& r) { s_->handle(q, r); });
  s.port = svr.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) {
    s.server.reset();
    return false;
  }
  s.thread = std::thread([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void TestUpdateFeed::stop() {
  State& s = *s_;
  if (!s.server) return;
  {
    std::lock_guard g(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  s.server->stop();
  if (s.thread.joinable()) s.thread.join();
  s.server.reset();
}

int TestUpdateFeed::port() const { return s_->port; }

std::string TestUpdateFeed::base_url() const { return "https://127.0.0.1:" + std::to_string(s_->port); }

void TestUpdateFeed::serve(const std::string& target, FeedReply reply) {
  std::lock_guard g(s_->mu);
  s_->replies[target] = std::move(reply);
}

std::vector<FeedRequest> TestUpdateFeed::requests() const {
  std::lock_guard g(s_->mu);
  return s_->requests;
}

}  // namespace talvir::tests
