/*
 * Opens and drives a TURN client's link to its server over UDP, TCP or TLS. TurnSocket::open
 * connects the socket and, for TLS, prepares a session without sending any of it. Plain reads and
 * writes go straight to recv_raw and send_raw; with TLS, SSL_read and SSL_write work on two memory
 * buffers, and flush_tls and recv_raw carry the encrypted bytes between those and the socket.
 * Waits on the socket go through wait_for with a steady-clock deadline. Nothing here locks, so
 * calls on one socket must not overlap.
 */
#include "call/turn/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvir::turn {
namespace {

using std::chrono::milliseconds;
// Deadlines here bound poll(2) on a real socket, which only real time or the
// peer ends: on an injected clock a test's advance could not wake the poll,
// and a fake clock's reading would stand still while it blocks. The timers
// above the socket (refresh, retransmission) are where tests move time.
using Steady = std::chrono::steady_clock;

std::string errno_text(int e) { return std::strerror(e); }

// Rounds up so that 0.4 ms left waits 1 ms instead of ending early. A passed deadline gives 0,
// since a negative value would make poll wait forever, and the cap of 2^30 ms (about 12 days)
// keeps the result inside an int.
int poll_ms(Steady::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Steady::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events`; false on timeout. Interrupted waits go on.
Result<bool, std::string> wait_for(int fd, short events, Steady::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    // The wait is recomputed from the deadline on each turn, so signals cannot stretch the bound.
    int r = ::poll(&p, 1, poll_ms(deadline));
    // poll also reports errors and hang-ups here, so true means the next call will not block, not
    // that it will succeed.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return err(errno_text(errno));
  }
}

// Address bytes stay in network order and only the port is converted. An IPv4 address fills the
// first 4 bytes, and a family other than AF_INET6 is read as IPv4.
SocketAddress from_sockaddr(const sockaddr_storage& s) {
  SocketAddress a;
  if (s.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
    a.ip.v6 = true;
    std::memcpy(a.ip.bytes.data(), &v6.sin6_addr, 16);
    a.port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
    std::memcpy(a.ip.bytes.data(), &v4.sin_addr, 4);
    a.port = ntohs(v4.sin_port);
  }
  return a;
}

Result<void, std::string> connect_within(int fd, const addrinfo& ai, Steady::time_point deadline) {
  int flags = fcntl(fd, F_GETFL, 0);
  // Non-blocking mode lets connect return at once with EINPROGRESS, so that poll can bound the
  // wait. The descriptor stays non-blocking afterwards.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return err(errno_text(errno));
    auto ready = wait_for(fd, POLLOUT, deadline);
    if (!ready) return err(ready.error());
    if (!*ready) return err(errno_text(ETIMEDOUT));
    int so = 0;
    socklen_t len = sizeof so;
    // POLLOUT comes when the attempt ends either way; SO_ERROR tells whether it failed.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) return err(errno_text(errno));
    if (so != 0) return err(errno_text(so));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<TurnSocket>, std::string> TurnSocket::open(const TurnUrl& url, milliseconds timeout) {
  const auto deadline = Steady::now() + timeout;
  // The constructor is private, so make_unique cannot reach it. From here on, an early return
  // destroys the object, which closes what was opened so far.
  std::unique_ptr<TurnSocket> s(new TurnSocket());
  s->transport_ = url.transport;
  const bool udp = url.transport == TurnTransport::Udp;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(url.port);
  int rc = getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return err("resolve: " + std::string(gai_strerror(rc)));
  if (!found) return err(std::string("resolve: empty"));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  const addrinfo& ai = *found;

  s->fd_ = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) return err(errno_text(errno));
  if (udp) {
    // The wildcard address with port 0 lets the kernel pick the port. The family must be the
    // server's, or the connect below fails.
    sockaddr_storage any{};
    any.ss_family = static_cast<sa_family_t>(ai.ai_family);
    socklen_t any_len = ai.ai_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(s->fd_, reinterpret_cast<sockaddr*>(&any), any_len) != 0) return err(errno_text(errno));
    // On UDP this sends nothing: it fixes the peer, so send needs no address and datagrams from
    // other sources are dropped.
    if (::connect(s->fd_, ai.ai_addr, ai.ai_addrlen) != 0) return err(errno_text(errno));
  } else {
    auto c = connect_within(s->fd_, ai, deadline);
    if (!c) return err("connect: " + c.error());
    int one = 1;
    // Small requests go out at once instead of waiting to be merged. The result is ignored because
    // a failure costs only delay.
    setsockopt(s->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  if (url.transport == TurnTransport::Tls) {
    auto ctx = turn_tls_config();
    if (!ctx) return err(ctx.error());
    s->ctx_ = std::move(*ctx);
    ERR_clear_error();
    s->ssl_ = SSL_new(s->ctx_.get());
    s->net_in_ = BIO_new(BIO_s_mem());
    s->net_out_ = BIO_new(BIO_s_mem());
    // Until SSL_set_bio hands them over, the buffers belong to this code and must be freed by
    // hand; the destructor frees the session.
    if (!s->ssl_ || !s->net_in_ || !s->net_out_) {
      BIO_free(s->net_in_);
      BIO_free(s->net_out_);
      s->net_in_ = s->net_out_ = nullptr;
      return err(tls_error_text("tls session"));
    }
    // An empty input buffer has to mean "no bytes yet", which SSL reports as WANT_READ; a return
    // of 0 would read as the end of the stream.
    BIO_set_mem_eof_return(s->net_in_, -1);
    SSL_set_bio(s->ssl_, s->net_in_, s->net_out_);
    SSL_set_connect_state(s->ssl_);
    // A literal is checked against the certificate's IP addresses and sent
    // without SNI; a name is sent as SNI and checked against its DNS names.
    X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl_);
    if (IpAddress::parse(url.host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1)
        return err(tls_error_text("invalid server name"));
    } else {
      // A pattern such as w* may not match the label www, while a * standing for a whole label
      // still can.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set_tlsext_host_name(s->ssl_, url.host.c_str()) != 1 ||
          X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size()) != 1)
        return err(tls_error_text("invalid server name"));
    }
  }

  // Asked only after connecting, because until then the kernel has not settled the local address.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(s->fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return err(errno_text(errno));
  s->local_ = from_sockaddr(local);
  return s;
}

// Sends nothing itself: a TLS server is told of the close only if close_notify ran before.
TurnSocket::~TurnSocket() {
  if (ssl_) SSL_free(ssl_);  // frees both memory buffers
  if (fd_ >= 0) ::close(fd_);
}

Result<void, std::string> TurnSocket::send_raw(ByteView data, Steady::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_DONTWAIT is needed because the UDP socket is left in blocking mode. If 60 of 100 bytes
    // are taken and the next send gives EAGAIN, the loop waits for room and resumes at offset 60.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return err(std::string("failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return err(errno_text(errno));
    auto ready = wait_for(fd_, POLLOUT, deadline);
    if (!ready) return err(ready.error());
    if (!*ready) return err(errno_text(ETIMEDOUT));
  }
  return {};
}

Result<void, std::string> TurnSocket::flush_tls(Steady::time_point deadline) {
  char* p = nullptr;
  long pending = BIO_get_mem_data(net_out_, &p);
  if (pending <= 0) return {};
  // p points into net_out_'s own memory, so sending must come before the reset. The reset follows
  // even when sending failed.
  auto sent = send_raw(ByteView(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(pending)), deadline);
  (void)BIO_reset(net_out_);
  return sent;
}

Result<void, std::string> TurnSocket::write(ByteView data, milliseconds bound) {
  const auto deadline = Steady::now() + bound;
  if (!ssl_) return send_raw(data, deadline);
  ERR_clear_error();
  while (true) {
    int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    // The result has to be classified before another call touches the session or the error queue.
    int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // Flushed before the error is looked at, so handshake messages reach the server before the
    // wait for its answer, and an alert goes out even when the handshake has failed.
    auto flushed = flush_tls(deadline);
    if (!flushed) return flushed;
    if (e == SSL_ERROR_NONE) return {};
    if (e != SSL_ERROR_WANT_READ) {
      // Adds the reason a certificate was refused, such as an unknown issuer or an address
      // mismatch.
      long verify = SSL_get_verify_result(ssl_);
      std::string text = tls_error_text("tls failure");
      if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
      return err(text);
    }
    // The handshake waits for the server, within the same bound.
    auto got = recv_raw(std::chrono::ceil<milliseconds>(deadline - Steady::now()));
    if (!got) return err(got.error());
    if (got->kind == SocketRead::Kind::Timeout) return err(errno_text(ETIMEDOUT));
    if (got->kind == SocketRead::Kind::Closed) return err(std::string("connection closed during the handshake"));
    // The next turn repeats SSL_write with the same buffer, as OpenSSL requires after WANT_READ.
    BIO_write(net_in_, got->bytes.data(), static_cast<int>(got->bytes.size()));
  }
}

Result<SocketRead, std::string> TurnSocket::recv_raw(milliseconds timeout) {
  if (timeout < milliseconds(1)) timeout = milliseconds(1);
  const auto deadline = Steady::now() + timeout;
  SocketRead out;
  while (true) {
    auto ready = wait_for(fd_, POLLIN, deadline);
    if (!ready) return err(ready.error());
    if (!*ready) return out;  // Timeout
    out.bytes.resize(kReadSize);
    ssize_t n = ::recv(fd_, out.bytes.data(), out.bytes.size(), MSG_DONTWAIT);
    if (n < 0) {
      // poll can report a datagram that the kernel then discards, for instance for a bad checksum;
      // waiting goes on to the same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return err(errno_text(errno));
    }
    out.bytes.resize(static_cast<size_t>(n));
    // Zero bytes end a stream, but on UDP they are an empty datagram.
    out.kind = n == 0 && transport_ != TurnTransport::Udp ? SocketRead::Kind::Closed : SocketRead::Kind::Data;
    return out;
  }
}

Result<SocketRead, std::string> TurnSocket::read_tls(milliseconds timeout) {
  ERR_clear_error();
  SocketRead out;
  for (int pass = 0; pass < 2; ++pass) {
    out.bytes.resize(kReadSize);
    // Tried before waiting, because one earlier receive may have brought several records, and poll
    // cannot see those already in memory.
    int r = SSL_read(ssl_, out.bytes.data(), static_cast<int>(out.bytes.size()));
    if (r > 0) {
      out.bytes.resize(static_cast<size_t>(r));
      out.kind = SocketRead::Kind::Data;
      return out;
    }
    out.bytes.clear();
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      out.kind = SocketRead::Kind::Closed;
      return out;
    }
    if (e != SSL_ERROR_WANT_READ) return err(tls_error_text("tls failure"));
    // Anything the session wants to say back (alerts, key updates).
    (void)flush_tls(Steady::now() + timeout);
    // Only one receive per call. If a record of 3000 bytes comes as 1400 and 1600, the first call
    // returns Timeout with the 1400 kept in net_in_, and the next call completes it. Timeout
    // therefore does not prove that the full time has passed.
    if (pass == 1) break;
    auto got = recv_raw(timeout);
    if (!got) return got;
    // A TCP stream that ends without close_notify is also returned as Closed.
    if (got->kind != SocketRead::Kind::Data) return got;
    BIO_write(net_in_, got->bytes.data(), static_cast<int>(got->bytes.size()));
  }
  out.kind = SocketRead::Kind::Timeout;  // a record still incomplete
  return out;
}

Result<SocketRead, std::string> TurnSocket::read(milliseconds timeout) {
  return ssl_ ? read_tls(timeout) : recv_raw(timeout);
}

// SSL_shutdown is called once, so our side is closed without waiting for the server's
// close_notify.
void TurnSocket::close_notify(milliseconds bound) {
  if (!ssl_) return;
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  (void)flush_tls(Steady::now() + bound);
  ERR_clear_error();
}

}  // namespace talvir::turn
