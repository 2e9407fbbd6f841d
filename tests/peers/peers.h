#pragma once
// PeerBench: N persistent cores, each over its own data folder and random
// data key, members of one group joined through their own MLS engines, with
// their threads off. The test drives them: `step(i)` runs one receiver pass of
// core i over all its inboxes on the calling thread, `restart(i)` reopens core i from its folder.
// Members are numbered from 1; member i is slot i of every member's roster,
// and member 1 owns the group. In the joining mode members 2.. come in the
// way a user's device does: member 1 shows an invitation code, the member
// redeems it, member 1's admission pass answers. Spare cores, numbered after
// the members, have the relay but no group.
//
// A join waits for its answer on the core's clock. On the stepped clock that
// wait lasts until the bench moves the clock (redeem, join_with_code) or the
// test does (submit on a thread of the test's); the fake clock would run a
// wait on another thread to its end at once, for every core, and the
// loopback relay's hold in real time would outlast it.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "base/result.h"
#include "base/testing/stepped_clock.h"
#include "core/bridge/bridge.h"
#include "tests/servers/relay.h"

namespace talvir::tests {

// A member's place in one group.
struct PeerSeat {
  ParticipantId pid;
  std::string mailbox;
};

struct PeerMember {
  std::filesystem::path data_dir;
  std::string key_hex;
  ParticipantId pid;
  std::string mailbox;
  core::BridgeRef core;
};

class PeerBench {
 public:
  struct Options {
    size_t members = 3;
    // The members' folders go under it and stay; none: a temporary folder
    // removed with the bench.
    std::optional<std::filesystem::path> root{};
    // Start a loopback relay and give every core its address.
    bool relay = true;
    // A relay already running elsewhere: every core gets this address and no
    // loopback relay starts.
    std::optional<std::string> relay_url{};
    std::optional<std::string> group_name = std::string("bench");
    // Cores on the bench's own clock (tests move it); the system clock otherwise.
    bool fake_clock = true;
    // Cores, and the loopback relay's hold of inbox reads, on the bench's
    // stepped clock instead (`stepped()`): whatever sleeps on it waits until
    // it is moved, a step on the test's thread too (a receiver pass over
    // more than one group pauses between them).
    bool stepped_clock = false;
    // Members 2.. join through invitation codes and the relay.
    bool join_by_code = false;
    size_t spares = 0;
    // The group's size limit; none: the number of members.
    std::optional<uint8_t> size_limit{};
    // The loopback relay's hold of inbox reads without "wait"; 0 answers an
    // empty read at once.
    std::chrono::milliseconds relay_hold{0};
    // How long a joiner waits for the answer (the program's is 35 s).
    std::chrono::milliseconds join_answer_wait{2000};
    // The cores run their receiver and wake threads, as in the program (with
    // the system clock): the test then calls no `step`.
    bool threads = false;
  };

  // The bench or what kept it from being built.
  static Result<std::unique_ptr<PeerBench>, std::string> create(Options options);
  ~PeerBench();
  PeerBench(const PeerBench&) = delete;
  PeerBench& operator=(const PeerBench&) = delete;

  // Members and spares.
  size_t size() const { return members_.size(); }
  core::TalvirBridge& core(size_t i) { return *member(i).core; }
  PeerMember& member(size_t i) { return members_.at(i - 1); }
  const GroupId& group() const { return group_; }
  TestRelay& relay() { return *relay_; }
  // The cores' clock, as the bench was made; asking for the other one is a
  // test's mistake and ends the process.
  FakeClock& clock();
  SteppedClock& stepped();

  // Another group of all the members, made the way the first one is built by
  // engine: member 1 owns it, member i is slot i of its roster.
  Result<GroupId, std::string> add_group();
  // Member i's id and mailbox in group g (the bench's group or an added one).
  PeerSeat seat(const GroupId& g, size_t i) const;

  // Gives the number of inbox items the pass took.
  size_t step(size_t i);
  // Drops core i and opens it again from its folder (and gives it the relay).
  bool restart(size_t i);
  // Core i shows its dialog with member j on the chat screen, its window in
  // view; in the bench's group unless another is named.
  void open_dialog(size_t i, size_t j);
  void open_dialog_in(const GroupId& g, size_t i, size_t j);
  // Core i sends `text` in its open dialog with member j, as the page does.
  void send_text(size_t i, size_t j, std::string text);
  void send_text_in(const GroupId& g, size_t i, size_t j, std::string text);
  // What the relay holds for member j, oldest first.
  std::vector<Bytes> frames_for(size_t j) const;
  // Lets every core go and leaves the folders as they are.
  void release();

  // Joining. Core i counts as reaching the relay (as after a probe).
  void go_online(size_t i);
  // Core i, the group's owner, shows a new invitation code for the group.
  std::optional<std::string> show_code(size_t i);
  // Core i submits the code as the join screen does (with a nickname: the
  // named form) and gives the status it ends with. On the stepped clock the
  // join waits on a thread of its own and the clock moves a step each time
  // it (or the relay's hold of its read) waits on it, until it ends.
  core::LastError redeem(size_t i, const std::string& code, std::optional<std::string> nickname = std::nullopt);
  // As redeem, on the calling thread and moving no clock: on the stepped
  // clock the test moves it.
  core::LastError submit(size_t i, const std::string& code, std::optional<std::string> nickname = std::nullopt);
  // One admission pass of core i, as the shell's pump asks for it.
  void admit(size_t i);
  // Core i joins with a code `owner` showed: the redeem waits on a thread of
  // its own while the owner runs admission passes, as the shell's pump asks
  // for them, until the code is spent (on the stepped clock: once the
  // request is posted, and the clock moves a step each time the join waits
  // on it); a redeem left unconfirmed is submitted once more. The status the
  // last redeem ended with.
  core::LastError join_with_code(size_t i, const std::string& code, std::optional<std::string> nickname = std::nullopt,
                                 size_t owner = 1);

 private:
  explicit PeerBench(Options options);
  Result<void, std::string> build();
  Result<core::BridgeRef, std::string> open_core(const PeerMember& m);
  Result<void, std::string> add_by_engine(const GroupId& g, size_t index, ParticipantId& pid);
  Result<void, std::string> add_by_code(size_t index);
  Result<void, std::string> record_member(const GroupId& g, size_t index, const ParticipantId& pid,
                                          std::string& mailbox);
  Result<void, std::string> check_rosters(const GroupId& g, const std::vector<ParticipantId>& pids);
  // Core i's submit on a thread of its own; each time it waits on the
  // stepped clock `meanwhile` runs, then the clock moves a step.
  core::LastError drive_submit(size_t i, const std::string& code, std::optional<std::string> nickname,
                               const std::function<void()>& meanwhile);

  Options options_;
  FakeClock clock_;
  SteppedClock stepped_;
  std::filesystem::path root_;
  bool owns_root_ = false;
  std::unique_ptr<TestRelay> relay_;
  GroupId group_;
  std::vector<PeerMember> members_;
  std::map<GroupId, std::vector<PeerSeat>> added_;
};

}  // namespace talvir::tests
