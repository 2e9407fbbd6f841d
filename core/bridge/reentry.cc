/*
 * Keeps the re-entry scenario and runs the gate that stays locked until that scenario is clicked.
 * A save or an on/off change builds a Candidate, writes a whole snapshot holding it under
 * persist_lock and only then installs it in memory. The restore path checks a stored scenario's
 * ranges and installs it without writing. The gate has its own lock and state: a click first
 * copies the configuration and then advances the gate by one step, so neither lock is held while
 * the other is taken.
 */
#include "core/bridge/reentry.h"

#include <utility>

#include "core/bridge/engine_slot.h"
#include "core/bridge/persist.h"
#include "core/bridge/snapshot/snapshot_file.h"
#include "failure_event/trace.h"

namespace talvir::core {
namespace fsys = std::filesystem;

namespace {

// A save's candidate; its numbers are wiped whatever happens to it.
struct Candidate {
  std::optional<SecretBytes> numbers;
  uint8_t start_clicks = 0;
  uint8_t end_clicks = 0;
  bool enabled = false;
};

// Back to the first start click. The locked flag is left alone, so a wrong click costs the
// progress but does not open the gate.
void reset_gate(ReentryGate& g) {
  g.count = 0;
  g.phase = static_cast<uint8_t>(ReentryPhase::StartClicks);
  g.position = 0;
}

void install_reentry_config(TalvirBridge& b, const Candidate& c) {
  b.reentry_config.with([&](ReentryConfig& cfg) {
    cfg.enabled = c.enabled;
    // Assigning wipes the numbers it replaces.
    cfg.numbers = c.numbers;
    cfg.start_clicks = c.start_clicks;
    cfg.end_clicks = c.end_clicks;
  });
}

// Runs under persist_lock. The in-memory configuration changes only once the
// snapshot holding it is on disk; unlike the write after an action, this one
// is never skipped for an unchanged text.
Result<void, ReentrySaveError> write_reentry_snapshot(TalvirBridge& b, const Candidate& c) {
  if (!persistence_usable(b.persist)) return err(ReentrySaveError::Unavailable);
  const fsys::path dir = *b.persist.data_dir;
  const SecretBytes key = b.persist.data_key;
  snapshot::BridgeStateSnapshot snap = build_snapshot(b);
  wipe_snapshot_secrets(snap);
  // Clears the scenario the snapshot was built with; a candidate without numbers then stores none
  // at all, not even its enabled flag.
  snap.reentry.reset();
  if (c.numbers)
    snap.reentry = snapshot::ReentryConfigDto{c.enabled, c.start_clicks, Bytes(c.numbers->begin(), c.numbers->end()),
                                              c.end_clicks};
  std::string json;
  json.reserve(128);
  json = snapshot::write_bridge_snapshot_json(snap);
  wipe_snapshot_secrets(snap);
  auto saved = snapshot::save_bridge_snapshot(dir, key, json);
  if (!saved.ok()) {
    wipe_string(json);
    return err(ReentrySaveError::WriteFailed);
  }
  // Remembered only after the save succeeded; a failed save leaves both this text and the
  // configuration in memory as they were.
  remember_snapshot(b.persist, json);
  wipe_string(json);
  install_reentry_config(b, c);
  return {};
}

Result<ReentryConfigView, ReentrySaveError> store_reentry_config(TalvirBridge& b, Candidate c) {
  if (!persistence_usable(b.persist) || !b.running.load()) return err(ReentrySaveError::Unavailable);
  auto written = with_persist_lock(b.persist, [&] { return write_reentry_snapshot(b, c); });
  if (!written.ok()) return err(written.error());
  return reentry_config_view(b);
}

}  // namespace

std::string_view reentry_save_error_text(ReentrySaveError e) {
  return e == ReentrySaveError::Unavailable ? "unavailable" : "write_failed";
}

bool reentry_values_valid(uint8_t start_clicks, ByteView numbers, uint8_t end_clicks) {
  if (start_clicks < 1 || start_clicks > 3 || end_clicks < 1 || end_clicks > 3) return false;
  if (numbers.empty() || numbers.size() > 10) return false;
  for (uint8_t n : numbers)
    if (n < 1 || n > 100) return false;
  return true;
}

Result<ReentryConfigView, ReentrySaveError> reentry_save(TalvirBridge& b, uint8_t start_clicks,
                                                         std::vector<uint8_t> numbers, uint8_t end_clicks) {
  Candidate c;
  c.numbers = SecretBytes::take(numbers);
  c.start_clicks = start_clicks;
  c.end_clicks = end_clicks;
  c.enabled = true;
  // Runs after the candidate has taken the numbers, so that a refused scenario is wiped along with
  // it. The ranges are also checked before persistence is looked at, so a bad scenario gives
  // Invalid even on a core that cannot store one.
  if (!reentry_values_valid(start_clicks, *c.numbers, end_clicks)) return err(ReentrySaveError::Invalid);
  return store_reentry_config(b, std::move(c));
}

Result<ReentryConfigView, ReentrySaveError> reentry_set_enabled(TalvirBridge& b, bool enabled) {
  auto c = b.reentry_config.with([&](ReentryConfig& cfg) -> std::optional<Candidate> {
    if (!cfg.numbers) {
      // There is nothing to enable without a scenario; disabling is allowed and goes through the
      // write with an empty candidate.
      if (enabled) return std::nullopt;
      return Candidate{};
    }
    return Candidate{cfg.numbers, cfg.start_clicks, cfg.end_clicks, enabled};
  });
  if (!c) return err(ReentrySaveError::Invalid);
  return store_reentry_config(b, std::move(*c));
}

ReentryConfigView reentry_config_view(TalvirBridge& b) {
  return b.reentry_config.with([](ReentryConfig& cfg) {
    ReentryConfigView v;
    v.enabled = cfg.enabled;
    v.configured = cfg.numbers.has_value();
    v.start_clicks = cfg.start_clicks;
    if (cfg.numbers) v.numbers = *cfg.numbers;
    v.end_clicks = cfg.end_clicks;
    return v;
  });
}

ReentryConfigView reentry_config_read(TalvirBridge& b) { return reentry_config_view(b); }

std::optional<snapshot::ReentryConfigDto> reentry_config_dto(TalvirBridge& b) {
  return b.reentry_config.with([](ReentryConfig& cfg) -> std::optional<snapshot::ReentryConfigDto> {
    if (!cfg.numbers) return std::nullopt;
    return snapshot::ReentryConfigDto{cfg.enabled, cfg.start_clicks, Bytes(cfg.numbers->begin(), cfg.numbers->end()),
                                      cfg.end_clicks};
  });
}

bool restore_reentry_config(TalvirBridge& b, const snapshot::ReentryConfigDto& dto) {
  if (!reentry_values_valid(dto.start_clicks, dto.numbers, dto.end_clicks)) return false;
  install_reentry_config(b,
                         Candidate{SecretBytes(ByteView(dto.numbers)), dto.start_clicks, dto.end_clicks, dto.enabled});
  return true;
}

// ---- The gate.

void reentry_gate_lock(TalvirBridge& b) {
  b.reentry_gate.with([](ReentryGate& g) {
    g.locked = true;
    reset_gate(g);
  });
}

// Returns whether the gate is still locked after this click. With 2 start clicks, numbers 5 7 and
// 1 end click: two plain clicks move to Numbers, 5 and 7 bring position to 2 and move to
// EndClicks, and one more plain click clears locked and returns false.
bool reentry_gate_step(ReentryGate& g, bool is_number, uint8_t value, const ReentryConfigView& view) {
  if (!g.locked) return false;
  // Without a scenario no click can match, so the gate stays locked whatever is entered.
  if (!view.configured || view.numbers.empty()) {
    reset_gate(g);
    return true;
  }
  switch (static_cast<ReentryPhase>(g.phase)) {
    case ReentryPhase::StartClicks:
      if (is_number) {
        reset_gate(g);
      } else {
        ++g.count;
        if (g.count == view.start_clicks) {
          g.phase = static_cast<uint8_t>(ReentryPhase::Numbers);
          g.position = 0;
        } else if (g.count > view.start_clicks) {
          reset_gate(g);
        }
      }
      return true;
    case ReentryPhase::Numbers:
      // The click that fails is used up by the reset: a plain click here does not count as the
      // first start click of the next try. The bound is tested before the indexing because the
      // view is read anew for each click and may have become shorter.
      if (!is_number || g.position >= view.numbers.size() || view.numbers[g.position] != value) {
        reset_gate(g);
      } else if (++g.position == view.numbers.size()) {
        // count still holds the start clicks; the end clicks are counted from zero.
        g.count = 0;
        g.phase = static_cast<uint8_t>(ReentryPhase::EndClicks);
      }
      return true;
    default: break;
  }
  // End clicks, and any phase value beyond.
  if (is_number) {
    reset_gate(g);
    return true;
  }
  ++g.count;
  if (g.count == view.end_clicks) {
    g.count = 0;
    g.phase = 0;
    g.position = 0;
    g.locked = false;
    return false;
  }
  if (g.count > view.end_clicks) reset_gate(g);
  return true;
}

bool reentry_gate_click(TalvirBridge& b, bool is_number, uint8_t value) {
  const ReentryConfigView view = reentry_config_view(b);
  return b.reentry_gate.with([&](ReentryGate& g) { return reentry_gate_step(g, is_number, value, view); });
}

bool reentry_gate_state(TalvirBridge& b) {
  return b.reentry_gate.with([](ReentryGate& g) { return g.locked; });
}

}  // namespace talvir::core
