// Kills around exits and starts, through the relay's wake service: three
// members of one group over the loopback relay with its wake service, each
// run of a member the core harness on the member's folder (its receiver and
// wake threads on the system clock, as the program runs them), sending
// numbered messages through the page's actions (a third of the runs a burst
// of them to one partner, longer than a ratchet keeps skipped keys for). A
// run ends cleanly (its input closes and it exits as the program does) or is
// killed (SIGKILL): at a random point of its life, or within 0.2 s of its
// start, which is often right after the member's previous run exited
// cleanly. The relay leases what
// a killed run read for 30 s, as the real relay does, and meanwhile serves
// the senders' later messages. After a drain and a fresh open of every store,
// each own row is Sent and present exactly once at its partner.
//
// TALVIR_CRASH_SEED picks the run (timing kills make it repeatable in its
// plan, not to the byte); TALVIR_WAKE_ROUNDS sets the runs of each member
// (the short form runs in ctest).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/peers/exchange_check.h"
#include "tests/peers/peers.h"
#include "tests/servers/wake.h"

extern char** environ;

namespace talvir::tests {
namespace wake_kills_test {
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr size_t kMembers = 3;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// A write to a run that was just killed must not end the test.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  struct sigaction old_ {};
};

struct Line {
  Steady::time_point at;
  std::string text;
};

// One run of a member: the harness, its input, what is still to be said.
struct Run {
  pid_t pid = 0;
  int input = -1;
  Steady::time_point began;
  std::vector<Line> lines;  // in time order
  size_t next = 0;
  std::optional<Steady::time_point> kill_at;
  Steady::time_point close_at;  // a clean end: the input closes
};

struct Member {
  Run run;
  uint64_t runs = 0;
  bool after_clean = false;
  bool done = false;
};

class WakeKills {
 public:
  explicit WakeKills(uint64_t seed) : rng_(seed) {}

  void build() {
    net_ = std::make_unique<RelayWithWake>();
    ASSERT_TRUE(net_->relay.start());
    PeerBench::Options o;
    o.members = kMembers;
    o.relay_url = net_->relay.base_url();
    auto made = PeerBench::create(o);
    ASSERT_TRUE(made.ok()) << made.error();
    bench_ = std::move(made).value();
    // Only the runs open the folders until the drain.
    bench_->release();
  }

  // Every member's runs, the three at once.
  void run(uint64_t rounds) {
    IgnoreSigpipe quiet;
    std::vector<Member> m(kMembers);
    for (size_t i = 0; i < kMembers; ++i) ASSERT_NO_FATAL_FAILURE(start(i + 1, m[i]));
    const auto all_done = [&] { return std::all_of(m.begin(), m.end(), [](const Member& x) { return x.done; }); };
    while (!all_done()) {
      bool idle = true;
      for (size_t i = 0; i < kMembers && !failed_; ++i) {
        Member& x = m[i];
        if (x.done) continue;
        if (step(x.run)) idle = false;
        int status = 0;
        const pid_t ended = waitpid(x.run.pid, &status, WNOHANG);
        if (ended == 0) {
          if (Steady::now() - x.run.began > 90s) fail("member " + std::to_string(i + 1) + ": a run did not end");
          continue;
        }
        idle = false;
        if (x.run.input >= 0) ::close(x.run.input);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (killed)
          ++kills_;
        else if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
          ++clean_;
        else
          fail("member " + std::to_string(i + 1) + ": a run failed, status " + std::to_string(status));
        x.run = Run{};
        x.after_clean = !killed;
        if (++x.runs == rounds || failed_)
          x.done = true;
        else
          ASSERT_NO_FATAL_FAILURE(start(i + 1, x));
      }
      if (failed_) {
        for (auto& x : m)
          if (x.run.pid > 0) {
            ::kill(x.run.pid, SIGKILL);
            (void)waitpid(x.run.pid, nullptr, 0);
            x.done = true;
          }
        FAIL() << *failed_;
      }
      if (idle) std::this_thread::sleep_for(2ms);
    }
  }

  void drain_and_check() {
    // On the bench's clock from here, set to where the runs' clocks were.
    bench_->clock().set_wall_ms(SystemClock::instance().wall_ms());
    for (size_t i = 1; i <= kMembers; ++i) ASSERT_TRUE(bench_->restart(i));
    drain_exchange(*bench_, net_->relay);
    EXPECT_TRUE(exchange_settled(*bench_, net_->relay)) << "the drain left something owed";
    check_exchange(*bench_, planned_, count_);
  }

  size_t kills() const { return kills_; }
  size_t early() const { return early_; }
  size_t after_clean() const { return after_clean_; }
  size_t clean() const { return clean_; }
  size_t planned() const { return planned_.size(); }
  const ExchangeCount& count() const { return count_; }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::chrono::milliseconds ms(size_t from, size_t to) { return std::chrono::milliseconds(from + pick(to - from + 1)); }
  void fail(std::string why) {
    if (!failed_) failed_ = std::move(why);
  }

  // Says what is due and ends the run when its time comes; true when it did
  // something.
  bool step(Run& r) {
    const auto now = Steady::now();
    bool acted = false;
    std::string out;
    for (; r.input >= 0 && r.next < r.lines.size() && r.lines[r.next].at <= now; ++r.next) out += r.lines[r.next].text;
    if (!out.empty()) {
      // A run killed meanwhile reads nothing more: its pipe just breaks.
      (void)!::write(r.input, out.data(), out.size());
      acted = true;
    }
    if (r.kill_at && now >= *r.kill_at) {
      ::kill(r.pid, SIGKILL);
      r.kill_at.reset();
      acted = true;
    } else if (!r.kill_at && r.input >= 0 && now >= r.close_at) {
      ::close(r.input);  // the program is told to end
      r.input = -1;
      acted = true;
    }
    return acted;
  }

  // Plans member i's next run and starts it.
  void start(size_t i, Member& x) {
    Run& r = x.run;
    const std::chrono::milliseconds life = ms(500, 2500);
    r.began = Steady::now();
    const std::string list = i == 1 ? "Groups" : "Membership";  // member 1 owns the group
    r.lines.push_back(
        {r.began, "{\"type\":\"SelectEntityByIndex\",\"value\":{\"list\":\"" + list + "\",\"index\":0}}\n"});
    const auto partner = [&] {
      const size_t to = 1 + pick(kMembers - 1);
      return to >= i ? to + 1 : to;
    };
    std::vector<std::pair<std::chrono::milliseconds, size_t>> sends;
    if (pick(3) == 0) {
      // A burst to one partner, early in the run: more messages than the
      // 64 skipped keys a ratchet keeps, so that a receiver killed while
      // reading it, the item it held leased, has its next runs read on
      // well past that item before it comes back.
      const std::chrono::milliseconds at = ms(0, static_cast<size_t>(life.count()) / 4);
      sends.assign(66 + pick(20), {at, partner()});
    } else {
      sends.resize(pick(41));
      for (auto& [at, to] : sends) {
        at = ms(0, static_cast<size_t>(life.count()));
        to = partner();
      }
    }
    std::sort(sends.begin(), sends.end());
    for (const auto& [at, to] : sends) {
      const std::string text = "m" + std::to_string(i) + ">" + std::to_string(to) + " #" + std::to_string(++numbered_);
      planned_.insert(text);
      const std::string slot = std::to_string(to);
      r.lines.push_back({r.began + at, "{\"type\":\"TapParticipant\",\"value\":{\"slot_index\":" + slot +
                                           "}}\n{\"type\":\"SendMessage\",\"value\":{\"peer_slot_index\":" + slot +
                                           ",\"text\":\"" + text + "\"}}\n"});
    }
    // Ends: killed within 0.2 s of the start (half the starts right after a
    // clean exit, a quarter of the others), killed later, or a clean exit.
    const size_t end = x.after_clean && pick(2) == 0 ? 0 : std::min<size_t>(pick(4), 2);
    if (end == 0) {
      r.kill_at = r.began + ms(0, 200);
      ++early_;
      if (x.after_clean) ++after_clean_;
    } else if (end == 1) {
      r.kill_at = r.began + ms(200, static_cast<size_t>(life.count()) + 200);
    }
    r.close_at = r.began + life;
    ASSERT_NO_FATAL_FAILURE(spawn(i, r));
  }

  void spawn(size_t i, Run& r) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const PeerMember& m = bench_->member(i);
    const std::string url = net_->relay.base_url();
    const std::string dir = m.data_dir.string();
    const std::string log = dir + ".log";
    std::vector<std::string> args = {CORE_HARNESS, "--data-dir", dir, "--key-hex", m.key_hex, "--relay", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int spawned = posix_spawn(&r.pid, CORE_HARNESS, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    r.input = fds[1];
    ASSERT_EQ(spawned, 0) << "the harness did not start";
  }

  std::mt19937_64 rng_;
  std::unique_ptr<RelayWithWake> net_;
  std::unique_ptr<PeerBench> bench_;
  std::set<std::string> planned_;
  size_t numbered_ = 0;
  size_t kills_ = 0, early_ = 0, after_clean_ = 0, clean_ = 0;
  std::optional<std::string> failed_;
  ExchangeCount count_;
};

TEST(peers_wake_kills, KillsAroundExitsAndStartsLoseAndRepeatNothing) {
  const uint64_t seed = env_or("TALVIR_CRASH_SEED", 54);
  const uint64_t rounds = env_or("TALVIR_WAKE_ROUNDS", 12);
  WakeKills run(seed);
  ASSERT_NO_FATAL_FAILURE(run.build());
  const auto start = Steady::now();
  ASSERT_NO_FATAL_FAILURE(run.run(rounds));
  const auto ran = Steady::now();
  ASSERT_NO_FATAL_FAILURE(run.drain_and_check());
  const auto secs = [](Steady::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf(
      "wake kills: seed %llu, rounds %llu, kills %zu (%zu within 0.2 s of a start, %zu of those right after a clean "
      "exit), clean exits %zu, messages asked %zu, sent %zu, lost %zu, duplicated %zu, %.1f s (the drain %.1f s)\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(rounds), run.kills(), run.early(),
      run.after_clean(), run.clean(), run.planned(), run.count().sent, run.count().lost, run.count().duplicated,
      secs(Steady::now() - start), secs(Steady::now() - ran));
}

}  // namespace wake_kills_test
}  // namespace talvir::tests
