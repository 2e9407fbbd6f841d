/*
 * Builds a bench of several cores in one process, each with its own folder and key, and seats them
 * in a shared MLS group. The build opens every core first, then joins the members either by
 * passing commits and welcomes from engine to engine or by invitation codes over the relay, and
 * ends by comparing rosters. After that a caller drives one member at a time: actions are
 * dispatched to its core and receive passes are run by hand. Calls such as step, restart and
 * send_text count members from 1, while add_by_engine, add_by_code and record_member take an index
 * from 0. A core's threads must be idle before its folder is opened again or removed.
 */
#include "tests/peers/peers.h"
#include "core/bridge/mailboxes.h"

#include <stdlib.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "base/fatal.h"
#include "base/hex.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "core/bridge/persist.h"
#include "core/bridge/shared.h"
#include "core/bridge/state/dialog.h"
#include "core/bridge/state/local_device.h"
#include "core/bridge/state/registry.h"
#include "core/bridge/state/status.h"
#include "core/lifecycle/rendezvous.h"
#include "core/routing/open.h"
#include "core/routing/routing.h"
#include "mls/engine.h"

namespace talvir::tests {
namespace fsys = std::filesystem;

namespace {

// Only the raw bytes are wiped. The 64 hex digits stay with the member, because each restart has
// to open the same folder with the same key.
std::string random_key_hex() {
  Bytes key(32);
  OsRng::instance().fill(key);
  std::string hex = hex_encode(key);
  secure_wipe(key);
  return hex;
}

// Call it only on a failed result, since it reads the error without checking.
template <class T>
std::string mls_text(const Result<T, mls::MlsError>& r) {
  return mls::mls_error_debug(r.error());
}

// A core's receiver and wake threads hold it through a pass and outlive it
// by a little, still writing to its folder: it has gone only once they have.
void drop_core(core::BridgeRef& core) {
  if (!core) return;
  // The tally is shared and copied out first, because after the reset there is no core left to
  // reach it through.
  std::shared_ptr<ThreadTally> threads = core->threads;
  core.reset();
  threads->wait_idle();
}

// How far the stepped clock moves each time a join waits on it: well inside
// the join's pause between reads, so that the read after an answer comes
// long before the join's deadline.
constexpr std::chrono::milliseconds kJoinStep{100};

}  // namespace

// Both clocks start from the present wall time, though open_core hands a core at most one of them.
PeerBench::PeerBench(Options options)
    : options_(std::move(options)),
      clock_(SystemClock::instance().wall_ms()),
      stepped_(SystemClock::instance().wall_ms()) {}

// Moving the clock the cores do not read would pass unseen.
FakeClock& PeerBench::clock() {
  if (options_.stepped_clock) fatal("the bench runs on the stepped clock");
  return clock_;
}

SteppedClock& PeerBench::stepped() {
  if (!options_.stepped_clock) fatal("the bench runs on the fake clock");
  return stepped_;
}

// Construction cannot report an error, so the work that can fail sits in build. When build fails,
// the half-made bench is destroyed on return, which drops the cores opened so far and removes a
// temporary root.
Result<std::unique_ptr<PeerBench>, std::string> PeerBench::create(Options options) {
  // Seat numbers and the default size limit are narrowed to uint8_t further down, so the total
  // must fit: 200 members with 55 spares pass, 200 with 56 do not.
  if (options.members == 0 || options.members + options.spares > 255) return err(std::string("cores: 1..255"));
  std::unique_ptr<PeerBench> bench(new PeerBench(std::move(options)));
  auto built = bench->build();
  if (!built.ok()) return err(std::move(built).error());
  return bench;
}

PeerBench::~PeerBench() {
  for (auto& m : members_) drop_core(m.core);  // every core goes before its folder
  // The relay outlives the cores, so a pass that is still finishing while its core is dropped has
  // a server to talk to.
  if (relay_) relay_->stop();
  // A root named in the options belongs to the caller and stays on disk.
  if (owns_root_) {
    std::error_code ec;
    fsys::remove_all(root_, ec);
  }
}

Result<core::BridgeRef, std::string> PeerBench::open_core(const PeerMember& m) {
  auto key = hex_decode(m.key_hex);
  // A key that does not decode is passed on as an empty one, and the outcome is left to
  // open_bridge.
  Bytes key_bytes = key ? std::move(*key) : Bytes{};
  core::BridgeOptions o;
  o.start_threads = options_.threads;
  o.join_answer_wait = options_.join_answer_wait;
  // The stepped clock wins if both are asked for. With neither, the options keep their default
  // clock.
  if (options_.stepped_clock)
    o.clock = &stepped_;
  else if (options_.fake_clock)
    o.clock = &clock_;
  auto opened = core::open_bridge(m.data_dir, key_bytes, o);
  if (!opened.ok()) return err(std::move(opened).error());
  core::BridgeRef b = std::move(opened).value();
  // Set on every open, so a restarted core is pointed at the relay again. The bench's own relay
  // comes before a URL from the options, and with neither no URL is set.
  if (relay_)
    core::set_relay_server_url(*b, relay_->base_url());
  else if (options_.relay_url)
    core::set_relay_server_url(*b, *options_.relay_url);
  return b;
}

Result<void, std::string> PeerBench::build() {
  if (options_.root) {
    root_ = *options_.root;
    std::error_code ec;
    fsys::create_directories(root_, ec);
    if (ec) return err("create " + root_.string() + ": " + ec.message());
  } else {
    // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
    // path.
    std::string tmpl = (fsys::temp_directory_path() / "talvir-peers-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return err(std::string("mkdtemp"));
    root_ = tmpl;
    owns_root_ = true;
  }
  // The relay has to be listening before the first core opens, because open_core takes its base
  // URL. A URL in the options means that no relay is started here.
  if (options_.relay && !options_.relay_url) {
    TestRelay::Options relay_options;
    relay_options.hold = options_.relay_hold;
    // Relay and cores must share the stepped clock, or moving it would not end the reads the relay
    // holds.
    if (options_.stepped_clock) relay_options.clock = &stepped_;
    relay_ = std::make_unique<TestRelay>(std::move(relay_options));
    if (!relay_->start()) return err(std::string("the loopback relay did not start"));
  }
  // Spares are opened like members but join nothing. With 3 members and 1 spare, folders 1 to 4
  // exist and only the first three cores enter the group.
  for (size_t i = 1; i <= options_.members + options_.spares; ++i) {
    PeerMember m;
    m.data_dir = root_ / std::to_string(i);
    m.key_hex = random_key_hex();
    auto opened = open_core(m);
    if (!opened.ok()) return err(std::move(opened).error());
    m.core = std::move(opened).value();
    members_.push_back(std::move(m));
  }

  // Member 1 creates the group and adds the others one by one; those already
  // in take each later commit, the new one joins from its welcome.
  group_ = GroupId(mls::random_id());
  // The vector has stopped growing by now, so references into it stay valid for the rest of the
  // build.
  PeerMember& owner = members_[0];
  owner.pid = ParticipantId(mls::random_id());
  auto created = owner.core->mls->with([&](mls::MlsEngine& e) {
    return e.run_command(mls::CreateGroup{group_, owner.pid});
  });
  if (!std::holds_alternative<mls::GroupCreated>(created)) return err(std::string("create group"));
  TALVIR_TRY_VOID(record_member(group_, 0, owner.pid, owner.mailbox));
  for (size_t i = 1; i < options_.members; ++i) {
    if (options_.join_by_code) {
      TALVIR_TRY_VOID(add_by_code(i));
    } else {
      TALVIR_TRY_VOID(add_by_engine(group_, i, members_[i].pid));
    }
  }
  // Engine joins bypass the registry, so each joiner is recorded by hand once all have joined. A
  // join by code has already filled in the participant id and mailbox in add_by_code.
  if (!options_.join_by_code)
    for (size_t i = 1; i < options_.members; ++i)
      TALVIR_TRY_VOID(record_member(group_, i, members_[i].pid, members_[i].mailbox));
  std::vector<ParticipantId> pids;
  for (size_t i = 0; i < options_.members; ++i) pids.push_back(members_[i].pid);
  return check_rosters(group_, pids);
}

// Seats the same members in a further group, by engine whatever join_by_code says. Each gets a
// participant id for this group, kept in added_ and not in the PeerMember, which goes on
// describing the first group.
Result<GroupId, std::string> PeerBench::add_group() {
  const GroupId g(mls::random_id());
  std::vector<PeerSeat> seats(options_.members);
  seats[0].pid = ParticipantId(mls::random_id());
  auto created = members_[0].core->mls->with([&](mls::MlsEngine& e) {
    return e.run_command(mls::CreateGroup{g, seats[0].pid});
  });
  if (!std::holds_alternative<mls::GroupCreated>(created)) return err(std::string("create group"));
  TALVIR_TRY_VOID(record_member(g, 0, seats[0].pid, seats[0].mailbox));
  for (size_t i = 1; i < options_.members; ++i) TALVIR_TRY_VOID(add_by_engine(g, i, seats[i].pid));
  for (size_t i = 1; i < options_.members; ++i) TALVIR_TRY_VOID(record_member(g, i, seats[i].pid, seats[i].mailbox));
  std::vector<ParticipantId> pids;
  for (const auto& s : seats) pids.push_back(s.pid);
  TALVIR_TRY_VOID(check_rosters(g, pids));
  // Stored last, so seat knows the group only once all members agreed on its roster.
  added_[g] = std::move(seats);
  return g;
}

// Both lookups are checked: an unknown group or a seat past the end throws, and so does seat 0,
// whose index wraps round to the largest size_t.
PeerSeat PeerBench::seat(const GroupId& g, size_t i) const {
  if (g == group_) return PeerSeat{members_.at(i - 1).pid, members_.at(i - 1).mailbox};
  return added_.at(g).at(i - 1);
}

// Every member sees the same roster, in the same order.
Result<void, std::string> PeerBench::check_rosters(const GroupId& g, const std::vector<ParticipantId>& pids) {
  // Entry i of the list must belong to members_[i]. Spares have no entry and are not asked.
  for (size_t i = 0; i < pids.size(); ++i) {
    auto roster = core::current_members(*members_[i].core, g);
    if (roster != pids) return err("roster at member " + std::to_string(i + 1));
  }
  return {};
}

// The order is fixed: the joiner makes a key package, the owner turns it into a commit and a
// welcome, those already in apply the commit, and the joiner enters from the welcome. pid_out is
// written only on success.
Result<void, std::string> PeerBench::add_by_engine(const GroupId& g, size_t i, ParticipantId& pid_out) {
  PeerMember& owner = members_[0];
  PeerMember& m = members_[i];
  // The same id goes into the key package and the later JoinGroup, which ties the welcome to the
  // package it answers.
  const auto join_id = mls::random_id();
  auto kp = m.core->mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::CreateKeyPackage{join_id}); });
  auto* made = std::get_if<mls::KeyPackageMade>(&kp);
  if (!made) return err("key package of member " + std::to_string(i + 1));
  auto added = owner.core->mls->with([&](mls::MlsEngine& e) { return e.add_member(g, made->key_package); });
  if (!added.ok()) return err("add member " + std::to_string(i + 1) + ": " + mls_text(added));
  // The owner made the commit and the joiner gets the welcome, so both are left out. For i = 3 the
  // commit goes to indexes 1 and 2.
  for (size_t k = 1; k < i; ++k) {
    auto taken = members_[k].core->mls->with(
        [&](mls::MlsEngine& e) { return e.external_commit(g, added->commit, mls::MembershipRoles::Group); });
    if (!taken.ok()) return err("commit at member " + std::to_string(k + 1) + ": " + mls_text(taken));
  }
  auto joined = m.core->mls->with([&](mls::MlsEngine& e) {
    return e.run_command(mls::JoinGroup{added->welcome, g, join_id});
  });
  if (!std::holds_alternative<mls::GroupJoined>(joined)) return err("join of member " + std::to_string(i + 1));
  auto pid = m.core->mls->with([&](mls::MlsEngine& e) { return e.contour_pid(g); });
  if (!pid) return err("no participant id for member " + std::to_string(i + 1));
  pid_out = *pid;
  return {};
}

// Through the relay as two devices would: the members already in take the
// commit from their inboxes.
Result<void, std::string> PeerBench::add_by_code(size_t i) {
  go_online(1);
  auto code = show_code(1);
  if (!code) return err(std::string("no invitation code"));
  auto status = join_with_code(i + 1, *code);
  if (status != core::LastError::None)
    return err("join of member " + std::to_string(i + 1) + ": " + std::string(core::last_error_name(status)));
  // For i = 3 this runs passes for members 2 and 3, so that they hold the new roster before the
  // next join. The owner is skipped because it did the admitting.
  for (size_t k = 1; k < i; ++k) (void)step(k + 1);
  PeerMember& m = members_[i];
  auto pid = core::state::local_device_pid(m.core->local_device, group_);
  if (!pid) return err("no participant id for member " + std::to_string(i + 1));
  m.pid = *pid;
  auto mailbox = core::lookup_member_mailbox(*m.core, group_, m.pid);
  if (!mailbox) return err("no mailbox for member " + std::to_string(i + 1));
  m.mailbox = *mailbox;
  if (!core::persist_snapshot_locked(*m.core)) return err("snapshot of member " + std::to_string(i + 1));
  return {};
}

// Each registry as creating and joining leave it: the owner's group under
// "Groups", everybody else's under "Membership".
Result<void, std::string> PeerBench::record_member(const GroupId& g, size_t i, const ParticipantId& pid,
                                                   std::string& mailbox_out) {
  core::TalvirBridge& b = *members_[i].core;
  core::state::EntityRecord rec;
  rec.name = options_.group_name;
  rec.kind = core::state::EntityKind::Group;
  rec.my_role = i == 0 ? core::state::EntityRole::Owner : core::state::EntityRole::Member;
  rec.lifetime = core::Lifetime::Unlimited;
  // Without an explicit limit the group is sized to its members. The cast loses nothing, as create
  // refuses more than 255.
  rec.size_limit = options_.size_limit.value_or(static_cast<uint8_t>(options_.members));
  core::state::local_device_set(b.local_device, g, pid);
  core::state::registry_insert(b.registry, g, std::move(rec));
  auto mailbox = core::lookup_member_mailbox(b, g, pid);
  if (!mailbox) return err("no mailbox for member " + std::to_string(i + 1));
  mailbox_out = *mailbox;
  // The record was put straight into the core's memory, so it is saved here for a later restart to
  // find.
  if (!core::persist_snapshot_locked(b)) return err("snapshot of member " + std::to_string(i + 1));
  return {};
}

size_t PeerBench::step(size_t i) {
  // No wake service runs here: every pass asks for every inbox.
  core(i).wake.refresh();
  return core::receiver_pass(core(i));
}

// The old core goes completely before the new one opens, so two never write to one folder. On
// failure the member is left without a core, which the destructor and release both tolerate.
bool PeerBench::restart(size_t i) {
  PeerMember& m = member(i);
  drop_core(m.core);
  auto opened = open_core(m);
  if (!opened.ok()) return false;
  m.core = std::move(opened).value();
  return true;
}

void PeerBench::open_dialog(size_t i, size_t j) { open_dialog_in(group_, i, j); }

void PeerBench::open_dialog_in(const GroupId& g, size_t i, size_t j) {
  core::TalvirBridge& b = core(i);
  *b.active_entity.lock() = g;
  // The dialog stays open after the call: once member 1 has sent to 3, it still has that chat on
  // screen until another call changes it.
  core::state::set_open_dialog(b.dialog, g, static_cast<uint8_t>(j));
  b.ui.with([](core::state::UiState& ui) { ui.screen = core::state::Screen::Chat; });
  b.window_in_view = true;
}

void PeerBench::send_text(size_t i, size_t j, std::string text) { send_text_in(group_, i, j, std::move(text)); }

void PeerBench::send_text_in(const GroupId& g, size_t i, size_t j, std::string text) {
  open_dialog_in(g, i, j);
  core::dispatch_action(core(i), core::act::SendMessage{static_cast<uint8_t>(j), std::move(text)});
}

// Looks only at the mailbox of the first group. Without a relay of the bench's own the list is
// empty whatever was sent, so emptiness proves something only when relay_ is set.
std::vector<Bytes> PeerBench::frames_for(size_t j) const {
  if (!relay_) return {};
  return relay_->frames(members_.at(j - 1).mailbox);
}

void PeerBench::go_online(size_t i) {
  core::TalvirBridge& b = core(i);
  b.conn.resume(b.clock().mono());
  (void)b.conn.mark_online(b.clock().mono());
}

std::optional<std::string> PeerBench::show_code(size_t i) {
  core::TalvirBridge& b = core(i);
  *b.active_entity.lock() = group_;
  core::dispatch_action(b, core::act::GenerateGroupInvite{});
  return core::read_ui(b).invite_code;
}

core::LastError PeerBench::submit(size_t i, const std::string& code, std::optional<std::string> nickname) {
  core::TalvirBridge& b = core(i);
  if (nickname)
    core::dispatch_action(b, core::act::SubmitJoinByCodeNamed{code, std::move(*nickname)});
  else
    core::dispatch_action(b, core::act::SubmitJoinByCode{code});
  return core::state::last_error(b.status);
}

// On the stepped clock the join's wait ends only if another thread moves time, so a plain submit
// here would hang. Nobody admits during this call, so it suits a code whose owner has already
// acted.
core::LastError PeerBench::redeem(size_t i, const std::string& code, std::optional<std::string> nickname) {
  if (!options_.stepped_clock) return submit(i, code, std::move(nickname));
  return drive_submit(i, code, std::move(nickname), nullptr);
}

void PeerBench::admit(size_t i) { core::dispatch_action(core(i), core::act::PollPendingInvites{}); }

// Runs the join on its own thread while this one moves the clock, and only when the join is
// parked, so time does not run ahead of its work.
core::LastError PeerBench::drive_submit(size_t i, const std::string& code, std::optional<std::string> nickname,
                                        const std::function<void()>& meanwhile) {
  core::LastError status = core::LastError::Internal;
  std::atomic<bool> done{false};
  // The lambda borrows the arguments and locals by reference, which holds because every path joins
  // the thread before returning. The plain status is read only after that join.
  std::thread joiner([&] {
    status = submit(i, code, std::move(nickname));
    done.store(true);
  });
  const auto finished = [&] { return done.load(); };
  // Parked: the request is posted and the join waits for its answer, in its
  // pause between reads or in a read the relay holds.
  while (stepped_.parked_or(1, finished) && !done.load()) {
    if (meanwhile) {
      meanwhile();
      // The callback may have let the join go on, so it must be parked again before time moves. If
      // it has finished, the clock is left alone.
      if (!stepped_.parked_or(1, finished) || done.load()) break;
    }
    stepped_.advance(kJoinStep);
  }
  // Whatever still waits after the guard ran out is let go past its end.
  if (!done.load()) stepped_.advance(options_.join_answer_wait + options_.relay_hold);
  joiner.join();
  return status;
}

core::LastError PeerBench::join_with_code(size_t i, const std::string& code, std::optional<std::string> nickname,
                                          size_t owner) {
  core::LastError status = core::LastError::Internal;
  if (options_.stepped_clock) {
    // A pass over an empty rendezvous mailbox would be held until the clock
    // moved, and this thread moves it.
    const std::string rendezvous =
        core::lifecycle::rendezvous_mailbox_name(core::lifecycle::rendezvous_public_key(code));
    const auto admit_posted = [&] {
      // Admits only while the owner still holds the code and a request is queued. With an outside
      // relay the queue cannot be seen, so the code alone decides.
      if (core(owner).invite_codes.has_invite_code(code) && (!relay_ || relay_->queued(rendezvous) > 0)) admit(owner);
    };
    // The nickname is copied here, because a second attempt below may still need it.
    status = drive_submit(i, code, nickname, admit_posted);
    // This one outcome gets a second try: the owner admits once more and the code is redeemed
    // again, and that result is final. Any other status is returned as it is.
    if (status != core::LastError::InviteNotConfirmed) return status;
    admit_posted();
    return redeem(i, code, std::move(nickname));
  }
  std::atomic<bool> done{false};
  std::thread joiner([&] {
    status = submit(i, code, nickname);
    done.store(true);
  });
  admit(owner);
  // Here time runs by itself, so the owner simply polls every 20 ms. It stops when the join
  // returns or when the owner no longer holds the code, and the joiner may then still be reading
  // its answer.
  while (!done.load() && core(owner).invite_codes.has_invite_code(code)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    admit(owner);
  }
  joiner.join();
  if (status != core::LastError::InviteNotConfirmed) return status;
  admit(owner);
  return redeem(i, code, std::move(nickname));
}

// Saves and closes every core but leaves the relay running and the folders in place, so restart
// can open them again. A temporary root still goes with the bench, so folders meant to outlive it
// need a root from the options.
void PeerBench::release() {
  for (auto& m : members_) {
    if (m.core) (void)core::persist_snapshot_locked(*m.core);
    drop_core(m.core);
  }
}

}  // namespace talvir::tests
