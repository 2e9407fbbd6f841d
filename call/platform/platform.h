#pragma once
// The desktop side of the call owner's handles: the core's call signalling
// (CallService), the page (CallEventSink), the notification's texts
// (CallNotifier) and the ring, notification and window of an incoming call
// (CallPlatformState). All are called on the owner's thread, except the
// notification's action callback, which runs on the notification bus thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "call/audio/device.h"
#include "call/audio/ring.h"
#include "call/owner/call_owner.h"
#include "call/owner/handles.h"
#include "core/bridge/bridge.h"
#include "desktop/platform/shade.h"
#include "desktop/shell/app_handle.h"

namespace talvir::desktop::call {

// Forwards to the core; every operation that needs the scope answers its
// failure value without calling the core when the holder has none.
class DesktopCallService final : public CallService {
 public:
  explicit DesktopCallService(core::BridgeRef bridge) : bridge_(std::move(bridge)) {}
  void report_stage(const ScopeHolder& scope, const CallIdBytes& call_id, CallStage stage,
                    std::optional<std::string_view> reason, CallSide side) override;
  void report_trace_link(const ScopeHolder& scope, const CallIdBytes& call_id,
                         std::optional<std::string_view> link) override;
  bool ensure_capability(const ScopeHolder& scope) override;
  std::optional<RealtimeGrant> request_grant(const ScopeHolder& scope, const CallIdBytes& call_id) override;
  std::optional<RealtimeGrant> validate_grant(const ScopeHolder& scope, const CallIdBytes& call_id,
                                              ByteView grant) override;
  std::optional<TurnCredentials> turn_credentials(const ScopeHolder& scope, const CallIdBytes& call_id,
                                                  ByteView grant) override;
  bool claim_call(const ScopeHolder& scope, const CallIdBytes& call_id) override;
  bool release_call(const ScopeHolder& scope, const CallIdBytes& call_id) override;
  SendOutcome send_signal(const ScopeHolder& scope, const OutgoingSignal& signal, uint64_t time_left_ms) override;

 private:
  core::BridgeRef bridge_;
};

// Every published view goes to the page as "call_state"; an emission that
// fails is dropped.
class DesktopCallEventSink final : public CallEventSink {
 public:
  explicit DesktopCallEventSink(shell::AppHandle& app) : link_(app.link()) {}
  void publish(const CallStateView& view) override;

 private:
  // The owner publishes on its own thread, which outlives the shell.
  std::shared_ptr<shell::AppLink> link_;
};

class DesktopCallNotifier final : public CallNotifier {
 public:
  explicit DesktopCallNotifier(core::BridgeRef bridge) : bridge_(std::move(bridge)) {}
  NotificationTexts incoming_call_texts() override;

 private:
  core::BridgeRef bridge_;
};

// The incoming-call notification now shown. `dismissed` is shared with its
// action callback: once set, a late click does nothing.
struct NotificationEntry {
  bool shown = false;
  uint32_t id = 0;
  std::shared_ptr<std::atomic<bool>> dismissed;
  CallIdBytes call_id{};
};

// Registered as the application's shared state by the runtime's start, so
// that the presentation finds it.
class CallPlatformState final : public CallPlatform, public std::enable_shared_from_this<CallPlatformState> {
 public:
  // `bus` null: the session bus.
  CallPlatformState(shell::AppHandle& app, std::shared_ptr<CallNotifier> notifier, std::shared_ptr<audio::Host> audio,
                    NotificationBus* bus = nullptr);

  // Set at most once; false (and the first kept) when set already.
  bool set_owner(std::shared_ptr<CallOwner> owner);
  std::shared_ptr<CallOwner> owner() const;

  bool microphone_available() override;
  bool telecom_allow(uint8_t stage, const CallIdBytes& call_id) override;
  bool admit_incoming(const CallIdBytes& call_id, std::string_view peer_name) override;
  bool accept_incoming(const CallIdBytes& call_id) override;
  void dismiss_incoming(const CallIdBytes& call_id) override;
  bool admit_outgoing(const CallIdBytes& call_id, std::string_view peer_name) override;
  bool present_incoming(const CallIdBytes& call_id, std::string_view peer_name,
                        std::function<void(bool presented)> on_presented) override;
  bool telecom_activate(const CallIdBytes& call_id) override;
  void close_call_ui(const CallIdBytes& call_id) override;
  bool route_call_audio(const CallIdBytes& call_id) override;
  void release_call_platform(const CallIdBytes& call_id) override;

  // Ends the ring tone now playing, if any.
  void stop_ring();
  // Closes the notification of this call when it is the one shown; another
  // call's entry stays.
  void close_call_notification_for(const CallIdBytes& call_id);

  // Brings the window forward, unless the shell has ended.
  void reveal_window();

  // Tests.
  std::optional<NotificationEntry> notification_entry() const;
  bool ringing() const;

 private:
  // Called on the owner's thread and the notification bus thread, both of
  // which outlive the shell.
  std::shared_ptr<shell::AppLink> link_;
  std::shared_ptr<CallNotifier> notifier_;
  std::shared_ptr<audio::Host> audio_;
  NotificationBus* bus_;
  mutable std::mutex owner_mu_;
  std::shared_ptr<CallOwner> owner_;
  mutable std::mutex ring_mu_;
  std::optional<audio::RingHandle> ring_;
  mutable std::mutex notification_mu_;
  std::optional<NotificationEntry> notification_;
};

// The incoming-call notification's action: "decline" declines, "answer"
// reveals the window and answers, anything else only reveals it. Nothing
// once dismissed, or when the platform or its owner is gone.
void on_call_notification_action(const std::weak_ptr<CallPlatformState>& platform, const std::string& hex,
                                 const std::shared_ptr<std::atomic<bool>>& dismissed, std::string_view key);

}  // namespace talvir::desktop::call
