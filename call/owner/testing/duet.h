#pragma once
// Two call owners back to back on one fake clock: each side's sent frames
// reach the other 20 ms after they were sent, with the glare flag set as the
// core sets it on a simultaneous offer. Scripted media sessions answer at once
// and report connectivity once they hold both descriptions. The duet drives
// both owners without threads, so a minute of calling runs in milliseconds.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/rng.h"
#include "call/owner/owner.h"
#include "call/owner/testing/scripted.h"

namespace talvir::desktop::call::testing {

// Every member has an initializer, so that designated initializers naming
// only some of them build with GCC's -Wmissing-field-initializers too.
struct DuetOptions {
  uint64_t grant_ttl_ms = 60'000;
  bool no_answer = false;
  char hangup = 'A';
  std::optional<char> lose{};
  int local_candidates = 0;
  std::optional<uint64_t> retry_after_ms{};
  bool simultaneous = false;  // B taps and confirms as A does
  bool b_busy = false;        // B sits in a call of another scope
  bool reconnect = true;      // sessions connect again after a restart
};

struct DuetSide {
  char name = 'A';
  std::string display_name;
  ParticipantId local;
  core::call::CallScopeRef scope;
  Bytes key;
  std::shared_ptr<ScriptedCallService> service;
  std::shared_ptr<ScriptedMediaFactory> media;
  std::shared_ptr<RecordingPlatform> platform;
  std::shared_ptr<RecordingSink> sink;
  ManualCallOwner owner;
  uint64_t active_generation = 0;
  bool lost = false;
};

class Duet {
 public:
  // Each output line is one JSON object (a sent frame or a published view).
  using Output = std::function<void(const std::string& line)>;
  explicit Duet(DuetOptions options, Output out = nullptr);

  // Runs until neither owner has a call or a delayed job (or until limit_ms).
  void run(std::optional<int64_t> limit_ms = std::nullopt);
  int64_t t_ms() const;

  FakeClock clock;
  DuetSide a;
  DuetSide b;

 private:
  DuetSide& peer(DuetSide& s) { return &s == &a ? b : a; }
  void build(DuetSide& s, char name, uint8_t id_byte);
  void after(int64_t ms, std::function<void()> f);
  void deliver(DuetSide& from, const OutgoingSignal& sig);
  void on_view(DuetSide& s, const CallStateView& v);
  bool quiet() const;
  void emit(const std::string& line);

  DuetOptions options_;
  Output out_;
  FakeRng rng_{7};
  MonoTime start_;
  uint64_t order_ = 0;
  std::map<std::pair<MonoTime, uint64_t>, std::function<void()>> timed_;
  std::map<CallIdBytes, MonoTime> grants_issued_;
  std::map<std::pair<char, uint64_t>, bool> first_attempt_seen_;
};

// The line a send_signal call prints: {"t","side","frame":{kind,seq,epoch,outcome[,count,end][,code]}}.
std::string duet_frame_line(int64_t t_ms, char side, const OutgoingSignal& sig, SendOutcome outcome);
std::string duet_view_line(int64_t t_ms, char side, const CallStateView& v);

}  // namespace talvir::desktop::call::testing
