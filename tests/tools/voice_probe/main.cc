// talvir-voice-probe: one end of a voice call on the desktop's WebRTC stack,
// for interop runs against another WebRTC implementation (or a second probe).
//
//   talvir-voice-probe --role offer|answer --turn URL --user U --pass P
//                      --tone HZ --seconds N --record FILE
//
// It takes one TURN allocation and offers its relay address as its only
// candidate. Signalling is JSON lines on stdin and stdout:
//   {"type":"offer"|"answer","sdp":...}  {"type":"candidate","candidate":...}
//   {"type":"end-of-candidates"}
// the offerer writing first. Once SRTP keys exist it sends a sine at HZ
// (amplitude 0.3) in 20 ms Opus frames for N seconds, and writes the decoded
// audio it received to FILE (raw S16LE, mono, 48 kHz). The last line is
//   {"result":"ok","connect_ms":...,"srtp":...,"sent":...,"received":...}
// or {"result":"error","error":...} with exit status 1.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "call/audio/opus_pair.h"
#include "call/rtc/session.h"
#include "call/turn/client.h"

namespace {

using namespace talvir;
using namespace std::chrono_literals;

constexpr size_t kFrameSamples = 960;  // 20 ms at 48 kHz
constexpr double kAmplitude = 0.3;
// Guards against a hang, not a deadline: a loaded machine takes its time.
constexpr auto kConnectLimit = 60s;
// Frames still in flight from the peer when our own sending ends.
constexpr auto kLinger = 500ms;
// Bounds the unfinished tail of the signalling input, since complete lines are taken out before
// the size is compared.
constexpr size_t kMaxLineBytes = 256 * 1024;
constexpr uint64_t kMaxDropNotes = 20;

struct Options {
  bool offerer = false;
  turn::TurnUrl url;
  std::string user, pass, record;
  double tone = 0;
  int seconds = 0;
};

// The flush matters because stdout is a pipe when another program reads it. A line left in the
// buffer would keep the other peer waiting for a description.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& why) {
  print_line(JsonWriter().begin_object().field("result", "error").field("error", why).end_object().take());
  return 1;
}

int usage(const char* self) {
  std::fprintf(
      stderr, "usage: %s --role offer|answer --turn URL --user U --pass P --tone HZ --seconds N --record FILE\n", self);
  return 2;
}

// Parses the whole string or nothing: "440" gives 440, while "440Hz" stops before the end and
// gives nullopt, as does an empty string.
template <class T>
std::optional<T> number(const std::string& s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Options may come in any order and a repeated one keeps its last value. An unknown name, a name
// with nothing after it or a missing option gives nullopt, which main answers with the usage text.
std::optional<Options> parse_args(int argc, char** argv) {
  std::optional<std::string> role, url, user, pass, tone, seconds, record;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::optional<std::string>* slot = a == "--role"      ? &role
                                       : a == "--turn"    ? &url
                                       : a == "--user"    ? &user
                                       : a == "--pass"    ? &pass
                                       : a == "--tone"    ? &tone
                                       : a == "--seconds" ? &seconds
                                       : a == "--record"  ? &record
                                                          : nullptr;
    if (!slot || i + 1 >= argc) return std::nullopt;
    *slot = argv[++i];
  }
  if (!role || !url || !user || !pass || !tone || !seconds || !record) return std::nullopt;
  if (*role != "offer" && *role != "answer") return std::nullopt;
  Options o;
  o.offerer = *role == "offer";
  auto u = turn::parse_turn_url(*url);
  auto hz = number<double>(*tone);
  auto n = number<int>(*seconds);
  // 24'000 is half the 48 kHz sample rate, the point from which a sine can no longer be told from
  // a lower one. The cap of 600 seconds means at most 30,000 frames.
  if (!u || !hz || !n || *hz <= 0 || *hz >= 24'000 || *n <= 0 || *n > 600) return std::nullopt;
  o.url = *u;
  o.user = *user;
  o.pass = *pass;
  o.tone = *hz;
  o.seconds = *n;
  o.record = *record;
  return o;
}

// One end of the call, driven by a single loop in run(): signalling from stdin feeds the session,
// drive() moves packets between the session and the relay, and send_frame() adds audio once
// connected_ is set. Received media ends up in recorded_, which can be read even when run()
// failed.
class Probe {
 public:
  Probe(const Options& o, std::unique_ptr<turn::TurnClient> t, std::unique_ptr<rtc::RtcSession> s, audio::OpusPair opus)
      : opts_(o), turn_(std::move(t)), rtc_(std::move(s)), opus_(std::move(opus)) {}

  Result<void, std::string> run();
  // The result line's members after a successful run.
  std::string summary() const;
  ByteView recording() const { return recorded_; }
  // Releases the allocation.
  void close() { turn::turn_close(*turn_); }

 private:
  void send_description(const char* type, const std::string& sdp);
  Result<void, std::string> read_signalling();
  Result<void, std::string> handle_line(std::string_view line);
  Result<void, std::string> drive();
  void send_frame();
  void received(ByteView payload);
  MonoTime now() const { return SystemClock::instance().mono(); }

  // Held by reference, so the Options must outlive the probe.
  const Options& opts_;
  std::unique_ptr<turn::TurnClient> turn_;
  std::unique_ptr<rtc::RtcSession> rtc_;
  audio::OpusPair opus_;
  // Set while an offer of ours waits for its answer. Empty means that an answer is unexpected.
  std::optional<rtc::PendingOffer> pending_;
  std::string input_;
  bool stdin_open_ = true;
  std::optional<MonoTime> applied_;    // both descriptions in place
  std::optional<MonoTime> connected_;  // SRTP keys exported
  std::optional<rtc::SrtpProfile> profile_;
  // Frames whose turn has come, including those that failed to encode or write. It is also the
  // clock for the send schedule, the sine's phase and the media timestamp.
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  uint64_t dropped_ = 0;
  Bytes recorded_;
};

void Probe::send_description(const char* type, const std::string& sdp) {
  print_line(JsonWriter().begin_object().field("type", type).field("sdp", sdp).end_object().take());
  // The relay candidate travels inside the description.
  print_line(JsonWriter().begin_object().field("type", "end-of-candidates").end_object().take());
}

// Acts on one signalling line. Blank lines are ignored, and an error returned here ends the whole
// run, because read_signalling() and run() pass it up.
Result<void, std::string> Probe::handle_line(std::string_view line) {
  if (line.empty()) return {};
  auto doc = parse_json(line);
  if (!doc.ok()) return err("signalling: " + doc.error().to_string());
  const JsonValue* type = doc->is_object() ? doc->find("type") : nullptr;
  if (!type || !type->is_string()) return err(std::string("signalling: no type"));
  const std::string& t = type->as_string();
  auto text = [&](const char* key) -> const std::string* {
    const JsonValue* v = doc->find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  if (t == "offer" || t == "answer") {
    const std::string* sdp = text("sdp");
    if (!sdp) return err(std::string("signalling: no sdp"));
    if (t == "offer") {
      // Just the answering side takes an offer, and only once: applied_ is set after the first one
      // succeeds, so a second is refused.
      if (opts_.offerer || applied_) return err(std::string("signalling: unexpected offer"));
      auto answer = rtc_->accept_offer(*sdp);
      if (!answer.ok()) return err("offer: " + answer.error());
      applied_ = now();
      send_description("answer", *answer);
    } else {
      if (!pending_) return err(std::string("signalling: unexpected answer"));
      auto applied = rtc_->accept_answer(*pending_, *sdp);
      // Cleared before the result is looked at, so one offer gets one answer, whether or not that
      // answer could be applied.
      pending_.reset();
      if (!applied.ok()) return err("answer: " + applied.error());
      applied_ = now();
    }
  } else if (t == "candidate") {
    // A line without this text ends the run, while a candidate that the session refuses is only
    // noted, since another one may still work.
    const std::string* c = text("candidate");
    if (!c) return err(std::string("signalling: no candidate"));
    // An empty line is how some peers say they are done.
    if (!c->empty())
      if (auto added = rtc_->add_remote_candidate(*c); !added.ok())
        std::fprintf(stderr, "voice-probe: candidate skipped (%s): %s\n", added.error().c_str(), c->c_str());
  } else if (t != "end-of-candidates") {
    return err("signalling: unknown type " + t);
  }
  return {};
}

// Takes in what stdin holds right now and returns without waiting, so that the call's timers and
// packets are not held up. After end of input it does nothing.
Result<void, std::string> Probe::read_signalling() {
  while (stdin_open_) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // The zero timeout makes this a mere look. POLLHUP is accepted as well, because a closed pipe
    // may report it without POLLIN, and the read below must then see the end of input.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return {};
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      // The peer's signalling is done; the call itself goes on.
      stdin_open_ = false;
      break;
    }
    // A read may end in the middle of a line or carry several, so bytes collect here and only text
    // up to a newline is handled.
    input_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = input_.find('\n')) != std::string::npos) {
      std::string line = input_.substr(0, nl);
      input_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      TALVIR_TRY_VOID(handle_line(line));
    }
    if (input_.size() > kMaxLineBytes) return err(std::string("signalling: line too long"));
  }
  return {};
}

// Counts the payload before decoding it, so one that yields no samples still shows in the result
// line but adds nothing to the recording.
void Probe::received(ByteView payload) {
  ++received_;
  std::array<float, audio::kMaxDecodedSamples> pcm{};
  const size_t n = opus_.decode(payload, pcm);
  for (size_t i = 0; i < n; ++i) {
    // The clamp keeps the scaled value inside 16 bits, where a louder sample would wrap round. An
    // amplitude of 0.3 becomes 9830, and full scale becomes 32767 or -32767.
    const auto s = static_cast<int16_t>(std::lround(std::clamp(pcm[i], -1.0f, 1.0f) * 32767.0f));
    // Low byte first whatever the machine's own order: 9830 is 0x2666 and is stored as 66 26.
    recorded_.push_back(static_cast<uint8_t>(s & 0xff));
    recorded_.push_back(static_cast<uint8_t>((s >> 8) & 0xff));
  }
}

// One round of the call: tell the session the time, empty its output, then feed it what came
// through the relay. Output caused by those packets leaves in the next round.
Result<void, std::string> Probe::drive() {
  rtc_->handle_timeout(now());
  while (true) {
    // The session is asked again until it answers with a Timeout, which means that nothing more is
    // waiting to go out.
    auto o = rtc_->poll_output();
    if (!o.ok()) return err(std::move(o).error());
    if (std::holds_alternative<rtc::Timeout>(*o)) break;
    if (auto* t = std::get_if<rtc::Transmit>(&*o)) {
      if (auto s = turn::turn_send(*turn_, t->destination, t->data); !s.ok()) return err("turn: " + s.error());
    } else if (auto* e = std::get_if<rtc::SessionEvent>(&*o)) {
      if (auto* m = std::get_if<rtc::MediaData>(e)) received(m->payload);
      if (auto* r = std::get_if<rtc::SrtpReady>(e)) {
        // The profile and the moment of connection are set together. run() starts its frame
        // schedule from connected_, and summary() reads both.
        profile_ = r->profile;
        connected_ = now();
      }
    }
  }
  // The 2 ms limit is what paces the loop in run(). A much longer one would delay frames that are
  // due every 20 ms.
  auto got = turn::turn_poll(*turn_, 2ms);
  if (!got.ok()) return err("turn: " + got.error());
  // A datagram the session refuses does not end the call. dropped_ goes up only on a refusal, and
  // after the first 20 the notes stop.
  for (auto& packet : *got)
    if (auto h = rtc_->handle_datagram(now(), packet.peer, packet.data); !h.ok() && dropped_++ < kMaxDropNotes)
      std::fprintf(stderr, "voice-probe: datagram dropped: %s\n", h.error().c_str());
  return {};
}

void Probe::send_frame() {
  std::array<float, kFrameSamples> frame{};
  for (size_t i = 0; i < kFrameSamples; ++i) {
    // Time is counted from the first frame and not from the start of this one, so the sine runs on
    // without a jump: frame 1 begins at sample 960, which is 0.02 s.
    const double t = static_cast<double>(sent_ * kFrameSamples + i) / rtc::kOpusClockRate;
    frame[i] = static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * opts_.tone * t));
  }
  std::array<uint8_t, audio::kMaxPacketBytes> packet{};
  const int n = opus_.encode(frame, packet);
  if (n > 0) {
    const auto written = rtc_->write(*rtc_->payload_type(), SystemClock::instance().wall_ms(), sent_ * kFrameSamples,
                                     ByteView(packet.data(), static_cast<size_t>(n)));
    if (!written.ok()) std::fprintf(stderr, "voice-probe: frame dropped: %s\n", written.error().c_str());
  }
  // Advances even when encoding or writing failed. Later frames keep their place in time, and the
  // catch-up loop in run() cannot spin on the same frame.
  ++sent_;
}

Result<void, std::string> Probe::run() {
  const MonoTime start = now();
  if (opts_.offerer) {
    auto offer = rtc_->create_offer();
    if (!offer.ok()) return err("offer: " + offer.error());
    // Must be in place before any signalling is read, because handle_line() refuses an answer
    // without it.
    pending_ = offer->pending;
    send_description("offer", offer->sdp);
  }
  // 50 frames a second, so 3 seconds make 150.
  const uint64_t frames = static_cast<uint64_t>(opts_.seconds) * 1000 / 20;
  while (true) {
    TALVIR_TRY_VOID(read_signalling());
    TALVIR_TRY_VOID(drive());
    const MonoTime t = now();
    // The limit counts from the start of run(), so it includes the wait for the other side's
    // description.
    if (!connected_) {
      if (t - start >= kConnectLimit) return err(std::string("no connection within 60 s"));
      continue;
    }
    // Frames go out on a 20 ms schedule from the moment of connection.
    while (sent_ < frames && t >= *connected_ + sent_ * 20ms) send_frame();
    // For 150 frames the last one is due at 2980 ms after connecting, and the run ends at 3500 ms
    // or later.
    if (sent_ == frames && t >= *connected_ + frames * 20ms + kLinger) return {};
  }
}

// Call only after run() succeeded, since connected_ and profile_ are read without a check.
std::string Probe::summary() const {
  const auto connect_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(*connected_ - applied_.value_or(*connected_)).count();
  JsonWriter w;
  w.begin_object()
      .field("result", "ok")
      .field("connect_ms", connect_ms)
      .field("srtp", rtc::srtp_profile_name(*profile_))
      .field("sent", sent_)
      .field("received", received_)
      .end_object();
  return w.take();
}

}  // namespace

// Exit status is 2 for bad arguments, 1 after an error line and 0 after an ok line.
int main(int argc, char** argv) {
  auto opts = parse_args(argc, argv);
  if (!opts) return usage(argv[0]);
  auto opus = audio::new_opus_pair();
  if (!opus.ok()) return fail("codec: " + opus.error());
  auto client = turn::turn_allocate(opts->url, opts->user, opts->pass, 10s);
  if (!client.ok()) return fail("turn: " + client.error());
  auto session = rtc::RtcSession::create(SystemClock::instance().mono());
  if (!session.ok()) return fail(session.error());
  const auto& relayed = (*client)->relayed_addr;
  // Added before run(), because the description made there has to carry this candidate.
  if (auto c = (*session)->add_local_candidate({"1", 1, "udp", 0, relayed.ip.to_string(), relayed.port, "relay"});
      !c.ok())
    return fail(c.error());

  Probe probe(*opts, std::move(*client), std::move(*session), std::move(*opus));
  auto ran = probe.run();
  // The recording is written even after a failure: it shows what came.
  auto saved = write_file_atomic(opts->record, probe.recording());
  probe.close();
  // An error from the call is reported ahead of one from saving, so the first cause is what the
  // reader sees.
  if (!ran.ok()) return fail(ran.error());
  if (!saved.ok()) return fail("record: " + saved.error().message());
  print_line(probe.summary());
  return 0;
}
