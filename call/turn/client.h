#pragma once
// The TURN client of one call's media: one socket to the server, the
// Allocate exchange with long-term credentials, fire-and-forget Refresh and
// CreatePermission, Send indications out and Data indications in. It belongs
// to the media thread alone and takes no lock; time and transaction ids come
// from the injected clock and generator.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "call/turn/socket.h"
#include "call/turn/stun.h"
#include "call/turn/url.h"

namespace talvir::turn {

inline constexpr std::string_view kSoftware = "TALVIR Desktop";
inline constexpr std::chrono::seconds kDefaultLifetime{600};
inline constexpr std::chrono::seconds kPermissionLifetime{240};

// Where a client takes its time and its transaction ids from.
struct TurnEnv {
  const Clock* clock = nullptr;  // null: the system clock
  Rng* rng = nullptr;            // null: the operating system's generator
};

struct TurnClient {
  TurnClient() = default;
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;
  ~TurnClient();  // runs turn_close

  std::string username;
  SecretBytes password;
  std::string realm;
  Bytes nonce;
  SecretBytes key;
  Bytes stream_buffer;
  std::unique_ptr<TurnSocket> socket;
  std::chrono::seconds lifetime = kDefaultLifetime;
  MonoTime refresh_at{};
  SocketAddress relayed_addr;
  SocketAddress local_addr;
  std::map<IpAddress, MonoTime> permissions;
  bool closed = false;

  // Bound of every write once allocated: the allocation's timeout.
  std::chrono::milliseconds write_bound{10'000};
  TurnEnv env;
  MonoTime now() const { return env.clock->mono(); }
};

struct TurnPacket {
  Bytes data;
  SocketAddress peer;
  bool operator==(const TurnPacket&) const = default;
};

Result<std::unique_ptr<TurnClient>, std::string> turn_allocate(const TurnUrl& url, std::string_view username,
                                                               std::string_view password,
                                                               std::chrono::milliseconds timeout, TurnEnv env = {});
Result<std::vector<TurnPacket>, std::string> turn_poll(TurnClient& c, std::chrono::milliseconds timeout);
Result<void, std::string> turn_send(TurnClient& c, const SocketAddress& peer, ByteView packet);
void turn_close(TurnClient& c);

// Internal steps, open for tests.
Result<std::vector<Bytes>, std::string> turn_read_frames(TurnClient& c, std::chrono::milliseconds timeout);
Result<TransactionId, std::string> turn_send_authenticated(TurnClient& c, StunMessage request);
Result<void, std::string> turn_update_nonce(TurnClient& c, const StunMessage& challenge);

}  // namespace talvir::turn
