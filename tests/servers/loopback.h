#pragma once
// What the loopback servers share: a cpp-httplib server over plain HTTP or
// TLS, and cutting connections short from the server's side.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace talvir::tests {

struct TlsIdentity {
  std::string cert_pem;  // the server's certificate (chain)
  std::string key_pem;
};

// An httplib::SSLServer with this identity (TLS 1.2 and later), or a plain
// server without one. Check is_valid() on the result.
std::unique_ptr<httplib::Server> make_loopback_server(const std::optional<TlsIdentity>& tls);

// The token of the request's "Authorization: Bearer <token>" header; empty
// without one.
std::string bearer_of(const httplib::Request& req);

// A loopback server while it runs: the server on 127.0.0.1 with a free port,
// its thread, and a lock with a condition whose stop flag wakes handlers that
// wait (the servers' own state shares the lock).
struct LoopbackServer {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;

  // Makes the server, lets `routes` set it up and serves it; false when it
  // cannot be made or bound. Does nothing when running.
  bool start_serving(const std::optional<TlsIdentity>& tls, const std::function<void(httplib::Server&)>& routes);
  // The same on a given port (a free one for 0).
  bool start_serving(const std::optional<TlsIdentity>& tls, int fixed_port,
                     const std::function<void(httplib::Server&)>& routes);
  // Wakes the waiting handlers, stops the server, ends its connections (idle
  // keep-alive ones would hold their workers until they time out) and joins.
  void stop_serving();
  // Waits for `d`, or less when the server stops.
  void stall(std::chrono::milliseconds d) const;
};

// For the servers' own programs: returns once standard input is closed.
void wait_until_stdin_closes();

// A request's headers with their names in lower case.
std::multimap<std::string, std::string> lower_case_headers(const httplib::Request& req);

// Ends a request's TCP connection from the server's side: the socket whose
// local port is ours and whose peer port is the client's (the client's own
// socket in this process has them the other way). peer_port < 0 matches every
// connection accepted on local_port. `prefix` is written before the shutdown.
void shutdown_connections(int local_port, int peer_port, std::string_view prefix = {});

// True when the client of this request has closed its end (a long poll the
// client gave up).
bool peer_closed(const httplib::Request& req);

// The reply head breaks off mid-way. (A connection closed before any byte
// would make libcurl resend the request on a fresh connection.)
void drop_connection(const httplib::Request& req);

// The same reply head breaks off, but only the server's sending half closes:
// what the client still sends can be read and thrown away, so that it sees
// the broken reply rather than a reset.
void half_close_connection(const httplib::Request& req);

}  // namespace talvir::tests
