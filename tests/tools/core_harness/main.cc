// talvir-core-harness: drives an in-memory core with page actions read as JSON
// lines on standard input, exactly as the "dispatch" command receives them,
// and prints the interface state after each action.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/hex.h"
#include "base/json.h"
#include "base/thread.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/records/action_dto.h"
#include "core/bridge/reentry.h"
#include "core/bridge/shared.h"
#include "core/bridge/state/pending.h"
#include "core/routing/open.h"
#include "core/routing/routing.h"
#include "failure_event/reporter.h"
#include "parcel/owner.h"
#include "parcel/probe.h"
#include "sealer/sealer.h"
#include "tests/tools/core_harness/harness_output.h"

namespace {

// The system clock moved by a fixed span, to try lifetimes by hand.
class OffsetClock final : public talvir::Clock {
 public:
  // The product must fit in 64 bits. main admits at most 3,153,600,000 seconds either way, about
  // 3.15e18 ns, which leaves room below 9.22e18 for the present wall time that wall_ns() adds.
  explicit OffsetClock(int64_t secs) : ns_(secs * 1'000'000'000) {}
  // Derived from wall_ns(), so both wall readings carry the same shift.
  int64_t wall_ms() const override { return wall_ns() / 1'000'000; }
  int64_t wall_ns() const override { return talvir::SystemClock::instance().wall_ns() + ns_; }
  // Monotonic time and sleeps pass through unshifted: waits keep their real length while
  // wall-clock times move.
  talvir::MonoTime mono() const override { return talvir::SystemClock::instance().mono(); }
  void sleep(std::chrono::milliseconds d) const override { talvir::SystemClock::instance().sleep(d); }

 private:
  // Nanoseconds added to the system's wall time; negative puts the clock behind.
  int64_t ns_;
};

const char kHelp[] =
    "usage: talvir-core-harness [--participants] [--dialog] [--relay URL] [--data-dir DIR --key-hex HEX]\n"
    "                           [--clock-offset-secs N]\n"
    "\n"
    "Creates an in-memory core and reads page actions from standard input, one\n"
    "JSON record per line, in the form the page sends to \"dispatch\", e.g.\n"
    "  {\"type\":\"ToggleConsent\"}\n"
    "  {\"type\":\"SetGroupSize\",\"value\":{\"size\":4}}\n"
    "After each action it prints one line: the page state record as JSON.\n"
    "A line that cannot be read prints the reader's error on standard error and\n"
    "the harness goes on with the next line.\n"
    "\n"
    "  --participants  also print the active entity's participant rows\n"
    "  --dialog        also print the open dialog's snapshot (null if none)\n"
    "  --relay URL     set the relay base URL, then tick the connection as the\n"
    "                  page does until it is online or 5 s have passed\n"
    "  --receive       once online, before the first action, run receiver passes\n"
    "                  over every inbox until one takes nothing (at most 10 s)\n"
    "  --data-dir DIR  run a persistent core over DIR (with --key-hex)\n"
    "  --key-hex HEX   the 32-byte data key as 64 hex digits\n"
    "  --clock-offset-secs N  the core's wall clock runs N seconds ahead\n"
    "  --help          this text\n"
    "\n"
    "A line {\"harness\":\"send_file\",\"slot\":N,\"path\":P,\"name\":NAME} sends the\n"
    "file P to the member in slot N of the core's first group under NAME exactly\n"
    "as given (no cleaning), as a modified client of a member would.\n";

// Passes of its own over every inbox until one takes nothing. A pass that
// ran beside one of the core's receiver thread may have found the inbox busy,
// so it does not count as an empty one.
void receive_until_empty(talvir::core::TalvirBridge& core) {
  // Equal begun and ended counts mean that no pass is running; both are read under pulse.mu.
  auto& pulse = core.receiver_pulse;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    uint64_t begun = 0;
    {
      std::unique_lock<std::mutex> g(pulse.mu);
      // Also returns when the deadline passes with a pass still running; one more pass is then
      // made below before the loop ends.
      pulse.cv.wait_until(g, deadline, [&] { return pulse.begun == pulse.ended; });
      // The count to compare with after this function's own pass. With 7 begun here, 8 afterwards
      // means that only our pass ran, so taking nothing proves the inboxes empty; 9 means another
      // pass ran beside it, and the loop goes round again.
      begun = pulse.begun;
    }
    core.wake.refresh();  // every inbox, without waking the thread
    size_t taken = talvir::core::receiver_pass(core);
    std::lock_guard<std::mutex> g(pulse.mu);
    if (taken == 0 && pulse.begun == begun + 1) return;
  }
}

// The file's message as the client sends one, but under `name` as it
// stands: the receiving side is what must cope with it.
bool send_file_as_named(talvir::core::TalvirBridge& b, size_t slot, const std::string& path, const std::string& name) {
  namespace core = talvir::core;
  // Takes the first key of the entity map as the group, copied out so that nothing points into the
  // map once with() returns. An empty map gives no group, and the send is refused below.
  auto group = b.registry.entities.with([](core::state::EntityMap& m) -> std::optional<talvir::GroupId> {
    if (m.empty()) return std::nullopt;
    return m.begin()->first;
  });
  if (!group || !b.chat || !b.parcels) return false;
  auto own = core::state::local_device_pid(b.local_device, *group);
  const auto members = core::current_members(b, *group);
  // Slots count from 1: slot 1 is members[0]. Slot 0 must be refused here, since slot - 1 would
  // wrap round to a huge index.
  if (!own || slot == 0 || slot > members.size()) return false;
  const talvir::ParticipantId peer = members[slot - 1];
  // Probed before anything is stored, so an unreadable file leaves no message behind. The probe
  // also supplies the size and MIME type for the attachment.
  auto probe = talvir::parcel::probe_attachment_file(path, std::nullopt);
  if (!probe.ok()) return false;
  // Held until the function returns, so that taking the transaction number, appending the message,
  // registering the parcel and queueing the send form one step for whoever takes the same lock.
  auto sends = core::state::lock_sends(b.pending);
  const uint64_t txn = b.txn_seq.fetch_add(1);
  talvir::SecretBytes fresh = talvir::sealer::random_key32();
  talvir::chat::AttachmentRef ref;
  // Only the first kSize of the 32 random bytes become the id. The view has exactly that length,
  // which is why the result is dereferenced without a check.
  ref.attachment_id = *talvir::AttachmentId::from_bytes(talvir::ByteView(fresh.data(), talvir::AttachmentId::kSize));
  ref.kind = 5;
  ref.size = probe->plain_size;
  ref.mime = probe->mime;
  ref.filename = name;
  const auto dialog = talvir::chat::DialogKey::of(*group, *own, peer);
  auto id = b.chat->append_with_attachments(dialog, *own, "file", txn, talvir::chat::MessageKind::Plain, {ref});
  if (!id.ok()) return false;
  // The attachment id and txn also stand in the chat row just appended; they tie the message to
  // its parcel, so both must be the same values in each place.
  const talvir::parcel::ParcelKey key(*group, *own, peer, ref.attachment_id, txn);
  if (!b.parcels->register_outgoing_parcel(key, ref.size, path).ok()) return false;
  core::state::PendingSend send;
  send.source_path = path;
  // A different ParcelKey type from the one above, filled with the same five values in the same
  // order. They must agree, or the queued send would name another parcel than the registered one.
  send.key = core::state::ParcelKey{*group, *own, peer, ref.attachment_id, txn};
  send.dialog = dialog;
  send.recipient = peer;
  core::state::queue_pending_send(b.pending, std::move(send));
  // The send is only queued at this point. True therefore means accepted for sending, not
  // delivered.
  core::ring_wake(b);
  return true;
}

// A harness line of its own; false when the line is not one.
bool harness_line(talvir::core::TalvirBridge& b, const talvir::JsonValue& doc) {
  // The mere presence of the "harness" key claims the line. A malformed one is answered with
  // {"sent":false} and still returns true, so main does not try it as a page action.
  const auto* kind = doc.find("harness");
  if (kind == nullptr) return false;
  const auto* slot = doc.find("slot");
  const auto* path = doc.find("path");
  const auto* name = doc.find("name");
  // The order matters: each pointer is tested before it is read, and the send itself comes last,
  // so it runs only when every field is present and of the right type.
  bool sent = kind->is_string() && kind->as_string() == "send_file" && slot && slot->is_integer() && path &&
              path->is_string() && name && name->is_string() &&
              send_file_as_named(b, static_cast<size_t>(slot->as_u64()), path->as_string(), name->as_string());
  std::cout << (sent ? "{\"sent\":true}" : "{\"sent\":false}") << "\n";
  std::cout.flush();
  return true;
}

}  // namespace

// Exits with 2 for wrong arguments and 1 when the stored core cannot be opened. Once input is
// being read the result is 0, even if some lines were rejected.
int main(int argc, char** argv) {
  bool participants = false;
  bool dialog = false;
  bool receive = false;
  std::string relay;
  std::string data_dir;
  std::string key_hex;
  // The bridge options take this object's address, so it must outlive the core. Being declared
  // before the core, it is destroyed after it.
  std::optional<OffsetClock> offset_clock;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (!std::strcmp(argv[i], "--participants")) {
      participants = true;
    } else if (!std::strcmp(argv[i], "--dialog")) {
      dialog = true;
    } else if (!std::strcmp(argv[i], "--receive")) {
      receive = true;
    } else if (!std::strcmp(argv[i], "--relay") && i + 1 < argc) {
      // The next argument is taken as it stands, even if it starts with dashes. An option that
      // needs a value but comes last fails the i + 1 test and ends up as an unknown argument.
      relay = argv[++i];
    } else if (!std::strcmp(argv[i], "--data-dir") && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (!std::strcmp(argv[i], "--key-hex") && i + 1 < argc) {
      key_hex = argv[++i];
    } else if (!std::strcmp(argv[i], "--clock-offset-secs") && i + 1 < argc) {
      char* end = nullptr;
      // strtoll reports a number out of range through errno and does not clear it on success, so
      // an old value would look like a failure. The test of *end below rejects trailing text such
      // as "10s".
      errno = 0;
      const long long secs = std::strtoll(argv[++i], &end, 10);
      // Beyond a century either way the nanosecond clock would overflow.
      if (errno || !end || *end || secs > 3'153'600'000LL || secs < -3'153'600'000LL) {
        std::fprintf(stderr, "--clock-offset-secs takes whole seconds\n%s", kHelp);
        return 2;
      }
      offset_clock.emplace(secs);
    } else {
      std::fprintf(stderr, "unknown argument: %s\n%s", argv[i], kHelp);
      return 2;
    }
  }
  // Both or neither: comparing the two emptiness flags catches either one given alone. An option
  // given an empty value counts as absent.
  if (data_dir.empty() != key_hex.empty()) {
    std::fprintf(stderr, "--data-dir and --key-hex go together\n%s", kHelp);
    return 2;
  }
  talvir::core::BridgeOptions options;
  if (offset_clock) options.clock = &*offset_clock;
  talvir::core::BridgeRef core;
  if (data_dir.empty()) {
    core = talvir::core::new_bridge_state(options);
  } else {
    auto key = talvir::hex_decode(key_hex);
    talvir::secure_wipe(key_hex.data(), key_hex.size());
    // Text that hex_decode cannot read becomes an empty key, with no message of its own; the
    // answer is left to open_bridge, whose error is printed below.
    talvir::Bytes key_bytes = key ? std::move(*key) : talvir::Bytes{};
    auto opened = talvir::core::open_bridge(data_dir, key_bytes, options);
    if (!opened.ok()) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    core = std::move(opened).value();
    // As the shell does right after set-up: a locked core runs behind its gate.
    talvir::core::reentry_resume(core);
  }
  if (!relay.empty()) {
    talvir::core::set_relay_server_url(*core, relay);
    talvir::core::connection_resume(*core);
    // At most about 100 ticks, one every 50 ms for 5 s. Running out of time is no error: the
    // harness goes on with the core as it is.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (core->conn.status(core->clock().mono()) != talvir::core::ConnectionState::kOnline &&
           std::chrono::steady_clock::now() < deadline) {
      talvir::core::connection_tick(*core);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Inside the relay branch, so --receive has an effect only together with --relay.
    if (receive) receive_until_empty(*core);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines give no output at all; "\r" is in the set so that an empty line with a Windows
    // ending counts as blank.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto doc = talvir::parse_json(line);
    if (!doc.ok()) {
      std::cerr << doc.error().to_string() << "\n";
      continue;
    }
    // Tried before the action reader, since these lines are not page actions. They get their own
    // answer and no state line.
    if (harness_line(*core, *doc)) continue;
    auto dto = talvir::core::records::deserialize_bridge_action(*doc);
    if (!dto.ok()) {
      std::cerr << dto.error().message << "\n";
      continue;
    }
    talvir::core::dispatch_action(*core, talvir::core::records::bridge_action_from_dto(std::move(dto).value()));
    // Shows the core as it stands when the dispatch returns. Whatever its threads finish later
    // appears only after a later action.
    std::cout << talvir::core::harness_state_line(*core) << "\n";
    if (participants) std::cout << talvir::core::harness_participants_line(*core) << "\n";
    if (dialog) std::cout << talvir::core::harness_dialog_line(*core) << "\n";
    // Output to a pipe is buffered in blocks; without the flush a program driving the harness
    // could wait for an answer that has not left it.
    std::cout.flush();
  }
  // Let the core's threads see it go, so the process ends with nothing running.
  core.reset();
  // A limit on the wait, not a guarantee: a thread still alive after 2 s changes neither the steps
  // that follow nor the exit code.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (talvir::core::core_threads_alive() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)talvir::failure_event::reporter_stop_installed(std::chrono::seconds(2));
  (void)talvir::stop_kept_threads(std::chrono::seconds(2));
  return 0;
}
