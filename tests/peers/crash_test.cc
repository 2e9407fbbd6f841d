// The whole exchange under crashes: three persistent members of one group
// send numbered messages to each other over the loopback relay. Each turn one
// member lives in a child process on its own folder and is killed (SIGKILL) at
// a crash point of its send or receive path, after a random delay, or while
// the relay holds its acknowledgement, while the relay answers with faults;
// then it is opened again from its folder. After a drain, every store is
// opened afresh and checked: each own row is Sent and present exactly once
// at its partner, and nothing is present that was never sent.
//
// TALVIR_CRASH_SEED picks the run (timing kills make it repeatable in its
// plan, not to the byte); TALVIR_CRASH_TURNS makes it longer (the short form
// runs in ctest).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/receiver/inbox.h"
#include "mls/durable.h"
#include "tests/peers/exchange_check.h"
#include "tests/peers/peers.h"

namespace talvir::tests {
namespace crash_test {
using namespace std::chrono_literals;

constexpr size_t kMembers = 3;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// How a turn ends.
enum class End : uint8_t { Point, Timer, HeldAck, Clean };

struct Op {
  bool send = false;
  size_t to = 0;
  std::string text;
};

struct Turn {
  size_t member = 0;
  std::vector<Op> ops;
  End end = End::Clean;
  std::string point;                   // End::Point
  int hits = 1;                        // the point's occurrence that kills
  std::chrono::milliseconds delay{0};  // End::Timer
  int fault = 0;                       // relay fault of the turn, 0: none
};

constexpr const char* kPoints[] = {"send.durable", "send.posted", "inbox.decrypted", "inbox.handled", "inbox.settled"};
constexpr int kFaults = 9;

class CrashRun {
 public:
  explicit CrashRun(uint64_t seed) : rng_(seed) {}

  void build() {
    PeerBench::Options o;
    o.members = kMembers;
    auto made = PeerBench::create(o);
    ASSERT_TRUE(made.ok()) << made.error();
    bench_ = std::move(made).value();
    // Items handed to a process that died come back at once when asked for.
    bench_->relay().set_lease(2s);
  }

  PeerBench& bench() { return *bench_; }

  Turn plan() {
    Turn t;
    t.member = 1 + pick(kMembers);
    const size_t n = 1 + pick(6);
    for (size_t k = 0; k < n; ++k) {
      Op op;
      op.send = pick(3) != 0;
      if (op.send) {
        op.to = 1 + pick(kMembers - 1);
        if (op.to >= t.member) ++op.to;
        op.text = "m" + std::to_string(t.member) + ">" + std::to_string(op.to) + " #" + std::to_string(++numbered_);
        planned_.insert(op.text);
      }
      t.ops.push_back(std::move(op));
    }
    // Every turn ends with a pass, so that the sends meet the pump.
    t.ops.push_back(Op{});
    switch (pick(10)) {
      case 0: t.end = End::Clean; break;
      case 1: t.end = End::HeldAck; break;
      case 2:
      case 3:
      case 4: t.end = End::Timer; break;
      default: t.end = End::Point; break;
    }
    t.point = kPoints[pick(std::size(kPoints))];
    t.hits = 1 + static_cast<int>(pick(3));
    t.delay = std::chrono::milliseconds(pick(250));
    t.fault = static_cast<int>(pick(kFaults + 3));  // above kFaults: none
    if (t.fault > kFaults) t.fault = 0;
    return t;
  }

  // The relay's faults for one turn; every one of them passes.
  void inject(const Turn& t) {
    TestRelay& relay = bench_->relay();
    const std::string& other = bench_->member(t.member == 1 ? 2 : 1).mailbox;
    switch (t.fault) {
      case 1: relay.inject(RelayEndpoint::Outbox, RelayFault::with_status(503), 2); break;
      case 2: relay.inject(RelayEndpoint::Inbox, RelayFault::with_status(429, "1")); break;
      case 3: relay.inject(RelayEndpoint::Outbox, RelayFault::drop()); break;
      // Lost replies: the relay did what was asked, the client never hears.
      case 4: relay.inject_for(other, RelayFault::drop().queued_anyway()); break;
      case 5: relay.inject(RelayEndpoint::Ack, RelayFault::drop().queued_anyway()); break;
      case 6: relay.inject(RelayEndpoint::Inbox, RelayFault::drop().queued_anyway()); break;
      case 7: relay.revoke_all_tokens(); break;  // every token expired
      case 8: relay.inject(RelayEndpoint::Outbox, RelayFault::with_status(503).queued_anyway()); break;
      case 9: relay.inject(RelayEndpoint::Token, RelayFault::with_status(503)); break;
      default: break;
    }
  }

  // One turn in a child process; the member is opened again from its folder.
  void run(const Turn& t) {
    bench_->clock().advance(40s);
    inject(t);
    if (t.end == End::HeldAck) bench_->relay().hold_next_ack();
    pid_t child = fork();
    if (child == 0) {
      if (t.end == End::Point) {
        auto left = std::make_shared<int>(t.hits);
        core::testing::set_inbox_point_hook([left, point = t.point](std::string_view p) {
          if (p == point && --*left == 0) ::raise(SIGKILL);
        });
      }
      for (const auto& op : t.ops) {
        bench_->clock().advance(5s);
        if (op.send)
          bench_->send_text(t.member, op.to, op.text);
        else
          bench_->step(t.member);
      }
      _exit(0);
    }
    if (t.end == End::Timer) {
      std::this_thread::sleep_for(t.delay);
      ::kill(child, SIGKILL);
    } else if (t.end == End::HeldAck) {
      (void)bench_->relay().wait_ack_held(3s);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (t.end == End::HeldAck) bench_->relay().release_held_ack(false);
    // The child's sockets were the test's too; what it left half-asked goes.
    bench_->relay().cut_connections();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      ++kills_;
    else
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
    bench_->relay().clear_faults();
    bench_->relay().expire_leases();
    ASSERT_TRUE(bench_->restart(t.member));
  }

  void drain() { drain_exchange(*bench_, bench_->relay()); }
  void check() {
    ExchangeCount count;
    check_exchange(*bench_, planned_, count);
    sent_ = count.sent;
  }

  size_t kills() const { return kills_; }
  size_t planned() const { return planned_.size(); }
  size_t sent() const { return sent_; }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::mt19937_64 rng_;
  std::unique_ptr<PeerBench> bench_;
  std::set<std::string> planned_;
  size_t numbered_ = 0;
  size_t kills_ = 0;
  size_t sent_ = 0;
};

TEST(peers_crash, NumberedMessagesSurviveKillsAndRelayFaults) {
  const uint64_t seed = env_or("TALVIR_CRASH_SEED", 54);
  const uint64_t turns = env_or("TALVIR_CRASH_TURNS", 36);
  CrashRun run(seed);
  ASSERT_NO_FATAL_FAILURE(run.build());
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t k = 0; k < turns; ++k) {
    Turn t = run.plan();
    ASSERT_NO_FATAL_FAILURE(run.run(t)) << "turn " << k;
  }
  run.drain();
  ASSERT_NO_FATAL_FAILURE(run.check());
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("crash run: seed %llu, turns %llu, kills %zu, messages asked %zu, sent %zu, %.1f s\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(turns), run.kills(), run.planned(),
              run.sent(), secs);
}

// One receiver pass over 64 queued messages, killed again and again at a
// random point inside it: after the n-th file write step, at the n-th item
// reaching a point of the receive path, or at a step of the commit that
// makes the pass's records and group state durable. After a drain and a
// fresh open, each of the 64 is at its receiver exactly once.
TEST(peers_crash, KillsInsideAPassOf64LoseAndRepeatNothing) {
  constexpr size_t kQueued = 64;
  const uint64_t seed = env_or("TALVIR_CRASH_SEED", 54);
  const uint64_t kills = env_or("TALVIR_CRASH_TURNS", 36) / 3;
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  PeerBench::Options o;
  o.members = 2;
  auto made = PeerBench::create(o);
  ASSERT_TRUE(made.ok()) << made.error();
  PeerBench& bench = **made;
  bench.relay().set_lease(2s);
  std::set<std::string> sent;
  constexpr const char* kItemPoints[] = {"inbox.decrypted", "inbox.handled", "inbox.settled"};
  size_t killed = 0;
  for (uint64_t round = 0; round < kills; ++round) {
    // A pass that ran to its end took everything: the next round gets 64 more.
    if (bench.relay().queued(bench.member(2).mailbox) == 0) {
      for (size_t k = 0; k < kQueued; ++k) {
        std::string text = "p#" + std::to_string(sent.size());
        bench.send_text(1, 2, text);
        sent.insert(std::move(text));
      }
    }
    const size_t how = pick(3);
    const int nth = 1 + static_cast<int>(pick(how == 0 ? 12 : kQueued));
    const char* point = kItemPoints[pick(std::size(kItemPoints))];
    const auto durable = static_cast<mls::testing::DurablePoint>(pick(3));
    pid_t child = fork();
    if (child == 0) {
      auto left = std::make_shared<int>(nth);
      if (how == 0) {
        (void)talvir::testing::set_write_fault_injector([left](talvir::testing::WriteStep) {
          if (--*left == 0) ::raise(SIGKILL);
          return std::optional<talvir::testing::FaultKind>{};
        });
      } else if (how == 1) {
        core::testing::set_inbox_point_hook([left, point](std::string_view p) {
          if (p == point && --*left == 0) ::raise(SIGKILL);
        });
      } else {
        mls::testing::set_durable_point_hook([durable](mls::testing::DurablePoint p) {
          if (p == durable) ::raise(SIGKILL);
        });
      }
      bench.clock().advance(5s);
      bench.step(2);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    bench.relay().cut_connections();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      ++killed;
    else
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
    bench.relay().expire_leases();
    ASSERT_TRUE(bench.restart(2)) << "round " << round;
  }
  for (int round = 0; round < 10 && bench.relay().queued(bench.member(2).mailbox) != 0; ++round) {
    bench.clock().advance(70s);
    bench.relay().expire_leases();
    bench.step(2);
  }
  EXPECT_EQ(bench.relay().queued(bench.member(2).mailbox), 0u);
  ASSERT_TRUE(bench.restart(2));
  std::map<std::string, int> got;
  for (const auto& r : bench.core(2).chat->dialog_rows(
           chat::DialogKey::of(bench.group(), bench.member(2).pid, bench.member(1).pid), SIZE_MAX))
    if (r.sender == bench.member(1).pid) ++got[r.text];
  for (const auto& text : sent) EXPECT_EQ(got[text], 1) << text;
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_GT(killed, 0u);
  std::printf("pass kills: seed %llu, rounds %llu, kills %zu\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(kills), killed);
}

}  // namespace crash_test
}  // namespace talvir::tests
