// Two talvir-media-probe processes calling each other through coturn, each
// with its own HOME whose ALSA devices are FIFOs pumped by this test.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "call/audio/call_audio.h"
#include "call/audio/testing/fifo_alsa.h"
#include "tests/servers/coturn_suite.h"

namespace media_probe_test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

// The environment and arguments are built before the fork: the child only
// redirects and executes.
Child spawn(const std::vector<std::string>& argv, const fs::path& home) {
  std::vector<std::string> env_text{"HOME=" + home.string(), "XDG_DATA_DIRS=", "PATH=/usr/bin:/bin"};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env_text.push_back(std::string("ASAN_OPTIONS=") + asan);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  env.push_back(nullptr);
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to[0], 0);
    ::dup2(from[1], 1);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  return {pid, to[1], from[0]};
}

struct Played {
  std::mutex mu;
  std::vector<std::pair<Steady::time_point, std::vector<int16_t>>> chunks;  // 10 ms each, as read
  std::vector<int16_t> echo;  // the last chunk, for the next 10 ms of capture
};

constexpr double kToneAmplitude = 8000;

// Of what A sent before its mute, what B can still play after it, in
// samples: what B's playback queue held and, should the relay hold packets
// back and let them go at once, a second queue of them (the queue keeps the
// newest), with B's device buffer (4 periods), the FIFO and the chunk being
// read. Counted in samples played, it does not grow with a stall.
constexpr size_t kMuteTailSamples = 2 * talvir::audio::kPlaybackQueueMax + 4 * talvir::audio::testing::kPumpChunk +
                                    talvir::audio::testing::kPlaybackFifoBytes / 2 +
                                    2 * talvir::audio::testing::kPumpChunk;
// A sample this loud is the far side's tone, not silence or codec noise.
constexpr int kLoud = 300;
// A's tone in this many of B's packets (20 ms each) is B hearing A: the
// test mutes A only then.
constexpr size_t kHeardPackets = 25;
// B has caught up with A's mute once it has played one of A's packets from
// this long before it (in RTP units): what A sent after the mute would come
// next. A busy B plays what it receives seconds late, so samples played
// alone do not tell that it has got that far.
constexpr uint32_t kCaughtUpSpan = 10 * 960;

// The amplitude of the `hz` component of `x` (a single-bin DFT).
double tone_amplitude(std::span<const int16_t> x, double hz) {
  if (x.empty()) return 0;
  double re = 0, im = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double w = 2 * M_PI * hz * static_cast<double>(n) / 48000;
    re += x[n] * std::cos(w);
    im += x[n] * std::sin(w);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(x.size());
}

// Level relative to the tone as sent, in dB; -99 for nothing.
double relative_db(double amplitude) { return amplitude > 0 ? 20 * std::log10(amplitude / kToneAmplitude) : -99; }

struct Level {
  double mean_db, weakest_db;
};

// A tone's level in what was played, in 100 ms blocks, so that a gap or a
// jump in the stream does not read as a weaker tone.
Level level_of(std::span<const int16_t> played, double hz) {
  double sum = 0, weakest = kToneAmplitude;
  size_t blocks = 0;
  for (size_t at = 0; at + 4800 <= played.size(); at += 4800, ++blocks) {
    const double a = tone_amplitude(played.subspan(at, 4800), hz);
    sum += a;
    weakest = std::min(weakest, a);
  }
  if (blocks == 0) return {-99, -99};
  return {relative_db(sum / static_cast<double>(blocks)), relative_db(weakest)};
}

class MediaProbeTest : public talvir::tests::CoturnSuite<MediaProbeTest> {
 protected:
  void SetUp() override {
    CoturnSuite::SetUp();
    if (HasFatalFailure()) return;
    // A probe that has ended fails the test's write to it, not the test.
    ::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < 2; ++i) {
      dirs_[i] =
          fs::temp_directory_path() / fmt::format("media_probe_{}_{}_{}", getpid(),
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name(), i);
      auto f = talvir::audio::testing::FifoAlsa::create(dirs_[i]);
      ASSERT_TRUE(f.ok()) << f.error();
      fifos_[i] = std::move(f).value();
    }
  }
  // Fresh FIFOs and records for a further call in the same test: a FIFO
  // keeps what the last child did not read.
  void fresh() {
    for (int i = 0; i < 2; ++i) {
      fifos_[i].reset();
      auto f = talvir::audio::testing::FifoAlsa::create(dirs_[i]);
      ASSERT_TRUE(f.ok()) << f.error();
      fifos_[i] = std::move(f).value();
      played_[i].chunks.clear();
      played_[i].echo.clear();
      lines_[i].clear();
      played_at_[i].clear();
      loud_packets_[i] = 0;
      status_[i] = -1;
    }
  }
  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      fifos_[i].reset();
      fs::remove_all(dirs_[i]);
    }
  }

  // Runs both probes, carrying each one's signalling lines to the other;
  // gives every line each printed, with the time it was read.
  void call(const std::vector<std::string>& offer_args, const std::vector<std::string>& answer_args) {
    const std::vector<std::string> common{"--turn", "turn:127.0.0.1:" + std::to_string(server_->port()),
                                          "--user", server_->user(),
                                          "--pass", server_->password()};
    Child c[2];
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> argv{MEDIA_PROBE, "--role", i == 0 ? "offer" : "answer"};
      argv.insert(argv.end(), common.begin(), common.end());
      const auto& extra = i == 0 ? offer_args : answer_args;
      argv.insert(argv.end(), extra.begin(), extra.end());
      c[i] = spawn(argv, dirs_[i]);
      ASSERT_GT(c[i].pid, 0);
    }
    for (int i = 0; i < 2; ++i) {
      fifos_[i]->start_pump(
          [this, i, hz = kToneHz[i], on = talking_[i], phase = size_t{0}](std::span<int16_t> chunk) mutable {
            std::lock_guard lock(played_[i].mu);
            std::vector<int16_t>& echo = played_[i].echo;
            for (size_t n = 0; n < chunk.size(); ++n) {
              double v = on ? kToneAmplitude * std::sin(2 * M_PI * hz * static_cast<double>(phase++) / 48000) : 0;
              if (n < echo.size()) v += echo_gain_ * echo[n];
              chunk[n] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
            }
            echo.clear();
          },
          [this, i](std::span<const int16_t> chunk) {
            std::lock_guard lock(played_[i].mu);
            played_[i].chunks.emplace_back(Steady::now(), std::vector<int16_t>(chunk.begin(), chunk.end()));
            played_[i].echo.assign(chunk.begin(), chunk.end());
          });
    }
    std::string buffer[2];
    bool open[2] = {true, true};
    const auto deadline = Steady::now() + 120s;
    while ((open[0] || open[1]) && Steady::now() < deadline) {
      if (mute_after_) drive_mute(c[0].in, c[1].in);
      pollfd p[2] = {{c[0].out, POLLIN, 0}, {c[1].out, POLLIN, 0}};
      if (::poll(p, 2, 10) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[8192];
        ssize_t n = ::read(c[i].out, buf, sizeof buf);
        if (n <= 0) {
          open[i] = false;
          continue;
        }
        buffer[i].append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = buffer[i].find('\n')) != std::string::npos;) {
          std::string line = buffer[i].substr(0, nl + 1);
          buffer[i].erase(0, nl + 1);
          json j = json::parse(line, nullptr, false);
          ASSERT_TRUE(j.is_object()) << line;
          if (j.contains("played") && j.value("peak", 0) > kLoud) ++loud_packets_[i];
          if (i == 0 && j.value("event", "") == "muted") a_loud_at_mute_ = loud_packets_[0];
          lines_[i].emplace_back(Steady::now(), j);
          played_at_[i].push_back({played_count(0), played_count(1)});
          if (j.contains("type")) (void)!::write(c[1 - i].in, line.data(), line.size());
        }
      }
    }
    if (relay_frozen_) {
      ::kill(server_->pid(), SIGCONT);
      relay_frozen_ = false;
    }
    for (int i = 0; i < 2; ++i) {
      if (open[i]) ::kill(c[i].pid, SIGKILL);
      int status = 0;
      ::waitpid(c[i].pid, &status, 0);
      status_[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ::close(c[i].in);
      ::close(c[i].out);
      fifos_[i]->stop_pump();
    }
  }

  // With `mute_after_` set the test mutes A, on events rather than on a
  // clock: once that long has gone since A's connection and B has heard A's
  // tone for half a second. With `freeze_relay_` coturn stops half a second
  // before and goes on half a second after A said it muted (a second at
  // least). Both sides close once each has played on for its judgement.
  void drive_mute(int a_in, int b_in) {
    const auto a = first_connected(0);
    if (!a || closed_) return;
    const auto now = Steady::now();
    if (!mute_sent_) {
      const auto due = *a + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(*mute_after_));
      if (now < due || loud_packets(1) < kHeardPackets) return;
      if (freeze_relay_ && !relay_frozen_) {
        ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
        relay_frozen_ = true;
        frozen_at_ = now;
        return;
      }
      if (freeze_relay_ && now < frozen_at_ + 500ms) return;
      const std::string line = "{\"control\":\"mute\"}\n";
      ASSERT_EQ(::write(a_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      mute_sent_ = true;
      return;
    }
    const auto muted = line_time(0, "muted");
    if (!muted) return;
    if (relay_frozen_) {
      if (now < std::max(*muted + 500ms, frozen_at_ + 1s)) return;
      ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
      relay_frozen_ = false;
      using std::chrono::milliseconds;
      std::printf("coturn stopped %lld ms before A's mute was read, for %lld ms\n",
                  static_cast<long long>(std::chrono::duration_cast<milliseconds>(*muted - frozen_at_).count()),
                  static_cast<long long>(std::chrono::duration_cast<milliseconds>(now - frozen_at_).count()));
    }
    const auto b_mark = played_when(0, "muted", 1), a_mark = played_when(0, "muted", 0);
    if (played_count(1) < *b_mark + kMuteTailSamples + 60000 || played_count(0) < *a_mark + 60000) return;
    // B has played A's last audio before the mute, and a second on since.
    const auto caught_up = b_caught_up();
    if (!caught_up || played_count(1) < *caught_up + kMuteTailSamples + 48000) return;
    // B's tone, the other way, has reached A again since the mute.
    if (loud_packets(0) < a_loud_at_mute_ + kHeardPackets) return;
    // A restart asked for has been offered, and the call went on a second.
    size_t offers = 0;
    for (size_t n = 0; n < lines_[0].size(); ++n)
      if (lines_[0][n].second.contains("sdp") && ++offers == offers_wanted_ &&
          played_count(1) < played_at_[0][n][1] + 48000)
        return;
    if (offers < offers_wanted_) return;
    const std::string line = "{\"control\":\"close\"}\n";
    for (int fd : {a_in, b_in}) (void)!::write(fd, line.data(), line.size());
    closed_ = true;
  }
  // B's played_count() when the test read the first packet B played from
  // the last kCaughtUpSpan before A's mute, once A has said it muted.
  std::optional<size_t> b_caught_up() {
    if (caught_up_) return caught_up_;
    std::optional<uint32_t> mark;
    for (const auto& [t, j] : lines_[0])
      if (j.value("event", "") == "muted" && j.contains("rtp") && j["rtp"].is_number_unsigned())
        mark = j["rtp"].get<uint32_t>();
    if (!mark) return std::nullopt;
    for (; caught_up_scan_ < lines_[1].size(); ++caught_up_scan_) {
      const auto played = lines_[1][caught_up_scan_].second.find("played");
      if (played == lines_[1][caught_up_scan_].second.end() || !played->is_number_unsigned()) continue;
      // Serial-number order, as in the judgement.
      if (static_cast<int32_t>(played->get<uint32_t>() - *mark + kCaughtUpSpan) >= 0) {
        caught_up_ = played_at_[1][caught_up_scan_][1];
        break;
      }
    }
    return caught_up_;
  }
  // Mutes A as drive_mute() says; with `freeze`, around a stop of coturn.
  void mute_a_after(double seconds, bool freeze) {
    mute_after_ = seconds;
    freeze_relay_ = freeze;
    mute_sent_ = relay_frozen_ = closed_ = false;
    caught_up_.reset();
    caught_up_scan_ = 0;
    offers_wanted_ = 1;
  }
  // Packets side `i` said it queued for its speaker with the far side's tone.
  size_t loud_packets(int i) const { return loud_packets_[i]; }
  std::optional<Steady::time_point> line_time(int i, const std::string& event) const {
    for (const auto& [t, j] : lines_[i])
      if (j.value("event", "") == event) return t;
    return std::nullopt;
  }
  size_t played_count(int i) {
    std::lock_guard lock(played_[i].mu);
    return played_[i].chunks.size() * talvir::audio::testing::kPumpChunk;
  }
  // Everything side `i` played, in order.
  std::vector<int16_t> played_all(int i) {
    std::lock_guard lock(played_[i].mu);
    std::vector<int16_t> out;
    for (const auto& [t, c] : played_[i].chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  // How many samples side `of` had played when the test read side `i`'s
  // line with this event: any sample after it was sent after the event.
  std::optional<size_t> played_when(int i, const std::string& event, int of) const {
    for (size_t n = 0; n < lines_[i].size(); ++n)
      if (lines_[i][n].second.value("event", "") == event) return played_at_[i][n][of];
    return std::nullopt;
  }
  static int peak_of(std::span<const int16_t> x) {
    int peak = 0;
    for (int16_t v : x) peak = std::max(peak, std::abs(static_cast<int>(v)));
    return peak;
  }
  // A's mute as B heard it, by RTP timestamp rather than in time: A says
  // from which timestamp it withholds its audio, B which packets it queued
  // for its speaker. B heard A's tone in packets from before the mute, and
  // none from the mute on carries it. Packets from before it may come late
  // (a stalled relay, a busy machine): that is audio in flight. B has
  // played on for a second past what was in flight when it is judged.
  void expect_b_heard_a_mute() {
    const auto muted = lines(0, "event");
    const auto it = std::find_if(muted.begin(), muted.end(), [](const json& j) { return j["event"] == "muted"; });
    ASSERT_NE(it, muted.end()) << dump(0);
    ASSERT_TRUE((*it)["rtp"].is_number_unsigned()) << it->dump();
    const uint32_t mark = (*it)["rtp"];
    const auto b_mark = played_when(0, "muted", 1);
    ASSERT_TRUE(b_mark);
    ASSERT_GT(played_count(1), *b_mark + kMuteTailSamples + 48000) << "B kept playing";
    size_t before = 0, after = 0, late = 0;
    for (size_t n = 0; n < lines_[1].size(); ++n) {
      const json& j = lines_[1][n].second;
      if (!j.contains("played") || j.value("peak", 0) <= kLoud) continue;
      // Serial-number order: the timestamps start anywhere and may wrap.
      if (static_cast<int32_t>(j["played"].get<uint32_t>() - mark) >= 0) {
        ++after;
      } else {
        ++before;
        if (played_at_[1][n][1] > *b_mark) ++late;
      }
    }
    std::printf("B's loud packets from A: %zu before the mute (%zu of them queued after it was read), %zu after\n",
                before, late, after);
    EXPECT_GE(before, kHeardPackets) << "A's tone reached B before the mute";
    EXPECT_EQ(after, 0u) << "nothing from A after the mute";
  }

  std::vector<json> lines(int i, const std::string& key) const {
    std::vector<json> out;
    for (const auto& [t, j] : lines_[i])
      if (j.contains(key)) out.push_back(j);
    return out;
  }
  std::optional<Steady::time_point> first_connected(int i) const {
    for (const auto& [t, j] : lines_[i])
      if (j.value("event", "") == "connected") return t;
    return std::nullopt;
  }
  // What side `i` played between two instants, in order.
  std::vector<int16_t> played_between(int i, Steady::time_point from, Steady::time_point to) {
    std::lock_guard lock(played_[i].mu);
    std::vector<int16_t> out;
    for (const auto& [t, c] : played_[i].chunks)
      if (t >= from && t < to) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  // The loudest sample played by side `i` between two instants.
  int peak_between(int i, Steady::time_point from, Steady::time_point to) {
    int peak = 0;
    for (int16_t s : played_between(i, from, to)) peak = std::max(peak, std::abs(static_cast<int>(s)));
    return peak;
  }
  Steady::time_point after_connected(int i, double seconds) const {
    return *first_connected(i) + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  }
  std::string dump(int i) const {
    std::string s;
    for (const auto& [t, j] : lines_[i])
      if (!j.contains("played")) s += j.dump().substr(0, 200) + "\n";
    return s;
  }
  void expect_ok(int i) {
    ASSERT_EQ(status_[i], 0) << dump(i);
    const json& last = lines_[i].back().second;
    ASSERT_EQ(last.value("result", ""), "ok") << last.dump();
    // The media thread's CPU per 20 ms frame, from the side's own figures.
    const double frames = last["audio_ms"].get<double>() / 20;
    ASSERT_GT(frames, 0);
    const double per_frame_us = last["cpu_ms"].get<double>() * 1000 / frames;
    std::printf("side %d: audio %lld ms, media thread cpu %.1f ms, %.0f us per 20 ms frame\n", i,
                static_cast<long long>(last["audio_ms"].get<int64_t>()), last["cpu_ms"].get<double>(), per_frame_us);
    RecordProperty(fmt::format("cpu_us_per_frame_{}", i), std::to_string(static_cast<int>(per_frame_us)));
  }

  // Each side's microphone: its own tone, or silence when not talking.
  static constexpr double kToneHz[2] = {1000, 600};
  bool talking_[2] = {true, true};
  // How much of what a side plays its microphone picks up, 10 ms later.
  double echo_gain_ = 0;
  fs::path dirs_[2];
  std::unique_ptr<talvir::audio::testing::FifoAlsa> fifos_[2];
  Played played_[2];
  std::vector<std::pair<Steady::time_point, json>> lines_[2];
  // Both sides' played_count() when each line was read.
  std::vector<std::array<size_t, 2>> played_at_[2];
  size_t loud_packets_[2] = {0, 0};
  size_t a_loud_at_mute_ = 0;
  // B's played_count() when the test read B's first packet from just
  // before A's mute; B's lines up to caught_up_scan_ have been looked at.
  std::optional<size_t> caught_up_;
  size_t caught_up_scan_ = 0;
  std::optional<double> mute_after_;
  bool freeze_relay_ = false, mute_sent_ = false, relay_frozen_ = false, closed_ = false;
  size_t offers_wanted_ = 1;
  Steady::time_point frozen_at_{};
  int status_[2] = {-1, -1};
};

// Also with coturn stopped for a second around the mute: what it held back
// reaches B late, and the mute must still be judged right.
TEST_F(MediaProbeTest, TwoProbesTalkThroughTheRelayAndMutingSilencesOneWay) {
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "coturn stopped around the mute" : "coturn running");
    fresh();
    mute_a_after(2, frozen);
    call({"--seconds", "60"}, {"--seconds", "60"});
    mute_after_.reset();
    expect_ok(0);
    expect_ok(1);
    for (int i = 0; i < 2; ++i) {
      auto offers = lines(i, "sdp");
      ASSERT_EQ(offers.size(), 1u) << dump(i);
      const std::string sdp = offers[0]["sdp"];
      EXPECT_EQ(offers[0]["type"], i == 0 ? "offer" : "answer");
      EXPECT_NE(sdp.find(" typ relay"), std::string::npos) << sdp;
      EXPECT_EQ(sdp.find("a=candidate:"), sdp.rfind("a=candidate:")) << "one candidate";
      std::vector<std::string> events{"connected"}, got;
      if (i == 0) events.push_back("muted");
      for (const json& j : lines(i, "event")) got.push_back(j["event"]);
      EXPECT_EQ(got, events) << dump(i);
    }
    expect_b_heard_a_mute();
    // What A played after its mute: B's tone, the other way, goes on.
    const auto mark = played_when(0, "muted", 0);
    ASSERT_TRUE(mark);
    const std::vector<int16_t> a = played_all(0);
    ASSERT_GT(a.size(), *mark + 48000) << "A kept playing";
    EXPECT_GT(peak_of(std::span<const int16_t>(a).subspan(*mark)), 1000) << "B's tone kept reaching A";
  }
}

TEST_F(MediaProbeTest, AnIceRestartKeepsTheCallGoing) {
  call({"--seconds", "4", "--restart-after", "1"}, {"--seconds", "4"});
  expect_ok(0);
  expect_ok(1);
  auto offers = lines(0, "sdp"), answers = lines(1, "sdp");
  ASSERT_EQ(offers.size(), 2u) << dump(0);
  ASSERT_EQ(answers.size(), 2u) << dump(1);
  EXPECT_FALSE(offers[0].contains("epoch"));
  EXPECT_EQ(offers[1]["epoch"], 1);
  EXPECT_EQ(answers[1]["epoch"], 1);
  auto a = first_connected(0);
  ASSERT_TRUE(a);
  EXPECT_GT(peak_between(1, *a + 2500ms, *a + 4s), 1000) << "audio after the restart";
}

TEST_F(MediaProbeTest, BadArgumentsAndBlankCredentialsFail) {
  Child c = spawn(
      {MEDIA_PROBE, "--role", "answer", "--turn", "turn:127.0.0.1:9", "--user", "u", "--pass", " ", "--seconds", "1"},
      dirs_[0]);
  ::close(c.in);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out, "{\"error\":\"media session did not start\",\"result\":\"error\"}\n");
  Child bad =
      spawn({MEDIA_PROBE, "--role", "answer", "--turn", "turn:x", "--seconds", "1", "--restart-after", "1"}, dirs_[0]);
  ::close(bad.in);
  ::waitpid(bad.pid, &status, 0);
  ::close(bad.out);
  EXPECT_EQ(WEXITSTATUS(status), 2) << "only the offerer restarts";
}

// A mute and an ICE restart in one call, either first: both come, and the
// mute holds across the restart.
TEST_F(MediaProbeTest, MuteAndRestartTogetherBothCome) {
  struct Case {
    double mute, restart;
    bool frozen = false;
  };
  for (const Case& c : {Case{1.5, 3}, Case{3.5, 1}, Case{3.5, 1, true}}) {
    SCOPED_TRACE(fmt::format("mute after {} s, restart after {} s{}", c.mute, c.restart,
                             c.frozen ? ", coturn stopped around the mute" : ""));
    fresh();
    mute_a_after(c.mute, c.frozen);
    offers_wanted_ = 2;
    call({"--seconds", "60", "--restart-after", fmt::format("{}", c.restart)}, {"--seconds", "60"});
    mute_after_.reset();
    expect_ok(0);
    expect_ok(1);
    auto offers = lines(0, "sdp");
    ASSERT_EQ(offers.size(), 2u) << dump(0);
    EXPECT_EQ(offers[1]["epoch"], 1);
    expect_b_heard_a_mute();
  }
}

// Each side's tone through the other side's speaker, with that direction
// alone, both at once, and while the other side is muted (it then sends
// nothing, so the sender's echo canceller has no far end), without and
// with an echo of what each side plays in its microphone: the voice
// processing must pass the voice through in each. Without an echo nothing
// may cost the voice more than 3 dB against its direction alone (the noise
// suppressor takes its 12 dB of a steady tone in every case). With one, the
// cancellers' double talk may cost more, and a tone that comes back to its
// own sender can look like echo there, but the voice must not be cut.
TEST_F(MediaProbeTest, EachSidesVoicePassesWhateverTheOtherSideDoes) {
  struct Case {
    const char* name;
    bool a_talks, b_talks;
    std::optional<double> a_mutes;
    double echo;
  };
  // The two "alone" cases come first: the others are held against them.
  const Case cases[] = {
      {"A alone", true, false, std::nullopt, 0},
      {"B alone", false, true, std::nullopt, 0},
      {"both", true, true, std::nullopt, 0},
      {"A muted", true, true, 1.0, 0},
      {"A alone, echo", true, false, std::nullopt, 0.5},
      {"both, echo", true, true, std::nullopt, 0.5},
      {"A muted, echo", true, true, 1.0, 0.5},
  };
  constexpr int kSeconds = 6;
  std::optional<double> alone_db[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    talking_[0] = c.a_talks;
    talking_[1] = c.b_talks;
    echo_gain_ = c.echo;
    std::vector<std::string> a_args{"--seconds", std::to_string(kSeconds)};
    if (c.a_mutes) a_args.insert(a_args.end(), {"--mute-after", fmt::format("{}", *c.a_mutes)});
    call(a_args, {"--seconds", std::to_string(kSeconds)});
    expect_ok(0);
    expect_ok(1);
    ASSERT_TRUE(first_connected(0));
    // Past the start (the canceller and the noise suppressor settle) and
    // the FIFOs' delay after a mute, before either side closes.
    const auto from = after_connected(0, 2.5), to = after_connected(0, kSeconds - 0.5);
    for (int sender : {0, 1}) {
      const bool heard = sender == 0 ? c.a_talks && !c.a_mutes : c.b_talks;
      if (!heard) continue;
      const int receiver = 1 - sender;
      auto played = played_between(receiver, from, to);
      ASSERT_GT(played.size(), 48000u * 2) << "the receiver kept playing";
      const Level l = level_of(played, kToneHz[sender]);
      std::printf("voice: %-16s %c -> %c: tone %.1f dB, weakest 100 ms %.1f dB", c.name, "AB"[sender], "AB"[receiver],
                  l.mean_db, l.weakest_db);
      if (c.echo > 0)
        std::printf(", its echo back at %c %.1f dB", "AB"[sender],
                    level_of(played_between(sender, from, to), kToneHz[sender]).mean_db);
      std::printf("\n");
      if (c.echo > 0) {
        EXPECT_GT(l.mean_db, -30) << "the voice came through";
      } else if (!alone_db[sender]) {
        alone_db[sender] = l.mean_db;
      } else {
        EXPECT_GT(l.mean_db, *alone_db[sender] - 3) << "as loud as alone";
      }
    }
  }
}

}  // namespace media_probe_test
