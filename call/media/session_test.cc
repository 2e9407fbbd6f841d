// The media session against a scripted voice stack, TURN relay and audio
// host on a fake clock.
#include "call/media/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "base/diag.h"
#include "call/audio/testing/scripted.h"
#include "call/media/testing/test_events.h"

namespace talvir::desktop::call::media {
namespace desktop_call_media_session_test {

using namespace std::chrono_literals;
using rtc::IceState;

// What the scripted stack does and what it was asked, shared with the test.
struct RtcScript {
  // Guards the fields below: the test thread changes and reads them while the media thread uses
  // them through ScriptedRtc.
  std::mutex mu;
  // Handed out one per poll_output(); with none left the stack reports a timeout instead.
  std::deque<rtc::Output> outputs;
  // Stays set once given, so later polls fail as well.
  std::optional<std::string> poll_error;
  // Serves accept_offer() and accept_answer() alike.
  std::optional<std::string> accept_error;
  std::optional<std::string> refuse_local;
  // The stack's own choice for sending, used when no received frame has named a payload type.
  std::optional<uint8_t> payload_type = 111;
  std::vector<rtc::Candidate> local;
  std::vector<std::string> remote;
  std::vector<uint64_t> answered_offers;             // pending ids given with answers
  std::vector<std::pair<uint8_t, uint64_t>> writes;  // payload type, media time
  // Shared by offers and restarts, so ids run on across both: three offers and then a restart get
  // 1 to 4.
  uint64_t next_offer = 1;
  int restarts = 0;

  void push(rtc::Output o) {
    std::lock_guard lock(mu);
    outputs.push_back(std::move(o));
  }
  void ice(IceState s) { push(rtc::SessionEvent(rtc::IceStateChanged{s})); }
  // Runs f under the lock. The mutex is not recursive, so f must not call push(), ice() or with()
  // on the same script.
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mu);
    return f();
  }
};

// Replays the script and records in it what the session asked for. now_ needs no lock, because it
// is set and read on the media thread alone.
class ScriptedRtc final : public MediaRtc {
 public:
  ScriptedRtc(std::shared_ptr<RtcScript> s, MonoTime now) : s_(std::move(s)), now_(now) {}
  Result<void, std::string> parse_sdp(std::string_view sdp) override {
    // Checking just the prefix lets a test choose between two refusals: a text without "v=0" fails
    // at parsing, and accept_error makes a well-formed one fail in the stack.
    if (!sdp.starts_with("v=0")) return err(std::string("sdp: no version line"));
    return {};
  }
  Result<void, std::string> add_local_candidate(const rtc::Candidate& c) override {
    std::lock_guard lock(s_->mu);
    if (s_->refuse_local) return err(*s_->refuse_local);
    s_->local.push_back(c);
    return {};
  }
  Result<void, std::string> add_remote_candidate(std::string_view line) override {
    std::lock_guard lock(s_->mu);
    s_->remote.emplace_back(line);
    return {};
  }
  Result<rtc::Offer, std::string> create_offer() override { return offer("offer"); }
  Result<std::string, std::string> accept_offer(std::string_view) override {
    std::lock_guard lock(s_->mu);
    if (s_->accept_error) return err(*s_->accept_error);
    return std::string("v=0 answer");
  }
  Result<void, std::string> accept_answer(rtc::PendingOffer pending, std::string_view) override {
    std::lock_guard lock(s_->mu);
    // Recorded before the error is given, so a refused answer leaves its id in the list too.
    s_->answered_offers.push_back(pending.id);
    if (s_->accept_error) return err(*s_->accept_error);
    return {};
  }
  Result<rtc::Offer, std::string> restart_ice() override {
    // with() lets go of the mutex before offer() takes it again; holding it across both would
    // deadlock.
    s_->with([&] { return ++s_->restarts; });
    return offer("restart");
  }
  std::string offer_mid() const override { return "0"; }
  Result<void, std::string> handle_datagram(MonoTime, const turn::SocketAddress&, ByteView) override { return {}; }
  void handle_timeout(MonoTime now) override { now_ = now; }
  Result<rtc::Output, std::string> poll_output() override {
    std::lock_guard lock(s_->mu);
    if (s_->poll_error) return err(*s_->poll_error);
    // 50 ms ahead lies beyond the loop's 10 ms cap, so it is the cap that decides the wait
    // recorded in RelayScript::longest_wait.
    if (s_->outputs.empty()) return rtc::Output(rtc::Timeout{now_ + 50ms});
    rtc::Output o = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    return o;
  }
  std::optional<uint8_t> payload_type() const override {
    return s_->with([&] { return s_->payload_type; });
  }
  Result<void, std::string> write(uint8_t pt, int64_t, uint64_t media_time, ByteView) override {
    std::lock_guard lock(s_->mu);
    s_->writes.emplace_back(pt, media_time);
    return {};
  }
  // Keeps the low 32 bits, as an RTP timestamp wraps around.
  uint32_t rtp_timestamp(uint64_t media_time) const override { return static_cast<uint32_t>(media_time); }

 private:
  Result<rtc::Offer, std::string> offer(std::string_view what) {
    std::lock_guard lock(s_->mu);
    uint64_t id = s_->next_offer++;
    return rtc::Offer{fmt::format("v=0 {} {}", what, id), rtc::PendingOffer{id}};
  }
  std::shared_ptr<RtcScript> s_;
  MonoTime now_;
};

// The relay's half of the script. The session's loop polls the relay once per full pass, so
// counting polls lets a test wait for real progress instead of guessing a time.
struct RelayScript {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t polls = 0;
  std::chrono::milliseconds longest_wait{0};
  std::optional<std::string> poll_error;
  bool closed = false;
  // Allocations by host, in order: (host, username, password, timeout).
  std::vector<std::tuple<std::string, std::string, std::string, std::chrono::milliseconds>> allocations;
  std::map<std::string, std::string> failing_hosts;  // host -> error

  // Waits until the loop has made `n` more passes.
  bool wait_passes(uint64_t n) {
    std::unique_lock lock(mu);
    // Counts from the present number, so earlier passes do not help. The wait gives up with false
    // after five real seconds, for instance when the thread has ended.
    uint64_t until = polls + n;
    return cv.wait_for(lock, 5s, [&] { return polls >= until; });
  }
};

class ScriptedRelay final : public MediaRelay {
 public:
  explicit ScriptedRelay(std::shared_ptr<RelayScript> s) : s_(std::move(s)) {}
  // Differs from local_addr(), so a host address slipping into the candidates would show.
  turn::SocketAddress relayed_addr() const override { return *turn::SocketAddress::parse("203.0.113.7:50000"); }
  turn::SocketAddress local_addr() const override { return *turn::SocketAddress::parse("192.168.1.20:40000"); }
  Result<std::vector<turn::TurnPacket>, std::string> poll(std::chrono::milliseconds wait) override {
    // A real nap of 1 ms takes the place of the asked wait: the clock is fake, and with no nap at
    // all the loop would spin. It comes before the lock, so the test can reach the script
    // meanwhile.
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(s_->mu);
    // Counted and announced before the error check, so a failing poll still wakes wait_passes().
    ++s_->polls;
    s_->longest_wait = std::max(s_->longest_wait, wait);
    s_->cv.notify_all();
    if (s_->poll_error) return err(*s_->poll_error);
    return std::vector<turn::TurnPacket>{};
  }
  Result<void, std::string> send(const turn::SocketAddress&, ByteView) override { return {}; }
  void close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }

 private:
  std::shared_ptr<RelayScript> s_;
};

// Holds the scripts, clock and log of one session at a time. The media thread uses clock_ and logs
// through a sink that points at this fixture, so it must have ended before the fixture goes.
class MediaSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines come from the test's thread and from the media thread, hence the lock around lines_.
    previous_sink_ = diag::set_sink([this](std::string_view l) {
      std::lock_guard lock(lines_mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    // Dropping the handle ends the thread. The wait comes before the old sink is put back, because
    // the thread may log until then. With no session started there is no valid future to wait on.
    session_.reset();
    if (started_) {
      EXPECT_EQ(ended_.wait_for(5s), std::future_status::ready) << "the media thread ended";
    }
    diag::set_sink(std::move(previous_sink_));
  }

  // A new session with new scripts, once the last one's thread has ended.
  void fresh() {
    session_.reset();
    if (started_) {
      ASSERT_TRUE(ended_within(5s));
    }
    rtc_ = std::make_shared<RtcScript>();
    relay_ = std::make_shared<RelayScript>();
    events_ = std::make_shared<RecordingEvents>();
    // A promise can be fulfilled once and give out its future once, so each session needs its own.
    // host_ and clock_ carry over from the last session.
    ended_promise_ = std::make_shared<std::promise<void>>();
    started_ = false;
    std::lock_guard lock(lines_mu_);
    lines_.clear();
  }

  // The closures hold the script objects that are current at this call, so after fresh() a new set
  // of deps is needed to reach the new scripts.
  MediaDeps deps() {
    MediaDeps d;
    d.clock = &clock_;
    d.allocate = [relay = relay_](
                     const turn::TurnUrl& url, std::string_view user, std::string_view pass,
                     std::chrono::milliseconds timeout) -> Result<std::unique_ptr<MediaRelay>, std::string> {
      std::lock_guard lock(relay->mu);
      relay->allocations.emplace_back(url.host, user, pass, timeout);
      if (auto f = relay->failing_hosts.find(url.host); f != relay->failing_hosts.end()) return err(f->second);
      return std::unique_ptr<MediaRelay>(std::make_unique<ScriptedRelay>(relay));
    };
    d.new_rtc = [rtc = rtc_](MonoTime now) -> Result<std::unique_ptr<MediaRtc>, std::string> {
      return std::unique_ptr<MediaRtc>(std::make_unique<ScriptedRtc>(rtc, now));
    };
    d.open_audio = [host = host_] { return audio::open_call_audio(*host); };
    // Fulfilled in the last step of run(), after audio, stack and relay are destroyed, so a ready
    // ended_ means the session has let go of them.
    d.on_thread_end = [done = ended_promise_] { done->set_value(); };
    return d;
  }

  TurnCredentials creds(std::vector<std::string> urls = {"turn:turn.example:3478"}) {
    return TurnCredentials{std::move(urls), "alice", SecretBytes(as_bytes("s3cret-pass"))};
  }

  void start(TurnCredentials c, MediaDeps d) {
    // Taking the future works once per promise, so a second start() in one test needs fresh()
    // before it.
    ended_ = ended_promise_->get_future();
    session_ = start_media_session(c, events_, std::move(d));
    ASSERT_TRUE(session_);
    started_ = true;
  }
  void start() { start(creds(), deps()); }

  // Turns the callback into a blocking call. The lambda refers to the local promise, which stays
  // alive because get() waits for the reply. It works on whichever thread the reply runs, but a
  // command left unanswered would hang the test.
  Result<std::string, std::string> offer() {
    std::promise<Result<std::string, std::string>> p;
    session_->create_offer([&](Result<std::string, std::string> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  }
  Result<std::string, std::string> accept(std::string sdp) {
    std::promise<Result<std::string, std::string>> p;
    session_->accept_offer(std::move(sdp), [&](Result<std::string, std::string> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  }
  std::optional<std::string> answer(std::string sdp) {
    std::promise<std::optional<std::string>> p;
    session_->apply_answer(std::move(sdp), [&](std::optional<std::string> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  }
  Result<std::string, std::string> restart(uint32_t epoch) {
    std::promise<Result<std::string, std::string>> p;
    session_->restart_ice(epoch, [&](Result<std::string, std::string> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  }
  bool ended_within(std::chrono::milliseconds d) { return ended_.wait_for(d) == std::future_status::ready; }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mu_);
    return lines_;
  }
  // Advances the fake clock and lets the loop see it.
  void advance(std::chrono::milliseconds d) {
    clock_.advance(d);
    // The loop reads the clock after a poll returns, so the second poll counted from here shows
    // that one whole pass has run at the new time. The third leaves room.
    ASSERT_TRUE(relay_->wait_passes(3));
  }
  // 10 ms blocks of a tone into the capture stream.
  void capture(size_t blocks) {
    auto stream = host_->wait_started(0);
    ASSERT_TRUE(stream);
    // 480 samples in 10 ms make 48,000 a second, so two blocks cover the 960 by which media time
    // moves from one packet to the next.
    std::vector<int16_t> block(480, 3000);
    for (size_t i = 0; i < blocks; ++i)
      stream->data(audio::SampleBlock{audio::SampleFormat::I16, block.data(), block.size()});
  }

  FakeClock clock_;
  std::shared_ptr<RtcScript> rtc_ = std::make_shared<RtcScript>();
  std::shared_ptr<RelayScript> relay_ = std::make_shared<RelayScript>();
  std::shared_ptr<audio::testing::ScriptedHost> host_ = std::make_shared<audio::testing::ScriptedHost>();
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<MediaSession> session_;
  std::shared_ptr<std::promise<void>> ended_promise_ = std::make_shared<std::promise<void>>();
  std::future<void> ended_;
  bool started_ = false;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
  diag::Sink previous_sink_;
};

// The cases are no URL at all, a password of whitespace, a blank user name, and a stun: URL beside
// a good one. Each is refused before a thread is spawned, so the log line is there when the call
// returns.
TEST_F(MediaSessionTest, BlankCredentialsOrAnyNonTurnUrlStartNothing) {
  struct Case {
    TurnCredentials creds;
    std::string line;
  } cases[] = {
      {{{}, "alice", SecretBytes(as_bytes("pw"))}, "[TALVIR_CALL] media skip blank turn"},
      {{{"turn:a.example"}, "alice", SecretBytes(as_bytes(" \t\n"))}, "[TALVIR_CALL] media skip blank turn"},
      {{{"turn:a.example"}, "  ", SecretBytes(as_bytes("pw"))}, "[TALVIR_CALL] media skip blank turn"},
      {{{"turn:a.example:3478", "stun:b.example:3478"}, "alice", SecretBytes(as_bytes("pw"))},
       "[TALVIR_CALL] media skip non-turn urls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    lines_.clear();
    EXPECT_FALSE(start_media_session(c.creds, events_, deps()));
    EXPECT_EQ(lines(), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(relay_->allocations.empty()) << "no thread, no allocation";
}

TEST_F(MediaSessionTest, AServerThatFailsIsLoggedByHostAndTheNextOneIsUsed) {
  relay_->failing_hosts["down.example"] = "turn timeout";
  start(creds({"turn:down.example:3478", "turns:up.example:5349", "turn:spare.example"}), deps());
  // The reply comes from the loop, which begins after set_up(), so allocations and local
  // candidates are complete once it is in.
  ASSERT_TRUE(offer().ok());
  using Alloc = std::tuple<std::string, std::string, std::string, std::chrono::milliseconds>;
  // The third server is absent, because the second allocation succeeded and ended the search.
  EXPECT_EQ(relay_->allocations, (std::vector<Alloc>{{"down.example", "alice", "s3cret-pass", 10'000ms},
                                                     {"up.example", "alice", "s3cret-pass", 10'000ms}}));
  EXPECT_EQ(lines(), std::vector<std::string>{"[TALVIR_CALL] turn allocate down.example: turn timeout"});
  // The relay address is the one local candidate; the host address behind it
  // goes nowhere.
  rtc::Candidate relay{"1", 1, "udp", 0xFFFFFF, "203.0.113.7", 50000, "relay"};
  // 0xFFFFFF is kRelayPriority worked out: 65535 shifted left by 8 is 0xFFFF00, and 255 fills the
  // low byte.
  EXPECT_EQ(rtc_->with([&] { return rtc_->local; }), std::vector<rtc::Candidate>{relay});
}

// The offer may be queued during set-up, and then the thread answers it while ending, or it may
// come after the end, and then the handle does. Both give the same text, so the test does not
// depend on timing.
TEST_F(MediaSessionTest, SetUpFailuresAreReportedOnceAndAnswerWhatWasQueued) {
  struct Case {
    std::string name;
    std::function<void(MediaDeps&)> script;
    std::string event;
    std::string line;
  } cases[] = {
      {"no server", [this](MediaDeps&) { relay_->failing_hosts["turn.example"] = "allocate: auth loop"; },
       "failed turn_unavailable", "[TALVIR_CALL] turn allocate turn.example: allocate: auth loop"},
      {"codec",
       [](MediaDeps& d) {
         d.new_codec = [] { return Result<audio::OpusPair, std::string>(err(std::string("opus: bad"))); };
       },
       "failed codec", "[TALVIR_CALL] opus: bad"},
      {"candidate", [this](MediaDeps&) { rtc_->refuse_local = "not a relay"; }, "failed candidate",
       "[TALVIR_CALL] relayed candidate: not a relay"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaDeps d = deps();
    // Runs after deps(), so it can swap a dependency, and before start(), so the thread finds the
    // script complete.
    c.script(d);
    start(creds(), std::move(d));
    auto r = offer();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "media closed");
    ASSERT_TRUE(ended_within(5s));
    EXPECT_EQ(events_->seen(), Seen{c.event});
    EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    // The thread is gone: the handle answers at once.
    EXPECT_FALSE(session_->add_candidates({"candidate:1 1 udp 1 10.0.0.1 9 typ host", 0, ""}));
    EXPECT_FALSE(session_->start_audio(true));
    fresh();
  }
}

TEST_F(MediaSessionTest, AnswersNeedThePendingOfferWhichAnyAnswerConsumes) {
  start();
  auto no = answer("v=0 answer");
  EXPECT_EQ(no, "no pending offer");
  auto o = offer();
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(*o, "v=0 offer 1");
  EXPECT_EQ(answer("not sdp"), "answer: sdp: no version line");
  EXPECT_EQ(answer("v=0 answer"), "no pending offer") << "a refused answer consumed the offer";

  ASSERT_TRUE(offer().ok());
  rtc_->with([&] { return rtc_->accept_error = "sdp: dtls role changed"; });
  EXPECT_EQ(answer("v=0 answer"), "apply: sdp: dtls role changed");
  rtc_->with([&] { return rtc_->accept_error.reset(), 0; });

  // A restart's offer replaces the pending one.
  ASSERT_TRUE(offer().ok());
  auto r = restart(1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "v=0 restart 4");
  EXPECT_EQ(answer("v=0 answer"), std::nullopt);
  // Offer 1 was used up by an answer that failed to parse and so did not reach the stack. Offer 2
  // reached it and was refused, offer 3 was replaced by the restart, and the restart's offer has
  // id 4.
  EXPECT_EQ(rtc_->with([&] { return rtc_->answered_offers; }), (std::vector<uint64_t>{2, 4}));
  // A reply goes out before its "done", and the loop polls again only after the command is
  // finished, so a new poll means the last report is recorded.
  ASSERT_TRUE(relay_->wait_passes(2));
  EXPECT_EQ(events_->seen(), (Seen{"done", "done", "done", "done"})) << "after each offer";
}

TEST_F(MediaSessionTest, RestartWithEpochZeroNeverReachesTheThread) {
  start();
  auto r = restart(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid ICE restart");
  ASSERT_TRUE(relay_->wait_passes(2));
  EXPECT_EQ(rtc_->with([&] { return rtc_->restarts; }), 0);
  // Shows that the refused restart left no pending offer behind either.
  EXPECT_EQ(answer("v=0 answer"), "no pending offer");
}

// The order of the cases matters: audio_mid_ stays once set, so the offer with video alone must
// come before the one that succeeds, or it would be answered too. The first two stop at parsing
// and in the stack, told apart by their "offer: " and "accept: " prefixes.
TEST_F(MediaSessionTest, OffersAreAnsweredOnlyWithTheirAudioLine) {
  start();
  struct Case {
    std::string sdp;
    std::optional<std::string> accept_error;
    Result<std::string, std::string> want;
  } cases[] = {
      {"garbage", {}, err(std::string("offer: sdp: no version line"))},
      {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\n", "sdp: no fingerprint",
       err(std::string("accept: sdp: no fingerprint"))},
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\n", {}, err(std::string("offered audio unavailable"))},
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid: x1 \r\n",
       {},
       std::string("v=0 answer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sdp);
    rtc_->with([&] { return rtc_->accept_error = c.accept_error; });
    auto got = accept(c.sdp);
    ASSERT_EQ(got.ok(), c.want.ok()) << (got.ok() ? *got : got.error());
    EXPECT_EQ(got.ok() ? *got : got.error(), c.want.ok() ? *c.want : c.want.error());
  }
  // The report follows the reply on the media thread.
  ASSERT_TRUE(relay_->wait_passes(2));
  EXPECT_EQ(events_->seen(), Seen{"done"}) << "only the answer made";
}

TEST_F(MediaSessionTest, AnOfferWithoutAMidTakesTheStacksAudioLine) {
  start();
  // The event is taken either by the running loop before the offer arrives or by drive_rtc() while
  // the offer is handled. audio_mid_ gets set both ways.
  rtc_->push(rtc::SessionEvent(rtc::MediaAdded{"audio"}));
  auto got = accept("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n");
  ASSERT_TRUE(got.ok()) << got.error();
}

TEST_F(MediaSessionTest, CandidatesAreReadFromTheFirstTextThenTheSecond) {
  start();
  const std::string a = "candidate:1 1 udp 2130706431 198.51.100.1 4000 typ host";
  const std::string b = "candidate:2 1 udp 16777215 198.51.100.2 5000 typ relay raddr 0.0.0.0 rport 0";
  // In the first call neither text parses, yet the reply is true and nothing is added. In the
  // second the first text is taken and "0" is not read. In the third the empty text makes way for
  // the second.
  EXPECT_TRUE(session_->add_candidates({"not a candidate", 0, "neither"}));
  EXPECT_TRUE(session_->add_candidates({a, 0, "0"}));
  EXPECT_TRUE(session_->add_candidates({"", 0, b}));
  // add_candidates() returns after the thread's reply, so the list can be checked without waiting
  // for a pass.
  EXPECT_EQ(rtc_->with([&] { return rtc_->remote; }), (std::vector<std::string>{a, b}));
}

// Goes through the states in turn: not started, failed to open, running, stopped. Muting succeeds
// in the running state alone, and a failed start does not stand in the way of another try.
TEST_F(MediaSessionTest, AudioSwitchesAnswerByState) {
  host_->input->build_error = "no such device";
  start();
  EXPECT_FALSE(session_->set_muted(true)) << "no audio yet";
  EXPECT_FALSE(session_->start_audio(true));
  EXPECT_EQ(lines(), std::vector<std::string>{"[TALVIR_CALL] audio open: no such device"});
  host_->input->build_error.reset();
  EXPECT_TRUE(session_->start_audio(true));
  EXPECT_TRUE(session_->set_muted(true));
  EXPECT_TRUE(session_->start_audio(false));
  EXPECT_FALSE(session_->set_muted(false)) << "audio stopped";
  EXPECT_TRUE(host_->streams()[0]->closed) << "stopping closes the devices";
}

TEST_F(MediaSessionTest, AfterCloseTheHandleAnswersWithoutTheThread) {
  start();
  EXPECT_TRUE(session_->start_audio(true));
  session_->close();
  session_->close();
  // Answered in the handle from closed_, without the queue: stopping is already true, and starting
  // can no longer happen.
  EXPECT_TRUE(session_->start_audio(false));
  EXPECT_FALSE(session_->start_audio(true));
  // The reply may come from the ending thread or from the handle, depending on how far the thread
  // has got; the text is the same.
  auto o = offer();
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), "media closed");
  EXPECT_FALSE(session_->set_muted(true));
  ASSERT_TRUE(ended_within(5s));
  EXPECT_TRUE(relay_->closed);
  EXPECT_TRUE(host_->streams()[0]->closed);
  // The queue has ended by now and hands the command back, so this reply runs on the test's own
  // thread.
  EXPECT_EQ(answer("v=0"), "media closed");
  EXPECT_TRUE(events_->seen().empty()) << "closing is no failure";
}

TEST_F(MediaSessionTest, DroppingTheHandleEndsTheThread) {
  start();
  // No CloseCmd is sent here: the loop ends when take_for() reports an empty queue whose handle is
  // gone.
  session_.reset();
  EXPECT_TRUE(ended_within(5s));
}

TEST_F(MediaSessionTest, ADisconnectionUnderThreeSecondsIsForgiven) {
  start();
  // handle_event() has no branch for this state, so it adds nothing to the events.
  rtc_->ice(IceState::Checking);
  rtc_->ice(IceState::Connected);
  ASSERT_TRUE(events_->wait_count(1));
  rtc_->ice(IceState::Disconnected);
  // Moves no time but lets the loop stamp the disconnection first. Otherwise the clock could jump
  // before the event is read, and the 2500 ms would not count.
  advance(0ms);
  advance(2500ms);
  EXPECT_EQ(events_->seen(), Seen{"connected"});
  rtc_->ice(IceState::Connected);
  ASSERT_TRUE(events_->wait_count(2));
  // This is 3500 ms after the disconnection, past the 3000 ms limit, but the reconnection has
  // cleared the start time.
  advance(1000ms);
  EXPECT_EQ(events_->seen(), (Seen{"connected", "connected"}));
  EXPECT_LE(relay_->longest_wait, 10ms);
}

TEST_F(MediaSessionTest, EachDisconnectionOfThreeSecondsIsOneLoss) {
  start();
  rtc_->ice(IceState::Connected);
  for (int round = 0; round < 2; ++round) {
    rtc_->ice(IceState::Disconnected);
    advance(0ms);
    // Exactly 3000 ms reaches the limit, as the comparison is >=. The second 3000 ms adds nothing,
    // since the report cleared the start time.
    advance(3000ms);
    advance(3000ms);
    rtc_->ice(IceState::Connected);
    advance(0ms);
  }
  EXPECT_EQ(events_->seen(), (Seen{"connected", "lost", "connected", "lost", "connected"}));
}

TEST_F(MediaSessionTest, NeverConnectedFailsOnceAndTheLoopGoesOn) {
  start();
  rtc_->ice(IceState::Disconnected);
  advance(0ms);
  // Besides moving the clock this waits for further passes, and the last of them show the loop
  // running on after the failure is reported.
  advance(3000ms);
  EXPECT_EQ(events_->seen(), Seen{"failed media"});
  {
    std::lock_guard lock(relay_->mu);
    // Ends the loop through a path that calls fail_once() again; the latch set by the first
    // failure keeps it silent.
    relay_->poll_error = "turn closed";
  }
  ASSERT_TRUE(ended_within(5s));
  EXPECT_EQ(events_->seen(), Seen{"failed media"}) << "reported once";
}

TEST_F(MediaSessionTest, ATurnReadErrorEndsTheSession) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected);
    start();
    if (connected) {
      rtc_->ice(IceState::Connected);
      // Makes sure ever_connected_ is set before the read fails. The same error then counts as a
      // loss, recorded as "lost failed", rather than as a failure.
      ASSERT_TRUE(events_->wait_count(1));
    }
    {
      std::lock_guard lock(relay_->mu);
      relay_->poll_error = "turn closed";
    }
    ASSERT_TRUE(ended_within(5s));
    EXPECT_EQ(events_->seen(), connected ? (Seen{"connected", "lost failed"}) : Seen{"failed media"});
    EXPECT_EQ(lines(), std::vector<std::string>{"[TALVIR_CALL] turn: turn closed"});
    // Leaving the loop leads through shut_down(), which closes the relay even though its poll has
    // failed.
    EXPECT_TRUE(relay_->closed);
    fresh();
  }
}

TEST_F(MediaSessionTest, ASessionErrorIsOneFailureAndTheEnd) {
  start();
  rtc_->with([&] { return rtc_->poll_error = "dtls: fingerprint mismatch"; });
  ASSERT_TRUE(ended_within(5s));
  EXPECT_EQ(events_->seen(), Seen{"failed media"});
  // One line although the error stays set: shut_down() polls the stack again but stops at an error
  // without logging.
  EXPECT_EQ(lines(), std::vector<std::string>{"[TALVIR_CALL] rtc: dtls: fingerprint mismatch"});
}

TEST_F(MediaSessionTest, MutedAudioKeepsTheMediaTimeRunning) {
  start();
  // A frame that arrives before audio starts names the sending payload type.
  rtc_->push(rtc::SessionEvent(rtc::MediaData{"0", 100, 0, Bytes{0xF8, 0xFF, 0xFE}}));
  ASSERT_TRUE(offer().ok());
  rtc_->ice(IceState::Connected);
  ASSERT_TRUE(session_->start_audio(true));
  // One audio tick takes up to four frames, so four blocks can go in the first 5 ms step; the
  // second step gives the loop another tick.
  auto step = [&](size_t blocks) {
    capture(blocks);
    advance(5ms);
    advance(5ms);
  };
  step(4);
  ASSERT_TRUE(session_->set_muted(true));
  step(4);
  ASSERT_TRUE(session_->set_muted(false));
  step(2);
  using W = std::pair<uint8_t, uint64_t>;
  // Four blocks make two packets, at 0 and 960. The four muted blocks use up 1920 and 2880 without
  // a write, so sending resumes at 3840. Type 100 comes from the received frame, not from the
  // stack's default of 111.
  EXPECT_EQ(rtc_->with([&] { return rtc_->writes; }), (std::vector<W>{{100, 0}, {100, 960}, {100, 3840}}));
}

}  // namespace desktop_call_media_session_test
}  // namespace talvir::desktop::call::media
