/*
 * Builds JSON answers and failures, reads typed arguments out of a call's JSON object, and keeps
 * the table from command name to handler. A typed reader looks up its key, converts the value and
 * turns a conversion error into a Failure that names key and command. Args also carries the sink
 * and token of its call, which channel() hands on to the ChannelSender it makes. Copies of that
 * sender share one lock, counter and ended flag.
 */
#include "desktop/shell/command.h"

#include <fmt/format.h>

#include <mutex>

#include "base/fatal.h"

namespace talvir::desktop::shell {

Answer Answer::string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return Answer(std::move(out));
}

Failure Failure::string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return Failure{std::move(out)};
}

Failure command_not_found(std::string_view command) {
  return Failure::string(fmt::format("command {} not found", command));
}

Failure state_not_registered(std::string_view command, std::string_view param) {
  return Failure::string(fmt::format("state `{}` is not registered for command `{}`", param, command));
}

// ---- channels ----

struct ChannelSender::Shared {
  // Held during the calls into the sink, so a sink must not send or end on the same channel from
  // inside them: std::mutex is not recursive.
  std::mutex mu;
  uint64_t next_seq = 0;
  bool ended = false;
};

ChannelSender::ChannelSender(std::shared_ptr<Sink> sink, std::string token, uint64_t id)
    : sink_(std::move(sink)), token_(std::move(token)), id_(id), shared_(std::make_shared<Shared>()) {}

bool ChannelSender::send_answer(Answer a) {
  if (!sink_) return false;
  // The sequence number and the hand-over to the sink are one step, so that
  // concurrent senders cannot overtake each other.
  std::lock_guard lock(shared_->mu);
  if (shared_->ended) return false;
  // A refused message uses up no number: if 5 is refused, the next accepted message is 5, and the
  // receiver sees no gap.
  if (!sink_->channel_message(token_, id_, shared_->next_seq, std::move(a))) return false;
  ++shared_->next_seq;
  return true;
}

void ChannelSender::end() {
  if (!sink_) return;
  std::lock_guard lock(shared_->mu);
  // The flag is shared, so a second end() stops here even when it comes from another copy, and the
  // sink hears of one end.
  if (shared_->ended) return;
  shared_->ended = true;
  sink_->channel_end(token_, id_);
}

// ---- arguments ----

Args::Args(std::string command, JsonValue object, std::shared_ptr<ChannelSender::Sink> channels, std::string token)
    : command_(std::move(command)),
      object_(std::move(object)),
      channels_(std::move(channels)),
      token_(std::move(token)) {}

const JsonValue* Args::find(std::string_view key) const {
  // A call without arguments carries JSON null here; it counts as having no keys, so a required
  // read reports a missing key.
  if (!object_.is_object()) return nullptr;
  return object_.find(key);
}

Failure Args::missing(std::string_view key) const {
  return Failure::string(fmt::format("command {} missing required key {}", command_, key));
}

Failure Args::invalid(std::string_view key, const JsonError& e) const {
  return Failure::string(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, e.to_string()));
}

// Common path of most required readers. R is the value type inside the Result that `f` returns. An
// absent key gives missing(); a key that is present, even with null, goes to `f`, whose error is
// wrapped by invalid().
template <class F>
auto Args::read(std::string_view key, F&& f) const {
  using R = typename std::invoke_result_t<F, const JsonValue&>::value_type;
  const JsonValue* v = find(key);
  if (v == nullptr) return Result<R, Failure>(err(missing(key)));
  auto r = f(*v);
  if (!r.ok()) return Result<R, Failure>(err(invalid(key, r.error())));
  return Result<R, Failure>(std::move(r).value());
}

namespace {
constexpr JsonReader kReader = JsonReader::page();
}

Result<std::string, Failure> Args::string(std::string_view key) const {
  return read(key, [](const JsonValue& v) { return kReader.string(v); });
}
Result<uint8_t, Failure> Args::u8(std::string_view key) const {
  return read(key, [](const JsonValue& v) { return kReader.u8(v); });
}
Result<uint32_t, Failure> Args::u32(std::string_view key) const {
  return read(key, [](const JsonValue& v) { return kReader.u32(v); });
}
Result<uint64_t, Failure> Args::u64(std::string_view key) const {
  return read(key, [](const JsonValue& v) { return kReader.u64(v); });
}
Result<double, Failure> Args::number(std::string_view key) const {
  return read(key, [](const JsonValue& v) -> Result<double, JsonError> {
    if (v.is_float()) return v.as_double();
    // A page writes 2.0 as 2, so integers must pass as well. Choosing the accessor by sign lets
    // both -2 and values above INT64_MAX convert; beyond 2^53 the double may be rounded.
    if (v.is_integer()) return v.is_negative() ? static_cast<double>(v.as_i64()) : static_cast<double>(v.as_u64());
    return err(kReader.invalid_type(v, "f64"));
  });
}
Result<bool, Failure> Args::boolean(std::string_view key) const {
  return read(key, [](const JsonValue& v) { return kReader.boolean(v); });
}
Result<std::optional<std::string>, Failure> Args::optional_string(std::string_view key) const {
  auto r = kReader.optional_string(find(key));
  if (!r.ok()) return err(invalid(key, r.error()));
  return std::move(r).value();
}
Result<std::optional<uint8_t>, Failure> Args::optional_u8(std::string_view key) const {
  // The null pointer of an absent key is passed on as it is: {} and {"slot":null} both give
  // nullopt, while 256 is still an error.
  auto r = kReader.optional(find(key), [](const JsonValue& v) { return kReader.u8(v); });
  if (!r.ok()) return err(invalid(key, r.error()));
  return std::move(r).value();
}
Result<std::vector<std::string>, Failure> Args::string_list(std::string_view key) const {
  return read(key, [](const JsonValue& v) {
    return kReader.sequence(v, [](const JsonValue& x) { return kReader.string(x); });
  });
}
Result<Bytes, Failure> Args::u8_list(std::string_view key) const {
  return read(key, [](const JsonValue& v) { return kReader.bytes(v); });
}
// The pointer leads into this Args' own object, so it must not be kept longer than the Args.
Result<const JsonValue*, Failure> Args::value(std::string_view key) const {
  const JsonValue* v = find(key);
  if (v == nullptr) return err(missing(key));
  return v;
}
Result<ChannelSender, Failure> Args::channel(std::string_view key) const {
  const JsonValue* v = find(key);
  if (v == nullptr) return err(missing(key));
  // A reference has the form {"$channel":9}. A bare 9 or an object without that key is refused as
  // the wrong type.
  const JsonValue* id = v->is_object() ? v->find("$channel") : nullptr;
  if (id == nullptr) return err(invalid(key, kReader.invalid_type(*v, "a channel reference")));
  auto n = kReader.u64(*id);
  if (!n.ok()) return err(invalid(key, n.error()));
  return ChannelSender(channels_, token_, *n);
}

// ---- table ----

void CommandTable::add(std::string name, Run run, Handler handler) {
  // emplace keeps the existing entry and reports false for a repeated name. The name is copied in,
  // not moved, because the message below still needs it.
  if (!entries_.emplace(name, Entry{run, std::move(handler)}).second)
    fatal(fmt::format("command registered twice: {}", name));
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace talvir::desktop::shell
