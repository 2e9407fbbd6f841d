#pragma once
// PeerBench: N persistent cores, each over its own data folder and random
// data key, members of one group joined through their own MLS engines, with
// their threads off. The test drives them: `step(i)` runs one receiver pass of
// core i over all its inboxes on the calling thread, `restart(i)` reopens core i from its folder.
// Members are numbered from 1; member i is slot i of every member's roster,
// and member 1 owns the group.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "base/result.h"
#include "core/bridge.h"
#include "tests/servers/relay.h"

namespace talvir::tests {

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
    std::optional<std::filesystem::path> root;
    // Start a loopback relay and give every core its address.
    bool relay = true;
    // A relay already running elsewhere: every core gets this address and no
    // loopback relay starts.
    std::optional<std::string> relay_url;
    std::optional<std::string> group_name = std::string("bench");
    // Cores on the bench's own clock (tests move it); the system clock otherwise.
    bool fake_clock = true;
  };

  // The bench or what kept it from being built.
  static Result<std::unique_ptr<PeerBench>, std::string> create(Options options);
  ~PeerBench();
  PeerBench(const PeerBench&) = delete;
  PeerBench& operator=(const PeerBench&) = delete;

  size_t size() const { return members_.size(); }
  core::TalvirBridge& core(size_t i) { return *member(i).core; }
  PeerMember& member(size_t i) { return members_.at(i - 1); }
  const GroupId& group() const { return group_; }
  TestRelay& relay() { return *relay_; }
  FakeClock& clock() { return clock_; }

  // Gives the number of inbox items the pass took.
  size_t step(size_t i);
  // Drops core i and opens it again from its folder (and gives it the relay).
  bool restart(size_t i);
  // Core i shows its dialog with member j on the chat screen.
  void open_dialog(size_t i, size_t j);
  // Core i sends `text` in its open dialog with member j, as the page does.
  void send_text(size_t i, size_t j, std::string text);
  // What the relay holds for member j, oldest first.
  std::vector<Bytes> frames_for(size_t j) const;
  // Lets every core go and leaves the folders as they are.
  void release();

 private:
  explicit PeerBench(Options options);
  Result<void, std::string> build();
  Result<core::BridgeRef, std::string> open_core(const PeerMember& m);

  Options options_;
  FakeClock clock_;
  std::filesystem::path root_;
  bool owns_root_ = false;
  std::unique_ptr<TestRelay> relay_;
  GroupId group_;
  std::vector<PeerMember> members_;
};

}  // namespace talvir::tests
