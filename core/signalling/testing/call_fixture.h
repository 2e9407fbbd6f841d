#pragma once
// Two persistent-engine cores in one group over a loopback relay that also
// serves the loopback call service: device A created the group and added B,
// who joined from the welcome. A keeps a fake clock that starts at the real
// time (tests move it); B keeps the system clock.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/test_ids.h"
#include "core/bridge/bridge.h"
#include "core/bridge/call/registry.h"
#include "core/bridge/mailboxes.h"
#include "core/routing/routing.h"
#include "mls/protocol_engine.h"
#include "tests/servers/call_service.h"
#include "tests/servers/relay.h"

namespace talvir::core::call_testing {

inline GroupId gid(uint8_t n) { return test_ids::tagged<GroupId>(0x61, n); }

struct Device {
  std::filesystem::path dir;
  BridgeRef b;
  ParticipantId pid;
  std::string mailbox;
};

// The pair itself, for tests and benchmarks alike.
class CallPair {
 public:
  CallPair() : a_clock_(kept_clock(SystemClock::instance().wall_ms())) {}
  ~CallPair() { tear_down(); }
  CallPair(const CallPair&) = delete;
  CallPair& operator=(const CallPair&) = delete;

  // Before `set_up`: A keeps the system clock too. Threads that wait on a
  // core's clock then wait in real time, as a test of real media needs.
  void a_keeps_the_system_clock() { a_on_system_clock_ = true; }

  // Empty on success, else what failed.
  std::string set_up(const std::string& name) {
    tests::TestRelay::Options o;
    service_.mount_on(o);
    relay_ = std::make_unique<tests::TestRelay>(std::move(o));
    if (!relay_->start()) return "relay did not start";
    service_.attach(*relay_);
    root_ = std::filesystem::temp_directory_path() / ("talvir-call-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(root_);
    a_ = make_device("a", a_on_system_clock_ ? static_cast<const Clock*>(&SystemClock::instance()) : &a_clock_);
    b_ = make_device("b", &SystemClock::instance());
    if (!a_.b || !b_.b) return "no core";
    a_.pid = test_ids::tagged<ParticipantId>(0x62, 1);
    const std::array<uint8_t, 16> join = test_ids::tagged_bytes(0x63, 2);
    b_.pid = ParticipantId(join);
    auto created = a_.b->mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::CreateGroup{group_, a_.pid}); });
    if (!std::holds_alternative<mls::GroupCreated>(created)) return "create";
    auto kp = b_.b->mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::CreateKeyPackage{join}); });
    if (!std::holds_alternative<mls::KeyPackageMade>(kp)) return "key package";
    auto added = a_.b->mls->with([&](mls::MlsEngine& e) {
      return e.run_command(mls::AddMember{group_, std::get<mls::KeyPackageMade>(kp).key_package});
    });
    if (!std::holds_alternative<mls::MemberAdded>(added)) return "add";
    auto joined = b_.b->mls->with([&](mls::MlsEngine& e) {
      return e.run_command(mls::JoinGroup{std::get<mls::MemberAdded>(added).welcome, group_, join});
    });
    if (!std::holds_alternative<mls::GroupJoined>(joined)) return "join";
    for (Device* d : {&a_, &b_}) {
      register_group(*d, group_, d->pid);
      auto m = lookup_member_mailbox(*d->b, group_, d->pid);
      if (!m) return "mailbox";
      d->mailbox = *m;
    }
    return {};
  }

  void tear_down() {
    a_.b.reset();
    b_.b.reset();
    if (relay_) relay_->stop();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  Device make_device(const std::string& name, const Clock* clock) {
    Device d;
    d.dir = root_ / name;
    std::filesystem::create_directories(d.dir);
    BridgeOptions o;
    o.clock = clock;
    o.start_threads = false;
    std::filesystem::path dir = d.dir / "mls";
    o.make_engine = [dir]() -> std::unique_ptr<mls::MlsEngine> {
      auto e = mls::ProtocolEngine::open(dir, Bytes(32, 0x5a), true);
      if (!e.ok()) return nullptr;
      return std::move(e).value();
    };
    d.b = new_bridge_state(o);
    d.b->net_auth.set_relay_base_url(relay_->base_url());
    return d;
  }

  static void register_group(Device& d, const GroupId& g, const ParticipantId& self) {
    d.b->registry.entities.with([&](state::EntityMap& m) { m[g] = state::EntityRecord{}; });
    d.b->registry.ordered.with([&](std::vector<GroupId>& v) { v.push_back(g); });
    state::local_device_set(d.b->local_device, g, self);
  }

  call::CallScopeRef scope_of(const Device& self, const Device& peer) const {
    return call::new_call_scope(group_, self.pid, peer.pid);
  }

  // A core can outlive the fixture: the call owner's thread is detached and
  // keeps its core for the life of the process, and the core's timers read
  // its clock. So the clock is never freed; the list keeps it reachable.
  static FakeClock& kept_clock(int64_t wall_ms) {
    static auto* kept = new std::vector<std::unique_ptr<FakeClock>>();
    static std::mutex mu;
    std::lock_guard<std::mutex> g(mu);
    kept->push_back(std::make_unique<FakeClock>(wall_ms));
    return *kept->back();
  }
  FakeClock& a_clock_;
  bool a_on_system_clock_ = false;
  tests::TestCallService service_;
  std::unique_ptr<tests::TestRelay> relay_;
  std::filesystem::path root_;
  GroupId group_ = gid(1);
  Device a_, b_;
};

#ifdef GTEST_API_
class TwoDeviceTest : public ::testing::Test, public CallPair {
 protected:
  void SetUp() override {
    std::string failed = set_up(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override { tear_down(); }
};
#endif

}  // namespace talvir::core::call_testing
