#pragma once
// A full ICE agent for one component with one local candidate (the TURN relay
// address) and consent freshness on the selected pair. It does no I/O: STUN
// datagrams come in with the instant they arrived, transmissions and state
// changes are polled out, and time moves only through handle_timeout.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/rng.h"
#include "call/rtc/sdp.h"
#include "call/turn/stun.h"

namespace talvir::rtc {

using turn::SocketAddress;

enum class IceRole : uint8_t { Controlling, Controlled };
enum class IceState : uint8_t { New, Checking, Connected, Disconnected, Failed };

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  bool operator==(const IceCredentials&) const = default;
};
// Fresh credentials: 8 and 24 characters of the ICE alphabet.
IceCredentials random_ice_credentials(Rng& rng);

struct IceTransmit {
  SocketAddress to;
  Bytes data;
};

namespace ice_timing {
using namespace std::chrono_literals;
inline constexpr auto kPace = 50ms;  // between new checks
inline constexpr auto kFirstRetransmit = 100ms;
inline constexpr auto kMaxRetransmit = 800ms;
inline constexpr int kMaxSends = 9;               // a check fails after about 5.5 s
inline constexpr auto kConsentInterval = 1000ms;  // randomised to 0.8..1.2 of it
inline constexpr auto kDisconnectedAfter = 2500ms;
inline constexpr auto kConsentLifetime = 30s;
}  // namespace ice_timing

class IceAgent {
 public:
  IceAgent(IceRole role, IceCredentials local, Rng& rng);

  // The relay candidate, the only local one; checks go out from it.
  void set_local_candidate(const Candidate& c);
  // The role before any check: the answerer's agent is controlled.
  void set_role(IceRole role) { role_ = role; }
  const Candidate& local_candidate() const { return local_candidate_; }
  // The peer's credentials. New ones after a restart start the checks over
  // (the selected pair keeps carrying media until another is selected).
  void set_remote_credentials(IceCredentials remote);
  // Errors are stable texts starting with "ice: "; at most
  // kMaxRemoteCandidates, peer-reflexive ones included.
  Result<void, std::string> add_remote_candidate(const Candidate& c);
  // New local credentials (ICE restart). Checks arriving with either set are
  // answered until the peer's new credentials arrive.
  void restart(IceCredentials local);

  void handle_stun(MonoTime now, const SocketAddress& from, ByteView datagram);
  // An authenticated non-STUN datagram (DTLS, SRTP) from `from`.
  void note_received(MonoTime now, const SocketAddress& from);
  void handle_timeout(MonoTime now);

  std::optional<IceTransmit> poll_transmit();
  std::optional<IceState> poll_state();
  std::optional<MonoTime> next_timeout() const;

  IceState state() const { return state_; }
  IceRole role() const { return role_; }
  const IceCredentials& local_credentials() const { return pending_local_ ? *pending_local_ : local_; }
  // The remote address of the selected pair.
  std::optional<SocketAddress> selected() const { return selected_; }
  // Media may go out: a pair is selected and its consent has not expired.
  bool has_consent() const { return selected_.has_value() && state_ != IceState::Failed; }
  size_t remote_candidate_count() const { return pairs_.size(); }

 private:
  enum class PairState : uint8_t { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    SocketAddress remote;
    uint32_t remote_priority = 0;
    PairState state = PairState::Waiting;
    bool triggered = false;
    bool nominated = false;   // controlled: the peer asked; controlling: our nomination succeeded
    bool nominating = false;  // controlling: the check in flight carries USE-CANDIDATE
    turn::TransactionId txid{};
    int sends = 0;
    MonoTime next_send{};
  };
  struct Consent {
    turn::TransactionId txid;
    MonoTime sent;
  };

  uint64_t pair_priority(const Pair& p) const;
  Pair* find_pair(const SocketAddress& a);
  Pair& add_pair(const SocketAddress& a, uint32_t priority);
  void start_check(MonoTime now, Pair& p, bool use_candidate);
  void send_check(MonoTime now, Pair& p);
  Bytes encode_request(const turn::TransactionId& txid, bool use_candidate) const;
  void handle_request(MonoTime now, const SocketAddress& from, ByteView frame, const turn::StunMessage& m);
  void handle_response(MonoTime now, const SocketAddress& from, ByteView frame, const turn::StunMessage& m);
  void respond(const SocketAddress& to, const turn::StunMessage& request, const IceCredentials& creds,
               std::optional<int> error);
  void select(MonoTime now, const Pair& p);
  void set_state(IceState s);
  void heard(MonoTime now, bool consent);
  MonoTime consent_due(MonoTime now);

  IceRole role_;
  IceCredentials local_;
  std::optional<IceCredentials> pending_local_;
  std::optional<IceCredentials> remote_;
  Rng& rng_;
  uint64_t tie_breaker_;
  Candidate local_candidate_;
  uint32_t local_priority_ = 0;
  std::vector<Pair> pairs_;
  std::deque<IceTransmit> out_;
  std::deque<IceState> states_;
  IceState state_ = IceState::New;
  std::optional<SocketAddress> selected_;
  std::optional<MonoTime> next_pace_;
  std::optional<MonoTime> next_consent_;
  MonoTime last_heard_{};
  MonoTime last_consent_{};
  std::deque<Consent> consents_;
};

}  // namespace talvir::rtc
