#pragma once
// One call's WebRTC session: one bundled Opus audio line over ICE (the TURN
// relay address as the only local candidate), DTLS-SRTP and RTP/RTCP. It
// does no I/O and reads no clock: datagrams and timeouts come in with their
// instants, and transmissions, timeouts and events are polled out.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/rng.h"
#include "call/rtc/dtls.h"
#include "call/rtc/ice.h"
#include "call/rtc/rtcp.h"
#include "call/rtc/sdp.h"
#include "call/rtc/srtp.h"

namespace talvir::rtc {

inline constexpr std::chrono::seconds kRtcpInterval{5};
inline constexpr uint32_t kOpusClockRate = 48'000;

struct SessionConfig {
  Rng* rng = nullptr;  // null: the operating system's generator
  std::string_view srtp_profiles = kDtlsSrtpProfiles;
};

struct Transmit {
  SocketAddress destination;
  Bytes data;
};
struct Timeout {
  MonoTime at;
};
struct IceStateChanged {
  IceState state;
};
struct MediaAdded {
  std::string mid;
};
struct MediaData {
  std::string mid;
  uint8_t payload_type = 0;
  uint32_t rtp_timestamp = 0;
  Bytes payload;
};
struct SrtpReady {
  SrtpProfile profile;
};
using SessionEvent = std::variant<IceStateChanged, MediaAdded, MediaData, SrtpReady>;
using Output = std::variant<Transmit, Timeout, SessionEvent>;

// Names the offer an answer belongs to.
struct PendingOffer {
  uint64_t id = 0;
};
struct Offer {
  std::string sdp;
  PendingOffer pending;
};

class RtcSession {
 public:
  static Result<std::unique_ptr<RtcSession>, std::string> create(MonoTime now, SessionConfig config = {});

  // The relay candidate; the session's only local candidate.
  Result<void, std::string> add_local_candidate(const Candidate& c);
  // A trickled line ("candidate:..." or without the prefix).
  Result<void, std::string> add_remote_candidate(std::string_view line);

  Result<Offer, std::string> create_offer();
  Result<std::string, std::string> accept_offer(std::string_view sdp);
  Result<void, std::string> accept_answer(PendingOffer pending, std::string_view sdp);
  // New ICE credentials, same relay candidate, same DTLS association.
  Result<Offer, std::string> restart_ice();

  // A datagram received on the relay address. Errors concern the one
  // datagram, except the DTLS failures, which also end the session.
  Result<void, std::string> handle_datagram(MonoTime now, const SocketAddress& from, ByteView data);
  void handle_timeout(MonoTime now);
  // Transmissions and events first, then the next timeout. After a fatal
  // error (the peer's certificate did not match) every poll answers it.
  Result<Output, std::string> poll_output();

  // One encoded frame at `media_time` samples of 48 kHz; `wall_ms` is its
  // capture time for the sender report. Dropped without consent or keys.
  Result<void, std::string> write(uint8_t payload_type, int64_t wall_ms, uint64_t media_time, ByteView payload);
  // The RTP timestamp a frame at `media_time` is sent with.
  uint32_t rtp_timestamp(uint64_t media_time) const { return timestamp_offset_ + static_cast<uint32_t>(media_time); }

  // The Opus payload type negotiated for the audio line.
  std::optional<uint8_t> payload_type() const { return negotiated_ ? std::optional(send_pt_) : std::nullopt; }
  const std::string& mid() const { return mid_; }
  const Fingerprint& fingerprint() const { return cert_->fingerprint(); }
  bool srtp_ready() const { return srtp_ != nullptr; }
  const IceAgent& ice() const { return *ice_; }
  uint32_t ssrc() const { return ssrc_; }

 private:
  RtcSession() = default;
  LocalDescription local_description(DtlsSetup setup) const;
  Result<void, std::string> apply_remote(const RemoteDescription& r);
  Result<void, std::string> start_dtls(MonoTime now);
  Result<void, std::string> fatal(std::string why);
  Result<void, std::string> handle_rtp(MonoTime now, ByteView data);
  void handle_rtcp(ByteView data);
  void send_rtcp();
  void drain_dtls();
  void transmit(Bytes data);
  int64_t wall_ms_at(MonoTime t) const;

  Rng* rng_ = nullptr;
  std::string profiles_;
  std::shared_ptr<DtlsCertificate> cert_;
  std::unique_ptr<IceAgent> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SrtpSession> srtp_;
  std::optional<Fingerprint> remote_fingerprint_;
  std::optional<DtlsRole> dtls_role_;
  std::deque<Bytes> early_dtls_;  // DTLS that arrived before the handshake could start
  std::deque<Output> out_;
  std::optional<std::string> fatal_;
  MonoTime now_{};
  std::optional<MonoTime> dtls_due_;
  std::optional<MonoTime> rtcp_due_;

  uint64_t session_id_ = 0;
  uint64_t version_ = 0;
  uint64_t next_offer_ = 1;
  std::optional<uint64_t> pending_offer_;
  std::optional<std::string> remote_ufrag_;
  bool media_added_ = false;
  bool negotiated_ = false;
  std::string mid_ = "0";
  uint8_t send_pt_ = kOpusPayloadType;
  uint8_t recv_pt_ = kOpusPayloadType;
  size_t audio_index_ = 0;
  std::vector<RejectedLine> rejected_;
  std::string cname_;

  uint32_t ssrc_ = 0;
  uint16_t sequence_ = 0;
  uint32_t timestamp_offset_ = 0;
  uint32_t last_timestamp_ = 0;
  int64_t last_wall_ms_ = 0;
  MonoTime last_write_mono_{};
  uint32_t packets_sent_ = 0;
  uint32_t octets_sent_ = 0;
  bool sent_since_report_ = false;
  std::optional<uint32_t> remote_ssrc_;
  ReceiveStats stats_;
};

}  // namespace talvir::rtc
