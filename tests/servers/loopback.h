#pragma once
// What the loopback servers share: a cpp-httplib server over plain HTTP or
// TLS, and cutting connections short from the server's side.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace talvir::tests {

struct TlsIdentity {
  std::string cert_pem;  // the server's certificate (chain)
  std::string key_pem;
};

// An httplib::SSLServer with this identity (TLS 1.2 and later), or a plain
// server without one. Check is_valid() on the result.
std::unique_ptr<httplib::Server> make_loopback_server(const std::optional<TlsIdentity>& tls);

// Ends a request's TCP connection from the server's side: the socket whose
// local port is ours and whose peer port is the client's (the client's own
// socket in this process has them the other way). peer_port < 0 matches every
// connection accepted on local_port. `prefix` is written before the shutdown.
void shutdown_connections(int local_port, int peer_port, std::string_view prefix = {});

// The reply head breaks off mid-way. (A connection closed before any byte
// would make libcurl resend the request on a fresh connection.)
void drop_connection(const httplib::Request& req);

}  // namespace talvir::tests
