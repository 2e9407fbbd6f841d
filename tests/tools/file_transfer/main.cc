// talvir-file-transfer --relay URL [--members 2|3] FILE OUT: two (three)
// persistent cores in one group talk only through the given relay; member 1
// sends FILE to member 2, every core runs its passes until member 2's copy
// is Ready (at most 120 s), and member 2 saves it to OUT. One JSON line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/records/app_state.h"
#include "core/routing/routing.h"
#include "parcel/owner.h"
#include "tests/peers/peers.h"

namespace {

using namespace talvir;
using Steady = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr, "usage: talvir-file-transfer --relay URL [--members 2|3] FILE OUT\n");
  return 2;
}

double seconds_since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// Member i's rows of its dialog with member j.
std::vector<chat::ChatRow> rows(tests::PeerBench& bench, size_t i, size_t j) {
  auto& b = bench.core(i);
  return b.chat->dialog_rows(chat::DialogKey::of(bench.group(), bench.member(i).pid, bench.member(j).pid), 1000);
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay;
  size_t members = 2;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--relay" && i + 1 < argc)
      relay = argv[++i];
    else if (a == "--members" && i + 1 < argc) {
      std::string m = argv[++i];
      if (m != "2" && m != "3") return usage();
      members = m == "2" ? 2 : 3;
    } else if (a == "--help") {
      usage();
      return 0;
    } else
      positional.push_back(a);
  }
  if (relay.empty() || positional.size() != 2) return usage();
  const std::filesystem::path file = positional[0], out = std::filesystem::absolute(positional[1]);
  std::error_code ec;
  const uint64_t bytes = std::filesystem::file_size(file, ec);
  if (ec) {
    std::printf("%s\n", nlohmann::json{{"error", "the file cannot be read"}}.dump().c_str());
    return 1;
  }

  tests::PeerBench::Options o;
  o.members = members;
  o.relay = false;
  o.relay_url = relay;
  o.fake_clock = false;
  auto made = tests::PeerBench::create(o);
  if (!made.ok()) {
    std::printf("%s\n", nlohmann::json{{"error", made.error()}}.dump().c_str());
    return 1;
  }
  auto& bench = **made;
  // Time spent in each core's passes: the sender's hold sealing and
  // uploading, the receiver's downloading and verifying.
  std::vector<double> pass_seconds(bench.size() + 1, 0.0);
  auto pass_all = [&] {
    size_t taken = 0;
    for (size_t i = 1; i <= bench.size(); ++i) {
      const auto t0 = Steady::now();
      taken += bench.step(i);
      pass_seconds[i] += seconds_since(t0);
    }
    return taken;
  };
  // Idle first: whatever the group's making left in the inboxes is taken.
  for (int k = 0; k < 20 && pass_all() > 0; ++k) {
  }

  std::fill(pass_seconds.begin(), pass_seconds.end(), 0.0);
  const auto started = Steady::now();
  const auto started_unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  bench.open_dialog(1, 2);
  core::dispatch_action(bench.core(1),
                        core::act::SendFiles{2, {core::OutgoingAttachment{file.string(), std::nullopt}}, false});

  std::optional<chat::ChatRow> got;
  uint8_t state = parcel::kParcelStateNoRecord;
  parcel::ParcelStatus status;
  const auto deadline = started + std::chrono::seconds(120);
  while (Steady::now() < deadline) {
    (void)pass_all();
    auto at_b = rows(bench, 2, 1);
    if (!at_b.empty() && !at_b.back().attachments.empty() && bench.core(2).parcels) {
      got = at_b.back();
      status = bench.core(2).parcels->parcel_status(
          parcel::ParcelKey(bench.group(), bench.member(2).pid, bench.member(1).pid, got->attachments[0].attachment_id,
                            got->client_txn_id));
      state = status.state;
      if (state == static_cast<uint8_t>(parcel::ParcelState::Ready) ||
          state == static_cast<uint8_t>(parcel::ParcelState::Failed))
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double transfer_s = seconds_since(started);

  bool saved = false;
  double save_s = 0;
  if (got && state == static_cast<uint8_t>(parcel::ParcelState::Ready)) {
    const auto t0 = Steady::now();
    bench.open_dialog(2, 1);
    const auto& id = got->attachments[0].attachment_id;
    core::dispatch_action(bench.core(2),
                          core::act::SaveAttachment{1, Bytes(id.bytes().begin(), id.bytes().end()), out.string()});
    save_s = seconds_since(t0);
    saved = std::filesystem::exists(out, ec) && std::filesystem::file_size(out, ec) == bytes;
  }

  auto at_a = rows(bench, 1, 2);
  std::string sender_status =
      at_a.empty() ? "none" : std::string(core::records::delivery_name(static_cast<uint8_t>(at_a.back().status)));
  std::string receiver_state = state == parcel::kParcelStateNoRecord
                                   ? "none"
                                   : std::string(parcel::parcel_state_name(static_cast<parcel::ParcelState>(state)));
  const double seconds = seconds_since(started);
  nlohmann::ordered_json j;
  j["bytes"] = bytes;
  j["parts"] = status.part_count;
  j["sender_status"] = sender_status;
  j["receiver_state"] = receiver_state;
  j["saved"] = saved;
  j["seconds"] = seconds;
  j["transfer_seconds"] = transfer_s;
  j["sender_pass_seconds"] = pass_seconds[1];
  j["receiver_pass_seconds"] = pass_seconds[2];
  j["save_seconds"] = save_s;
  j["mib_per_s"] = seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0.0;
  nlohmann::ordered_json boxes;
  boxes["a"] = bench.member(1).mailbox;
  boxes["b"] = bench.member(2).mailbox;
  if (members == 3) boxes["c"] = bench.member(3).mailbox;
  j["mailboxes"] = boxes;
  j["send_started_unix_ms"] = started_unix_ms;
  std::printf("%s\n", j.dump().c_str());
  bench.release();
  return saved ? 0 : 1;
}
