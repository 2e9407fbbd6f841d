// Power cuts in a call signal's send and in its receipt, between two cores
// over the loopback relay. The side under test runs in a child process with
// its folder journalled; the power fails before the n-th change it makes
// (power_cut.h), and its folder is rebuilt as only what was synced would
// survive. It is then opened again and checked against what the relay got:
//   send:    a signal the relay was given is stored at the sender; after the
//            sender's call tick and the peer's receipt the peer has it as one
//            event, or it was never posted and the peer has none;
//   receive: a signal the relay was told was taken is an event at once after
//            the restart; after the relay's items are taken again it is one
//            event, and none once the call media acknowledged it.
// Each run prints its figures: changes, cuts, signals checked, lost,
// duplicated, and every cut that lost or duplicated one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/bridge/queries.h"
#include "core/signalling/call_capability.h"
#include "core/signalling/call_signals.h"
#include "core/signalling/handlers.h"
#include "core/signalling/testing/call_fixture.h"
#include "tests/peers/call_inbox.h"
#include "tests/peers/powercut/power_cut.h"

namespace talvir::tests {
namespace call_cut_test {
namespace fsys = std::filesystem;
using core::call_testing::CallPair;
using core::call_testing::Device;
using power_cut::cut_points;
using power_cut::env_or;

struct Figures {
  const char* what = "";
  uint64_t changes = 0;
  size_t cuts = 0, checked = 0, lost = 0, duplicated = 0;
  std::vector<std::string> bad_cuts;
  void print() const {
    std::printf("power cut, %s: changes %llu, cuts %zu, signals checked %zu, lost %zu, duplicated %zu\n", what,
                static_cast<unsigned long long>(changes), cuts, checked, lost, duplicated);
    for (const auto& b : bad_cuts) std::printf("  %s\n", b.c_str());
  }
};

class CallCut {
 public:
  ~CallCut() {
    std::error_code ec;
    if (!work_.empty()) fsys::remove_all(work_, ec);
  }

  void build() {
    std::string failed = pair_.set_up("powercut");
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(core::publish_call_capability(*pair_.a_.b));
    ASSERT_TRUE(core::publish_call_capability(*pair_.b_.b));
    std::string tmpl = (fsys::temp_directory_path() / "talvir-callcut-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    work_ = tmpl;
  }

  CallPair& pair() { return pair_; }
  Device& a() { return pair_.a_; }
  Device& b() { return pair_.b_; }

  // Opens the device's core again from its folder, calls enabled.
  void reopen(Device& d) {
    d.b.reset();
    const bool is_a = &d == &pair_.a_;
    Device fresh = pair_.make_device(is_a ? "a" : "b",
                                     is_a ? static_cast<const Clock*>(&pair_.a_clock_) : &SystemClock::instance());
    fresh.pid = d.pid;
    fresh.mailbox = d.mailbox;
    d = std::move(fresh);
    ASSERT_TRUE(d.b);
    CallPair::register_group(d, pair_.group_, d.pid);
    core::enable_calls(*d.b);
  }

  void keep(Device& d, const std::string& name) {
    d.b.reset();
    std::error_code ec;
    fsys::remove_all(work_ / name, ec);
    fsys::copy(d.dir, work_ / name, fsys::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  void put_back(Device& d, const std::string& name) {
    d.b.reset();
    std::error_code ec;
    fsys::remove_all(d.dir, ec);
    fsys::copy(work_ / name, d.dir, fsys::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // The device (closed) is opened in a child with its folder journalled and
  // runs `body`; the power fails before change `before` (none: after it).
  // The device's folder is then what the cut left; it stays closed. Answers
  // the changes counted before the cut, none when the child did not reach it.
  std::optional<uint64_t> cut(Device& d, std::optional<uint64_t> before, const std::function<void()>& body) {
    const fsys::path image = work_ / "image", note = work_ / "note";
    std::error_code ec;
    fsys::remove_all(image, ec);
    fsys::remove(note, ec);
    d.b.reset();
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      reopen(d);
      if (!d.b) _exit(3);
      power_cut::arm(d.dir, power_cut::Cut{before, image, note});
      body();
      power_cut::cut_now();
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return std::nullopt;
    pair_.relay_->cut_connections();
    pair_.relay_->expire_leases();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != power_cut::kCutExit) return std::nullopt;
    uint64_t ops = 0;
    std::ifstream in(note);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("ops ", 0) == 0) ops = std::strtoull(line.c_str() + 4, nullptr, 10);
    fsys::remove_all(d.dir, ec);
    fsys::rename(image, d.dir, ec);
    if (ec) return std::nullopt;
    return ops;
  }

  // The frame events of the call queued at the device now, each acknowledged.
  size_t take_events(Device& d, const Bytes& call_id) {
    size_t n = 0;
    while (auto e = d.b->calls.wait_call_event_capped(0, true)) {
      if (auto* f = std::get_if<core::call::FrameEvent>(&e->body); f && f->signal.call_id == call_id) ++n;
      if (!core::ack_call_event(*d.b, e->sequence)) break;
    }
    return n;
  }

 private:
  CallPair pair_;
  fsys::path work_;
};

core::OutgoingCallSignal signal_of(uint8_t kind, uint64_t sequence) {
  core::OutgoingCallSignal s;
  s.call_id = Bytes(16, 0x51);
  s.kind = kind;
  s.sequence = sequence;
  if (kind == 0) s.payload = *core::call::encode_offer_payload(to_bytes("grant"), "v=0\r\n", 0);
  if (kind == 7) s.payload = core::call::encode_end_payload(0);
  return s;
}

std::string where(std::optional<uint64_t> at, uint64_t ops) {
  return at ? "before change " + std::to_string(ops) : "after the last change";
}

// The sender's send is cut; the relay's mailbox of the peer starts empty.
void send_cuts(CallCut& cc, Figures& fig, uint8_t kind) {
  TestRelay& relay = *cc.pair().relay_;
  ASSERT_NO_FATAL_FAILURE(cc.keep(cc.a(), "base-a"));
  uint64_t sequence = 1000 * (kind + 1);
  auto send = [&](uint64_t seq) {
    auto scope = cc.pair().scope_of(cc.a(), cc.b());
    const auto s = signal_of(kind, seq);
    cc.pair().a_clock_.set_wall_ms(SystemClock::instance().wall_ms());
    if (!core::claim_call_slot(*cc.a().b, scope, s.call_id)) _exit(4);
    (void)core::send_call_signal_entry(*cc.a().b, scope, s, 30'000);
  };
  auto whole = cc.cut(cc.a(), std::nullopt, [&] { send(sequence); });
  ASSERT_TRUE(whole) << "the send did not run to its end in the child";
  fig.changes = *whole;
  ASSERT_NO_FATAL_FAILURE(cc.reopen(cc.b()));
  (void)tests::hand_call_items(*cc.b().b, cc.pair().group_);
  (void)cc.take_events(cc.b(), signal_of(kind, 0).call_id);
  for (const auto& at : cut_points(*whole)) {
    ++sequence;
    ASSERT_NO_FATAL_FAILURE(cc.put_back(cc.a(), "base-a"));
    relay.replace_frames(cc.b().mailbox, {});
    auto ops = cc.cut(cc.a(), at, [&] { send(sequence); });
    ASSERT_TRUE(ops) << "cut " << (at ? std::to_string(*at) : "end") << ": the child did not reach it";
    ++fig.cuts;
    const auto posted = relay.frames(cc.b().mailbox);
    ASSERT_NO_FATAL_FAILURE(cc.reopen(cc.a()));
    size_t stored = 0;
    auto records = cc.a().b->mls->with([](mls::MlsEngine& e) { return e.outbound_read(); });
    ASSERT_TRUE(records.ok());
    for (const auto& r : records.value())
      for (const auto& p : posted) stored += r.ciphertext == p ? 1 : 0;
    // What the sender still owes goes now.
    cc.pair().a_clock_.set_wall_ms(SystemClock::instance().wall_ms() + 1000);
    core::run_call_tick(*cc.a().b);
    (void)tests::hand_call_items(*cc.b().b, cc.pair().group_);
    const size_t events = cc.take_events(cc.b(), signal_of(kind, 0).call_id);
    ++fig.checked;
    const bool lost = (!posted.empty() && (stored == 0 || events == 0));
    const bool twice = events > 1;
    fig.lost += lost ? 1 : 0;
    fig.duplicated += twice ? 1 : 0;
    if (lost || twice)
      fig.bad_cuts.push_back(where(at, *ops) + ": posted " + std::to_string(posted.size()) + ", stored " +
                             std::to_string(stored) + ", events at the peer " + std::to_string(events));
  }
  fig.print();
}

TEST(power_cut, ACallSignalTheRelayGotIsStoredAndReachesThePeerOnce) {
  CallCut cc;
  ASSERT_NO_FATAL_FAILURE(cc.build());
  // An Offer is dropped after a restart (its call is over); a Hangup is
  // still owed and goes again from the call tick.
  struct Case {
    const char* what;
    uint8_t kind;
  };
  for (const Case& c : {Case{"call signal send, an Offer", 0}, Case{"call signal send, a Hangup", 7}}) {
    SCOPED_TRACE(c.what);
    Figures fig;
    fig.what = c.what;
    ASSERT_NO_FATAL_FAILURE(send_cuts(cc, fig, c.kind));
    EXPECT_EQ(fig.lost, 0u);
    EXPECT_EQ(fig.duplicated, 0u);
    EXPECT_GT(fig.cuts, 1u);
  }
}

TEST(power_cut, ACallSignalTheRelayWasToldWasTakenSurvivesACutAndIsSettledOnce) {
  CallCut cc;
  ASSERT_NO_FATAL_FAILURE(cc.build());
  CallPair& pair = cc.pair();
  TestRelay& relay = *pair.relay_;
  const auto offer = signal_of(0, 1);
  Figures fig;
  fig.what = "call signal receipt and acknowledgement";
  ASSERT_NO_FATAL_FAILURE(cc.keep(cc.b(), "base-b"));
  ASSERT_NO_FATAL_FAILURE(cc.reopen(cc.a()));
  auto scope = pair.scope_of(cc.a(), cc.b());
  ASSERT_TRUE(core::claim_call_slot(*cc.a().b, scope, offer.call_id));
  ASSERT_EQ(core::send_call_signal_entry(*cc.a().b, scope, offer, 30'000).code, core::kSignalSent);
  const std::vector<Bytes> frames = relay.frames(cc.b().mailbox);
  ASSERT_EQ(frames.size(), 1u);
  // The receiver takes the relay's items, then the call media acknowledge
  // the event: the record goes.
  auto body = [&] {
    (void)tests::hand_call_items(*cc.b().b, pair.group_);
    (void)cc.take_events(cc.b(), offer.call_id);
  };
  auto whole = cc.cut(cc.b(), std::nullopt, body);
  ASSERT_TRUE(whole) << "the receipt did not run to its end in the child";
  fig.changes = *whole;
  for (const auto& at : cut_points(*whole)) {
    ASSERT_NO_FATAL_FAILURE(cc.put_back(cc.b(), "base-b"));
    relay.replace_frames(cc.b().mailbox, frames);
    auto ops = cc.cut(cc.b(), at, body);
    ASSERT_TRUE(ops) << "cut " << (at ? std::to_string(*at) : "end") << ": the child did not reach it";
    ++fig.cuts;
    const bool told = relay.frames(cc.b().mailbox).empty();
    ASSERT_NO_FATAL_FAILURE(cc.reopen(cc.b()));
    // The replay waits in the queue while the relay's items are taken
    // again, as the receiver and the call media run side by side.
    const size_t replayed = cc.b().b->calls.queued();
    (void)tests::hand_call_items(*cc.b().b, pair.group_);
    const size_t events = cc.take_events(cc.b(), offer.call_id);
    // Acknowledged in the child and flushed: nothing comes back. Cut
    // earlier: the event is offered again, once.
    const size_t expected = at ? 1 : 0;
    const bool lost = (told && at && replayed == 0) || events < expected;
    const bool twice = events > expected;
    ++fig.checked;
    fig.lost += lost ? 1 : 0;
    fig.duplicated += twice ? 1 : 0;
    if (lost || twice)
      fig.bad_cuts.push_back(where(at, *ops) + ": relay told " + (told ? "yes" : "no") + ", replayed " +
                             std::to_string(replayed) + ", events " + std::to_string(events));
  }
  fig.print();
  EXPECT_EQ(fig.lost, 0u);
  EXPECT_EQ(fig.duplicated, 0u);
  EXPECT_GT(fig.cuts, 1u);
}

}  // namespace call_cut_test
}  // namespace talvir::tests
