#include "tests/servers/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace talvir::tests {
namespace {

int sock_port(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

}  // namespace

std::unique_ptr<httplib::Server> make_loopback_server(const std::optional<TlsIdentity>& tls) {
  if (!tls) return std::make_unique<httplib::Server>();
  TlsIdentity id = *tls;
  return std::make_unique<httplib::SSLServer>([id](SSL_CTX& ctx) {
    // The BIOs read the PEM text in place rather than copying it, so id has to outlive them; the
    // lambda's own copy does.
    BIO* cb = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
    X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
              SSL_CTX_check_private_key(&ctx) == 1;
    // The context holds its own references after the use calls, so these are dropped on success
    // and failure alike. The free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    return ok;
  });
}

bool LoopbackServer::start_serving(const std::optional<TlsIdentity>& tls,
                                   const std::function<void(httplib::Server&)>& routes) {
  return start_serving(tls, 0, routes);
}

bool LoopbackServer::start_serving(const std::optional<TlsIdentity>& tls, int fixed_port,
                                   const std::function<void(httplib::Server&)>& routes) {
  if (server) return true;
  server = make_loopback_server(tls);
  if (!server->is_valid()) {
    server.reset();
    return false;
  }
  routes(*server);
  if (fixed_port > 0)
    port = server->bind_to_port("127.0.0.1", fixed_port) ? fixed_port : -1;
  else
    port = server->bind_to_any_port("127.0.0.1");
  // Both ways of binding end in one test: a failed fixed port was turned into -1 above, and
  // bind_to_any_port() reports failure as -1 as well.
  if (port <= 0) {
    server.reset();
    return false;
  }
  httplib::Server* svr = server.get();
  thread = std::thread([svr] { svr->listen_after_bind(); });
  // stop() only acts on a running server.
  while (!svr->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void LoopbackServer::stop_serving() {
  if (!server) return;
  {
    // Set under the lock, so a handler in stall() cannot test the flag, miss the notification and
    // then sleep for its full time.
    std::lock_guard<std::mutex> g(mu);
    stopping = true;
  }
  cv.notify_all();
  server->stop();
  shutdown_connections(port, -1);
  if (thread.joinable()) thread.join();
  server.reset();
}

void LoopbackServer::stall(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> g(mu);
  cv.wait_for(g, d, [&] { return stopping; });
}

void wait_until_stdin_closes() {
  char buf[256];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }
}

std::multimap<std::string, std::string> lower_case_headers(const httplib::Request& req) {
  std::multimap<std::string, std::string> out;
  for (const auto& [k, v] : req.headers) {
    std::string lower = k;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace(std::move(lower), v);
  }
  return out;
}

namespace {

// Calls `f(fd, local_port, peer_port)` for each connected socket of this
// process until it answers true; false when the sockets cannot be listed.
template <class F>
bool for_each_connected_socket(F&& f) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams, and also "." and "..", which atoi() turns into 0. Other
    // descriptors that are not sockets fail getsockname(), and listening sockets fail
    // getpeername().
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (f(fd, sock_port(local), sock_port(peer))) break;
  }
  closedir(d);
  return true;
}

}  // namespace

void shutdown_connections(int local_port, int peer_port, std::string_view prefix) {
  for_each_connected_socket([&](int fd, int local, int peer) {
    if (local != local_port || (peer_port >= 0 && peer != peer_port)) return false;
    if (!prefix.empty()) (void)!::write(fd, prefix.data(), prefix.size());
    ::shutdown(fd, SHUT_RDWR);
    // A given peer port names one connection, so the walk ends here; with a negative one it goes
    // on to the rest.
    return peer_port >= 0;
  });
}

bool peer_closed(const httplib::Request& req) {
  // A connection reset by the client has no peer any more, so it is not found.
  bool closed = true;
  bool listed = for_each_connected_socket([&](int fd, int local, int peer) {
    if (local != req.local_port || peer != req.remote_port) return false;
    char c;
    // Peeks without waiting or consuming: 0 is the client's orderly close, EAGAIN an open but
    // quiet connection, and a waiting byte counts as open.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    return true;
  });
  return listed && closed;
}

void drop_connection(const httplib::Request& req) {
  shutdown_connections(req.local_port, req.remote_port, "HTTP/1.1 200 OK\r\nX-Cut");
}

void half_close_connection(const httplib::Request& req) {
  constexpr std::string_view prefix = "HTTP/1.1 200 OK\r\nX-Cut";
  for_each_connected_socket([&](int fd, int local, int peer) {
    if (local != req.local_port || peer != req.remote_port) return false;
    (void)!::write(fd, prefix.data(), prefix.size());
    ::shutdown(fd, SHUT_WR);
    return true;
  });
}

std::string bearer_of(const httplib::Request& req) {
  std::string v = req.get_header_value("Authorization");
  // The scheme has to match exactly, case included: "Bearer abc" gives "abc", while "bearer abc"
  // gives nothing.
  if (v.rfind("Bearer ", 0) != 0) return {};
  return v.substr(7);
}

}  // namespace talvir::tests
