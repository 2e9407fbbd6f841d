#pragma once
// Desktop notifications through the session bus's notification service: the
// message shade (thread "talvir-shade", at most one notification for ordinary
// and one for priority messages, fixed texts that reveal nothing) and the
// incoming-call notification with its "answer" and "decline" buttons.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/bridge/bridge.h"
#include "desktop/shell/app_handle.h"

namespace talvir::desktop {

// Called once per notification, on the bus thread, with the invoked action's
// key or "__closed" when the notification went away without one.
using NotificationDoneFn = std::function<void(std::string_view key)>;

struct DesktopNotification {
  std::optional<uint32_t> replaces;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::pair<std::string, std::string>> actions;  // (key, label)
  std::string category;
  uint8_t urgency = 1;
  std::optional<std::string> sound_name;
  bool resident = false;
  bool suppress_sound = false;
  int32_t expire_ms = -1;  // -1: the server's default, 0: never
};

// One connection to the session bus and one subscription to the service's
// "ActionInvoked" and "NotificationClosed" signals, served by one thread that
// hands each signal to the waiting notification's callback. An unreachable
// bus is tried again on the next call.
class NotificationBus {
 public:
  // `address` empty: the session bus.
  explicit NotificationBus(std::string address = "");
  ~NotificationBus();
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  Result<uint32_t, std::string> notify(const DesktopNotification& n, NotificationDoneFn on_done);
  Result<void, std::string> close(uint32_t id);
  // Notifications still waiting for their action or closing (tests).
  size_t waiting() const;

  // The process's connection to the session bus.
  static NotificationBus& session();
  // Closes that connection and joins its thread, when it was made: only once
  // nothing that may notify runs any more.
  static void end_session();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- the message shade ----
struct ShadeCounter {
  std::optional<uint32_t> notification_id;
  std::optional<MonoTime> last_shown;
  uint64_t seen_total = 0;
  bool priority = false;
  bool shown = true;
};

// What the shade does with a notification; the bus in the program.
class ShadeNotifier {
 public:
  virtual ~ShadeNotifier() = default;
  virtual std::optional<uint32_t> show(std::optional<uint32_t> replaces, const std::string& summary,
                                       const std::string& body, bool priority) = 0;
  virtual void close(uint32_t id) = 0;
};

// The shade's notifications on the bus; a click on one calls `reveal`.
class BusShadeNotifier final : public ShadeNotifier {
 public:
  BusShadeNotifier(NotificationBus& bus, std::function<void()> reveal) : bus_(bus), reveal_(std::move(reveal)) {}
  std::optional<uint32_t> show(std::optional<uint32_t> replaces, const std::string& summary, const std::string& body,
                               bool priority) override;
  void close(uint32_t id) override;

 private:
  NotificationBus& bus_;
  std::function<void()> reveal_;
};

DesktopNotification shade_notification(std::optional<uint32_t> replaces, const std::string& summary,
                                       const std::string& body, bool priority);

// The view state's fields the shade reads.
struct ShadeTotals {
  uint64_t received_regular_total = 0;
  uint64_t received_priority_total = 0;
  uint32_t unread_regular_total = 0;
  uint32_t unread_priority_total = 0;
  bool notify_global_regular = false;
  bool notify_global_priority = false;
};

// Where the shade reads the client's state; the core in the program.
class ShadeSource {
 public:
  virtual ~ShadeSource() = default;
  virtual bool running() = 0;
  virtual ShadeTotals totals() = 0;
  // Returns when the change counter differs from `last` or after `timeout_ms`
  // of `clock`.
  virtual uint64_t wait_changes(uint64_t last, uint64_t timeout_ms, const Clock& clock) = 0;
  // The client ends: the shade stops.
  virtual bool ended() { return false; }
  // Waits `d` of `clock` while the client does not run, less once it ends.
  virtual void pause(std::chrono::milliseconds d, const Clock& clock) { clock.sleep(d); }
};

class CoreShadeSource final : public ShadeSource {
 public:
  explicit CoreShadeSource(core::BridgeRef bridge) : bridge_(std::move(bridge)) {}
  bool running() override;
  ShadeTotals totals() override;
  uint64_t wait_changes(uint64_t last, uint64_t timeout_ms, const Clock& clock) override;
  bool ended() override;
  void pause(std::chrono::milliseconds d, const Clock& clock) override;

 private:
  core::BridgeRef bridge_;
};

struct ShadeState {
  std::mutex mu;
  ShadeCounter regular{};
  ShadeCounter priority{.notification_id = std::nullopt, .last_shown = std::nullopt, .priority = true};
};

void update_shade_notification(ShadeNotifier& notifier, ShadeCounter& counter, uint64_t received_total, uint32_t count,
                               const std::string& summary, const std::string& body, MonoTime now);
// With the lock of `state` held by the caller.
void refresh_shade(ShadeState& state, ShadeNotifier& notifier, const ShadeTotals& totals, MonoTime now);

inline constexpr std::chrono::milliseconds kShadePeriod{800};

// The shade's body. It ends once the source has (the program ends); `stop`
// lets a test end it within one period.
void shade_loop(ShadeState& state, ShadeSource& source, ShadeNotifier& notifier, const std::atomic<bool>& focused,
                const Clock& clock, const std::atomic<bool>* stop = nullptr);

// Starts "talvir-shade", kept until its core ends its waits; the thread's
// error text when the system refuses it.
Result<void, std::string> start_shade_thread(shell::AppHandle& app, core::BridgeRef bridge,
                                             std::shared_ptr<std::atomic<bool>> focused);

// ---- the incoming-call notification ----
struct CallNotificationTexts {
  std::string title;
  std::string answer_label;
  std::string decline_label;
};
// Called at most once, with "default", "answer" or "decline".
using CallNotificationHandler = std::function<void(std::string_view key)>;

DesktopNotification call_notification(const CallNotificationTexts& texts, const std::string& body);
std::optional<uint32_t> show_call_notification(NotificationBus& bus, const CallNotificationTexts& texts,
                                               const std::string& body, CallNotificationHandler handler);
void close_call_notification(NotificationBus& bus, uint32_t id);

}  // namespace talvir::desktop
