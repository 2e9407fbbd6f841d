/*
 * Adapts the rtc and turn libraries and the audio factories to the interfaces the media thread
 * drives. The two private classes each own one library object and forward calls to it, turning the
 * free turn functions into methods. complete_deps is the way in: it fills the gaps in a MediaDeps
 * with factories that build these adapters, so a caller may script some parts and keep the others
 * real. Errors travel back as strings in the Result, and an adapter is made only once its library
 * object exists.
 */
#include "call/media/stack.h"

#include "call/audio/call_audio.h"

namespace talvir::desktop::call::media {

namespace {

class RealRtc final : public MediaRtc {
 public:
  explicit RealRtc(std::unique_ptr<rtc::RtcSession> s) : s_(std::move(s)) {}
  Result<void, std::string> parse_sdp(std::string_view sdp) override {
    // Works on the text alone through the free function and leaves s_ untouched, so it tells
    // whether the SDP parses without applying it. The parsed value is dropped; only an error is
    // passed on.
    auto r = rtc::parse_sdp(sdp);
    if (!r.ok()) return err(std::move(r).error());
    return {};
  }
  Result<void, std::string> add_local_candidate(const rtc::Candidate& c) override { return s_->add_local_candidate(c); }
  Result<void, std::string> add_remote_candidate(std::string_view line) override {
    return s_->add_remote_candidate(line);
  }
  Result<rtc::Offer, std::string> create_offer() override { return s_->create_offer(); }
  Result<std::string, std::string> accept_offer(std::string_view sdp) override { return s_->accept_offer(sdp); }
  Result<void, std::string> accept_answer(rtc::PendingOffer pending, std::string_view sdp) override {
    return s_->accept_answer(pending, sdp);
  }
  Result<rtc::Offer, std::string> restart_ice() override { return s_->restart_ice(); }
  std::string offer_mid() const override { return s_->mid(); }
  Result<void, std::string> handle_datagram(MonoTime now, const turn::SocketAddress& from, ByteView data) override {
    return s_->handle_datagram(now, from, data);
  }
  void handle_timeout(MonoTime now) override { s_->handle_timeout(now); }
  Result<rtc::Output, std::string> poll_output() override { return s_->poll_output(); }
  std::optional<uint8_t> payload_type() const override { return s_->payload_type(); }
  Result<void, std::string> write(uint8_t payload_type, int64_t wall_ms, uint64_t media_time,
                                  ByteView payload) override {
    return s_->write(payload_type, wall_ms, media_time, payload);
  }
  uint32_t rtp_timestamp(uint64_t media_time) const override { return s_->rtp_timestamp(media_time); }

 private:
  std::unique_ptr<rtc::RtcSession> s_;
};

class RealRelay final : public MediaRelay {
 public:
  explicit RealRelay(std::unique_ptr<turn::TurnClient> c) : c_(std::move(c)) {}
  turn::SocketAddress relayed_addr() const override { return c_->relayed_addr; }
  turn::SocketAddress local_addr() const override { return c_->local_addr; }
  Result<std::vector<turn::TurnPacket>, std::string> poll(std::chrono::milliseconds wait) override {
    return turn::turn_poll(*c_, wait);
  }
  Result<void, std::string> send(const turn::SocketAddress& peer, ByteView data) override {
    return turn::turn_send(*c_, peer, data);
  }
  void close() override { turn::turn_close(*c_); }

 private:
  std::unique_ptr<turn::TurnClient> c_;
};

}  // namespace

// Takes deps by value and touches only empty members, so a scripted one survives. on_thread_end,
// on_packet_played and on_muted have no default and stay empty; calling an empty std::function
// throws, so test them before use.
MediaDeps complete_deps(MediaDeps deps) {
  if (!deps.clock) deps.clock = &SystemClock::instance();
  if (!deps.allocate)
    deps.allocate = [](const turn::TurnUrl& url, std::string_view username, std::string_view password,
                       std::chrono::milliseconds timeout) -> Result<std::unique_ptr<MediaRelay>, std::string> {
      auto c = turn::turn_allocate(url, username, password, timeout);
      if (!c.ok()) return err(std::move(c).error());
      // The pointer is converted to the interface type here because the Result holds a MediaRelay
      // pointer, not a RealRelay one.
      return std::unique_ptr<MediaRelay>(std::make_unique<RealRelay>(std::move(c).value()));
    };
  if (!deps.new_rtc)
    deps.new_rtc = [](MonoTime now) -> Result<std::unique_ptr<MediaRtc>, std::string> {
      auto s = rtc::RtcSession::create(now);
      if (!s.ok()) return err(std::move(s).error());
      return std::unique_ptr<MediaRtc>(std::make_unique<RealRtc>(std::move(s).value()));
    };
  if (!deps.new_codec) deps.new_codec = [] { return audio::new_opus_pair(); };
  if (!deps.new_voice) deps.new_voice = [] { return audio::new_voice_processor(); };
  // The capture runs alsa_host() once, while complete_deps runs, and not at each open. Every later
  // open through this function, or a copy of it, uses that same host.
  if (!deps.open_audio) deps.open_audio = [host = audio::alsa_host()] { return audio::open_call_audio(*host); };
  return deps;
}

}  // namespace talvir::desktop::call::media
