/*
 * Takes a page message through its checks to a command handler and wraps the result in an
 * envelope. handle() tests the frame, the message's shape and the token, in that order, then
 * splits by name: built-ins need a grant for this window, other commands pass the gate. run()
 * calls the handler at once or queues it on a worker pool, and a worker's envelope returns to the
 * page through post_main. Byte results go into the ByteStore, and the envelope carries just their
 * URL.
 */
#include "desktop/shell/ipc.h"

#include <exception>

#include "base/bytes.h"
#include "desktop/shell/permissions.h"
#include "desktop/shell/trace.h"

namespace talvir::desktop::shell {

std::string envelope_ok(std::string value_json) {
  // Framed in the answer's own buffer: a long answer that left room for the
  // frame is not copied again.
  value_json.insert(0, "{\"ok\":true,\"value\":");
  value_json += '}';
  return value_json;
}
std::string envelope_error(const std::string& error_json) { return "{\"ok\":false,\"error\":" + error_json + "}"; }

IpcDispatcher::IpcDispatcher(std::shared_ptr<CommandTable> commands, std::shared_ptr<CommandTable> builtins,
                             Executor& executor, ByteStore& bytes, AppHandle* app, std::string window_label)
    : commands_(std::move(commands)),
      builtins_(std::move(builtins)),
      executor_(executor),
      bytes_(bytes),
      app_(app),
      window_label_(std::move(window_label)),
      trace_(trace_enabled()) {}

void IpcDispatcher::set_load_token(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

// Returns a copy, so callers compare or store it without holding the lock.
std::string IpcDispatcher::load_token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::string IpcDispatcher::envelope_for(CommandResult r) {
  if (!r.ok()) return envelope_error(r.error().json);
  Answer a = std::move(r).value();
  if (!a.is_bytes()) return envelope_ok(a.take_json());
  Bytes b = a.take_bytes();
  std::string url;
  // Empty bytes are not stored: the URL stays "" and there is nothing to fetch.
  if (!b.empty()) url = std::string(kAppOrigin) + std::string(kBytesPathPrefix) + bytes_.put(std::move(b));
  std::string out = "{\"ok\":true,\"bytes\":";
  append_json_string(out, url);
  return out + "}";
}

namespace {
CommandResult run_guarded(const Handler& h, Call& call) {
  // A throwing body must not take the main loop or a worker with it.
  try {
    return h(call);
  } catch (const std::exception& e) {
    return err(Failure::string(std::string("command failed: ") + e.what()));
  } catch (...) {
    return err(Failure::string("command failed"));
  }
}
}  // namespace

void IpcDispatcher::run(const CommandTable::Entry& entry, std::shared_ptr<Call> call, Reply reply) {
  if (entry.run == Run::Inline) {
    reply(envelope_for(run_guarded(entry.handler, *call)));
    return;
  }
  // The job copies the handler and shares the call, so it needs neither the table entry nor this
  // stack frame. It does use `this`, its executor and its store, which must all live until the job
  // has run.
  auto job = [this, handler = entry.handler, call, reply = std::move(reply)]() mutable {
    std::string envelope = envelope_for(run_guarded(handler, *call));
    executor_.post_main(
        [reply = std::move(reply), envelope = std::move(envelope)]() mutable { reply(std::move(envelope)); });
  };
  if (entry.run == Run::Blocking)
    executor_.post_blocking(std::move(job));
  else
    executor_.post_async(std::move(job));
}

void IpcDispatcher::handle(std::string_view message_json, bool from_app_main_frame, Reply reply) {
  // Decided before the text is parsed, so a foreign frame gets the same refusal whatever it sends.
  if (!from_app_main_frame) {
    reply(envelope_error(Failure::string(kRefusedFrame).json));
    return;
  }
  auto parsed = parse_json(message_json);
  const JsonValue* cmd = nullptr;
  const JsonValue* token = nullptr;
  if (parsed.ok() && parsed->is_object()) {
    cmd = parsed->find("cmd");
    token = parsed->find("token");
  }
  if (cmd == nullptr || !cmd->is_string()) {
    reply(envelope_error(Failure::string(kMalformed).json));
    return;
  }
  {
    // An empty current token matches nothing: while none is set, even a message with "token":"" is
    // refused.
    std::string current = load_token();
    if (current.empty() || token == nullptr || !token->is_string() ||
        !equal_ct(as_bytes(token->as_string()), as_bytes(current))) {
      reply(envelope_error(Failure::string(kRefusedToken).json));
      return;
    }
  }
  // Refers into `parsed`, which ends with this function; the trace lambda and the Call therefore
  // hold copies.
  const std::string& name = cmd->as_string();
  if (trace_) {
    // Start-up measurements read these lines: when a command arrives and
    // when its answer leaves.
    trace_point("ipc " + name);
    // The old reply is moved into the lambda before the assignment, so the wrapper owns what it
    // replaces.
    reply = [name, reply = std::move(reply)](std::string envelope) mutable {
      trace_point("ipc-answer " + name);
      reply(std::move(envelope));
    };
  }
  // Absent args become null, which Args treats as having no keys, so a command that takes none may
  // leave them out.
  const JsonValue* args = parsed->find("args");
  auto call = std::make_shared<Call>(
      Call{name, Args(name, args ? *args : JsonValue::null(), channels_, load_token()), app_, window_label_});
  // Built-ins do not pass the gate. The grant is tested before the lookup, so a name without a
  // grant reads "not allowed" whether or not a handler exists.
  if (is_builtin(name)) {
    if (!builtin_allowed(name, window_label_)) {
      reply(envelope_error(Failure::string(name + " not allowed on window \"" + window_label_ + "\"").json));
      return;
    }
    const CommandTable::Entry* e = builtins_ ? builtins_->find(name) : nullptr;
    if (e == nullptr) {
      reply(envelope_error(command_not_found(name).json));
      return;
    }
    run(*e, std::move(call), std::move(reply));
    return;
  }
  // Asked before the lookup, so a gate can refuse unknown names too, and the page then gets the
  // gate's failure instead of "not found". An unset gate is skipped.
  if (commands_ && commands_->gate()) {
    if (auto refused = commands_->gate()(name, app_)) {
      reply(envelope_error(refused->json));
      return;
    }
  }
  const CommandTable::Entry* e = commands_ ? commands_->find(name) : nullptr;
  if (e == nullptr) {
    reply(envelope_error(command_not_found(name).json));
    return;
  }
  run(*e, std::move(call), std::move(reply));
}

}  // namespace talvir::desktop::shell
