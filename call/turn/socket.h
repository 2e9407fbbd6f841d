#pragma once
// The one connection of a TURN client to its server: a connected UDP socket,
// a TCP stream, or TLS over a TCP stream. TLS runs through memory buffers so
// that every wait on the network is a poll with a bound and no write can
// raise SIGPIPE.
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "call/turn/stun.h"
#include "call/turn/tls.h"
#include "call/turn/url.h"

namespace talvir::turn {

inline constexpr size_t kReadSize = 4096;

struct SocketRead {
  enum class Kind : uint8_t { Data, Timeout, Closed };
  Kind kind = Kind::Timeout;
  Bytes bytes;  // Data: what one read gave (a UDP datagram may be empty)
};

class TurnSocket {
 public:
  // Resolves, opens and connects within `timeout`; for TLS only the session
  // is prepared: its handshake runs inside the first write.
  static Result<std::unique_ptr<TurnSocket>, std::string> open(const TurnUrl& url, std::chrono::milliseconds timeout);
  ~TurnSocket();
  TurnSocket(const TurnSocket&) = delete;
  TurnSocket& operator=(const TurnSocket&) = delete;

  TurnTransport transport() const { return transport_; }
  const SocketAddress& local_addr() const { return local_; }

  // One read of at most kReadSize bytes, waiting at most `timeout` (never
  // below 1 ms). Errors are their texts.
  Result<SocketRead, std::string> read(std::chrono::milliseconds timeout);
  // Writes every byte (one datagram on UDP) within `bound`.
  Result<void, std::string> write(ByteView data, std::chrono::milliseconds bound);
  // TLS: sends close_notify, errors ignored; otherwise nothing.
  void close_notify(std::chrono::milliseconds bound);

 private:
  TurnSocket() = default;
  Result<void, std::string> send_raw(ByteView data, std::chrono::steady_clock::time_point deadline);
  Result<void, std::string> flush_tls(std::chrono::steady_clock::time_point deadline);
  Result<SocketRead, std::string> recv_raw(std::chrono::milliseconds timeout);
  Result<SocketRead, std::string> read_tls(std::chrono::milliseconds timeout);

  int fd_ = -1;
  TurnTransport transport_ = TurnTransport::Udp;
  SocketAddress local_;
  SslCtxPtr ctx_;
  SSL* ssl_ = nullptr;
  BIO* net_in_ = nullptr;   // owned by ssl_: bytes from the server
  BIO* net_out_ = nullptr;  // owned by ssl_: bytes for the server
};

}  // namespace talvir::turn
