#pragma once
// TalvirBridge: the one core object. Every part sits behind its own lock; the
// dispatch (core/routing) runs one page action through its handler, the
// interface transition, persistence and a ring of the wake channel. The
// receiver and wake threads hold it only weakly, so dropping the last strong
// reference ends them.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/ids.h"
#include "base/locked.h"
#include "base/secret_bytes.h"
#include "base/thread.h"
#include "chat/log.h"
#include "core/bridge/call/registry.h"
#include "core/bridge/conn.h"
#include "core/bridge/inbox_step.h"
#include "core/bridge/net/net_auth.h"
#include "core/bridge/state/action.h"
#include "core/bridge/state/channel_birth.h"
#include "core/bridge/state/dialog.h"
#include "core/bridge/state/join.h"
#include "core/bridge/state/local_device.h"
#include "core/bridge/state/lock_ranks.h"
#include "core/bridge/state/participant_maps.h"
#include "core/bridge/state/pending.h"
#include "core/bridge/state/priority.h"
#include "core/bridge/state/registry.h"
#include "core/bridge/state/status.h"
#include "core/bridge/state/ui_state.h"
#include "core/bridge/wake_handle.h"
#include "mls/engine.h"
#include "qr/invite_code.h"

namespace talvir::chat {
class ChatStore;
}
namespace talvir::parcel {
class ParcelOwner;
}

namespace talvir::core {

void report_user_error(LastError code);

// Passes begun and ended by the receiver thread, for threads that wait for
// new messages.
struct ReceiverPulse {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t begun = 0;
  uint64_t ended = 0;
  // Cells taken as woken so far, and the last of them.
  uint64_t woken_taken = 0;
  std::optional<GroupId> last_woken;
};

// The re-entry scenario. The numbers are a secret: SecretBytes wipes every
// copy it drops.
struct ReentryConfig {
  std::optional<SecretBytes> numbers;  // absent: no scenario configured
  uint8_t start_clicks = 0;
  uint8_t end_clicks = 0;
  bool enabled = false;
};
// Progress through the scenario while the gate holds the interface.
struct ReentryGate {
  uint64_t position = 0;  // index of the next expected number
  uint8_t count = 0;      // plain clicks in the current phase
  uint8_t phase = 0;      // 0 start clicks, 1 numbers, 2 end clicks
  bool locked = false;
};

// Where a persistent core keeps its files and what it last wrote; in memory
// there is no data folder and nothing is written.
struct PersistState {
  // The corpus: filled while the core is built, before any of its threads
  // run; `opened` is set once both are in place, so readers need no lock.
  std::optional<std::filesystem::path> data_dir;
  SecretBytes data_key;
  std::atomic<bool> opened{false};
  // Cleared for the rest of the process when a stored snapshot cannot be read.
  std::atomic<bool> usable{true};
  // Serialises snapshot writes and the re-entry save; guards no data.
  std::mutex persist_lock;
  // Held across a whole persist cycle: a cycle that finds nothing to write
  // returns only after one that took the journals has written them, so that
  // "persisted" is true of everything changed before it began.
  std::mutex cycle_lock;
  // Digest of the last snapshot text written: the text holds the re-entry
  // numbers, so it is not kept itself.
  Locked<std::optional<std::array<uint8_t, 32>>> last_written{"persist.last_written"};
  // Groups whose chat journal waits for the next cycle.
  Locked<std::set<GroupId>> dirty{"persist.dirty"};
  // The open chat logs; held across one group's file work, before the chat store.
  Locked<std::map<GroupId, chat::ChatLogState>> chat_logs{"persist.chat_logs"};
  // Groups part of whose stored chat history could not be read at start-up;
  // their chat says so. Their files are left as they are.
  Locked<std::set<GroupId>> unreadable_history{"persist.unreadable_history"};
  // Groups one of whose stored files (MLS group files, attachment MANIFEST)
  // could not be read at start-up, a subset of the above: the engine holds
  // them aside, so nothing is sent, fetched or written in them, and their
  // screen says so.
  Locked<std::set<GroupId>> unreadable_groups{"persist.unreadable_groups"};
};

struct BridgeOptions {
  const Clock* clock = &SystemClock::instance();
  // Tests drive the invitation timer themselves.
  std::chrono::milliseconds qr_sweep_every = std::chrono::seconds(1);
  bool start_threads = true;
  // How long a joiner waits for the inviter's answer after posting its request.
  std::chrono::milliseconds join_answer_wait = std::chrono::seconds(35);
  // The engine of an in-memory core, and the one a locked start holds until
  // the stored engine replaces it: the throw-away engine unless a test
  // gives its own.
  std::function<std::unique_ptr<mls::MlsEngine>()> make_engine;
};

class TalvirBridge : public std::enable_shared_from_this<TalvirBridge> {
 public:
  explicit TalvirBridge(const BridgeOptions& options);
  ~TalvirBridge();
  TalvirBridge(const TalvirBridge&) = delete;
  TalvirBridge& operator=(const TalvirBridge&) = delete;

  const Clock& clock() const { return *clock_; }

  qr::InviteCodeRegistry invite_codes;
  PersistState persist;
  std::shared_ptr<mls::MlsHandle> mls;
  std::shared_ptr<chat::ChatStore> chat;
  // The attachment registry of a persistent core, set while the core is
  // built and never replaced; a core in memory has none. It locks itself.
  std::shared_ptr<parcel::ParcelOwner> parcels;
  net::NetAuth net_auth;
  WakeHandle wake;
  Locked<state::UiState> ui{"bridge.ui", state::rank::kBridgeUi};
  // The row each selected chat index showed when it was selected.
  Locked<std::map<uint32_t, MessageId>> chat_selection_rows{"bridge.chat_selection_rows"};
  state::Registry registry;
  Locked<std::optional<GroupId>> active_entity{"bridge.active_entity"};
  state::Pending pending;
  state::LocalDevice local_device;
  state::JoinState join;
  state::DialogState dialog;
  std::atomic<uint64_t> txn_seq{1};
  // Transaction numbers are reserved on disk a block ahead of their use
  // (sending.cc): snapshots carry `ceiling`, numbers below `durable` are
  // known to be on disk, so no restart hands out one that left already.
  struct TxnBlock {
    std::mutex mu;
    std::atomic<uint64_t> ceiling{0};
    uint64_t durable = 0;  // under mu
  } txn_block;
  state::ChannelBirth channel_birth;
  state::Priority priority;
  state::Blocks blocks;
  state::Nicknames nicknames;
  state::Avatars avatars;
  Locked<ReentryConfig> reentry_config{"bridge.reentry_config"};
  Locked<ReentryGate> reentry_gate{"bridge.reentry_gate"};
  Locked<std::shared_ptr<WakeChannel>> parked_receiver{"bridge.parked_receiver"};
  Conn conn;
  state::Status status{report_user_error};
  ReceiverPulse receiver_pulse;
  // The program ends: the long waits on the core (a join's wait for its
  // answer, the waits for chat changes and call events) end at once, and the
  // shell's threads that watch the core stop. Never undone.
  StopSignal ending;
  // After a receive pass whose writes failed, the inboxes wait until `until`
  // (longer after each such pass in a row) instead of being read again at
  // every ring; the first pass that writes ends the wait.
  struct ReceiveBackoff {
    std::optional<MonoTime> until;
    uint32_t failures = 0;
    // The failed passes' items: the engine and the journals still hold
    // them, so they are acknowledged with the first pass that writes.
    std::vector<state::InboxAck> unsettled;
  };
  Locked<ReceiveBackoff> receive_backoff{"bridge.receive_backoff"};
  // The sending end; the receiver thread shares the channel object.
  std::shared_ptr<WakeChannel> wake_channel = std::make_shared<WakeChannel>();
  // The receiver and wake threads; they outlive the core by a little.
  std::shared_ptr<ThreadTally> threads = std::make_shared<ThreadTally>();
  call::CallRegistry calls;
  std::mutex call_mutex;
  std::atomic<bool> running{true};
  std::atomic<bool> calls_enabled{false};
  // The window showing the page is focused and visible (the shell keeps it):
  // only then does the open dialog count as looked at.
  std::atomic<bool> window_in_view{false};
  // Inbox items of an epoch not reached yet, by delivery key: when each was
  // first held back.
  Locked<std::map<std::string, MonoTime>> future_epoch_holds{"bridge.future_epoch_holds"};
  // By group: an item read ahead whose visit ended before it (inbox_step.h).
  Locked<std::map<GroupId, ReadAhead>> read_ahead{"bridge.read_ahead"};
  const std::chrono::milliseconds join_answer_wait;

 private:
  const Clock* clock_;
};

using BridgeRef = std::shared_ptr<TalvirBridge>;

// Relay requests report into the process-wide failure traces (once).
void install_relay_failure_trace();

// The engine that keeps nothing after the process: the options' own, or the
// throw-away engine.
std::unique_ptr<mls::MlsEngine> in_memory_engine(const BridgeOptions& options);

void close_dialog_unless_chat_screen(TalvirBridge& b);
void ring_wake(TalvirBridge& b);
// Every inbox is fetched on the next pass and the wake loop looks again at
// once: the cells or the relay changed.
void wake_refresh(TalvirBridge& b);
inline bool core_running(const TalvirBridge& b) { return b.running.load(); }
// A relay or wake request was answered at `now`: the network works, so the
// waits that unanswered requests opened are needless. They end, and when any
// did or the relay had been counted unreachable (`away`), every inbox is read
// on the next pass, which lifts the cells' pauses, and the wake loop's retry
// pause ends (the wake loop, being the one answered, says so: it is in none).
void end_needless_waits(TalvirBridge& b, MonoTime now, bool away, bool by_wake_loop = false);
// Marks the connection online and ends the needless waits; gives what
// Conn::mark_online gives.
bool relay_answered(TalvirBridge& b, MonoTime now, bool by_wake_loop = false);
void set_last_error(TalvirBridge& b, LastError code);
// Shows ClockWrong while the relay refuses the token proofs' time, and takes
// it away once a token is granted again.
void show_relay_clock_refusal(TalvirBridge& b);

// Interface state helpers: read, or replace through the transition.
state::UiState read_ui(TalvirBridge& b);
void apply_ui_event(TalvirBridge& b, const state::UiEvent& event);

// Operations behind shell commands of the same name.
struct ScreenProtectionState {
  bool active = false;
  std::string platform_hint;
};
ScreenProtectionState screen_protection_state(TalvirBridge& b);
bool nickname_valid(std::string_view candidate);
std::string i18n_current_locale();

// Connection.
// Probes the relay when the connection's schedule says so, or at once with
// `look_now` (unless a probe is under way or the connection is suspended).
void connection_tick(TalvirBridge& b, bool look_now = false);
void connection_suspend(TalvirBridge& b);
void set_relay_server_url(TalvirBridge& b, std::string_view url);
bool has_live_invites(TalvirBridge& b);

// Receiver: what it leaves to the threads that wait for it.
bool has_pending_outgoing(TalvirBridge& b);
void receiver_pulse_notify(ReceiverPulse& p);

// The chat store: given to the core while it is built (chat_store.cc).
void attach_chat_store(TalvirBridge& b);
// Saturating sum of the received totals (regular + priority).
uint64_t chat_received_total(TalvirBridge& b);

// The relay-corrected clock installed into the MLS engine.
mls::MlsClock relay_clock_now(TalvirBridge& b);
// True when the action must stop: the client is not online (NoNetwork shown).
bool require_online(TalvirBridge& b);

}  // namespace talvir::core
