// Two talvir-voice-probe runs calling each other through coturn on loopback,
// and the probe's failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "tests/servers/coturn.h"
#include "tests/tools/voice_probe/crossed.h"

namespace talvir::tests {
namespace voice_probe_test {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

constexpr int kSeconds = 2;
// The probe sends 20 ms frames, 50 a second, so a run of 2 seconds makes 100.
constexpr uint64_t kFrames = kSeconds * 50;

// Gives each test its own coturn and a scratch directory that is removed afterwards, whatever the
// outcome.
class VoiceProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = Coturn::start({}, &why);
    ASSERT_TRUE(server_) << why;
    dir_ = fsys::temp_directory_path() / ("talvir-voice-probe-" + std::to_string(::getpid()));
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // Builds a full command line for one probe. An empty pass stands for the server's real password,
  // so a test names one only to get it wrong.
  std::vector<std::string> probe(const std::string& role, int tone, const std::string& pass = {}) const {
    return {VOICE_PROBE,
            "--role",
            role,
            "--turn",
            "turn:127.0.0.1:" + std::to_string(server_->port()),
            "--user",
            server_->user(),
            "--pass",
            pass.empty() ? server_->password() : pass,
            "--tone",
            std::to_string(tone),
            "--seconds",
            std::to_string(kSeconds),
            "--record",
            record(role)};
  }
  // Named after the role, so the two ends of one call never write to the same file.
  std::string record(const std::string& role) const { return (dir_ / (role + ".raw")).string(); }

  std::unique_ptr<Coturn> server_;
  fsys::path dir_;
};

// Gives an empty value when there is no result line or no such member, so a check fails instead of
// reading through a null pointer. The fallback is static because a reference to it is returned.
const JsonValue& member(const PeerRun& r, std::string_view key) {
  static const JsonValue none;
  const JsonValue* v = r.result ? r.result->find(key) : nullptr;
  return v ? *v : none;
}

TEST_F(VoiceProbe, TwoProbesHearEachOthersToneThroughCoturn) {
  auto [offer, answer] = run_crossed(probe("offer", 440), probe("answer", 620), 60s);
  for (const PeerRun* r : {&offer, &answer}) {
    ASSERT_EQ(r->exit_code, 0) << r->describe();
    ASSERT_TRUE(member(*r, "result").is_string() && member(*r, "result").as_string() == "ok") << r->describe();
    EXPECT_EQ(member(*r, "sent").as_u64(), kFrames);
    // Loopback loses nothing; only the tail after our own last frame may be cut.
    EXPECT_GE(member(*r, "received").as_u64(), kFrames * 9 / 10) << r->describe();
    EXPECT_LT(member(*r, "connect_ms").as_u64(), 10'000u);
    EXPECT_EQ(member(*r, "srtp").as_string(), "SRTP_AEAD_AES_128_GCM");
  }
  // Each role is paired with the tone the other one sent: the offerer plays 440 and must have
  // recorded 620.
  for (auto [role, tone] : {std::pair{"offer", 620}, std::pair{"answer", 440}}) {
    SCOPED_TRACE(role);
    const ToneCheck t = check_tone(record(role), tone);
    // At least 18 of the 20 blocks that 2 seconds hold must carry sound.
    EXPECT_GE(t.blocks, size_t(kSeconds * 9));
    EXPECT_GE(t.on_tone, t.blocks * 9 / 10);
    EXPECT_NEAR(t.amplitude, 0.3, 0.05);
  }
}

TEST_F(VoiceProbe, FailuresEndWithAnErrorLine) {
  // The doubled backslashes leave \r\n as JSON escapes in the text, so the description stays on a
  // single signalling line and parsing turns them into line ends. Real newlines here would split
  // the message.
  const std::string no_fingerprint =
      "v=0\\r\\no=- 1 1 IN IP4 0.0.0.0\\r\\ns=-\\r\\nt=0 0\\r\\nm=audio 9 UDP/TLS/RTP/SAVPF 111\\r\\n"
      "a=ice-ufrag:abcd\\r\\na=ice-pwd:abcdefghijklmnopqrstuv\\r\\na=setup:actpass\\r\\na=mid:0\\r\\n"
      "a=rtcp-mux\\r\\na=rtpmap:111 opus/48000/2\\r\\n";
  // Each case pairs a probe with the one line its peer says. The error is compared as a prefix, so
  // details may follow it.
  struct {
    const char* name;
    std::vector<std::string> probe;
    std::string peer_says;
    std::string error;
  } cases[] = {
      {"wrong password", probe("offer", 440, "wrong"), "", "turn: allocate: auth loop"},
      {"offer without fingerprint", probe("answer", 440), R"({"type":"offer","sdp":")" + no_fingerprint + R"("})",
       "offer: sdp: no fingerprint"},
      {"unknown message", probe("answer", 440), R"({"type":"bye"})", "signalling: unknown type bye"},
      {"answer to an answerer", probe("answer", 440), R"({"type":"answer","sdp":"v=0"})",
       "signalling: unexpected answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer says its line, then waits for the probe's end.
    auto [r, peer] = run_crossed(c.probe, {"sh", "-c", "printf '%s\\n' \"$0\"; cat >/dev/null", c.peer_says}, 30s);
    // Status 1 shows that the probe got past its arguments and failed with an error line, as bad
    // usage would give 2.
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    ASSERT_TRUE(r.result) << r.describe();
    EXPECT_EQ(member(r, "result").as_string(), "error");
    EXPECT_TRUE(member(r, "error").as_string().starts_with(c.error)) << r.describe();
  }
}

}  // namespace voice_probe_test
}  // namespace talvir::tests
