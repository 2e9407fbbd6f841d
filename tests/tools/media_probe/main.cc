// talvir-media-probe: one side of a call's media, the real media session on
// the default ALSA devices, signalled over standard input and output.
//
//   talvir-media-probe --role offer|answer --turn URL --user U --pass P --seconds N
//                      [--mute-after S] [--restart-after S]
//
// Signalling is one JSON object a line: {"type":"offer"|"answer","sdp":…}
// (a restart's with "epoch":1), {"type":"candidate","candidate":…} and
// {"type":"end-of-candidates"}; the offerer writes first. Each report of the
// session is printed as {"event":"connected"}, {"event":"connection_lost",
// "failed":…} or {"event":"media_failed","error":…}. Audio starts at the
// first connection; the --mute-after S s later the probe mutes (and prints
// {"event":"muted","rtp":T} once nothing more is sent, T the RTP timestamp
// of the first frame it withholds), or when a line {"control":"mute"} comes
// (and closes early on {"control":"close"}); the
// --restart-after S s later (offerer only) it restarts ICE, each on its own
// clock; N s after it closes. The last line is {"result":"ok","audio_ms":…,
// "cpu_ms":…} (the media thread's CPU time), or {"result":"error",
// "error":…} with exit status 1. Each packet received and queued for the
// speaker is printed as {"played":T,"peak":P}, T its RTP timestamp and P
// its loudest sample (of 32767).
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "base/channel.h"
#include "call/media/session.h"

namespace {

using namespace talvir;
using namespace talvir::desktop::call;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

// Guards against a hang, not deadlines: a loaded machine takes its time.
constexpr auto kConnectLimit = 60s;
constexpr auto kThreadEndLimit = 30s;

void print(const json& j) {
  std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& why) {
  print({{"result", "error"}, {"error", why}});
  return 1;
}

// Everything the media thread reports runs on the main thread as a job.
using Jobs = Channel<std::function<void()>>;

class ProbeEvents final : public MediaEvents {
 public:
  explicit ProbeEvents(std::shared_ptr<Jobs> jobs, std::function<void(std::string)> on)
      : jobs_(std::move(jobs)), on_(std::move(on)) {}
  void on_local_candidate(CallCandidate) override {}
  void on_local_candidates_done() override { post("done"); }
  void on_connected() override { post("connected"); }
  void on_connection_lost(bool failed) override { post(failed ? "lost failed" : "lost"); }
  void on_media_failed(std::string error) override { post("failed " + error); }

 private:
  void post(std::string what) {
    jobs_->send([on = on_, what = std::move(what)] { on(what); });
  }
  std::shared_ptr<Jobs> jobs_;
  std::function<void(std::string)> on_;
};

struct Args {
  bool offerer = false;
  std::string turn, user, pass;
  int seconds = 0;
  std::optional<double> mute_after, restart_after;
};

std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  std::optional<std::string> role;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    try {
      if (k == "--role")
        role = v;
      else if (k == "--turn")
        a.turn = v;
      else if (k == "--user")
        a.user = v;
      else if (k == "--pass")
        a.pass = v;
      else if (k == "--seconds")
        a.seconds = std::stoi(v);
      else if (k == "--mute-after")
        a.mute_after = std::stod(v);
      else if (k == "--restart-after")
        a.restart_after = std::stod(v);
      else
        return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || !role || (*role != "offer" && *role != "answer") || a.turn.empty() || a.seconds <= 0)
    return std::nullopt;
  a.offerer = *role == "offer";
  if (a.restart_after && !a.offerer) return std::nullopt;
  return a;
}

class Probe {
 public:
  explicit Probe(Args a) : args_(std::move(a)) {}

  int run() {
    media::MediaDeps deps;
    deps.on_thread_end = [this] {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      ended_.set_value(static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6);
    };
    deps.on_packet_played = [this](uint32_t rtp, std::span<const float> played) {
      float peak = 0;
      for (float v : played) peak = std::max(peak, std::abs(v));
      const int p = static_cast<int>(std::min(peak, 1.0f) * 32767);
      jobs_->send([rtp, p] { print({{"played", rtp}, {"peak", p}}); });
    };
    // Runs before set_muted() returns.
    deps.on_muted = [this](uint32_t rtp) { mute_rtp_ = rtp; };
    auto events = std::make_shared<ProbeEvents>(jobs_, [this](std::string what) { on_event(what); });
    session_ = media::start_media_session({{args_.turn}, args_.user, SecretBytes(as_bytes(args_.pass))}, events,
                                          std::move(deps));
    if (!session_) return fail("media session did not start");
    auto end_of_thread = ended_.get_future();
    const auto started = Steady::now();
    if (args_.offerer) session_->create_offer(sdp_reply("offer", 0));

    std::string buffer;
    while (!error_ && !closed_) {
      while (auto job = jobs_->try_recv()) (*job)();
      if (error_ || closed_) break;
      const auto now = Steady::now();
      if (!connected_at_ && now - started > kConnectLimit) error_ = "no connection";
      if (connected_at_) {
        const double since = std::chrono::duration<double>(now - *connected_at_).count();
        // Each switch fires once on its own: with both given, both come.
        if (!muted_ && args_.mute_after && since >= *args_.mute_after) mute();
        if (!restarted_ && args_.restart_after && since >= *args_.restart_after) {
          restarted_ = true;
          session_->restart_ice(1, sdp_reply("offer", 1));
        }
        if (since >= args_.seconds) {
          audio_ms_ = std::chrono::duration<double, std::milli>(now - *connected_at_).count();
          closed_ = true;
        }
      }
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buf[4096];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n > 0) buffer.append(buf, static_cast<size_t>(n));
        if (n <= 0 && !connected_at_) error_ = "signalling closed";
        for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
          std::string line = buffer.substr(0, nl);
          buffer.erase(0, nl + 1);
          on_line(line);
        }
      }
    }
    session_->close();
    session_.reset();
    if (end_of_thread.wait_for(kThreadEndLimit) != std::future_status::ready) return fail("media thread did not end");
    const double cpu_ms = end_of_thread.get();
    if (error_) return fail(*error_);
    print({{"result", "ok"}, {"audio_ms", static_cast<int64_t>(audio_ms_)}, {"cpu_ms", cpu_ms}});
    return 0;
  }

 private:
  MediaSession::SdpReply sdp_reply(std::string type, uint32_t epoch) {
    return [this, type, epoch](Result<std::string, std::string> r) {
      jobs_->send([this, type, epoch, r = std::move(r)] {
        if (!r.ok()) {
          error_ = type + ": " + r.error();
          return;
        }
        json j{{"type", type}, {"sdp", *r}};
        if (epoch) j["epoch"] = epoch;
        print(j);
      });
    };
  }

  void on_event(const std::string& what) {
    if (what == "done") {
      print({{"type", "end-of-candidates"}});
    } else if (what == "connected") {
      print({{"event", "connected"}});
      if (!connected_at_) {
        connected_at_ = Steady::now();
        if (!session_->start_audio(true)) error_ = "audio did not start";
      }
    } else if (what.starts_with("lost")) {
      print({{"event", "connection_lost"}, {"failed", what == "lost failed"}});
      if (what == "lost failed") error_ = "connection failed";
    } else if (what.starts_with("failed ")) {
      print({{"event", "media_failed"}, {"error", what.substr(7)}});
      error_ = "media failed: " + what.substr(7);
    }
  }

  void mute() {
    muted_ = true;
    if (!session_->set_muted(true))
      error_ = "mute refused";
    else
      print({{"event", "muted"}, {"rtp", mute_rtp_.load()}});
  }

  void on_line(const std::string& line) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("control")) {
      const std::string what = j.value("control", "");
      if (what == "mute" && !muted_ && connected_at_) mute();
      if (what == "close" && connected_at_) {
        audio_ms_ = std::chrono::duration<double, std::milli>(Steady::now() - *connected_at_).count();
        closed_ = true;
      }
      return;
    }
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return;  // the peer's reports
    const std::string type = j["type"];
    const uint32_t epoch = j.value("epoch", 0u);
    if (type == "offer" && !args_.offerer && j["sdp"].is_string()) {
      session_->accept_offer(j["sdp"], sdp_reply("answer", epoch));
    } else if (type == "answer" && args_.offerer && j["sdp"].is_string()) {
      session_->apply_answer(j["sdp"], [this](std::optional<std::string> e) {
        if (e) jobs_->send([this, e] { error_ = "answer: " + *e; });
      });
    } else if (type == "candidate" && j["candidate"].is_string()) {
      session_->add_candidates({j["candidate"], 0, ""});
    }
  }

  Args args_;
  std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>();
  std::shared_ptr<MediaSession> session_;
  std::promise<double> ended_;
  std::optional<Steady::time_point> connected_at_;
  std::optional<std::string> error_;
  bool muted_ = false;
  std::atomic<uint32_t> mute_rtp_{0};
  bool restarted_ = false;
  bool closed_ = false;
  double audio_ms_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: talvir-media-probe --role offer|answer --turn URL --user U --pass P --seconds N "
                 "[--mute-after S] [--restart-after S]\n");
    return 2;
  }
  return Probe(std::move(*args)).run();
}
