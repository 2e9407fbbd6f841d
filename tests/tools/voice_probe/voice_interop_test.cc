// Our voice stack against an independent one: talvir-voice-probe and
// GStreamer's webrtcbin calling each other through coturn on loopback, once
// with our offer and once with theirs. Each side's recording must carry the
// other side's tone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "tests/servers/coturn.h"
#include "tests/tools/voice_probe/crossed.h"

namespace talvir::tests {
namespace voice_interop_test {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

constexpr int kSeconds = 3;
// The two tones differ, so a side that recorded its own sound instead of the other's would fail
// the check.
constexpr int kOurTone = 440;
constexpr int kTheirTone = 660;

// For 3 seconds this asks for at least 20 blocks of 100 ms with sound, which leaves a second for a
// late start or a cut tail. Nine in ten of them must be on the tone, so 27 of 30, with an
// amplitude from 0.24 to 0.36.
void expect_tone(const fsys::path& raw, int hz) {
  const ToneCheck t = check_tone(raw, hz);
  EXPECT_GE(t.blocks, size_t((kSeconds - 1) * 10)) << raw;
  EXPECT_GE(t.on_tone, t.blocks * 9 / 10) << raw;
  EXPECT_NEAR(t.amplitude, 0.3, 0.06) << raw;
}

TEST(VoiceInterop, OurStackAndWebrtcbinHearEachOtherInBothRoles) {
  std::string why;
  auto server = Coturn::start({}, &why);
  ASSERT_TRUE(server) << why;
  // The process id keeps test runs that go on at the same time out of each other's recordings.
  const fsys::path dir = fsys::temp_directory_path() / ("talvir-voice-interop-" + std::to_string(::getpid()));
  fsys::create_directories(dir);
  const std::string port = std::to_string(server->port());
  for (bool we_offer : {true, false}) {
    SCOPED_TRACE(we_offer ? "our offer" : "their offer");
    const fsys::path ours = dir / "ours.raw", theirs = dir / "theirs.raw";
    const std::vector<std::string> probe = {VOICE_PROBE,
                                            "--role",
                                            we_offer ? "offer" : "answer",
                                            "--turn",
                                            "turn:127.0.0.1:" + port,
                                            "--user",
                                            server->user(),
                                            "--pass",
                                            server->password(),
                                            "--tone",
                                            std::to_string(kOurTone),
                                            "--seconds",
                                            std::to_string(kSeconds),
                                            "--record",
                                            ours.string()};
    const std::vector<std::string> peer = {
        PYTHON3,    WEBRTCBIN_PEER,
        "--role",   we_offer ? "answer" : "offer",
        "--turn",   "turn://" + server->user() + ":" + server->password() + "@127.0.0.1:" + port,
        "--tone",   std::to_string(kTheirTone),
        "--record", theirs.string()};
    // The offerer is passed first in both rounds, so the results come back in that order and are
    // sorted into us and them below.
    auto [a, b] = we_offer ? run_crossed(probe, peer, 60s) : run_crossed(peer, probe, 60s);
    const PeerRun& us = we_offer ? a : b;
    const PeerRun& them = we_offer ? b : a;
    ASSERT_EQ(us.exit_code, 0) << us.describe() << "\n" << server->log();
    ASSERT_EQ(them.exit_code, 0) << them.describe();
    // Must hold before the lines below, which read through both results without a check.
    ASSERT_TRUE(us.result && them.result);
    EXPECT_EQ(us.result->find("result")->as_string(), "ok");
    // Exactly 150, because the probe counts each frame that falls due and ends only once all have.
    EXPECT_EQ(us.result->find("sent")->as_u64(), uint64_t(kSeconds * 50));
    // More than 100 of the other side's packets, so up to about a second may be missing.
    EXPECT_GT(us.result->find("received")->as_u64(), uint64_t((kSeconds - 1) * 50));
    EXPECT_EQ(them.result->find("result")->as_string(), "ok");
    // The tones are crossed: our file must hold their sine, and theirs must hold ours.
    expect_tone(ours, kTheirTone);
    expect_tone(theirs, kOurTone);
  }
  // A failed ASSERT returns before this point, which leaves the recordings on disk to be listened
  // to.
  fsys::remove_all(dir);
}

}  // namespace voice_interop_test
}  // namespace talvir::tests
