/*
 * Runs one call's media on a thread of its own. The caller's handle turns calls into commands on a
 * locked queue, and the thread takes them between passes that move packets between the TURN relay,
 * the voice stack and the audio path. Stack, relay and audio are touched on that thread alone and
 * so need no lock; the queue is the state both sides share. Set-up must succeed before a command
 * is run. Once the thread ends, commands that are left or come later are answered as closed, so no
 * caller waits for a reply that cannot come.
 */
#include "call/media/session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>

#include "base/channel.h"
#include "base/diag.h"
#include "base/thread.h"
#include "call/turn/url.h"

namespace talvir::desktop::call::media {

namespace {

using std::chrono::milliseconds;

struct CreateOfferCmd {
  MediaSession::SdpReply reply;
};
struct AcceptOfferCmd {
  std::string sdp;
  MediaSession::SdpReply reply;
};
struct ApplyAnswerCmd {
  std::string sdp;
  MediaSession::DoneReply reply;
};
struct AddCandidateCmd {
  CallCandidate candidate;
  OneShot<bool>::Sender reply;
};
struct SetAudioActiveCmd {
  bool active = false;
  OneShot<bool>::Sender reply;
};
struct SetMutedCmd {
  bool muted = false;
  OneShot<bool>::Sender reply;
};
struct RestartIceCmd {
  MediaSession::SdpReply reply;
};
struct CloseCmd {};
using MediaCommand = std::variant<CreateOfferCmd, AcceptOfferCmd, ApplyAnswerCmd, AddCandidateCmd, SetAudioActiveCmd,
                                  SetMutedCmd, RestartIceCmd, CloseCmd>;

constexpr std::string_view kMediaClosed = "media closed";

// What a command gets once the session has ended.
void answer_closed(MediaCommand& c) {
  // The reply shapes differ: an SDP reply takes an err value, while ApplyAnswerCmd's takes a bare
  // text whose absence would mean success. CloseCmd matches no branch because it has nothing to
  // answer.
  std::visit(
      [](auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, CreateOfferCmd> || std::is_same_v<T, AcceptOfferCmd> ||
                      std::is_same_v<T, RestartIceCmd>) {
          cmd.reply(err(std::string(kMediaClosed)));
        } else if constexpr (std::is_same_v<T, ApplyAnswerCmd>) {
          cmd.reply(std::string(kMediaClosed));
        } else if constexpr (std::is_same_v<T, SetAudioActiveCmd>) {
          // With the thread over, audio is off: a request to stop has what it wants and gets true,
          // a request to start gets false.
          cmd.reply.send(!cmd.active);
        } else if constexpr (std::is_same_v<T, AddCandidateCmd> || std::is_same_v<T, SetMutedCmd>) {
          cmd.reply.send(false);
        }
      },
      c);
}

// The command channel. A send to an ended thread gives the command back so
// that its reply can still be answered.
class CommandQueue {
 public:
  std::optional<MediaCommand> send(MediaCommand c) {
    {
      // The ended check and the push share one lock with end(), so a command is either handed back
      // here or found by the thread. No reply is lost between the two.
      std::lock_guard lock(mu_);
      if (ended_) return c;
      q_.push_back(std::move(c));
    }
    cv_.notify_one();
    return std::nullopt;
  }
  // `gone` tells that the handle is dropped and nothing is left.
  std::optional<MediaCommand> take_for(milliseconds wait, bool& gone) {
    std::unique_lock lock(mu_);
    // A zero wait skips the condition variable, so the loop can look for commands without
    // sleeping.
    if (wait.count() > 0) cv_.wait_for(lock, wait, [&] { return !q_.empty() || handle_gone_; });
    // A dropped handle counts once the queue is empty, so commands sent before the drop still run.
    gone = q_.empty() && handle_gone_;
    if (q_.empty()) return std::nullopt;
    MediaCommand c = std::move(q_.front());
    q_.pop_front();
    return c;
  }
  void drop_handle() {
    {
      std::lock_guard lock(mu_);
      handle_gone_ = true;
    }
    cv_.notify_all();
  }
  // The thread ends: later sends fail; what is still queued comes back.
  std::deque<MediaCommand> end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    return std::exchange(q_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MediaCommand> q_;
  bool handle_gone_ = false;
  bool ended_ = false;
};

class Handle final : public MediaSession {
 public:
  explicit Handle(std::shared_ptr<CommandQueue> q) : q_(std::move(q)) {}
  // Tells the thread to end but does not join it, so the thread may outlive the handle for a
  // while.
  ~Handle() override { q_->drop_handle(); }

  void create_offer(SdpReply reply) override { send_or_answer(CreateOfferCmd{std::move(reply)}); }
  void accept_offer(std::string sdp, SdpReply reply) override {
    send_or_answer(AcceptOfferCmd{std::move(sdp), std::move(reply)});
  }
  void apply_answer(std::string sdp, DoneReply reply) override {
    send_or_answer(ApplyAnswerCmd{std::move(sdp), std::move(reply)});
  }
  bool add_candidates(const CallCandidate& candidate) override {
    return wait_bool([&](OneShot<bool>::Sender tx) { return AddCandidateCmd{candidate, std::move(tx)}; });
  }
  void end_of_candidates() override {}
  bool start_audio(bool active) override {
    if (closed_) return !active;
    return wait_bool([&](OneShot<bool>::Sender tx) { return SetAudioActiveCmd{active, std::move(tx)}; });
  }
  bool set_muted(bool muted) override {
    return wait_bool([&](OneShot<bool>::Sender tx) { return SetMutedCmd{muted, std::move(tx)}; });
  }
  void restart_ice(uint32_t epoch, SdpReply reply) override {
    if (epoch == 0) {
      reply(err(std::string("invalid ICE restart")));
      return;
    }
    send_or_answer(RestartIceCmd{std::move(reply)});
  }
  // Commands queued earlier still run before this one. The flag keeps a second call from queueing
  // another.
  void close() override {
    if (closed_) return;
    closed_ = true;
    (void)q_->send(CloseCmd{});
  }

 private:
  // The media thread runs the reply, except when the queue hands the command back: then it runs
  // here, on the caller's thread and before the call returns.
  void send_or_answer(MediaCommand c) {
    if (auto back = q_->send(std::move(c))) answer_closed(*back);
  }
  // Blocks the caller for at most kReplyWait, five seconds. On a timeout the answer is false, but
  // the command stays queued and may still take effect.
  template <class Make>
  bool wait_bool(Make make) {
    auto [tx, rx] = OneShot<bool>::make();
    if (q_->send(make(std::move(tx)))) return false;
    return rx.recv_for(kReplyWait).value_or(false);
  }

  std::shared_ptr<CommandQueue> q_;
  bool closed_ = false;
};

bool blank(ByteView text) {
  return std::all_of(text.begin(), text.end(), [](uint8_t c) { return std::isspace(c) != 0; });
}

// The offered audio line's id: the first "a=mid:" inside an "m=audio " section.
std::optional<std::string> scan_audio_mid(std::string_view sdp) {
  bool in_audio = false;
  while (!sdp.empty()) {
    // On a last line without a newline find() gives npos: substr then takes all that is left, the
    // remainder becomes empty, and the loop ends after that line.
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A further m= line opens a new section, so with "a=mid:v" under m=video and "a=mid: x1 "
    // under m=audio the result is "x1".
    if (line.starts_with("m=")) {
      in_audio = line.starts_with("m=audio ");
    } else if (in_audio && line.starts_with("a=mid:")) {
      std::string_view id = line.substr(6);
      while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.remove_prefix(1);
      while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
      return std::string(id);
    }
  }
  return std::nullopt;
}

// ICE priority of a relay candidate: type preference 0, the highest local
// preference, component 1.
constexpr uint32_t kRelayPriority = (65535u << 8) | 255u;
// Bounds what shut_down() takes from the stack, so one that keeps producing cannot hold up the
// end.
constexpr size_t kFlushOutputs = 16;

// The constructor just stores its arguments; allocation and its failures happen in run(), on the
// media thread, not in the caller of start_media_session(). The clock in deps must outlive the
// thread, because clock_ is a reference to it.
class MediaThread {
 public:
  MediaThread(std::vector<turn::TurnUrl> servers, TurnCredentials credentials, std::shared_ptr<CommandQueue> q,
              std::shared_ptr<MediaEvents> events, MediaDeps deps)
      : servers_(std::move(servers)),
        creds_(std::move(credentials)),
        q_(std::move(q)),
        events_(std::move(events)),
        deps_(std::move(deps)),
        clock_(*deps_.clock) {}

  void run() {
    // shut_down() uses relay_, rtc_ and audio_ without checks, so it runs only when set_up() has
    // filled all three.
    if (set_up()) {
      loop();
      shut_down();
    }
    // drain() answers what is queued or arrives shortly after; end() then shuts the queue and
    // hands back what slipped in after the last look.
    drain();
    for (MediaCommand& c : q_->end()) answer_closed(c);
    audio_.reset();
    rtc_.reset();
    relay_.reset();
    // The thread's OpenSSL state (error queue, generators) goes now rather
    // than at thread exit: whoever waits for the end may end the process.
    OPENSSL_thread_stop();
    if (deps_.on_thread_end) deps_.on_thread_end();
  }

 private:
  // The first reason wins; later failures of the same session are dropped.
  void fail_once(std::string error) {
    if (reported_failure_) return;
    reported_failure_ = true;
    events_->on_media_failed(std::move(error));
  }

  bool set_up() {
    const std::string_view password(reinterpret_cast<const char*>(creds_.password.data()), creds_.password.size());
    // Servers are tried in the given order and the first allocation wins. Each gets its own
    // kAllocateTimeout, so two dead servers can take 20 seconds, while commands wait in the queue.
    for (const turn::TurnUrl& url : servers_) {
      auto r = deps_.allocate(url, creds_.username, password, kAllocateTimeout);
      if (r.ok()) {
        relay_ = std::move(r).value();
        break;
      }
      diag::line(diag::kCall, "turn allocate {}: {}", url.host, r.error());
    }
    if (!relay_) {
      fail_once("turn_unavailable");
      return false;
    }
    auto rtc = deps_.new_rtc(clock_.mono());
    if (!rtc.ok()) {
      diag::line(diag::kCall, "rtc: {}", rtc.error());
      fail_once("media");
      return false;
    }
    rtc_ = std::move(rtc).value();
    auto codec = deps_.new_codec();
    if (!codec.ok()) {
      diag::line(diag::kCall, "{}", codec.error());
      fail_once("codec");
      return false;
    }
    auto voice = deps_.new_voice();
    if (!voice.ok()) {
      diag::line(diag::kCall, "{}", voice.error());
      fail_once("codec");
      return false;
    }
    audio_.emplace(std::move(codec).value(), std::move(voice).value(), deps_.open_audio);
    const turn::SocketAddress relayed = relay_->relayed_addr();
    // The relay address is the only candidate: the host address behind it
    // (the allocation's base) never goes into a description.
    auto added =
        rtc_->add_local_candidate({"1", 1, "udp", kRelayPriority, relayed.ip.to_string(), relayed.port, "relay"});
    if (!added.ok()) {
      diag::line(diag::kCall, "relayed candidate: {}", added.error());
      fail_once("candidate");
      return false;
    }
    return true;
  }

  void loop() {
    last_tick_ = clock_.mono();
    while (true) {
      bool gone = false;
      if (auto c = q_->take_for(milliseconds(0), gone)) {
        // Going round again empties the queue before any media work is done.
        if (!execute(*c)) return;
        continue;
      }
      if (gone) return;
      std::optional<MonoTime> due = drive_rtc();
      if (!due) return;
      MonoTime now = clock_.mono();
      // Rounding up turns a deadline 0.4 ms away into a 1 ms wait, where rounding down would give
      // zero and spin. The 10 ms cap keeps commands and audio ticks from waiting on a distant
      // deadline: one 50 ms ahead still polls for 10 ms.
      const milliseconds wait =
          *due <= now ? milliseconds(0) : std::min(kMaxPollWait, std::chrono::ceil<milliseconds>(*due - now));
      auto got = relay_->poll(wait);
      if (!got.ok()) {
        diag::line(diag::kCall, "turn: {}", got.error());
        // A call that was once connected is lost rather than failed. Setting the latch here keeps
        // fail_once() from adding a second report.
        if (ever_connected_) {
          events_->on_connection_lost(true);
          reported_failure_ = true;
        } else {
          fail_once("media");
        }
        return;
      }
      now = clock_.mono();
      for (const turn::TurnPacket& p : *got) (void)rtc_->handle_datagram(now, p.peer, p.data);
      rtc_->handle_timeout(now);
      if (now - last_tick_ >= kAudioTick) {
        // Set to now, not moved on by one tick, so a slow pass is not followed by a burst of
        // ticks.
        last_tick_ = now;
        audio_tick();
      }
      // Clearing the start time gives one report per disconnection. The loop goes on, so the
      // connection may still come back.
      if (disconnected_since_ && now - *disconnected_since_ >= kDisconnectedLimit) {
        disconnected_since_.reset();
        if (ever_connected_) {
          events_->on_connection_lost(false);
        } else {
          fail_once("media");
        }
      }
    }
  }

  // The session's outputs up to its next timeout; nothing after an error.
  std::optional<MonoTime> drive_rtc() {
    while (true) {
      auto o = rtc_->poll_output();
      if (!o.ok()) {
        diag::line(diag::kCall, "rtc: {}", o.error());
        fail_once("media");
        return std::nullopt;
      }
      if (auto* t = std::get_if<rtc::Transmit>(&*o)) {
        if (auto sent = relay_->send(t->destination, t->data); !sent.ok())
          diag::line(diag::kCall, "turn send: {}", sent.error());
      } else if (auto* timeout = std::get_if<rtc::Timeout>(&*o)) {
        return timeout->at;
      } else {
        handle_event(std::get<rtc::SessionEvent>(*o));
      }
    }
  }

  void handle_event(rtc::SessionEvent& e) {
    if (auto* ice = std::get_if<rtc::IceStateChanged>(&e)) {
      if (ice->state == rtc::IceState::Connected) {
        disconnected_since_.reset();
        // Reported on the change alone: a repeated Connected state is silent, a recovery after
        // Disconnected reports again.
        if (!connected_) {
          connected_ = ever_connected_ = true;
          events_->on_connected();
        }
      } else if (ice->state == rtc::IceState::Disconnected) {
        connected_ = false;
        // Keeps the first moment, so repeated Disconnected events do not push the limit back.
        if (!disconnected_since_) disconnected_since_ = clock_.mono();
      }
    } else if (auto* added = std::get_if<rtc::MediaAdded>(&e)) {
      if (!audio_mid_) audio_mid_ = added->mid;
    } else if (auto* data = std::get_if<rtc::MediaData>(&e)) {
      // The first received frame sets the payload type for sending, ahead of the stack's own
      // choice that audio_tick() falls back on.
      if (!send_pt_) send_pt_ = data->payload_type;
      const std::span<const float> played = audio_->receive(data->payload);
      if (deps_.on_packet_played && !played.empty()) deps_.on_packet_played(data->rtp_timestamp, played);
    }
  }

  void audio_tick() {
    if (!audio_->audio()) return;
    auto outcome = audio_->step(
        connected_,
        [this](std::span<const uint8_t> packet, uint32_t media_time) {
          // Without a known audio line or payload type the packet is dropped, not kept for later.
          if (!audio_mid_) return;
          if (!send_pt_) send_pt_ = rtc_->payload_type();
          if (!send_pt_) return;
          (void)rtc_->write(*send_pt_, clock_.wall_ms(), media_time, packet);
        },
        kAudioStepFrames);
    if (outcome == audio::StepOutcome::kFailMedia) fail_once("media");
  }

  // False when the command ends the session.
  bool execute(MediaCommand& c) {
    return std::visit([this](auto& cmd) { return run_command(cmd); }, c);
  }

  bool run_command(CreateOfferCmd& c) {
    auto offer = rtc_->create_offer();
    if (!offer.ok()) {
      c.reply(err(std::string("no offer")));
      return true;
    }
    if (!audio_mid_) audio_mid_ = rtc_->offer_mid();
    pending_offer_ = offer->pending;
    c.reply(std::move(offer->sdp));
    // The one local candidate went in during set_up(), so no more will follow. The report comes
    // after the reply.
    events_->on_local_candidates_done();
    return true;
  }

  bool run_command(AcceptOfferCmd& c) {
    if (auto parsed = rtc_->parse_sdp(c.sdp); !parsed.ok()) {
      c.reply(err("offer: " + parsed.error()));
      return true;
    }
    // Held in a local until the stack has accepted the offer, so a refused offer leaves audio_mid_
    // as it was.
    std::optional<std::string> offered = scan_audio_mid(c.sdp);
    auto answer = rtc_->accept_offer(c.sdp);
    if (!answer.ok()) {
      c.reply(err("accept: " + answer.error()));
      return true;
    }
    if (!audio_mid_) {
      // The id from the text is preferred. Failing that, running the stack's outputs now may bring
      // a MediaAdded event, whose handler sets audio_mid_.
      if (offered) {
        audio_mid_ = std::move(offered);
      } else {
        (void)drive_rtc();
        if (!audio_mid_) {
          c.reply(err(std::string("offered audio unavailable")));
          return true;
        }
      }
    }
    c.reply(std::move(answer).value());
    events_->on_local_candidates_done();
    return true;
  }

  bool run_command(ApplyAnswerCmd& c) {
    // Taken out before any check, so a refused answer uses the offer up and a new offer is needed.
    std::optional<rtc::PendingOffer> pending = std::exchange(pending_offer_, std::nullopt);
    if (!pending) {
      c.reply(std::string("no pending offer"));
      return true;
    }
    if (auto parsed = rtc_->parse_sdp(c.sdp); !parsed.ok()) {
      c.reply("answer: " + parsed.error());
      return true;
    }
    if (auto applied = rtc_->accept_answer(*pending, c.sdp); !applied.ok()) {
      c.reply("apply: " + applied.error());
      return true;
    }
    // create_offer sets the id, so it can be missing here only when the pending offer came from
    // restart_ice. Still missing is no error: audio_tick() drops packets until one is known.
    if (!audio_mid_) (void)drive_rtc();
    c.reply(std::nullopt);
    return true;
  }

  bool run_command(AddCandidateCmd& c) {
    // The frame's first text is where its writer puts the line; the second
    // is read when the first is none.
    for (const std::string* line : {&c.candidate.candidate, &c.candidate.mid}) {
      if (rtc::parse_candidate(*line).ok()) {
        (void)rtc_->add_remote_candidate(*line);
        break;
      }
    }
    // True means the command was handled, even when neither text parsed or the stack refused the
    // line.
    c.reply.send(true);
    return true;
  }

  bool run_command(SetAudioActiveCmd& c) {
    if (c.active) {
      c.reply.send(audio_->start());
    } else {
      audio_->stop();
      c.reply.send(true);
    }
    return true;
  }

  bool run_command(SetMutedCmd& c) {
    const bool ok = audio_->set_muted(c.muted);
    // Passes on the moment of muting as an RTP timestamp, converted from the audio path's media
    // time.
    if (ok && c.muted && deps_.on_muted) deps_.on_muted(rtc_->rtp_timestamp(audio_->timestamp()));
    c.reply.send(ok);
    return true;
  }

  bool run_command(RestartIceCmd& c) {
    auto offer = rtc_->restart_ice();
    if (!offer.ok()) {
      c.reply(err(std::string("no restart offer")));
      return true;
    }
    pending_offer_ = offer->pending;
    c.reply(std::move(offer->sdp));
    events_->on_local_candidates_done();
    return true;
  }

  bool run_command(CloseCmd&) { return false; }

  // Audio stops first; then the datagrams the stack has ready go out while the relay is still
  // open. Events met on the way are discarded but count towards the limit.
  void shut_down() {
    audio_->stop();
    for (size_t i = 0; i < kFlushOutputs; ++i) {
      auto o = rtc_->poll_output();
      if (!o.ok() || std::holds_alternative<rtc::Timeout>(*o)) break;
      if (auto* t = std::get_if<rtc::Transmit>(&*o)) (void)relay_->send(t->destination, t->data);
    }
    relay_->close();
  }

  // Goes on while commands come within kDrainWait, 50 ms, of each other. It returns sooner once
  // the handle is dropped and the queue is empty.
  void drain() {
    while (true) {
      bool gone = false;
      std::optional<MediaCommand> c = q_->take_for(kDrainWait, gone);
      if (!c) return;
      answer_closed(*c);
    }
  }

  std::vector<turn::TurnUrl> servers_;
  TurnCredentials creds_;
  std::shared_ptr<CommandQueue> q_;
  std::shared_ptr<MediaEvents> events_;
  MediaDeps deps_;
  const Clock& clock_;

  std::unique_ptr<MediaRelay> relay_;
  std::unique_ptr<MediaRtc> rtc_;
  std::optional<audio::AudioPath> audio_;
  std::optional<rtc::PendingOffer> pending_offer_;
  // The first id found stays for the whole session, whether it came from an own offer, the offered
  // text or a stack event.
  std::optional<std::string> audio_mid_;
  std::optional<uint8_t> send_pt_;
  bool reported_failure_ = false;
  bool connected_ = false;
  bool ever_connected_ = false;
  std::optional<MonoTime> disconnected_since_;
  MonoTime last_tick_{};
};

}  // namespace

std::shared_ptr<MediaSession> start_media_session(const TurnCredentials& credentials,
                                                  std::shared_ptr<MediaEvents> events, MediaDeps deps) {
  if (credentials.urls.empty() || blank(as_bytes(credentials.username)) || blank(credentials.password.view())) {
    diag::line(diag::kCall, "media skip blank turn");
    return nullptr;
  }
  std::vector<turn::TurnUrl> servers;
  for (const std::string& text : credentials.urls)
    if (auto url = turn::parse_turn_url(text)) servers.push_back(std::move(*url));
  // One URL that does not parse refuses the whole list: two texts with one server parsed give 1 !=
  // 2, and nothing starts.
  if (servers.size() != credentials.urls.size()) {
    diag::line(diag::kCall, "media skip non-turn urls");
    return nullptr;
  }
  auto q = std::make_shared<CommandQueue>();
  auto thread = std::make_shared<MediaThread>(std::move(servers), credentials, q, std::move(events),
                                              complete_deps(std::move(deps)));
  try {
    // The closure holds a reference, so the MediaThread lives until run() returns even when the
    // handle is long gone.
    spawn_kept("talvir-desktop-call-media", [thread] { thread->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::make_shared<Handle>(std::move(q));
}

}  // namespace talvir::desktop::call::media
