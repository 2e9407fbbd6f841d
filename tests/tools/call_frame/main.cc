// talvir-call-frame: the call frame codec, the sealing of call signals and the
// call trace reports at the command line, for reviewing them by hand and from
// scripts. Bytes are lower-case hex, numbers decimal.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "base/labels.h"
#include "base/secret_bytes.h"
#include "core/bridge/call/call_hpke.h"
#include "core/bridge/call/frames.h"
#include "core/bridge/call/trace.h"
#include "failure_event/trace.h"

namespace {

using namespace talvir;
using namespace talvir::core::call;
namespace fe = talvir::failure_event;

const char kHelp[] =
    "usage: talvir-call-frame COMMAND ...\n"
    "\n"
    "  parse\n"
    "      reads frames in hex from standard input, one per line, and prints per\n"
    "      line the reader's code (0..8), for 8 followed by the frame as JSON\n"
    "      {\"kind\",\"call_id\",\"recipient\",\"sequence\",\"epoch\",\"payload\"}\n"
    "  labels\n"
    "      the labels of call signalling as JSON\n"
    "  seal --to PUB --group G --sender S --expires T FRAME\n"
    "      seals FRAME for the 32-byte public key PUB; recipient, call id, kind and\n"
    "      sequence come from the frame. Prints {\"key_id\",\"aad\",\"sealed\",\n"
    "      \"statement\",\"delivery_key\",\"dedupe_key\"}\n"
    "  open --secret SK --group G --sender S --recipient R --key-id K SEALED\n"
    "      prints the frame, or exits with 1 when it does not open\n"
    "  trace-id CALL\n"
    "      the call's trace id (32 digits) or \"none\"\n"
    "  stage-event CALL STAGE SIDE [REASON]\n"
    "      the event a stage report hands the failure reporter (STAGE 0..21,\n"
    "      SIDE 0 incoming, 1 outgoing, 2 none), or nothing\n"
    "  link-event CALL TEXT\n"
    "      the event a trace link report hands the failure reporter, or nothing\n"
    "\n"
    "Exit status: 0 done, 1 refused (the reason on standard error), 2 bad usage.\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "%s\n%s", why.c_str(), kHelp);
  return 2;
}

// Thrown by the argument helpers and caught in main, which prints the reason with the help and
// exits with 2. Commands return 1 themselves when the input is well formed but refused.
struct Usage {
  std::string why;
};

// Options of the form --name VALUE, then the positional arguments.
struct Args {
  // Keyed by name without the dashes; a repeated option keeps its last value.
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  // The names are both the allowed and the required options, and they may stand before, between or
  // after the positional arguments.
  static Args parse(int argc, char** argv, int first, const std::vector<std::string>& names) {
    Args a;
    for (int i = first; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg.rfind("--", 0) == 0) {
        std::string name = arg.substr(2);
        if (std::find(names.begin(), names.end(), name) == names.end() || i + 1 >= argc)
          throw Usage{"unknown option or missing value: " + arg};
        // The next argument is taken as the value whatever it looks like: in "--to --group" the
        // value of to is "--group".
        a.options[name] = argv[++i];
      } else {
        a.positional.push_back(arg);
      }
    }
    for (const auto& n : names)
      if (!a.options.count(n)) throw Usage{"missing --" + n};
    return a;
  }
};

// Decodes hex or throws Usage, so callers need no error path of their own. With a size, any other
// length is refused too.
Bytes hex_arg(const std::string& what, const std::string& text, std::optional<size_t> size = {}) {
  auto b = hex_decode(text);
  if (!b || (size && b->size() != *size))
    throw Usage{what + " must be " + (size ? std::to_string(*size) + " bytes in hex" : "hex")};
  return *b;
}

template <class Id>
Id id_arg(const std::string& what, const std::string& text) {
  // The result of from_bytes is dereferenced without a test, so the 16 checked here has to stay
  // the length the id types accept.
  return *Id::from_bytes(hex_arg(what, text, 16));
}

// The whole text must be digits. Values beyond 64 bits fail through ec, smaller ones through max:
// with a max of 21, "22" is refused.
uint64_t number_arg(const std::string& what, const std::string& text, uint64_t max) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max)
    throw Usage{what + " must be a decimal number up to " + std::to_string(max)};
  return v;
}

std::string frame_json(const CallFrame& f) {
  JsonWriter w;
  w.begin_object();
  w.field("kind", static_cast<unsigned>(f.kind));
  w.field("call_id", hex_encode(f.call_id));
  w.field("recipient", f.recipient.to_hex());
  w.field("sequence", f.sequence);
  w.field("epoch", f.media_epoch);
  w.field("payload", hex_encode(f.payload));
  w.end_object();
  return w.take();
}

// Prints one line for each input line, so a script can pair them up. Invalid hex doesn't end the
// run but makes the exit status 1; a frame the reader refuses is an ordinary result and leaves the
// status alone.
int cmd_parse() {
  std::string line;
  int status = 0;
  while (std::getline(std::cin, line)) {
    // Input with CRLF line ends leaves a carriage return, which is not a hex digit.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto bytes = hex_decode(line);
    if (!bytes) {
      std::puts("invalid hex");
      status = 1;
      continue;
    }
    auto f = parse_call_signal(*bytes);
    if (!f.ok()) {
      std::printf("%u\n", static_cast<unsigned>(f.error()));
      continue;
    }
    std::printf("8 %s\n", frame_json(*f).c_str());
  }
  return status;
}

// Prints the constants themselves, so the output follows any change to them.
int cmd_labels() {
  JsonWriter w;
  w.begin_object();
  w.field("statement", labels::kCallStatementLabel);
  w.field("capability", labels::kCallCapabilityLabel);
  w.field("hpke_info", labels::kCallHpkeInfo);
  w.field("delivery", labels::kCallDeliveryLabel);
  w.field("dedupe", labels::kCallDedupeLabel);
  w.field("trace", labels::kCallTraceLabel);
  w.field("membership", labels::kCallMembershipLabel);
  w.end_object();
  std::puts(w.str().c_str());
  return 0;
}

// Fills a packet step by step, and the order matters: the key id goes in before the associated
// data is computed, and the sealed bytes before the statement is.
int cmd_seal(const Args& a) {
  if (a.positional.size() != 1) throw Usage{"seal takes one FRAME"};
  Bytes pub = hex_arg("--to", a.options.at("to"));
  Bytes frame_bytes = hex_arg("FRAME", a.positional[0]);
  // The frame is parsed even though its raw bytes are what gets sealed, because the packet's outer
  // fields are taken from it and so agree with the content.
  auto frame = parse_call_signal(frame_bytes);
  if (!frame.ok()) {
    std::fprintf(stderr, "frame refused with code %u\n", static_cast<unsigned>(frame.error()));
    return 1;
  }
  CallPacket p;
  p.group_id = id_arg<GroupId>("--group", a.options.at("group"));
  p.sender = id_arg<ParticipantId>("--sender", a.options.at("sender"));
  p.recipient = frame->recipient;
  p.call_id = frame->call_id;
  p.kind = static_cast<uint8_t>(frame->kind);
  p.sequence = frame->sequence;
  p.expires_at = number_arg("--expires", a.options.at("expires"), UINT64_MAX);
  p.key_id = call_hpke_key_id(pub);
  auto aad = call_packet_aad(p);
  auto sealed = seal_call_packet(pub, frame_bytes, aad);
  if (!sealed) {
    std::fputs("the public key is not 32 bytes\n", stderr);
    return 1;
  }
  // The statement and the dedupe key below are computed from p, so the sealed bytes have to be in
  // place first.
  p.sealed = std::move(*sealed);
  JsonWriter w;
  w.begin_object();
  w.field("key_id", call_hpke_key_id_text(p.key_id));
  w.field("aad", hex_encode(aad));
  w.field("sealed", hex_encode(p.sealed));
  w.field("statement", hex_encode(call_packet_statement(p)));
  w.field("delivery_key", call_delivery_key(p.group_id, *frame));
  w.field("dedupe_key", call_inbound_dedupe_key(p.group_id, p));
  w.end_object();
  std::puts(w.str().c_str());
  return 0;
}

// Takes the arguments by mutable reference because it overwrites the secret's hex text in them.
int cmd_open(Args& a) {
  if (a.positional.size() != 1) throw Usage{"open takes one SEALED"};
  SecretBytes secret(hex_arg("--secret", a.options.at("secret")));
  // Only after the decoding above, which still needs the text.
  secure_wipe(a.options.at("secret").data(), a.options.at("secret").size());
  CallPacket p;
  p.group_id = id_arg<GroupId>("--group", a.options.at("group"));
  p.sender = id_arg<ParticipantId>("--sender", a.options.at("sender"));
  p.recipient = id_arg<ParticipantId>("--recipient", a.options.at("recipient"));
  // Requiring exactly the length of p.key_id makes the copy below fill the array without running
  // past it.
  Bytes kid = hex_arg("--key-id", a.options.at("key-id"), p.key_id.size());
  std::copy(kid.begin(), kid.end(), p.key_id.begin());
  // Opening needs the same associated data as sealing, byte for byte, so a wrong group, sender,
  // recipient or key id that enters it ends in "does not open".
  auto frame = open_call_packet(secret, hex_arg("SEALED", a.positional[0]), call_packet_aad(p));
  if (!frame) {
    std::fputs("does not open\n", stderr);
    return 1;
  }
  std::puts(hex_encode(*frame).c_str());
  return 0;
}

int cmd_trace_id(const Args& a) {
  if (a.positional.size() != 1) throw Usage{"trace-id takes one CALL"};
  auto t = derive_call_trace_id(hex_arg("CALL", a.positional[0]));
  // The temporary string lives until the end of the full expression, so its c_str() is still valid
  // inside puts. A call without a trace id prints "none" and still exits with 0.
  std::puts(t ? talvir::hex_encode(*t).c_str() : "none");
  return 0;
}

// Catches what a report hands the reporter, in place of the real one.
class PrintingSink final : public fe::EventSink {
 public:
  bool submit(fe::FailureEvent e) override {
    std::puts(fe::write_failure_event(e).c_str());
    return true;
  }
  // Goes through submit, so an event is printed the same way whichever entry the reporter uses.
  void submit_direct(fe::FailureEvent e) override { (void)submit(std::move(e)); }
};

int cmd_event(const std::string& name, const Args& a) {
  // Installed before the report is made, so that its event reaches this sink. A report that yields
  // no event prints nothing and still exits with 0.
  fe::reporter_install(std::make_shared<PrintingSink>());
  const auto& pos = a.positional;
  if (name == "link-event") {
    if (pos.size() != 2) throw Usage{"link-event takes CALL TEXT"};
    report_call_trace_event(hex_arg("CALL", pos[0]), pos[1]);
    return 0;
  }
  if (pos.size() != 3 && pos.size() != 4) throw Usage{"stage-event takes CALL STAGE SIDE [REASON]"};
  // The limits keep both casts within the known values; the stage limit follows kCallStageCount.
  auto stage = static_cast<CallStage>(number_arg("STAGE", pos[1], kCallStageCount - 1));
  auto side = static_cast<CallSide>(number_arg("SIDE", pos[2], 2));
  // A missing REASON stays nullopt, distinct from an empty one. The view points into the
  // arguments, which outlive the report call.
  std::optional<std::string_view> reason;
  if (pos.size() == 4) reason = pos[3];
  report_call_stage_event(hex_arg("CALL", pos[0]), stage, reason, side);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  std::string cmd = argv[1];
  try {
    if (cmd == "--help" || cmd == "help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // Commands without arguments insist on argc being 2; with extra ones they fall through to the
    // usage error at the end.
    if (cmd == "parse" && argc == 2) return cmd_parse();
    if (cmd == "labels" && argc == 2) return cmd_labels();
    if (cmd == "seal") return cmd_seal(Args::parse(argc, argv, 2, {"to", "group", "sender", "expires"}));
    if (cmd == "open") {
      // Kept in a variable because cmd_open changes its arguments and can't bind to a temporary.
      Args a = Args::parse(argc, argv, 2, {"secret", "group", "sender", "recipient", "key-id"});
      return cmd_open(a);
    }
    if (cmd == "trace-id") return cmd_trace_id(Args::parse(argc, argv, 2, {}));
    // No option names are allowed here, so any argument that starts with "--" is refused, even as
    // the TEXT of link-event.
    if (cmd == "stage-event" || cmd == "link-event") return cmd_event(cmd, Args::parse(argc, argv, 2, {}));
  } catch (const Usage& u) {
    return usage(u.why);
  }
  return usage("unknown command or arguments: " + cmd);
}
