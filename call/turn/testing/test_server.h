/*
 * One background thread owns the sockets and runs a poll loop; the test's threads reach it through
 * a command queue under a mutex and a pipe that wakes the poll. A frame goes from the socket
 * through stun_decode to the script, whose replies are sent back in order, and Reply builds such
 * replies from the request. Set the script before the client sends, because a frame that arrives
 * without one is recorded but not answered.
 */
#pragma once
// Tests only: a scripted STUN/TURN server on 127.0.0.1 (UDP or TCP) for what
// a real server will not do on request. Each request it receives is kept and
// answered with whatever the test's script returns; the test can also push
// frames to the client or drop the TCP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "call/turn/stun.h"
#include "call/turn/url.h"
#include "crypto/hash.h"

namespace talvir::turn::testing {

class ScriptedTurnServer {
 public:
  using Script = std::function<std::vector<Bytes>(const StunMessage& request, size_t index)>;

  // If bind or pipe fails, the constructor returns without starting the thread; after a failed
  // bind port() stays 0.
  explicit ScriptedTurnServer(TurnTransport transport) : udp_(transport == TurnTransport::Udp) {
    fd_ = ::socket(AF_INET, udp_ ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // The bind left the port at 0, so the kernel picked a free one, which is read back here.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!udp_) ::listen(fd_, 4);
    if (::pipe(wake_) != 0) return;
    // Started last, since run() reads the descriptors set above without a lock.
    thread_ = std::thread([this] { run(); });
  }

  // The thread checks stop_ only after a wake-up, hence the write to the pipe. The descriptors are
  // closed after the join because the loop uses them until it returns.
  ~ScriptedTurnServer() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, conn_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }

  uint16_t port() const { return port_; }
  TurnUrl url() const { return TurnUrl{"127.0.0.1", port_, udp_ ? TurnTransport::Udp : TurnTransport::Tcp}; }

  void set_script(Script s) {
    std::lock_guard<std::mutex> g(mu_);
    script_ = std::move(s);
  }

  // Every STUN frame received so far, raw.
  std::vector<Bytes> received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }

  // Waits until the frames received so far satisfy `done`; false after 5 s.
  bool wait_until(const std::function<bool(const std::vector<Bytes>&)>& done) {
    // The predicate runs with mu_ held, so it must look only at its argument and not call
    // received() or another method that locks.
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(5), [&] { return done(received_); });
  }
  bool wait_received(size_t n) {
    return wait_until([n](const std::vector<Bytes>& r) { return r.size() >= n; });
  }

  // Sends raw bytes to the client (its last datagram's source, or the
  // connection) and returns once they are written.
  void push(Bytes raw) { command({Command::Push, std::move(raw)}); }
  // TCP: closes the client's connection.
  void drop_connection() { command({Command::Drop, {}}); }

 private:
  struct Command {
    enum Kind { Push, Drop } kind;
    Bytes bytes;
  };

  // Queues the command and waits up to 5 s for the server thread to carry it out. Commands run in
  // queue order, so the done count reaching this command's number means that it has run. Calling
  // this from a script would lock mu_ a second time on the same thread.
  void command(Command c) {
    std::unique_lock<std::mutex> g(mu_);
    commands_.push_back(std::move(c));
    const size_t target = ++commands_sent_;
    g.unlock();
    wake();
    g.lock();
    cv_.wait_for(g, std::chrono::seconds(5), [&] { return commands_done_ >= target; });
  }

  void wake() {
    char c = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &c, 1);
  }

  // Runs on the server thread only. Over UDP nothing is sent until a first datagram has shown the
  // client's address.
  void send_to_client(ByteView b) {
    if (udp_) {
      if (have_peer_) ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    } else if (conn_ >= 0) {
      ::send(conn_, b.data(), b.size(), MSG_NOSIGNAL);
    }
  }

  void handle(Bytes frame) {
    auto m = stun_decode(frame);
    std::vector<Bytes> replies;
    {
      std::lock_guard<std::mutex> g(mu_);
      received_.push_back(frame);
      // The script runs under mu_ and so must not call back into the server. Its index counts
      // every received frame, including those that do not decode and never reach the script.
      if (m && script_) replies = script_(*m, received_.size() - 1);
    }
    // Waiters are woken before the replies go out, so wait_received() returning does not mean that
    // the client has been answered.
    cv_.notify_all();
    for (const auto& r : replies) send_to_client(r);
  }

  void run() {
    Bytes stream;
    while (true) {
      // The connection comes last so that the count passed to poll can leave it out when there is
      // none.
      pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {conn_, POLLIN, 0}};
      ::poll(fds, conn_ >= 0 ? 3 : 2, 1000);
      if (fds[1].revents & POLLIN) {
        // One read may swallow several wake-ups. None is lost, because a command is queued before
        // its byte is written and the swap below takes the whole queue.
        char buf[64];
        (void)!::read(wake_[0], buf, sizeof buf);
        std::deque<Command> todo;
        {
          std::lock_guard<std::mutex> g(mu_);
          if (stop_) return;
          todo.swap(commands_);
        }
        for (auto& c : todo) {
          if (c.kind == Command::Push) {
            send_to_client(c.bytes);
          } else if (conn_ >= 0) {
            ::close(conn_);
            conn_ = -1;
          }
          std::lock_guard<std::mutex> g(mu_);
          ++commands_done_;
        }
        cv_.notify_all();
      }
      if (fds[0].revents & POLLIN) {
        if (udp_) {
          // Larger than any UDP payload, so a datagram is never truncated.
          Bytes buf(65536);
          socklen_t len = sizeof peer_;
          ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
          if (n >= 0) {
            have_peer_ = true;
            buf.resize(static_cast<size_t>(n));
            handle(std::move(buf));
          }
        } else {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            if (conn_ >= 0) ::close(conn_);
            conn_ = c;
            // A partial frame from the previous connection must not be joined to the new one's
            // bytes.
            stream.clear();
          }
        }
      }
      // A Drop handled above may have closed the connection after poll reported it, so conn_ is
      // checked again.
      if (conn_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
        uint8_t buf[4096];
        ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(conn_);
          conn_ = -1;
          continue;
        }
        // TCP reads do not follow frame borders; an incomplete frame stays in the stream until
        // later reads complete it.
        stream.insert(stream.end(), buf, buf + n);
        for (auto& f : take_stream_frames(stream)) handle(std::move(f));
      }
    }
  }

  bool udp_;
  int fd_ = -1;
  int conn_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  sockaddr_in peer_{};
  bool have_peer_ = false;
  std::thread thread_;
  // Guards stop_, the script, the received frames, the command queue and its two counters. The
  // peer address and the connection need no lock while the thread runs, as only that thread
  // touches them.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Script script_;
  std::vector<Bytes> received_;
  std::deque<Command> commands_;
  size_t commands_sent_ = 0;
  size_t commands_done_ = 0;
};

// Replies built the way a server builds them.
struct Reply {
  StunMessage m;
  // Copies the method and transaction id, by which a client matches a reply to its request.
  Reply(const StunMessage& request, StunClass cls) {
    m.method = request.method;
    m.cls = cls;
    m.transaction_id = request.transaction_id;
  }
  Reply& error(int code) {
    // Two reserved bytes, then the hundreds and the rest: 438 becomes 4 and 38.
    m.add(attr::kErrorCode, Bytes{0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)});
    return *this;
  }
  Reply& realm(std::string_view r) {
    m.add(attr::kRealm, to_bytes(r));
    return *this;
  }
  Reply& nonce(std::string_view n) {
    m.add(attr::kNonce, to_bytes(n));
    return *this;
  }
  Reply& relayed(const SocketAddress& a) {
    m.add(attr::kXorRelayedAddress, stun_encode_xor_address(a, m.transaction_id));
    return *this;
  }
  // Takes raw bytes rather than a number, so a test can also send a value of the wrong length.
  Reply& lifetime(Bytes v) {
    m.add(attr::kLifetime, std::move(v));
    return *this;
  }
  Bytes plain() const { return stun_encode(m); }
  Bytes signed_with(ByteView key) const { return stun_encode(m, key); }
};

inline Bytes long_term_key(std::string_view user, std::string_view realm, std::string_view pass) {
  auto d = crypto::md5(as_bytes(std::string(user) + ":" + std::string(realm) + ":" + std::string(pass)));
  return Bytes(d.begin(), d.end());
}

}  // namespace talvir::turn::testing
