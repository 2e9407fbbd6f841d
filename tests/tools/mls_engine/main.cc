// talvir-mls-engine --dir DIR --key-hex HEX COMMAND
//
// Drives the MLS engine over a directory. The storage commands open the
// store only, without recovery, so that they show what a crash left behind:
//   commit-incoming DK GID SENDER PLAINTEXT STATE [--crash-after record]
//   recover | records | state GID | ack DK | rosters-decode BYTES
// The group commands open the whole engine, as the client does, every run:
//   create G PID | key-package JOIN | add G KP | join G JOIN WELCOME
//   members G | encrypt G PLAIN | receive G KEY CT | incoming
//   leave-proposal G | ingest G MSG | commit-proposals G | remove-commit G PID
//   apply G | external-commit G MSG | proof G STAMP | revocation G
//   mailbox G PID
// `scenario` (without --dir and --key-hex) takes three engines in temporary
// directories through a group's life, reopening them between steps.
// `ingest` prints true or false, `commit-proposals` the commit or "none",
// `external-commit` (processed, removed), "false false" on any failure.
// Ids and bytes are lower-case hex; a command without a value prints "ok".
// Failures print their text on stderr and exit 1; usage errors exit 2;
// --crash-after record exits 3 once the record is durable.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "mls/durable.h"
#include "mls/file_store.h"
#include "mls/protocol_engine.h"
#include "mls/rosters.h"

namespace mls = talvir::mls;
using talvir::Bytes;

namespace {

// Kept apart from 1 (a failure) and 2 (a usage error), so that a caller can tell the crash it
// asked for from a run that went wrong.
constexpr int kCrashedAfterRecord = 3;
// Every scenario's group is one whose creator alone changes the roster.
constexpr auto kGroupRoles = mls::MembershipRoles::Group;

// Written by length, since a string_view need not end in a zero byte. Flushing after each line
// matters because the crash hook leaves through _exit(), which drops whatever stdio still holds.
void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The return value is the exit status, so a command can end with `return fail(...)`. The scenario
// helpers call it for the message alone and carry on with a bool.
int fail(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  return 1;
}

// Also the answer to arguments that do not parse, such as bad hex, and not only to an unknown
// command. Nothing goes to stdout.
int usage() {
  std::fputs(
      "usage: talvir-mls-engine --dir DIR --key-hex HEX COMMAND\n"
      "  commit-incoming DK GID SENDER PLAINTEXT STATE [--crash-after record]\n"
      "  recover | records | state GID | ack DK | rosters-decode BYTES\n"
      "  create G PID | key-package JOIN | add G KP | join G JOIN WELCOME | members G\n"
      "  encrypt G PLAIN | receive G KEY CT | incoming | leave-proposal G | ingest G MSG\n"
      "  commit-proposals G | remove-commit G PID | apply G | external-commit G MSG\n"
      "  proof G STAMP | revocation G | mailbox G PID\n"
      "   or: talvir-mls-engine scenario\n",
      stderr);
  return 2;
}

std::optional<Bytes> hex_arg(std::string_view s) { return talvir::hex_decode(s); }

template <class Id>
std::optional<Id> id_arg(std::string_view s) {
  // Bad hex ends here, before from_bytes() sees it, so callers have one optional to test for a
  // malformed id.
  auto b = hex_arg(s);
  if (!b) return std::nullopt;
  return Id::from_bytes(*b);
}

std::string text_of(const talvir::SecretBytes& b) { return std::string(b.begin(), b.end()); }

// {"4":["<pid>",null],...}: epochs ascending, ids in hex, empty slots null.
std::string rosters_json(const mls::EpochRosters& rosters) {
  talvir::JsonWriter w;
  w.begin_object();
  for (const auto& [epoch, slots] : rosters) {
    w.key(std::to_string(epoch)).begin_array();
    for (const auto& s : slots) {
      // An empty slot is written as null rather than skipped, so that a slot's index in the array
      // stays its index in the roster: slots {x, empty, y} give three entries, with y still at
      // index 2.
      if (s)
        w.value(s->to_hex());
      else
        w.null();
    }
    w.end_array();
  }
  w.end_object();
  return w.take();
}

// Every pass's batch file with its records, oldest first; none (the failure
// said) when one cannot be read.
std::optional<std::vector<std::pair<uint64_t, std::vector<mls::DurableIncoming>>>> batched_incoming(
    mls::MlsFileStore& store) {
  auto seqs = mls::incoming_batch_seqs(store);
  if (!seqs.ok()) {
    fail("incoming batches: " + seqs.error().text());
    return std::nullopt;
  }
  std::vector<std::pair<uint64_t, std::vector<mls::DurableIncoming>>> out;
  for (uint64_t seq : *seqs) {
    auto batch = mls::read_incoming_batch(store, seq);
    if (!batch.ok()) {
      fail("incoming batch: " + batch.error().text());
      return std::nullopt;
    }
    // The sequence number stays with its records because `ack` needs it to rewrite the same batch
    // file.
    out.emplace_back(seq, std::move(batch).value());
  }
  return out;
}

int run(mls::MlsFileStore& store, const std::vector<std::string_view>& a) {
  // Safe to index, as main() lets no empty command through. Each branch below tests the name
  // together with the exact argument count, so a known command with too few or too many arguments
  // falls through to usage() at the end.
  const std::string_view cmd = a[0];
  auto ok_or_fail = [](const mls::PersistResult<void>& r) {
    if (!r.ok()) return fail(r.error().text());
    say("ok");
    return 0;
  };
  // Six is the command and its five operands; eight adds the flag and its value. Seven, a flag
  // without a value, is a usage error.
  if (cmd == "commit-incoming" && (a.size() == 6 || a.size() == 8)) {
    if (a.size() == 8 && (a[6] != "--crash-after" || a[7] != "record")) return usage();
    auto group = id_arg<talvir::GroupId>(a[2]);
    auto sender = id_arg<talvir::ParticipantId>(a[3]);
    auto plain = hex_arg(a[4]);
    auto state = hex_arg(a[5]);
    // Everything is parsed before the hook is set or a transaction begun, so a usage error writes
    // nothing to the store.
    if (!group || !sender || !plain || !state) return usage();
    if (a.size() == 8) {
      // _exit() ends the process on the spot, with no destructors and no stdio flush, which is
      // what makes this stand for a crash. The other durable points pass through the hook without
      // effect.
      mls::testing::set_durable_point_hook([](mls::testing::DurablePoint p) {
        if (p == mls::testing::DurablePoint::kAfterRecord) _exit(kCrashedAfterRecord);
      });
    }
    // The storage works on a copy of the store, so the two are first made to share one transaction
    // slot. The state written through `storage` then belongs to the transaction begun on `store`,
    // which is still open when commit_incoming() is called.
    mls::MlsGroupStorage storage(store.copy());
    storage.store().share_transaction_slot(store);
    if (auto b = mls::begin_mls_transaction(store); !b.ok()) return fail(b.error().text());
    if (auto w = storage.write_state(group->view(), talvir::SecretBytes::take(*state)); !w.ok()) {
      // A state that could not be written must not leave the transaction open behind it. On
      // success nothing here ends it: it is handed on to commit_incoming().
      mls::end_mls_transaction(store);
      return fail(w.error().message);
    }
    return ok_or_fail(mls::commit_incoming(store, a[1], *group, *sender, talvir::SecretBytes::take(*plain)));
  }
  if (cmd == "recover" && a.size() == 1) {
    // The outbound side goes first, and a failure there returns before the incoming side is tried.
    // The prefix of the message tells which half stopped the run.
    auto out = mls::recover_outbound(store);
    if (!out.ok()) return fail("outbound recovery: " + out.error().text());
    auto in = mls::recover_incoming(store);
    if (!in.ok()) return fail("incoming recovery: " + in.error().text());
    say("ok");
    return 0;
  }
  if (cmd == "ack" && a.size() == 2) {
    auto r = mls::incoming_ack(store, a[1]);
    if (!r.ok()) return fail("incoming ack: " + r.error().text());
    // A record may sit in a pass's batch file instead of a file of its own.
    auto batches = batched_incoming(store);
    if (!batches) return 1;
    for (auto& [seq, batch] : *batches) {
      // The size tells whether the key was in this batch, and only a changed batch is rewritten.
      // Of three records with one match, before is 3 and the size then 2, so two are written back;
      // with no match it stays 3 and the file is left alone. The loop does not stop at a match, so
      // the key is removed from every batch that holds it.
      const size_t before = batch.size();
      std::erase_if(batch, [&](const mls::DurableIncoming& rec) { return rec.delivery_key == a[1]; });
      if (batch.size() == before) continue;
      auto w = mls::rewrite_incoming_batch(store, seq, batch);
      if (!w.ok()) return fail("incoming ack: " + w.error().text());
    }
    say("ok");
    return 0;
  }
  if (cmd == "records" && a.size() == 1) {
    // Both reads come before the first line is printed, so a failure in either leaves stdout
    // empty. The batches are read only after the incoming records are out, so a failure there can
    // follow lines already printed; the exit status is then 1.
    auto in = mls::incoming_read(store);
    if (!in.ok()) return fail("incoming read: " + in.error().text());
    auto out = mls::outbound_read(store);
    if (!out.ok()) return fail("outbound read: " + out.error().text());
    for (const auto& r : *in) say(text_of(mls::write_durable_incoming(r)));
    // A pass's records are kept together in its batch file until acknowledged.
    auto batches = batched_incoming(store);
    if (!batches) return 1;
    for (const auto& [seq, batch] : *batches)
      for (const auto& r : batch) say(text_of(mls::write_durable_incoming(r)));
    for (const auto& r : *out) say(text_of(mls::write_durable_outbound(r)));
    return 0;
  }
  if (cmd == "state" && a.size() == 2) {
    auto group = id_arg<talvir::GroupId>(a[1]);
    if (!group) return usage();
    mls::MlsGroupStorage storage(store.copy());
    auto state = storage.read_state(group->view());
    if (!state.ok()) return fail(state.error().message);
    // Two layers: a failed read has already returned 1, while a read that worked but found no
    // state for the group prints "none" and exits 0.
    say(*state ? talvir::hex_encode(**state) : "none");
    return 0;
  }
  if (cmd == "rosters-decode" && a.size() == 2) {
    auto bytes = hex_arg(a[1]);
    if (!bytes) return usage();
    auto rosters = mls::decode_rosters(*bytes);
    if (!rosters.ok()) return fail(rosters.error().text);
    say(rosters_json(*rosters));
    return 0;
  }
  return usage();
}

// ---- group commands

bool is_group_command(std::string_view c) {
  // Must name each command that run_group() handles. One left out here would be sent to run(),
  // which does not know it and answers with the usage text, without the engine being opened.
  for (std::string_view g :
       {"create", "key-package", "add", "join", "members", "encrypt", "receive", "incoming", "leave-proposal", "ingest",
        "commit-proposals", "remove-commit", "apply", "external-commit", "proof", "revocation", "mailbox"}) {
    if (c == g) return true;
  }
  return false;
}

// Decimal digits only: a sign, a space or a hex letter gives nullopt. The empty string is refused
// explicitly, as the loop would otherwise leave it as 0.
std::optional<uint64_t> u64_arg(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit shifts what came before by one decimal place: "37" goes from 0 to 3, then to 3 *
    // 10 + 7 = 37.
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

std::string error_text(const mls::MlsError& e) {
  // A provider error is told by the text it carries; the other kinds are told by their debug form.
  return e.kind == mls::MlsErrorKind::ProviderError ? e.text : mls::mls_error_debug(e);
}

// Prints the value (hex for bytes, "ok" for none) or fails with the error.
template <class T>
int print(const talvir::Result<T, mls::MlsError>& r) {
  // The branch below must be `if constexpr`: a result of void has no value to dereference, and the
  // hex branch would not compile for it.
  if (!r.ok()) return fail(error_text(r.error()));
  if constexpr (std::is_void_v<T>)
    say("ok");
  else
    say(talvir::hex_encode(*r));
  return 0;
}

// The key and the signature are base64 here, unlike the hex the other group commands print. The
// JSON names also differ from the fields: the mailbox goes out as "handle", the stamp as
// "issued_at".
std::string proof_json(const mls::MailboxProof& p) {
  talvir::JsonWriter w;
  w.begin_object().field("handle", p.mailbox).field("issued_at", p.stamp);
  w.field("public_key", talvir::base64_encode(p.public_key)).field("signature", talvir::base64_encode(p.signature));
  w.end_object();
  return w.take();
}

// Encoded as in proof_json(), but a revocation carries no time.
std::string revocation_json(const mls::MailboxRevocation& r) {
  talvir::JsonWriter w;
  w.begin_object().field("handle", r.mailbox);
  w.field("public_key", talvir::base64_encode(r.public_key)).field("signature", talvir::base64_encode(r.signature));
  w.end_object();
  return w.take();
}

int run_group(mls::ProtocolEngine& e, const std::vector<std::string_view>& a) {
  const std::string_view cmd = a[0];
  // Parsed once for all commands, but not yet required: `incoming` has no second argument and that
  // of `key-package` is a join id, so both are handled before the check for a group.
  auto group = a.size() > 1 ? id_arg<talvir::GroupId>(a[1]) : std::nullopt;
  // A missing argument and one that is not hex both give nullopt, so the branches below need only
  // one test.
  auto bytes = [&](size_t i) { return a.size() > i ? hex_arg(a[i]) : std::nullopt; };
  if (cmd == "incoming" && a.size() == 1) {
    auto records = e.incoming_read();
    if (!records.ok()) return fail(error_text(records.error()));
    for (const auto& r : *records) {
      // The delivery key is printed as it is; the group, the sender and the plaintext follow in
      // hex, separated by single spaces.
      say(r.delivery_key + " " + talvir::hex_encode(r.group_id) + " " + talvir::hex_encode(r.sender_pid) + " " +
          talvir::hex_encode(r.plaintext));
    }
    return 0;
  }
  if (cmd == "key-package" && a.size() == 2) {
    auto j = id_arg<talvir::ParticipantId>(a[1]);
    if (!j) return usage();
    return print(e.create_key_package(j->bytes()));
  }
  // From here on each command acts on a group, and `g` may be used without a further check.
  if (!group) return usage();
  const talvir::GroupId& g = *group;
  if (a.size() == 2) {
    // The plain forms: an unknown group has no members, nothing to commit.
    if (cmd == "members") {
      for (const auto& p : e.group_members(g)) say(p.to_hex());
      return 0;
    }
    if (cmd == "commit-proposals") {
      // This form yields a commit or nothing, with no error to report, so "none" still exits 0.
      // The scenario calls the engine's own method instead, which returns an error it can print.
      auto c = mls::commit_pending_proposals(e, g);
      say(c ? talvir::hex_encode(*c) : "none");
      return 0;
    }
    if (cmd == "leave-proposal") return print(e.leave_proposal(g));
    if (cmd == "apply") return print(e.apply_pending_commit(g));
    if (cmd == "revocation") {
      auto r = e.mailbox_revocation(g);
      if (!r.ok()) return fail(error_text(r.error()));
      say(revocation_json(*r));
      return 0;
    }
  }
  if (a.size() == 3) {
    // The third argument is read both as an id and as plain bytes, before the command is looked
    // at. An id is valid hex too, so both can be set; each branch tests the one it needs, and a
    // command whose reading failed falls through to usage().
    auto pid = id_arg<talvir::ParticipantId>(a[2]);
    auto b = bytes(2);
    if (cmd == "create" && pid) return print(e.create_group(g, *pid));
    if (cmd == "remove-commit" && pid) return print(e.remove_member_commit(g, *pid));
    if (cmd == "mailbox" && pid) {
      auto m = e.member_mailbox(g, *pid);
      if (!m) return fail("no mailbox");
      say(*m);
      return 0;
    }
    if (cmd == "encrypt" && b) return print(e.begin_outbound(g, *b));
    if (cmd == "ingest" && b) {
      // A proposal that is not accepted is an answer rather than a failure: "false" is printed and
      // the exit status is 0.
      say(mls::ingest_proposal(e, g, *b, kGroupRoles) ? "true" : "false");
      return 0;
    }
    if (cmd == "external-commit" && b) {
      auto r = mls::external_commit(e, g, *b, kGroupRoles);
      say(std::string(r.processed ? "true" : "false") + (r.removed ? " true" : " false"));
      return 0;
    }
    if (cmd == "add" && b) {
      auto r = e.add_member(g, *b);
      if (!r.ok()) return fail(error_text(r.error()));
      // The two lines have different readers: the welcome is for the new member's `join`, the
      // commit for the `external-commit` of the members already in the group.
      say("welcome " + talvir::hex_encode(r->welcome));
      say("commit " + talvir::hex_encode(r->commit));
      return 0;
    }
    // The stamp is decimal, so neither the id nor the hex reading of the argument is tested here.
    if (cmd == "proof") {
      auto stamp = u64_arg(a[2]);
      if (!stamp) return usage();
      auto p = e.mailbox_proof(g, *stamp);
      if (!p.ok()) return fail(error_text(p.error()));
      say(proof_json(*p));
      return 0;
    }
  }
  if (a.size() == 4) {
    auto b = bytes(3);
    if (cmd == "join" && b) {
      auto j = id_arg<talvir::ParticipantId>(a[2]);
      if (!j) return usage();
      return print(e.join_group(*b, g, j->bytes()));
    }
    if (cmd == "receive" && b) {
      // The order matters: the intent ties the delivery key to the group before the message is
      // opened, and the flush comes last because it writes what incoming_begin() produced.
      auto intent = e.set_incoming_intent(a[2], g);
      if (!intent.ok()) return fail("refused: " + error_text(intent.error()));
      auto r = e.incoming_begin(g, *b);
      if (!r.ok()) return fail("refused: " + error_text(r.error()));
      // Success without a value means the message was dropped on purpose. That is no failure, so
      // the exit status is 0, and there is nothing to flush.
      if (!*r) {
        say("discarded");
        return 0;
      }
      // One run is a pass of one message: its record and state reach the disk now.
      auto flushed = e.incoming_flush();
      if (!flushed.ok()) return fail("incoming flush: " + error_text(flushed.error()));
      // Printed only once the flush has succeeded, so a caller that sees the plaintext can rely on
      // its record being on disk.
      say("plaintext " + talvir::hex_encode((*r)->plaintext) + " sender " + (*r)->sender.to_hex());
      return 0;
    }
  }
  return usage();
}

// ---- scenario

struct Step {
  // A member is only this directory and its key between steps. Whatever one step leaves for the
  // next must lie on disk or in the scenario's own variables.
  std::filesystem::path dir;
  talvir::Bytes key;
};

// Opens the engine afresh for one step.
bool step(const Step& s, const std::function<bool(mls::ProtocolEngine&)>& body) {
  auto e = mls::ProtocolEngine::open(s.dir, s.key, /*hydrate=*/true);
  if (!e.ok()) {
    fail("open: " + error_text(e.error()));
    return false;
  }
  // The engine is destroyed on return, before the next step opens one, so a body must copy out
  // whatever is needed later.
  return body(**e);
}

template <class T>
bool take(talvir::Result<T, mls::MlsError> r, T& out, std::string_view what) {
  // On failure `out` keeps its old value; the false returned stops the chain of steps before
  // anyone uses it.
  if (!r.ok()) {
    fail(std::string(what) + ": " + error_text(r.error()));
    return false;
  }
  out = std::move(r).value();
  return true;
}

bool check(bool ok, std::string_view what) {
  // Hands `ok` back unchanged, so that a check can stand as a link in an && chain and still say
  // which link broke.
  if (!ok) fail(std::string(what));
  return ok;
}

int scenario() {
  // An array and not a pointer to a literal, because mkdtemp() writes the chosen name over the
  // X's.
  char tmpl[] = "/tmp/talvir-mls-scenario-XXXXXX";
  if (!mkdtemp(tmpl)) return fail("no temporary directory");
  const std::filesystem::path root = tmpl;
  // Separate directories and keys keep the three members from sharing stored state. The keys have
  // the 32 bytes that main() also demands of --key-hex.
  const Step a{root / "a", talvir::Bytes(32, 0xa1)}, b{root / "b", talvir::Bytes(32, 0xb2)},
      c{root / "c", talvir::Bytes(32, 0xc3)};
  const talvir::GroupId g(mls::random_id());
  const talvir::ParticipantId pa(mls::random_id());
  const mls::JoinId jb = mls::random_id(), jc = mls::random_id();
  // B's and C's participant ids are made from the same bytes as their join ids, which is why a
  // message's sender can be compared with pb although B joined with jb.
  const talvir::ParticipantId pb(jb), pc(jc);
  // Delivery keys. B and A can both use k1 because their stores are separate; A's second message
  // takes k2, as A has already used k1 for "reply".
  const std::string k1(64, '1'), k2(64, '2');
  auto text = [](std::string_view s) { return talvir::Bytes(s.begin(), s.end()); };
  auto received = [&](const Step& s, std::string_view key, const talvir::Bytes& ct, const talvir::ParticipantId& from,
                      std::string_view want) {
    // Intent, decryption, flush and acknowledgement all happen in one opening. Since each message
    // is acknowledged here, the last step can expect A to have no incoming records left.
    return step(s, [&](mls::ProtocolEngine& e) {
      if (!e.set_incoming_intent(key, g).ok()) return check(false, "intent");
      auto r = e.incoming_begin(g, ct);
      return check(r.ok() && r->has_value() && (*r)->sender == from &&
                       std::string((*r)->plaintext.begin(), (*r)->plaintext.end()) == want,
                   "receive " + std::string(want)) &&
             check(e.incoming_flush().ok(), "flush") && check(e.incoming_ack(key).ok(), "ack");
    });
  };
  auto join = [&](const Step& s, const mls::JoinId& j, std::vector<const Step*> others) {
    // The key package is made in one opening and the welcome used in a later one, so joining also
    // proves that the joiner's side of the key package survives a reopening. `others` are the
    // members besides A who must process the commit to reach the new epoch; for B there are none,
    // and all_of over an empty range is true.
    talvir::Bytes kp;
    mls::AddedMember added;
    return step(s, [&](auto& e) { return take(e.create_key_package(j), kp, "key package"); }) &&
           step(a, [&](auto& e) { return take(e.add_member(g, kp), added, "add"); }) &&
           step(s, [&](auto& e) { return check(e.join_group(added.welcome, g, j).ok(), "join"); }) &&
           std::all_of(others.begin(), others.end(), [&](const Step* o) {
             return step(
                 *o, [&](auto& e) { return check(e.external_commit(g, added.commit, kGroupRoles).ok(), "commit"); });
           });
  };
  // The chain below stops at the first step that fails. The group starts at epoch 0 and each
  // commit adds one: B's join makes 1, C's join 2, the empty commit 3, C's leave 4 and B's removal
  // 5, the value checked at the end. "old" is encrypted at epoch 1 and read by A at epoch 3.
  // `commit` is reused, so each member must take one commit before the next replaces it.
  talvir::Bytes hello, reply, old, proposal, commit, removal;
  bool ok =
      step(a, [&](auto& e) { return check(e.create_group(g, pa).ok(), "create"); }) && join(b, jb, {}) &&
      step(a, [&](auto& e) { return take(e.begin_outbound(g, text("hello")), hello, "encrypt"); }) &&
      received(b, k1, hello, pa, "hello") &&
      step(b, [&](auto& e) { return take(e.begin_outbound(g, text("reply")), reply, "encrypt"); }) &&
      received(a, k1, reply, pb, "reply") &&
      // A message from two epochs back.
      step(b, [&](auto& e) { return take(e.begin_outbound(g, text("old")), old, "encrypt"); }) && join(c, jc, {&b}) &&
      step(a, [&](auto& e) { return take(e.commit_pending_proposals(g), commit, "empty commit"); }) &&
      step(b, [&](auto& e) { return check(e.external_commit(g, commit, kGroupRoles).ok(), "commit"); }) &&
      step(c, [&](auto& e) { return check(e.external_commit(g, commit, kGroupRoles).ok(), "commit"); }) &&
      received(a, k2, old, pb, "old") &&
      // C leaves by proposal; A commits it.
      step(c, [&](auto& e) { return take(e.leave_proposal(g), proposal, "leave proposal"); }) &&
      step(a, [&](auto& e) { return check(e.ingest_proposal(g, proposal, kGroupRoles).ok(), "ingest"); }) &&
      step(b, [&](auto& e) { return check(e.ingest_proposal(g, proposal, kGroupRoles).ok(), "ingest"); }) &&
      step(a, [&](auto& e) { return take(e.commit_pending_proposals(g), commit, "commit proposals"); }) &&
      step(b, [&](auto& e) { return check(e.external_commit(g, commit, kGroupRoles).ok(), "commit"); }) &&
      step(c,
           [&](auto& e) {
             // Being removed is reported as success with `removed` set, not as an error. The
             // message is built before check() looks at the condition, so error() may be called
             // only when the result is not ok.
             auto r = e.external_commit(g, commit, kGroupRoles);
             return check(r.ok() && r->removed,
                          "C removed by its leave: " + (r.ok() ? std::string("kept") : error_text(r.error())));
           }) &&
      // A removes B.
      step(a, [&](auto& e) { return take(e.remove_member_commit(g, pb), removal, "remove commit"); }) &&
      step(a, [&](auto& e) { return check(!e.has_pending_commit(g), "a pending commit is not stored"); }) &&
      step(a,
           [&](auto& e) {
             // The earlier removal commit was lost when its engine closed, so it is made again and
             // applied within the same opening. `removal` is overwritten, and B receives the
             // commit that A really applied.
             return take(e.remove_member_commit(g, pb), removal, "remove commit") &&
                    check(e.apply_pending_commit(g).ok(), "apply") &&
                    check(e.group_members(g) == std::vector<talvir::ParticipantId>{pa}, "members after removal");
           }) &&
      step(b,
           [&](auto& e) {
             auto r = e.external_commit(g, removal, kGroupRoles);
             return check(r.ok() && r->removed, "B removed");
           }) &&
      step(a, [&](auto& e) { return check(e.epoch(g) == 5u && e.incoming_read().value().empty(), "final epoch"); });
  // Reached after a failed step too, since the chain only sets `ok`. Through the error code a
  // directory that cannot be removed neither throws nor changes the result.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (!ok) return 1;
  say("scenario: ok");
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Only as the sole argument; after --dir and --key-hex the word is an unknown command.
  if (args.size() == 1 && args[0] == "scenario") return scenario();
  // Five is two flags, their two values and at least one word of command, so run() and run_group()
  // can read a[0]. The flags are accepted in this order only.
  if (args.size() < 5 || args[0] != "--dir" || args[2] != "--key-hex") return usage();
  auto key = hex_arg(args[3]);
  if (!key || key->size() != 32) return usage();
  const std::vector<std::string_view> command(args.begin() + 4, args.end());
  // Decided before anything is opened, because opening the engine could change what the storage
  // commands are meant to show.
  if (is_group_command(command[0])) {
    auto engine = mls::ProtocolEngine::open(std::string(args[1]), *key, /*hydrate=*/true);
    // Wiped before the result is looked at, so the decoded key is cleared on the failure path as
    // well. The storage branch below does the same.
    talvir::secure_wipe(*key);
    if (!engine.ok()) return fail(engine.error().text);
    return run_group(**engine, command);
  }
  auto store = mls::MlsFileStore::create(std::string(args[1]), *key);
  talvir::secure_wipe(*key);
  if (!store.ok()) return fail("persist storage init: " + store.error().text());
  return run(*store, command);
}
