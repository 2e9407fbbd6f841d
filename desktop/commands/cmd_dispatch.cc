#include "desktop/commands/cmd_dispatch.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <variant>

#include "base/thread.h"
#include "core/bridge/queries.h"
#include "core/bridge/records/action_dto.h"
#include "core/bridge/records/app_state.h"
#include "core/bridge/records/events.h"
#include "core/bridge/state/join.h"
#include "core/bridge/view.h"
#include "core/bridge/view_records.h"
#include "core/routing/routing.h"
#include "desktop/setup.h"

namespace talvir::desktop {

using core::records::bridge_action_from_dto;
using core::records::build_ui_state;
using core::records::deserialize_bridge_action;
using core::records::DialogChangedDTO;
using core::records::serialize_app_state;
using core::records::serialize_dialog_changed;
using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Failure;
using shell::Run;

void emit_dialog_changes(shell::AppHandle& app, core::TalvirBridge& b) {
  for (const DialogChangedDTO& notice : core::pending_dialog_changes(b)) {
    // A notice the page did not get stays pending for the next pass.
    if (app.emit("dialog_changed", serialize_dialog_changed(notice)))
      core::ack_dialog_change(b, notice.address, notice.revision);
  }
}

void apply_screen_protection(shell::AppHandle& app, core::TalvirBridge& b) {
  auto window = app.window("main");
  if (!window) return;
  bool disabled = core::build_view_state(b).settings_screen_protection_disabled;
  window->set_content_protected(!disabled);
}

namespace {

Result<void, std::string> readable(const std::string& path, const PathGrants& g) {
  if (g.may_read(path)) return {};
  return err(std::string("a file to send that was not chosen or dropped in this window"));
}

}  // namespace

Result<void, std::string> check_action_paths(const core::BridgeAction& action, const PathGrants& grants) {
  namespace act = core::act;
  if (auto* a = std::get_if<act::SendFile>(&action)) return readable(a->path, grants);
  if (auto* a = std::get_if<act::SendPriorityFile>(&action)) return readable(a->path, grants);
  auto files = [&](const std::vector<core::OutgoingAttachment>& list) -> Result<void, std::string> {
    for (const auto& f : list) TALVIR_TRY_VOID(readable(f.path, grants));
    return {};
  };
  if (auto* a = std::get_if<act::SendFiles>(&action)) return files(a->files);
  if (auto* a = std::get_if<act::SendPriorityFiles>(&action)) return files(a->files);
  if (auto* a = std::get_if<act::SaveAttachment>(&action)) {
    if (!grants.may_write(a->target_path))
      return err(std::string("a save target that was not chosen or prepared by this window"));
  }
  return {};
}

namespace {

bool is_join(const core::BridgeAction& action) {
  return std::holds_alternative<core::act::SubmitJoinByCode>(action) ||
         std::holds_alternative<core::act::SubmitJoinByCodeNamed>(action);
}

// A join waits up to about a minute for the inviter's answer. The command
// answers once the join is marked as running, so that the page reads a view
// that shows the wait; the attempt goes on on a thread of its own, counted
// as a dispatch so that a close waits for it, and its end is announced as
// background work is; the program joins it, its wait cut short by the core's
// end of waits. A submit while one runs does nothing.
void start_join(shell::AppHandle& app, std::shared_ptr<core::TalvirBridge> bridge,
                std::shared_ptr<RuntimeActivity> activity, core::BridgeAction action) {
  if (!core::state::claim_join(bridge->join)) {
    if (activity) activity->active_dispatches.fetch_sub(1);
    return;
  }
  auto body = [bridge, activity, link = app.link(), action = std::move(action)]() mutable {
    try {
      // Its attempt takes the claim over as it starts.
      core::dispatch_action(*bridge, std::move(action));
    } catch (...) {
      core::state::release_join_claim(bridge->join);
    }
    link->with([&](shell::AppHandle& a) { emit_dialog_changes(a, *bridge); });
    bridge.reset();
    if (activity) activity->active_dispatches.fetch_sub(1);
  };
  try {
    (void)spawn_kept("talvir-join", std::move(body));
  } catch (const std::system_error&) {
    core::state::release_join_claim(bridge->join);
    if (activity) activity->active_dispatches.fetch_sub(1);
  }
}

}  // namespace

void register_dispatch_commands(shell::CommandTable& table) {
  // The core's work may be long (relay traffic, files): the whole body runs
  // on the blocking pool, never on the workers that serve other commands.
  table.add("dispatch", Run::Blocking, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    TALVIR_TRY(key_owner, c.state<KeyOwnerState>("keyOwner"));
    TALVIR_TRY(raw, c.args.value("action"));
    auto dto = deserialize_bridge_action(*raw);
    if (!dto.ok()) return err(c.args.invalid("action", dto.error()));
    core::BridgeAction action = bridge_action_from_dto(std::move(dto).value());
    if (auto paths = check_action_paths(action, PathGrants::process()); !paths.ok())
      return err(Failure::string(fmt::format("invalid args `action` for command `dispatch`: {}", paths.error())));

    std::shared_ptr<RuntimeActivity> lease = key_owner->owner ? key_owner->owner->lease : nullptr;
    RuntimeActivity* activity = lease.get();
    if (activity != nullptr) {
      if (activity->closed.load()) return Answer::null();
      activity->active_dispatches.fetch_add(1);
      // Raise, then look again: pairs with close_runtime, which sets the
      // flag first and then waits for the count to reach zero.
      if (activity->closed.load()) {
        activity->active_dispatches.fetch_sub(1);
        return Answer::null();
      }
    }
    if (is_join(action)) {
      start_join(*c.app, bridge, std::move(lease), std::move(action));
      return Answer::null();
    }
    const bool protection_toggled = std::holds_alternative<core::act::ToggleScreenProtectionDisabled>(action);
    try {
      core::dispatch_action(*bridge, std::move(action));
    } catch (...) {
      // The core reports its own failures through its state; the rest of the
      // command still runs.
    }
    if (protection_toggled) apply_screen_protection(*c.app, *bridge);
    emit_dialog_changes(*c.app, *bridge);
    if (activity != nullptr) activity->active_dispatches.fetch_sub(1);
    return Answer::null();
  });
  table.add("app_state", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    return Answer::json_text(serialize_app_state(build_ui_state(core::build_view_state(*bridge))));
  });
}

}  // namespace talvir::desktop
