// talvir-mls-engine --dir DIR --key-hex HEX COMMAND
//
// Drives the MLS engine's storage over a directory. The storage commands
// open the store only, without recovery, so that they show what a crash
// left behind:
//   commit-incoming DK GID SENDER PLAINTEXT STATE [--crash-after record]
//   recover | records | state GID | ack DK | rosters-decode BYTES
// Ids and bytes are lower-case hex. Failures print their text on stderr and
// exit 1; usage errors exit 2; --crash-after record exits 3 once the record
// is durable.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "mls/durable.h"
#include "mls/file_store.h"
#include "mls/rosters.h"

namespace mls = talvir::mls;
using talvir::Bytes;

namespace {

constexpr int kCrashedAfterRecord = 3;

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  return 1;
}

int usage() {
  std::fputs(
      "usage: talvir-mls-engine --dir DIR --key-hex HEX COMMAND\n"
      "  commit-incoming DK GID SENDER PLAINTEXT STATE [--crash-after record]\n"
      "  recover | records | state GID | ack DK | rosters-decode BYTES\n",
      stderr);
  return 2;
}

std::optional<Bytes> hex_arg(std::string_view s) { return talvir::hex_decode(s); }

template <class Id>
std::optional<Id> id_arg(std::string_view s) {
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
      if (s) w.value(s->to_hex());
      else w.null();
    }
    w.end_array();
  }
  w.end_object();
  return w.take();
}

int run(mls::MlsFileStore& store, const std::vector<std::string_view>& a) {
  const std::string_view cmd = a[0];
  auto ok_or_fail = [](const mls::PersistResult<void>& r) {
    if (!r.ok()) return fail(r.error().text());
    say("ok");
    return 0;
  };
  if (cmd == "commit-incoming" && (a.size() == 6 || a.size() == 8)) {
    if (a.size() == 8 && (a[6] != "--crash-after" || a[7] != "record")) return usage();
    auto group = id_arg<talvir::GroupId>(a[2]);
    auto sender = id_arg<talvir::ParticipantId>(a[3]);
    auto plain = hex_arg(a[4]);
    auto state = hex_arg(a[5]);
    if (!group || !sender || !plain || !state) return usage();
    if (a.size() == 8) {
      mls::testing::set_durable_point_hook([](mls::testing::DurablePoint p) {
        if (p == mls::testing::DurablePoint::kAfterRecord) _exit(kCrashedAfterRecord);
      });
    }
    mls::MlsGroupStorage storage(store.copy());
    storage.store().share_transaction_slot(store);
    if (auto b = mls::begin_mls_transaction(store); !b.ok()) return fail(b.error().text());
    if (auto w = storage.write_state(group->view(), talvir::SecretBytes::take(*state)); !w.ok()) {
      mls::end_mls_transaction(store);
      return fail(w.error().message);
    }
    return ok_or_fail(mls::commit_incoming(store, a[1], *group, *sender, talvir::SecretBytes::take(*plain)));
  }
  if (cmd == "recover" && a.size() == 1) {
    auto out = mls::recover_outbound(store);
    if (!out.ok()) return fail("outbound recovery: " + out.error().text());
    auto in = mls::recover_incoming(store);
    if (!in.ok()) return fail("incoming recovery: " + in.error().text());
    say("ok");
    return 0;
  }
  if (cmd == "records" && a.size() == 1) {
    auto in = mls::incoming_read(store);
    if (!in.ok()) return fail("incoming read: " + in.error().text());
    auto out = mls::outbound_read(store);
    if (!out.ok()) return fail("outbound read: " + out.error().text());
    for (const auto& r : *in) say(text_of(mls::write_durable_incoming(r)));
    for (const auto& r : *out) say(text_of(mls::write_durable_outbound(r)));
    return 0;
  }
  if (cmd == "state" && a.size() == 2) {
    auto group = id_arg<talvir::GroupId>(a[1]);
    if (!group) return usage();
    mls::MlsGroupStorage storage(store.copy());
    auto state = storage.read_state(group->view());
    if (!state.ok()) return fail(state.error().message);
    say(*state ? talvir::hex_encode(**state) : "none");
    return 0;
  }
  if (cmd == "ack" && a.size() == 2) {
    auto r = mls::incoming_ack(store, a[1]);
    if (!r.ok()) return fail("incoming ack: " + r.error().text());
    say("ok");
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() < 5 || args[0] != "--dir" || args[2] != "--key-hex") return usage();
  auto key = hex_arg(args[3]);
  if (!key || key->size() != 32) return usage();
  auto store = mls::MlsFileStore::create(std::string(args[1]), *key);
  talvir::secure_wipe(*key);
  if (!store.ok()) return fail("persist storage init: " + store.error().text());
  return run(*store, std::vector<std::string_view>(args.begin() + 4, args.end()));
}
