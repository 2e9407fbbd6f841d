#pragma once
// Routing of one page message to its command and back.
//
// The page posts {token, cmd, args} through the "talvir" script message
// handler and receives one envelope: {"ok":true,"value":V},
// {"ok":true,"bytes":URL} (URL fetched from the app scheme, "" for none) or
// {"ok":false,"error":E}. A message is accepted only from the app's main
// frame and only with the token of the current page load.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/shell/byte_store.h"
#include "desktop/shell/command.h"

namespace talvir::desktop::shell {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post_main(std::function<void()> fn) = 0;
  virtual void post_async(std::function<void()> fn) = 0;
  virtual void post_blocking(std::function<void()> fn) = 0;
};

// Called once per message, on the main thread, with the envelope's JSON text.
using Reply = std::function<void(std::string envelope)>;

std::string envelope_ok(std::string value_json);
std::string envelope_error(const std::string& error_json);

inline constexpr std::string_view kRefusedFrame = "ipc refused: not the app's main frame";
inline constexpr std::string_view kRefusedToken = "ipc refused: not a message of the current page load";
inline constexpr std::string_view kMalformed = "ipc refused: malformed message";

class IpcDispatcher {
 public:
  IpcDispatcher(std::shared_ptr<CommandTable> commands, std::shared_ptr<CommandTable> builtins, Executor& executor,
                ByteStore& bytes, AppHandle* app, std::string window_label = "main");

  // The token handed to the page of the load that is starting; messages of
  // earlier loads are refused from now on. Main thread.
  void set_load_token(std::string token);
  std::string load_token() const;
  void set_channel_sink(std::shared_ptr<ChannelSender::Sink> sink) { channels_ = std::move(sink); }

  // Main thread. `from_app_main_frame`: the message came from the main frame
  // of a document at the app origin.
  void handle(std::string_view message_json, bool from_app_main_frame, Reply reply);

  // The envelope of a command's result; byte answers are parked in the store.
  std::string envelope_for(CommandResult r);

 private:
  void run(const CommandTable::Entry& entry, std::shared_ptr<Call> call, Reply reply);
  std::shared_ptr<CommandTable> commands_;
  std::shared_ptr<CommandTable> builtins_;
  Executor& executor_;
  ByteStore& bytes_;
  AppHandle* app_;
  std::string window_label_;
  std::shared_ptr<ChannelSender::Sink> channels_;
  bool trace_ = false;  // TALVIR_IPC_TRACE set: one diagnostic line per command
  mutable std::mutex mu_;
  std::string token_;
};

}  // namespace talvir::desktop::shell
