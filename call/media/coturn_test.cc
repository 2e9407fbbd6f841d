// Media sessions with the real voice stack through coturn on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <regex>

#include "base/diag.h"
#include "call/audio/testing/scripted.h"
#include "call/media/session.h"
#include "call/media/testing/test_events.h"
#include "tests/servers/coturn_suite.h"

namespace talvir::desktop::call::media {
namespace desktop_call_media_coturn_test {

using namespace std::chrono_literals;

// A loopback TCP port with nothing listening on it.
uint16_t closed_port() {
  // The zeroed port makes bind pick a free one, which getsockname then reads back. The socket
  // never listens, so a connection to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character on, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One end of the call, with its own audio host, event record and session. Its shared members are
// captured by value in the session's callbacks, which therefore do not depend on this object's
// lifetime.
struct Side {
  std::shared_ptr<audio::testing::ScriptedHost> host = std::make_shared<audio::testing::ScriptedHost>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
  // A promise gives out its future only once, so it is taken here; the member has to stay declared
  // after `ended`, which it reads.
  std::future<void> end = ended->get_future();
  std::shared_ptr<MediaSession> session;

  MediaDeps deps() {
    MediaDeps d;
    d.open_audio = [h = host] { return audio::open_call_audio(*h); };
    // set_value throws when called a second time, so this relies on the session reporting its
    // thread's end once.
    d.on_thread_end = [e = ended] { e->set_value(); };
    return d;
  }
  void close() {
    // Makes close a no-op for a side that was never started or is already closed, so TearDown can
    // call it after any test.
    if (!session) return;
    session->close();
    session.reset();
    // Waiting does not use up the future, so this also works after a test has waited on `end`
    // itself.
    EXPECT_EQ(end.wait_for(10s), std::future_status::ready);
  }
};

// Turns a call that answers through a callback into a blocking one. The promise is shared because
// std::function needs a copyable callable. There is no time limit: the callback has to come, and
// only once.
template <class T>
T wait(std::function<void(std::function<void(T)>)> call) {
  auto p = std::make_shared<std::promise<T>>();
  call([p](T v) { p->set_value(std::move(v)); });
  return p->get_future().get();
}

class MediaThroughCoturn : public tests::CoturnSuite<MediaThroughCoturn> {
 protected:
  void SetUp() override {
    CoturnSuite::SetUp();
    // A failed ASSERT in the base class returns only from that function, so the failure has to be
    // checked for here.
    if (HasFatalFailure()) return;
    previous_ = diag::set_sink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    // Both sessions end before the old sink returns, so what they log while closing is still
    // collected. The sink captures this fixture and must be replaced before the fixture goes.
    a_.close();
    b_.close();
    diag::set_sink(std::move(previous_));
    std::lock_guard lock(mu_);
    // Runs after each test of the fixture: no collected log line may contain the TURN password.
    for (const std::string& l : lines_) EXPECT_EQ(l.find(server_->password()), std::string::npos) << l;
  }
  TurnCredentials creds(std::vector<std::string> urls) {
    return TurnCredentials{std::move(urls), server_->user(), SecretBytes(as_bytes(server_->password()))};
  }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(server_->port()); }
  void start(Side& s, std::vector<std::string> urls) {
    s.session = start_media_session(creds(std::move(urls)), s.events, s.deps());
    ASSERT_TRUE(s.session);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The offer/answer exchange; the answer as `edit` leaves it.
  void exchange(const std::function<std::string(std::string)>& edit = [](std::string s) { return s; }) {
    using R = Result<std::string, std::string>;
    R offer = wait<R>([&](auto reply) { a_.session->create_offer(reply); });
    ASSERT_TRUE(offer.ok()) << offer.error();
    offer_ = *offer;
    R answer = wait<R>([&](auto reply) { b_.session->accept_offer(*offer, reply); });
    ASSERT_TRUE(answer.ok()) << answer.error();
    // Keeps the answer as b gave it; `edit` changes only the copy that a applies.
    answer_ = *answer;
    auto applied =
        wait<std::optional<std::string>>([&](auto reply) { a_.session->apply_answer(edit(*answer), reply); });
    ASSERT_EQ(applied, std::nullopt) << *applied;
  }

  Side a_, b_;
  std::string offer_, answer_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  diag::Sink previous_;
};

TEST_F(MediaThroughCoturn, AnUnreachableServerIsSkippedAndOnlyTheRelayIsOffered) {
  const uint16_t dead = closed_port();
  // The dead server comes first in the list, so a has to get past it to reach the working one.
  start(a_, {"turn:127.0.0.1:" + std::to_string(dead) + "?transport=tcp", url()});
  start(b_, {url()});
  exchange();
  for (const std::string* sdp : {&offer_, &answer_}) {
    // One candidate in all and one of type relay means that the only candidate is the relay; a's
    // dead server adds none.
    EXPECT_EQ(count(*sdp, "a=candidate:"), 1u) << *sdp;
    EXPECT_EQ(count(*sdp, " typ relay"), 1u) << *sdp;
    EXPECT_EQ(count(*sdp, " typ host"), 0u) << *sdp;
  }
  ASSERT_TRUE(a_.events->wait_seen("connected", 10s)) << server_->log();
  ASSERT_TRUE(b_.events->wait_seen("connected", 10s));
  auto l = lines();
  // The single line is a's report of the dead server; reaching the working one logs nothing on
  // either side.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].starts_with("[TALVIR_CALL] turn allocate 127.0.0.1: ")) << l[0];
  EXPECT_EQ(a_.events->seen(), (Seen{"done", "connected"}));
  EXPECT_EQ(b_.events->seen(), (Seen{"done", "connected"}));
}

TEST_F(MediaThroughCoturn, AnAnswerWhoseFingerprintIsNotThePeersFailsTheSession) {
  start(a_, {url()});
  start(b_, {url()});
  exchange([](std::string sdp) {
    std::smatch m;
    // Captures just the first hex digit of the fingerprint, whose offset position(1) then gives.
    EXPECT_TRUE(std::regex_search(sdp, m, std::regex("a=fingerprint:sha-256 ([0-9A-F])")));
    size_t at = static_cast<size_t>(m.position(1));
    // An 'A' becomes 'B' and any other digit becomes 'A', so the digit always changes and the line
    // stays well formed. The answer therefore still applies, and the mismatch shows only once b
    // presents its certificate.
    sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
    return sdp;
  });
  ASSERT_TRUE(a_.events->wait_seen("failed media", 15s)) << server_->log();
  bool logged = false;
  for (const std::string& l : lines()) logged |= l.starts_with("[TALVIR_CALL] rtc: ");
  EXPECT_TRUE(logged);
  // Checked before TearDown closes anything, so it is the error that ended the thread, not
  // close().
  EXPECT_EQ(a_.end.wait_for(5s), std::future_status::ready) << "a session error ends the thread";
}

}  // namespace desktop_call_media_coturn_test
}  // namespace talvir::desktop::call::media
