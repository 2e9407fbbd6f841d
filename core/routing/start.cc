// Starting a core: the in-memory core, and a locked core once its scenario
// was entered. Both end by starting the receiver.
#include <utility>

#include "core/bridge/bridge.h"
#include "core/bridge/engine_slot.h"
#include "core/bridge/persist.h"
#include "core/chat/handlers.h"
#include "core/routing/open.h"
#include "core/routing/routing.h"
#include "failure_event/trace.h"
#include "i18n/i18n.h"

namespace talvir::core {
namespace fsys = std::filesystem;

// Builds a bridge around one MlsHandle, and on resume puts the engine opened from the data folder
// into that same handle when it holds an EngineSlot, so code sharing the handle need not be
// rewired. The running flag and the parked wake channel tie the resume together: the flag is set
// after the restore, and the channel then moves into the receiver.
BridgeRef new_bridge_state(const BridgeOptions& options) {
  i18n::init_locale(0);
  install_relay_failure_trace();
  auto b = std::make_shared<TalvirBridge>(options);
  auto engine = in_memory_engine(options);
  engine->set_clock(relay_clock_now(*b));
  b->mls = std::make_shared<mls::MlsHandle>(std::move(engine));
  attach_chat_store(*b);
  b->wake.set_pending();
  if (options.start_threads) start_receiver(b, b->wake_channel);
  return b;
}

void reentry_resume(const BridgeRef& ref) {
  TalvirBridge& b = *ref;
  // A cheap early exit without the lock; the test is repeated inside because another caller may
  // finish in between.
  if (b.running.load()) return;
  // Held to the end: two callers resume once.
  b.parked_receiver.with([&](std::shared_ptr<WakeChannel>& parked) {
    if (b.running.load() || !persistence_usable(b.persist)) return;
    const fsys::path dir = *b.persist.data_dir;
    const SecretBytes key = b.persist.data_key;
    auto opened = open_engine(dir, key);
    if (!opened.ok()) {
      // Leaves running false and the wake channel parked.
      disable_persistence(b.persist);
      return;
    }
    std::unique_ptr<mls::MlsEngine> engine = std::move(opened).value();
    engine->set_clock(relay_clock_now(b));
    // Read before the engine is moved into the slot, since the pointer is empty afterwards.
    const auto own = mls::own_participants(*engine);
    b.mls->with([&](mls::MlsEngine& current) {
      if (auto* slot = dynamic_cast<EngineSlot*>(&current)) slot->replace(std::move(engine));
      return 0;
    });
    for (const auto& [g, pid] : own) state::local_device_set(b.local_device, g, pid);
    restore_snapshot(b);
    // Consent comes from the restored state, so this has to follow restore_snapshot.
    const bool consent = read_ui(b).consent_given;
    if (auto reporter = failure_event::reporter_get()) reporter->set_enabled(consent);
    connection_resume(b);
    b.running.store(true);
    std::shared_ptr<WakeChannel> rx = std::move(parked);
    parked.reset();
    if (rx) start_receiver(ref, std::move(rx));
  });
}

}  // namespace talvir::core
