#pragma once
// The command table: what the page can call by name, how each command reads
// its arguments, where its body runs and how it answers.
//
// A later command plugs in as
//   table.add("dialog_page", Run::Async, [](Call& c) -> CommandResult {
//     TALVIR_TRY(bridge, c.state<TalvirBridge>("bridge"));
//     TALVIR_TRY(limit, c.args.u32("limit"));
//     return Answer::json_text(write_dialog_page(*bridge, limit));
//   });
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/result.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state_registry.h"

namespace talvir::desktop::shell {

// A successful answer: JSON text, or raw bytes that the page receives as a
// byte buffer.
class Answer {
 public:
  static Answer null() { return Answer("null"); }
  static Answer json(const JsonValue& v) { return Answer(write_json(v)); }
  // `text` must be one JSON value (e.g. from JsonWriter).
  static Answer json_text(std::string text) { return Answer(std::move(text)); }
  static Answer boolean(bool b) { return Answer(b ? "true" : "false"); }
  static Answer string(std::string_view s);
  static Answer bytes(Bytes b) {
    Answer a("");
    a.is_bytes_ = true;
    a.bytes_ = std::move(b);
    return a;
  }

  bool is_bytes() const { return is_bytes_; }
  const std::string& json() const { return json_; }
  std::string take_json() { return std::move(json_); }
  const Bytes& bytes() const { return bytes_; }
  Bytes take_bytes() { return std::move(bytes_); }

 private:
  explicit Answer(std::string json) : json_(std::move(json)) {}
  bool is_bytes_ = false;
  std::string json_;
  Bytes bytes_;
};

// A failure: the JSON value with which the page's promise rejects.
struct Failure {
  std::string json;

  static Failure string(std::string_view s);
  static Failure value(const JsonValue& v) { return Failure{write_json(v)}; }
  static Failure json_text(std::string text) { return Failure{std::move(text)}; }
  bool operator==(const Failure&) const = default;
};

using CommandResult = Result<Answer, Failure>;

// One-way, ordered messages to a page channel. Copies share one sequence;
// send from any thread. A send after the page's document has changed is
// dropped and returns false.
class ChannelSender {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual bool channel_message(const std::string& token, uint64_t id, uint64_t seq, Answer message) = 0;
    virtual void channel_end(const std::string& token, uint64_t id) = 0;
  };
  ChannelSender(std::shared_ptr<Sink> sink, std::string token, uint64_t id);

  bool send(const JsonValue& v) { return send_answer(Answer::json(v)); }
  bool send_json_text(std::string text) { return send_answer(Answer::json_text(std::move(text))); }
  bool send_bytes(Bytes b) { return send_answer(Answer::bytes(std::move(b))); }
  void end();
  uint64_t id() const { return id_; }

 private:
  bool send_answer(Answer a);
  struct Shared;
  std::shared_ptr<Sink> sink_;
  std::string token_;
  uint64_t id_;
  std::shared_ptr<Shared> shared_;
};

// The argument object of one call, with typed readers. Failures carry the
// shell's own messages, which name the command and the key.
class Args {
 public:
  Args(std::string command, JsonValue object, std::shared_ptr<ChannelSender::Sink> channels = nullptr,
       std::string token = {});

  Result<std::string, Failure> string(std::string_view key) const;
  Result<uint8_t, Failure> u8(std::string_view key) const;
  Result<uint32_t, Failure> u32(std::string_view key) const;
  Result<uint64_t, Failure> u64(std::string_view key) const;
  Result<double, Failure> number(std::string_view key) const;
  Result<bool, Failure> boolean(std::string_view key) const;
  Result<std::optional<std::string>, Failure> optional_string(std::string_view key) const;
  Result<std::optional<uint8_t>, Failure> optional_u8(std::string_view key) const;
  Result<std::vector<std::string>, Failure> string_list(std::string_view key) const;
  Result<Bytes, Failure> u8_list(std::string_view key) const;
  Result<ChannelSender, Failure> channel(std::string_view key) const;
  // The raw value of a required key, for records read by their own reader
  // (e.g. an action); report that reader's error with invalid().
  Result<const JsonValue*, Failure> value(std::string_view key) const;

  Failure missing(std::string_view key) const;
  Failure invalid(std::string_view key, const JsonError& e) const;
  const std::string& command() const { return command_; }
  const JsonValue& object() const { return object_; }

 private:
  template <class F>
  auto read(std::string_view key, F&& f) const;
  const JsonValue* find(std::string_view key) const;
  std::string command_;
  JsonValue object_;
  std::shared_ptr<ChannelSender::Sink> channels_;
  std::string token_;
};

// Where a command's body runs: Inline on the GTK main thread before the
// call returns; Async on the shell's worker pool; Blocking on the separate
// pool for long core work. Answers always reach the page from the main thread.
enum class Run { Inline, Async, Blocking };

struct Call {
  std::string command;
  Args args;
  AppHandle* app = nullptr;
  std::string window_label;  // the calling window ("main")

  // A registered shared state, or the shell's failure naming `param`.
  template <class T>
  Result<std::shared_ptr<T>, Failure> state(std::string_view param) const;
};

using Handler = std::function<CommandResult(Call&)>;

// Refuses a call before any argument is read: returns the failure value, or
// nullopt to let the call through.
using Gate = std::function<std::optional<Failure>(std::string_view command, AppHandle* app)>;

class CommandTable {
 public:
  struct Entry {
    Run run;
    Handler handler;
  };
  // A name is registered once; a second add() of it is a programming error.
  void add(std::string name, Run run, Handler handler);
  // Exact, case-sensitive match of the whole name.
  const Entry* find(std::string_view name) const;
  void set_gate(Gate gate) { gate_ = std::move(gate); }
  const Gate& gate() const { return gate_; }
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
  Gate gate_;
};

// The shell's own refusal texts.
Failure command_not_found(std::string_view command);
Failure state_not_registered(std::string_view command, std::string_view param);

template <class T>
Result<std::shared_ptr<T>, Failure> Call::state(std::string_view param) const {
  std::shared_ptr<T> s = app != nullptr ? app->states().template try_get<T>() : nullptr;
  if (!s) return err(state_not_registered(command, param));
  return s;
}

}  // namespace talvir::desktop::shell
