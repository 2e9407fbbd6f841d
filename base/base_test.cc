/*
 * Exercises the base library with GoogleTest, from results, ids and random bytes through text
 * codecs, locks and channels to threads, binary codecs, diagnostic lines and clocks. The fatal
 * hook and the diagnostic sink are process-wide, so a test that replaces one puts the old one back
 * before it ends. Tests with threads order their steps by flags, a gate or a stepped clock, so
 * that they know where the other thread stands before they check it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/diag.h"
#include "base/endian.h"
#include "base/hex.h"
#include "base/ids.h"
#include "base/locked.h"
#include "base/result.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "base/testing/stepped_clock.h"
#include "base/thread.h"

namespace talvir {
namespace base_test {

// Owns a copy of the message, because the view passed to the hook may be gone by the time a
// handler reads it.
struct FatalThrown {
  std::string message;
};
// While it lives, fatal() throws FatalThrown to the test instead of aborting: the throw leaves
// fatal() before it reaches abort(). Guards must end in reverse order of creation, since each puts
// back the hook it found.
class FatalAsThrow {
 public:
  FatalAsThrow() {
    old_ = set_fatal_hook([](std::string_view m) { throw FatalThrown{std::string(m)}; });
  }
  ~FatalAsThrow() { set_fatal_hook(std::move(old_)); }

 private:
  FatalHook old_;
};

Result<int, std::string> half(int v) {
  if (v % 2) return err(std::string("odd"));
  return v / 2;
}
// Stops at the first error: quarter(8) goes 8, 4, 2, while quarter(6) gets 3 from the first half
// and "odd" from the second.
Result<int, std::string> quarter(int v) {
  TALVIR_TRY(h, half(v));
  TALVIR_TRY(q, half(h));
  return q;
}

TEST(Result, ValuesErrorsAndPropagation) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "odd");
  EXPECT_EQ(r.value_or(-1), -1);
  Result<void, int> v;
  EXPECT_TRUE(v.ok());
  Result<void, int> e = err(3);
  EXPECT_EQ(e.error(), 3);
}

TEST(Result, ValueOfErrorIsFatal) {
  FatalAsThrow guard;
  auto r = half(3);
  EXPECT_THROW((void)r.value(), FatalThrown);
}

TEST(Ids, UuidTextHexAndRedaction) {
  std::array<uint8_t, 16> b{};
  // The bytes run from a0 to af, so a digit pair in the expected text shows which byte it came
  // from.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(0xa0 + i);
  GroupId g(b);
  EXPECT_EQ(g.to_uuid_text(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  EXPECT_EQ(g.to_hex(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(GroupId::from_uuid_text(g.to_uuid_text()), g);
  EXPECT_EQ(GroupId::from_uuid_text("A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF"), g);
  // In turn: the first dash missing, one digit short, a character that is no hex digit, and no
  // text.
  for (auto bad : {"a0a1a2a3a4a5-a6a7-a8a9-aaabacadaeaf", "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaea",
                   "g0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf", ""})
    EXPECT_FALSE(GroupId::from_uuid_text(bad).has_value()) << bad;
  std::ostringstream os;
  os << g << " " << ParticipantId(b);
  EXPECT_EQ(os.str(), "GroupId(<redacted>) ParticipantId(<redacted>)");
  EXPECT_EQ(fmt::format("{}", g), "GroupId(<redacted>)");
  FakeRng rng(7);
  auto r = ParticipantId::random(rng);
  // Index 14 is the first digit of the third group (8 digits, a dash, 4 digits, a dash), where a
  // UUID carries its version; 4 means random.
  EXPECT_EQ(r.to_uuid_text()[14], '4');
  EXPECT_NE(r, ParticipantId::random(rng));
}

// Small draws come from a block drawn ahead: each must be new, across the
// block's refills and for every size it serves.
TEST(OsRng, SmallDrawsNeverRepeat) {
  // The sizes lie well below 64, just below it, on it and just above it, to catch a change of path
  // at that size.
  for (size_t size : {size_t{16}, size_t{63}, size_t{64}, size_t{65}}) {
    std::set<Bytes> seen;
    for (int i = 0; i < 200; ++i) {
      Bytes b(size);
      OsRng::instance().fill(b);
      // The set drops duplicates, so it reaches 200 entries only if no two draws were equal.
      seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 200u) << size;
  }
}

// A child of fork() copies its parent's block: it must not hand out the
// bytes the parent hands out next.
TEST(OsRng, ForkedChildDrawsItsOwnBytes) {
  uint8_t warm[16];
  OsRng::instance().fill(warm);  // the block is drawn before the fork
  // The child has its own memory after the fork, so its bytes come back through a pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t c[16];
    OsRng::instance().fill(c);
    // _exit ends the child without running the parent's exit handlers or flushing copied stdio
    // buffers; status 0 means that the whole buffer was written.
    _exit(::write(fds[1], c, sizeof c) == static_cast<ssize_t>(sizeof c) ? 0 : 1);
  }
  ::close(fds[1]);
  uint8_t parent[16], child[16];
  OsRng::instance().fill(parent);
  // Blocks until the child has written. The parent has closed its own write end, so a child that
  // dies early gives end of file here instead of a hang.
  ASSERT_EQ(::read(fds[0], child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  int status = 0;
  // Reaps the child, so that it does not stay behind as a zombie.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(Bytes(parent, parent + 16), Bytes(child, child + 16));
}

TEST(Hex, RoundTripsAndRefusals) {
  // Covers both ends of the byte range and both sides of the sign bit, where a signed char would
  // go wrong.
  Bytes b = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(hex_encode(b), "007f80ff");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  std::string appended = "x";
  hex_append(appended, b);
  EXPECT_EQ(appended, "x007f80ff");
  EXPECT_EQ(hex_decode("007F80ff"), b);
  // An odd number of digits is refused, and so are characters outside the hex alphabet.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  // The lengths cover two, one and no padding characters. In the last row the bits of fb ff split
  // into 62, 63 and 60: the first two are the values for which the alphabets differ, "+/" against
  // "-_".
  struct Case {
    const char* plain;
    const char* std64;
    const char* url64;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"foob", "Zm9vYg==", "Zm9vYg"},
               {"\xfb\xff", "+/8=", "-_8"}};
  for (auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.std64);
    EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.url64);
    EXPECT_EQ(base64_decode(c.std64), to_bytes(c.plain));
    EXPECT_EQ(base64url_decode(c.url64), to_bytes(c.plain));
  }
  // One padding character is missing; the url form below fails because a single character carries
  // 6 bits, less than a byte.
  EXPECT_FALSE(base64_decode("Zg="));
  EXPECT_FALSE(base64_decode("Zh=="));  // non-canonical trailing bits
  EXPECT_FALSE(base64url_decode("Z"));
}

TEST(SecretBytes, CopiesAndGrowth) {
  SecretBytes s{1, 2, 3};
  SecretBytes c = s;
  // Growing the copy must leave the source at three bytes, so the two cannot share storage.
  c.append(Bytes{4});
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(c[3], 4);
  Bytes raw = {9, 9};
  // The source vector must come back empty, so that the bytes are not left in two places.
  SecretBytes t = SecretBytes::take(raw);
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(t.size(), 2u);
  t.resize(1);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_FALSE(s == c);
}

TEST(Locked, ExceptionInsideIsFatalWithName) {
  FatalAsThrow guard;
  Locked<int> l("registry", 0, 1);
  try {
    // The exception must arrive as a fatal error that names the lock. A runtime_error that came
    // through unchanged would miss the handler below and fail the test.
    l.with([](int&) -> int { throw std::runtime_error("boom"); });
    FAIL();
  } catch (const FatalThrown& f) {
    EXPECT_NE(f.message.find("registry"), std::string::npos);
  }
}

TEST(Locked, RankOrderViolationIsFatal) {
  if (!lock_rank::checking_enabled()) GTEST_SKIP() << "rank checks are off in release builds";
  FatalAsThrow guard;
  Locked<int> first("ordered", 10), second("entities", 20);
  {
    // Ranks must rise, here 10 and then 20; the scope lets both go before the wrong order is
    // tried.
    auto a = first.lock();
    auto b = second.lock();  // right order
  }
  auto b = second.lock();
  // With rank 20 held, asking for rank 10 must be refused even though no other thread holds it.
  EXPECT_THROW((void)first.lock(), FatalThrown);
}

TEST(WakeChannel, RingsBeforeAPassCollapse) {
  WakeChannel ch;
  for (int i = 0; i < 5; ++i) ch.ring();
  // One wait takes the five rings together, so the timed wait after it finds nothing and runs out.
  EXPECT_TRUE(ch.wait());
  EXPECT_FALSE(ch.wait_for(std::chrono::milliseconds(10)).has_value());
  ch.ring();
  EXPECT_TRUE(ch.drain());
  EXPECT_FALSE(ch.drain());
  ch.close();
  EXPECT_FALSE(ch.ring());
  // Closed with nothing pending gives false at once, where an open channel would block.
  EXPECT_FALSE(ch.wait());
}

// The second channel holds the receiver inside a pass for as long as the test wants, so the burst
// surely falls within that pass.
TEST(WakeChannel, ReceiverThreadMakesOnePassPerBurst) {
  WakeChannel ch;
  std::atomic<int> passes{0};
  std::atomic<bool> in_pass{false};
  WakeChannel release;
  std::thread t([&] {
    while (ch.wait()) {
      in_pass = true;
      release.wait();
      // Counted before in_pass drops, so the main thread may see the first pass counted and
      // in_pass still true.
      ++passes;
      in_pass = false;
    }
  });
  ch.ring();
  while (!in_pass) std::this_thread::yield();
  for (int i = 0; i < 10; ++i) ch.ring();  // during the pass
  release.ring();
  while (passes < 1) std::this_thread::yield();
  while (!in_pass) std::this_thread::yield();
  // If the receiver has not yet reached its second release.wait(), this ring stays pending for it
  // and is not lost.
  release.ring();
  while (passes < 2) std::this_thread::yield();
  ch.close();
  release.close();
  t.join();
  // One pass for the first ring and one for the ten that followed.
  EXPECT_EQ(passes, 2);
}

TEST(Channel, OrderCloseAndOneShot) {
  Channel<int> c;
  std::thread p([&] {
    for (int i = 0; i < 100; ++i) c.send(i);
    // Closing after the last send loses nothing: recv() hands out what is queued before it reports
    // the end.
    c.close();
  });
  int expected = 0;
  while (auto v = c.recv()) EXPECT_EQ(*v, expected++);
  p.join();
  EXPECT_EQ(expected, 100);
  auto [tx, rx] = OneShot<std::string>::make();
  // The sender can be moved but not copied, and send() changes it, hence the init capture and the
  // mutable lambda.
  std::thread s([tx = std::move(tx)]() mutable { tx.send("done"); });
  EXPECT_EQ(rx.recv(), "done");
  s.join();
  auto [tx2, rx2] = OneShot<int>::make();
  { auto dropped = std::move(tx2); }
  // The destructor of the dropped sender finishes the slot without a value; otherwise this recv()
  // would block for good.
  EXPECT_EQ(rx2.recv(), std::nullopt);
}

TEST(Thread, NamesAreTruncatedTo15Bytes) {
  std::string seen, seen_big;
  // Joining before the name is read makes the thread's write to it visible here without a lock.
  spawn_named("talvir-desktop-call-media", [&] { seen = current_thread_name(); }).join();
  spawn_named("talvir-build", 8u << 20, [&] { seen_big = current_thread_name(); }).join();
  EXPECT_EQ(seen, "talvir-desktop-");
  EXPECT_EQ(seen_big, "talvir-build");
}

// A thread that runs until its owner opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool in = false, open = false;
  // Reports that the thread has arrived, then blocks. The wait gives up the mutex, which lets
  // wait_in() and let_go() proceed.
  void wait_open() {
    std::unique_lock<std::mutex> g(mu);
    in = true;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
  }
  void wait_in() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return in; });
  }
  // The flag stays set, so a thread that reaches wait_open() later passes straight through. Both
  // waits share one condition variable, so all waiters are notified.
  void let_go() {
    {
      std::lock_guard<std::mutex> g(mu);
      open = true;
    }
    cv.notify_all();
  }
};

bool thread_listed(const std::string& name) {
  auto names = other_threads_alive();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(Thread, AKeptThreadIsJoinedOnlyOnceItsOwnerIsToldToStop) {
  // Shared by the thread and the stop callback, so the gate lives until the last of them lets go
  // of it.
  auto gate = std::make_shared<Gate>();
  uint64_t id = spawn_kept("talvir-gate", [gate] { gate->wait_open(); });
  gate->wait_in();  // named before its body runs
  EXPECT_TRUE(thread_listed("talvir-gate"));
  // Still running, and no owner told: neither waits past its limit.
  EXPECT_FALSE(join_kept_thread(id, std::chrono::milliseconds(0)));
  EXPECT_FALSE(stop_kept_threads(std::chrono::milliseconds(0)));
  on_stop_kept_threads([gate] { gate->let_go(); });
  EXPECT_TRUE(stop_kept_threads(std::chrono::seconds(60)));
  // Joined, not only ended: the kernel no longer lists it.
  EXPECT_FALSE(thread_listed("talvir-gate"));
  // Asking again for a thread that is already joined succeeds without waiting.
  EXPECT_TRUE(join_kept_thread(id, std::chrono::milliseconds(0)));
  // A thread that ends by itself is joined by its number.
  uint64_t quick = spawn_kept("talvir-quick", [] {});
  EXPECT_TRUE(join_kept_thread(quick, std::chrono::seconds(60)));
  EXPECT_FALSE(thread_listed("talvir-quick"));
}

TEST(Thread, AKeptStopEndsAWaitAtOnceAndAWaitWithoutOneLastsItsTime) {
  SteppedClock clock;
  auto stop = kept_stop();
  // Starts at -1 for "not woken yet"; the thread stores 1 when the wait reports a stop and 0 when
  // its time ran out.
  std::atomic<int> woke{-1};
  uint64_t id = spawn_kept("talvir-waiter",
                           [stop, &clock, &woke] { woke = stop->wait_for(std::chrono::hours(1), clock) ? 1 : 0; });
  // Makes sure the thread is inside its wait before the stop. The stepped clock is not advanced in
  // this test, so the hour cannot run out.
  ASSERT_TRUE(clock.parked(1));
  EXPECT_EQ(woke.load(), -1);
  EXPECT_TRUE(stop_kept_threads(std::chrono::seconds(60)));
  EXPECT_EQ(woke.load(), 1) << "woken by the stop, with the hour not gone";
  EXPECT_TRUE(join_kept_thread(id, std::chrono::milliseconds(0)));
  FakeClock fake;
  StopSignal idle;
  const MonoTime t0 = fake.mono();
  // No stop comes, and the fake clock moves to the deadline instead of blocking, so the five
  // seconds cost no real time.
  EXPECT_FALSE(idle.wait_for(std::chrono::seconds(5), fake));
  EXPECT_EQ(fake.mono() - t0, std::chrono::seconds(5));
}

TEST(Endian, WriterReaderAndBounds) {
  ByteWriter w;
  w.u8(1).u16be(0x0203).u32be(0x04050607).u64be(0x08090a0b0c0d0e0f).u32le(0x11223344);
  Bytes b = w.take();
  // 1 + 2 + 4 + 8 + 4 bytes. The last field begins at offset 15, and as it is little-endian its
  // low byte 0x44 comes first.
  EXPECT_EQ(b.size(), 19u);
  EXPECT_EQ(b[15], 0x44);
  ByteReader r(b);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.u16be(), 0x0203);
  EXPECT_EQ(r.u32be(), 0x04050607u);
  EXPECT_EQ(r.u64be(), 0x08090a0b0c0d0e0fULL);
  // Four bytes are left where eight are needed. The failed read must not move the position, or the
  // u32le() below would miss its field.
  EXPECT_FALSE(r.u64le().has_value());
  EXPECT_EQ(r.position(), 15u);
  EXPECT_EQ(r.u32le(), 0x11223344u);
  EXPECT_FALSE(r.bytes(1).has_value());
}

TEST(Diag, LinesCarryPrefixes) {
  std::vector<std::string> lines;
  auto old = diag::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  diag::line(diag::kCall, "turn: {}", "timeout");
  diag::line(diag::kCore, "group {}", GroupId());
  // Put back before the assertions, since a failing ASSERT returns early and would leave a sink
  // that refers to the dead vector.
  diag::set_sink(std::move(old));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[TALVIR_CALL] turn: timeout");
  EXPECT_EQ(lines[1], "[TALVIR] group GroupId(<redacted>)");
}

TEST(FakeClock, AdvancesBothClocks) {
  FakeClock c(5'000);
  auto m = c.mono();
  c.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(c.wall_ms(), 6'500);
  // Whole seconds only: 6,500 ms counts as 6.
  EXPECT_EQ(c.wall_secs(), 6);
  EXPECT_EQ(c.mono() - m, std::chrono::milliseconds(1500));
  const Clock& as_clock = c;
  // Through the base interface, too, sleeping moves both clocks: 6,500 + 120 on the wall and 1,500
  // + 120 since the start.
  as_clock.sleep(std::chrono::milliseconds(120));
  EXPECT_EQ(c.wall_ms(), 6'620);
  EXPECT_EQ(c.mono() - m, std::chrono::milliseconds(1620));
}

// The wall clock is set apart from the monotonic one; a sleeper waits for
// the whole advance, and a thread that is done ends the wait for it to park.
TEST(SteppedClock, ASleeperWaitsForTheAdvanceAndTheWallIsSetApart) {
  using namespace std::chrono_literals;
  SteppedClock c(5'000);
  const MonoTime m = c.mono();
  c.set_wall_ms(9'000);
  EXPECT_EQ(c.wall_ms(), 9'000);
  EXPECT_EQ(c.mono(), m);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    c.sleep(1s);
    woke = true;
  });
  // The sleeper must be parked before time moves; an advance made earlier would not count towards
  // its second.
  ASSERT_TRUE(c.parked(1));
  // One millisecond short of the second, so the sleeper must still be parked.
  c.advance(999ms);
  ASSERT_TRUE(c.parked(1));
  EXPECT_FALSE(woke);
  c.advance(1ms);
  // The sleeper may be finished and never park again, so the flag is the other way for this wait
  // to end.
  EXPECT_TRUE(c.parked_or(
      1, [&] { return woke.load(); }, 5s));
  sleeper.join();
  // The wall went on from the value it was set to: 9,000 + 1,000.
  EXPECT_EQ(c.wall_ms(), 10'000);
  EXPECT_EQ(c.mono() - m, 1s);
}

}  // namespace base_test
}  // namespace talvir
