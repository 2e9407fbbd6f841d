#pragma once
// What the media thread drives: the voice stack, the TURN relay, the codec,
// voice processing and the audio devices. The real ones by default; tests
// script any of them and the clock.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "call/audio/audio_path.h"
#include "call/audio/opus_pair.h"
#include "call/audio/voice.h"
#include "call/rtc/session.h"
#include "call/turn/client.h"

namespace talvir::desktop::call::media {

// The operations of the voice stack the media thread uses.
class MediaRtc {
 public:
  virtual ~MediaRtc() = default;
  virtual Result<void, std::string> parse_sdp(std::string_view sdp) = 0;
  virtual Result<void, std::string> add_local_candidate(const rtc::Candidate& c) = 0;
  virtual Result<void, std::string> add_remote_candidate(std::string_view line) = 0;
  // Adds the audio line (send and receive) and applies it into an offer.
  virtual Result<rtc::Offer, std::string> create_offer() = 0;
  virtual Result<std::string, std::string> accept_offer(std::string_view sdp) = 0;
  virtual Result<void, std::string> accept_answer(rtc::PendingOffer pending, std::string_view sdp) = 0;
  virtual Result<rtc::Offer, std::string> restart_ice() = 0;
  // The offer's audio line, once an offer was made.
  virtual std::string offer_mid() const = 0;
  virtual Result<void, std::string> handle_datagram(MonoTime now, const turn::SocketAddress& from, ByteView data) = 0;
  virtual void handle_timeout(MonoTime now) = 0;
  virtual Result<rtc::Output, std::string> poll_output() = 0;
  // The first payload type the audio line negotiated, if any.
  virtual std::optional<uint8_t> payload_type() const = 0;
  virtual Result<void, std::string> write(uint8_t payload_type, int64_t wall_ms, uint64_t media_time,
                                          ByteView payload) = 0;
  virtual uint32_t rtp_timestamp(uint64_t media_time) const = 0;
};

// One TURN allocation.
class MediaRelay {
 public:
  virtual ~MediaRelay() = default;
  virtual turn::SocketAddress relayed_addr() const = 0;
  virtual turn::SocketAddress local_addr() const = 0;
  virtual Result<std::vector<turn::TurnPacket>, std::string> poll(std::chrono::milliseconds wait) = 0;
  virtual Result<void, std::string> send(const turn::SocketAddress& peer, ByteView data) = 0;
  virtual void close() = 0;
};

struct MediaDeps {
  const Clock* clock = nullptr;  // null: the system clock
  std::function<Result<std::unique_ptr<MediaRelay>, std::string>(const turn::TurnUrl& url, std::string_view username,
                                                                 std::string_view password,
                                                                 std::chrono::milliseconds timeout)>
      allocate;
  std::function<Result<std::unique_ptr<MediaRtc>, std::string>(MonoTime now)> new_rtc;
  std::function<Result<audio::OpusPair, std::string>()> new_codec;
  std::function<Result<std::unique_ptr<audio::VoiceProcessor>, std::string>()> new_voice;
  audio::AudioOpener open_audio;
  // Runs on the media thread as its last act (measurements of the thread).
  std::function<void()> on_thread_end;
  // Test hooks, on the media thread: each packet received, by its RTP
  // timestamp, with the audio it queued for playback; and, when a mute
  // takes effect, the RTP timestamp of the first frame it withholds.
  std::function<void(uint32_t rtp_timestamp, std::span<const float> played)> on_packet_played;
  std::function<void(uint32_t rtp_timestamp)> on_muted;
};

// Fills every empty member with the real component.
MediaDeps complete_deps(MediaDeps deps);

}  // namespace talvir::desktop::call::media
