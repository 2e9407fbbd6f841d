/*
 * Drives one audio call as a state machine: descriptions, datagrams and instants come in, and
 * whatever results is queued in out_ until poll_output hands it over. Control runs from the local
 * candidate through offer or answer to a selected ICE pair, which lets start_dtls begin the
 * handshake; drain_dtls then turns the exported keys into an SrtpSession, and media passes only
 * from there on. now_ carries the latest instant to the helpers that take none. The first failure
 * recorded by fatal stays, and negotiating, receiving, polling and writing all answer with it
 * afterwards.
 */
#include "call/rtc/session.h"

#include <algorithm>

#include "call/rtc/rtp.h"

namespace talvir::rtc {
namespace {

using namespace std::chrono_literals;

// Bounds what is held before a DTLS transport exists. A ninth datagram is dropped, which leaves it
// to DTLS retransmission.
constexpr size_t kMaxEarlyDtls = 8;
// Relay type preference 0, local preference 65535, component 1.
constexpr uint32_t kRelayPriority = (65535u << 8) | 255u;

// Overwrites the bytes of the value directly, so T must be trivially copyable with every bit
// pattern valid, as the unsigned integers used here are.
template <class T>
T random_value(Rng& rng) {
  T v{};
  rng.fill(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

// Truncates toward zero, so 1.9 ms counts as 1; the result is negative when `to` lies before
// `from`.
int64_t ms_since(MonoTime from, MonoTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

Result<std::unique_ptr<RtcSession>, std::string> RtcSession::create(MonoTime now, SessionConfig config) {
  TALVIR_TRY_VOID(SrtpSession::init_library());
  // The constructor is private, so make_unique could not reach it.
  std::unique_ptr<RtcSession> s(new RtcSession());
  // Only the pointer is kept, so a generator passed in must outlive the session; restart_ice draws
  // from it again.
  s->rng_ = config.rng ? config.rng : &OsRng::instance();
  // Copied into an owned string because start_dtls reads it long after the caller's view may have
  // ended.
  s->profiles_ = std::string(config.srtp_profiles);
  auto cert = DtlsCertificate::generate();
  if (!cert.ok()) return err(std::move(cert).error());
  s->cert_ = std::move(*cert);
  Rng& rng = *s->rng_;
  s->ice_ = std::make_unique<IceAgent>(IceRole::Controlling, random_ice_credentials(rng), rng);
  s->now_ = now;
  // The shift clears the top two bits, so the id stays below 2^62 and also fits a signed 64-bit
  // integer.
  s->session_id_ = random_value<uint64_t>(rng) >> 2;
  s->ssrc_ = random_value<uint32_t>(rng);
  s->sequence_ = random_value<uint16_t>(rng);
  s->timestamp_offset_ = random_value<uint32_t>(rng);
  // Uses the credential generator merely as a source of random text. It is a fresh draw, so the
  // name reveals nothing of the ICE password.
  s->cname_ = random_ice_credentials(rng).pwd.substr(0, 16);
  return s;
}

Result<void, std::string> RtcSession::add_local_candidate(const Candidate& c) {
  if (c.type != "relay") return err(std::string("candidate: not a relay candidate"));
  if (c.transport != "udp") return err(std::string("candidate: not udp"));
  if (!turn::IpAddress::parse(c.address) || c.port == 0) return err(std::string("candidate: bad address"));
  // An empty address is the mark for "not set yet", here and in the checks of the offer and accept
  // paths.
  if (!ice_->local_candidate().address.empty()) return err(std::string("candidate: already set"));
  Candidate local = c;
  // Zero counts as unset and becomes 65535 * 256 + 255 = 16777215.
  if (local.priority == 0) local.priority = kRelayPriority;
  if (local.foundation.empty()) local.foundation = "1";
  ice_->set_local_candidate(local);
  return {};
}

Result<void, std::string> RtcSession::add_remote_candidate(std::string_view line) {
  auto c = parse_candidate(line);
  if (!c.ok()) return err(std::move(c).error());
  return ice_->add_remote_candidate(*c);
}

// Reads the state as it stands, so callers must update version_, credentials, mid and payload type
// before calling it.
LocalDescription RtcSession::local_description(DtlsSetup setup) const {
  LocalDescription d;
  d.session_id = session_id_;
  d.version = version_;
  d.ufrag = ice_->local_credentials().ufrag;
  d.pwd = ice_->local_credentials().pwd;
  d.fingerprint = cert_->fingerprint();
  d.setup = setup;
  d.mid = mid_;
  d.payload_type = send_pt_;
  d.ssrc = ssrc_;
  d.cname = cname_;
  if (!ice_->local_candidate().address.empty()) d.candidates.push_back(write_candidate(ice_->local_candidate()));
  d.audio_index = audio_index_;
  d.rejected = rejected_;
  return d;
}

// Each call raises the version and replaces pending_offer_, so only the newest offer can still be
// answered. MediaAdded is queued once per session, whichever of create_offer and accept_offer
// comes first.
Result<Offer, std::string> RtcSession::create_offer() {
  if (fatal_) return err(*fatal_);
  if (ice_->local_candidate().address.empty()) return err(std::string("offer: no local candidate"));
  ++version_;
  if (!media_added_) {
    media_added_ = true;
    out_.push_back(SessionEvent{MediaAdded{mid_}});
  }
  pending_offer_ = next_offer_++;
  return Offer{write_sdp(local_description(DtlsSetup::ActPass)), PendingOffer{*pending_offer_}};
}

Result<Offer, std::string> RtcSession::restart_ice() {
  if (fatal_) return err(*fatal_);
  // Must precede create_offer, which writes the agent's current credentials into the SDP.
  ice_->restart(random_ice_credentials(*rng_));
  return create_offer();
}

Result<void, std::string> RtcSession::apply_remote(const RemoteDescription& r) {
  // The DTLS association outlives ICE restarts; another certificate in a
  // later description would be another peer.
  if (remote_fingerprint_ && *remote_fingerprint_ != r.fingerprint) return err(std::string("sdp: fingerprint changed"));
  remote_fingerprint_ = r.fingerprint;
  if (r.ssrc) remote_ssrc_ = r.ssrc;
  // A repeated description with the same ufrag leaves the agent's remote credentials alone; only a
  // new ufrag replaces them.
  if (!remote_ufrag_ || *remote_ufrag_ != r.ufrag) {
    remote_ufrag_ = r.ufrag;
    ice_->set_remote_credentials({r.ufrag, r.pwd});
  }
  // A candidate line that does not parse or is refused is skipped and does not fail the whole
  // description.
  for (const auto& line : r.candidates)
    if (auto c = parse_candidate(line); c.ok()) (void)ice_->add_remote_candidate(*c);
  return {};
}

Result<std::string, std::string> RtcSession::accept_offer(std::string_view sdp) {
  if (fatal_) return err(*fatal_);
  if (ice_->local_candidate().address.empty()) return err(std::string("accept: no local candidate"));
  auto r = parse_sdp(sdp);
  if (!r.ok()) return err(std::move(r).error());
  // A missing remote fingerprint marks the first description. Roles are settled only then, and
  // later offers keep them because the DTLS association goes on.
  if (!remote_fingerprint_) {
    // The offerer controls ICE and leaves us the DTLS role: we connect
    // unless it insists on connecting itself.
    ice_->set_role(IceRole::Controlled);
    dtls_role_ = r->setup == DtlsSetup::Active ? DtlsRole::Server : DtlsRole::Client;
  } else if (remote_ufrag_ && *remote_ufrag_ != r->ufrag) {
    ice_->restart(random_ice_credentials(*rng_));  // the peer restarted ICE
  }
  // Has to come after the ufrag comparison above, since it overwrites remote_ufrag_ with the new
  // value and a restart would no longer be noticed.
  if (auto a = apply_remote(*r); !a.ok()) return err(std::move(a).error());
  mid_ = r->mid.empty() ? "0" : r->mid;
  send_pt_ = recv_pt_ = r->payload_type;  // the offerer's Opus type, both ways
  negotiated_ = true;
  audio_index_ = r->audio_index;
  rejected_ = r->rejected;
  if (!media_added_) {
    media_added_ = true;
    out_.push_back(SessionEvent{MediaAdded{mid_}});
  }
  ++version_;
  // Accepting the peer's offer cancels one of our own; a late answer to that is refused as not
  // pending.
  pending_offer_.reset();
  // States the role kept since the first description: Client is written as active, Server as
  // passive.
  return write_sdp(local_description(*dtls_role_ == DtlsRole::Client ? DtlsSetup::Active : DtlsSetup::Passive));
}

Result<void, std::string> RtcSession::accept_answer(PendingOffer pending, std::string_view sdp) {
  if (fatal_) return err(*fatal_);
  if (!pending_offer_ || pending.id != *pending_offer_) return err(std::string("sdp: not the pending offer"));
  // Used up before parsing, so after a bad answer the caller needs a new offer.
  pending_offer_.reset();
  auto r = parse_sdp(sdp);
  if (!r.ok()) return err(std::move(r).error());
  if (r->setup == DtlsSetup::ActPass) return err(std::string("sdp: answer leaves the dtls role open"));
  // Our role mirrors the peer's: an active answer connects to us, so we are the server.
  const DtlsRole role = r->setup == DtlsSetup::Active ? DtlsRole::Server : DtlsRole::Client;
  // Checked before apply_remote, so an answer refused here leaves the remote state untouched.
  if (dtls_role_ && *dtls_role_ != role) return err(std::string("sdp: dtls role changed"));
  if (auto a = apply_remote(*r); !a.ok()) return err(std::move(a).error());
  dtls_role_ = role;
  recv_pt_ = r->payload_type;
  send_pt_ = r->payload_type;
  negotiated_ = true;
  return {};
}

// Stores only the first reason but returns the current one. Dropping srtp_ ends media, and the
// error result lets callers write `return fatal(...)`.
Result<void, std::string> RtcSession::fatal(std::string why) {
  if (!fatal_) fatal_ = why;
  srtp_.reset();
  return err(std::move(why));
}

Result<void, std::string> RtcSession::start_dtls(MonoTime now) {
  // Does nothing and succeeds until role, fingerprint and pair are all known, or once a transport
  // exists, so it may be called repeatedly.
  if (dtls_ || !dtls_role_ || !remote_fingerprint_ || !ice_->selected()) return {};
  auto t = DtlsTransport::create(cert_, *dtls_role_, *remote_fingerprint_, profiles_);
  if (!t.ok()) return fatal(std::move(t).error());
  dtls_ = std::move(*t);
  if (auto s = dtls_->start(); !s.ok()) return fatal(s.error());
  // Replays in arrival order what came before the pair was selected; the drain afterwards sends
  // the replies.
  while (!early_dtls_.empty() && !dtls_->failed()) {
    Bytes d = std::move(early_dtls_.front());
    early_dtls_.pop_front();
    if (auto r = dtls_->handle_datagram(d); !r.ok()) return fatal(r.error());
  }
  drain_dtls();
  (void)now;
  return {};
}

// Follows each step that can move the handshake: sends its datagrams, takes the keys once they
// appear, and rearms the timer. The transport's timeout is relative, so now_ is added; no timeout
// disarms dtls_due_.
void RtcSession::drain_dtls() {
  if (!dtls_) return;
  while (auto d = dtls_->poll_transmit()) transmit(std::move(*d));
  if (auto keys = dtls_->take_keys()) {
    auto s = SrtpSession::create(*keys);
    if (!s.ok()) {
      (void)fatal(s.error());
      return;
    }
    srtp_ = std::move(*s);
    rtcp_due_ = now_ + kRtcpInterval;
    out_.push_back(SessionEvent{SrtpReady{srtp_->profile()}});
  }
  const auto t = dtls_->timeout();
  dtls_due_ = t ? std::optional(now_ + *t) : std::nullopt;
}

void RtcSession::transmit(Bytes data) {
  // Nothing leaves without a selected pair that still has consent.
  if (!ice_->has_consent()) return;
  // The unchecked dereference relies on has_consent being false while no pair is selected.
  out_.push_back(Transmit{*ice_->selected(), std::move(data)});
}

Result<void, std::string> RtcSession::handle_datagram(MonoTime now, const SocketAddress& from, ByteView data) {
  if (fatal_) return err(*fatal_);
  now_ = now;
  switch (classify(data)) {
    case PacketKind::Stun: {
      const bool had = ice_->selected().has_value();
      ice_->handle_stun(now, from, data);
      // Moves the agent's replies and state changes into out_ at once. A pair chosen by
      // handle_stun is already selected when handle_timeout looks, so the comparison with `had`
      // below is what starts DTLS for it.
      handle_timeout(now);
      if (!had && ice_->selected()) return start_dtls(now);
      return {};
    }
    case PacketKind::Dtls:
      if (!dtls_) {
        // Copied, because the caller's view is not ours to keep after this call.
        if (early_dtls_.size() < kMaxEarlyDtls) early_dtls_.emplace_back(data.begin(), data.end());
        return {};
      }
      if (!ice_->selected() || from != *ice_->selected()) return err(std::string("dtls: not from the selected pair"));
      if (auto r = dtls_->handle_datagram(data); !r.ok()) return fatal(r.error());
      ice_->note_received(now, from);
      drain_dtls();
      return {};
    case PacketKind::Rtp:
    case PacketKind::Rtcp:
      // The order matters: consent is tested before the selected pair is dereferenced.
      if (!srtp_ || !ice_->has_consent() || from != *ice_->selected())
        return err(std::string("rtp: no keys or consent"));
      if (classify(data) == PacketKind::Rtp) {
        auto plain = srtp_->unprotect_rtp(data);
        if (!plain.ok()) return err(std::move(plain).error());
        // Told to the agent only after unprotecting succeeded, so a packet that fails
        // authentication changes nothing there.
        ice_->note_received(now, from);
        return handle_rtp(now, *plain);
      } else {
        auto plain = srtp_->unprotect_rtcp(data);
        if (!plain.ok()) return err(std::move(plain).error());
        ice_->note_received(now, from);
        handle_rtcp(*plain);
      }
      return {};
    case PacketKind::Unknown: break;
  }
  return err(std::string("rtc: unknown datagram"));
}

Result<void, std::string> RtcSession::handle_rtp(MonoTime now, ByteView data) {
  auto p = parse_rtp(data);
  if (!p.ok()) return err(std::move(p).error());
  // Said, not dropped in silence: a peer sending another payload type than
  // it answered is a fault worth seeing.
  if (p->header.payload_type != recv_pt_) return err(std::string("rtp: payload type not negotiated"));
  // Without an SSRC from the description, the first packet with the right payload type fixes it,
  // and other sources are refused from then on.
  if (!remote_ssrc_) remote_ssrc_ = p->header.ssrc;
  if (p->header.ssrc != *remote_ssrc_) return err(std::string("rtp: unknown ssrc"));
  // Arrival in 48 kHz ticks: 20000 us * 48000 / 1000000 = 960. Multiplying first keeps the
  // fraction, and the cast wraps at 2^32 as RTP timestamps do.
  const auto arrival =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() *
                            kOpusClockRate / 1'000'000);
  stats_.received(p->header.sequence, p->header.timestamp, arrival);
  out_.push_back(SessionEvent{
      MediaData{mid_, p->header.payload_type, p->header.timestamp, Bytes(p->payload.begin(), p->payload.end())}});
  return {};
}

// Unreadable reports are ignored. The time is in milliseconds since the MonoTime epoch, the same
// scale send_rtcp passes to report, so the two can be subtracted.
void RtcSession::handle_rtcp(ByteView data) {
  auto reports = parse_rtcp(data);
  if (!reports.ok()) return;
  for (const auto& r : *reports)
    if (r.sender && (!remote_ssrc_ || r.ssrc == *remote_ssrc_))
      stats_.sender_report(r.sender->ntp, ms_since(MonoTime{}, now_));
}

// Extrapolates from the last write, as no wall clock is read here: a frame stamped 5000 ms and
// written 30 ms ago gives 5030.
int64_t RtcSession::wall_ms_at(MonoTime t) const { return last_wall_ms_ + ms_since(last_write_mono_, t); }

void RtcSession::send_rtcp() {
  std::optional<SenderInfo> sender;
  if (sent_since_report_) {
    // NTP time and RTP timestamp must name the same instant, so both advance from the last write
    // by the same span; 20 ms adds 20 * 48 = 960 ticks. With nothing written since the last
    // report, no sender part is included.
    const int64_t elapsed = ms_since(last_write_mono_, now_);
    sender = SenderInfo{ntp_from_wall_ms(wall_ms_at(now_)),
                        last_timestamp_ + static_cast<uint32_t>(elapsed * (kOpusClockRate / 1000)), packets_sent_,
                        octets_sent_};
  }
  sent_since_report_ = false;
  const auto block = remote_ssrc_ ? stats_.report(*remote_ssrc_, ms_since(MonoTime{}, now_)) : std::nullopt;
  auto sealed = srtp_->protect_rtcp(write_rtcp_report(ssrc_, sender, block, cname_));
  if (sealed.ok()) transmit(std::move(*sealed));
}

void RtcSession::handle_timeout(MonoTime now) {
  if (fatal_) return;
  // Keeps time from running backwards when a caller passes an older instant.
  now_ = std::max(now_, now);
  const bool had = ice_->selected().has_value();
  // ICE packets go to out_ with their own destination and not through transmit, since they have to
  // leave before any pair has consent.
  ice_->handle_timeout(now_);
  while (auto t = ice_->poll_transmit()) out_.push_back(Transmit{t->to, std::move(t->data)});
  while (auto s = ice_->poll_state()) out_.push_back(SessionEvent{IceStateChanged{*s}});
  // The result can be ignored: fatal has stored any failure, and the next poll_output returns it.
  if (!had && ice_->selected()) (void)start_dtls(now_);
  if (dtls_ && dtls_due_ && now_ >= *dtls_due_) {
    if (auto r = dtls_->handle_timeout(); !r.ok()) (void)fatal(r.error());
    drain_dtls();
  }
  if (srtp_ && rtcp_due_ && now_ >= *rtcp_due_) {
    // Counted from now_ and not from the missed instant, so a late call sends one report, not a
    // burst.
    rtcp_due_ = now_ + kRtcpInterval;
    send_rtcp();
  }
}

Result<Output, std::string> RtcSession::poll_output() {
  // Comes before the queue, so output still waiting when the session fails is not delivered.
  if (fatal_) return err(*fatal_);
  if (!out_.empty()) {
    Output o = std::move(out_.front());
    out_.pop_front();
    return o;
  }
  // Caps the wait at 100 ms even with no timer set. With now_ at 1000 ms, a timer due at 1040
  // gives 1040 and an overdue one at 990 gives 1000.
  MonoTime at = now_ + 100ms;
  for (auto t : {ice_->next_timeout(), dtls_due_, rtcp_due_})
    if (t) at = std::min(at, std::max(*t, now_));
  return Output{Timeout{at}};
}

Result<void, std::string> RtcSession::write(uint8_t payload_type, int64_t wall_ms, uint64_t media_time,
                                            ByteView payload) {
  if (fatal_) return err(*fatal_);
  if (!srtp_ || !ice_->has_consent()) return err(std::string("rtp: no keys or consent"));
  if (!negotiated_ || payload_type != send_pt_) return err(std::string("rtp: payload type not negotiated"));
  RtpHeader h;
  h.payload_type = payload_type;
  // Wraps from 65535 to 0. A number is not given back if sealing fails, because SRTP derives its
  // per-packet nonce from it; the receiver just sees a gap.
  h.sequence = sequence_++;
  h.timestamp = rtp_timestamp(media_time);
  h.ssrc = ssrc_;
  auto sealed = srtp_->protect_rtp(write_rtp(h, payload));
  if (!sealed.ok()) return err(std::move(sealed).error());
  // These three form the anchor from which send_rtcp extrapolates and must change together. now_
  // stands for the moment of writing, as write takes no instant.
  last_timestamp_ = h.timestamp;
  last_wall_ms_ = wall_ms;
  last_write_mono_ = now_;
  ++packets_sent_;
  // Counts payload bytes without headers, as a sender report expects, and wraps at 2^32.
  octets_sent_ += static_cast<uint32_t>(payload.size());
  sent_since_report_ = true;
  transmit(std::move(*sealed));
  return {};
}

}  // namespace talvir::rtc
