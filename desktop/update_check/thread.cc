/*
 * Asks the update feed on a schedule and announces a newer release. A check gathers what it needs
 * from the registered states, asks the feed, records the outcome in the shared state and only then
 * emits the event. The thread loop reads the recorded time back to work out its next wait, so
 * recording is what moves the schedule forward.
 */
#include "desktop/update_check/thread.h"

#include <array>
#include <system_error>

#include "base/thread.h"
#include "core/bridge/bridge.h"
#include "updater/config.h"
#include "updater/options.h"

namespace talvir::desktop {
namespace {

// Overrides the two timeouts and passes the other settings through unchanged.
http::FetchSettings client_timeouts(http::FetchSettings s) {
  s.connect_timeout = std::chrono::seconds(10);
  s.read_timeout = std::chrono::seconds(30);
  return s;
}

uint64_t wall_now(const Clock& c) {
  int64_t s = c.wall_secs();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

UpdateSettings update_settings(shell::AppHandle& app) {
  if (auto s = app.states().try_get<UpdateSettings>()) return *s;
  return UpdateSettings{};
}

// The match is exact and case-sensitive: "pl" stays "pl", but "PL" or "pl-PL" falls back to "en".
std::string feed_language(std::string_view locale) {
  static constexpr std::array<std::string_view, 6> kCodes = {"be", "en", "es", "ja", "pl", "ru"};
  for (auto c : kCodes)
    if (c == locale) return std::string(c);
  return "en";
}

std::string feed_url(std::string_view base, std::string_view language, const updater::Version& v) {
  return std::string(base) + std::string(language) + ".json?v=" + v.to_string();
}

namespace {

// What a check takes from the application before it asks the feed.
struct PreparedCheck {
  // Shared ownership keeps the record alive while the feed answers, even if the registry drops it
  // meanwhile.
  std::shared_ptr<UpdateCheckState> state;
  updater::Updater updater;
};

// Every early return leaves last_check untouched, which is how the thread loop recognises a check
// that did not start.
std::optional<PreparedCheck> prepare_check(shell::AppHandle& app) {
  auto state = app.states().try_get<UpdateCheckState>();
  if (!state) return std::nullopt;
  // Only the bridge's presence is tested; the pointer is not kept.
  if (!app.states().try_get<core::TalvirBridge>()) return std::nullopt;
  auto config = app.states().try_get<const updater::UpdaterState>();
  if (!config) return std::nullopt;
  UpdateSettings settings = update_settings(app);
  if (settings.feed_base.empty()) return std::nullopt;
  std::string url_text =
      feed_url(settings.feed_base, feed_language(core::i18n_current_locale()), state->current_version);

  auto options = updater::updater_options_from_state(*config, updater::program_info(state->current_version));
  auto url = updater::parse_url(url_text);
  if (!url) return std::nullopt;
  auto with_endpoint = updater::set_update_endpoints(std::move(options), {std::move(*url)});
  if (!with_endpoint) return std::nullopt;
  with_endpoint->client_setup = std::make_shared<const http::ClientSetup>(client_timeouts);
  auto u = updater::build_updater(std::move(*with_endpoint));
  if (!u) return std::nullopt;
  return PreparedCheck{std::move(state), std::move(*u)};
}

// Asks the feed and records what it said; the newer release, if any.
std::optional<updater::Update> ask_feed(const PreparedCheck& p) {
  auto found = updater::check_for_update(p.updater);
  // An error says nothing about releases, so one found earlier stays ready and only the time
  // moves.
  if (!found) {
    record_check_time(*p.state);
    return std::nullopt;
  }
  // Anything but three digit groups counts as no release, so "1.4.0-rc.1" clears an earlier 1.3.0.
  if (!found->has_value() || !is_valid_version_text((*found)->version)) {
    record_check_result(*p.state, std::nullopt);
    return std::nullopt;
  }
  // Records a copy, because the next line moves the release out to the caller.
  record_check_result(*p.state, **found);
  return std::move(*found);
}

}  // namespace

std::optional<updater::Update> run_update_check(shell::AppHandle& app) {
  auto prepared = prepare_check(app);
  if (!prepared) return std::nullopt;
  auto found = ask_feed(*prepared);
  // The payload carries no release, so a listener has to read it from the state, which is already
  // up to date.
  if (found) (void)app.emit("update_ready", "null");
  return found;
}

std::optional<updater::Update> run_update_check(shell::AppLink& link) {
  std::optional<PreparedCheck> prepared;
  // If the link refuses, the lambda does not run and `prepared` stays empty.
  link.with([&prepared](shell::AppHandle& a) { prepared = prepare_check(a); });
  if (!prepared) return std::nullopt;
  // The feed may take its time: the shell is not held meanwhile.
  auto found = ask_feed(*prepared);
  if (found) link.with([](shell::AppHandle& a) { (void)a.emit("update_ready", "null"); });
  return found;
}

void update_thread_main(shell::AppLink& link, const UpdateSchedule& schedule) {
  const Clock& clock = *schedule.clock;
  // True when the thread is to end.
  auto pause = [&](std::chrono::milliseconds d) {
    // Without a stop signal the wait cannot be cut short, so it never asks the thread to end.
    if (!schedule.stop) {
      clock.sleep(d);
      return false;
    }
    return schedule.stop->wait_for(d, clock);
  };
  auto check_state = [&link] {
    std::shared_ptr<UpdateCheckState> state;
    link.with([&state](shell::AppHandle& a) { state = a.states().try_get<UpdateCheckState>(); });
    return state;
  };
  // Returns true only when a stop arrives during the retry pause. A missing state gives false, and
  // the loop then finds it gone and ends.
  auto check = [&] {
    auto state = check_state();
    uint64_t before = state ? read_last_check(*state) : 0;
    (void)schedule.check(link);
    // A check that could not start leaves the time as it was; without a
    // pause it would be found due again at once.
    return state && read_last_check(*state) == before && pause(kUnrecordedRetry);
  };
  // The first check ignores last_check: even if the last one was two hours ago, it runs after the
  // first delay.
  if (pause(schedule.first_delay) || check()) return;
  while (true) {
    // Gone from the registry, or the shell has ended: the thread ends.
    auto state = check_state();
    if (!state) return;
    uint64_t last = read_last_check(*state);
    // Gives 0 to 3,599 s, so checks become due 86,400 to 89,999 s after the last. It is drawn
    // again after each wait: waking after a draw of 100 and then drawing 400 means 300 s more.
    uint64_t jitter = schedule.rng->next_u64() % kCheckJitter;
    uint64_t now = wall_now(clock);
    uint64_t next = last + kCheckPeriod + jitter;
    // The comparison also protects the unsigned subtraction below from wrapping.
    if (next > now) {
      if (pause(std::chrono::seconds(next - now))) return;
      // Starts over instead of checking, since the state may have gone or a newer time been
      // recorded during the wait.
      continue;
    }
    if (check()) return;
  }
}

void spawn_update_thread(shell::AppHandle& app, UpdateSchedule schedule) {
  if (!schedule.stop) schedule.stop = kept_stop();
  // The thread owns the link and the schedule but holds no reference to the application, which may
  // end first.
  try {
    (void)spawn_kept("talvir-obnovlenie",
                     [link = app.link(), schedule = std::move(schedule)] { update_thread_main(*link, schedule); });
  } catch (const std::system_error&) {
    // No thread, no checks; the application runs on without updates.
  }
}

}  // namespace talvir::desktop
