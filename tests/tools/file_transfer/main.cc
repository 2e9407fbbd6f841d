// talvir-file-transfer --relay URL [--members 2|3] [--curl] FILE OUT: two
// (three) persistent cores in one group talk only through the given relay;
// member 1 sends FILE to member 2, every core runs its passes until member
// 2's copy is Ready (at most 120 s), and member 2 saves it to OUT. One JSON
// line, with the syncs (fsync and fdatasync, of files and folders) and
// renames per part of the sender's passes and of the receiver's.
//
// --curl: the sender's passes run alone until its message is Sent; then
// `curl` fetches the parcel's parts with one 1 MiB range read each (one
// process, one connection, into files beside OUT), the receiver downloads
// and verifies, and curl fetches them again. The download's seconds are the
// receiver's passes until Ready, and its speed as a share of curl's (the
// better of curl's two runs) is printed as "ratio_to_curl". curl also puts
// the same parts into a fresh parcel (one PUT each), after the sender's
// passes and again at the end; "sender_ratio_to_floor" and
// "receiver_ratio_to_floor" are each side's seconds over the larger of curl's
// transfer and the disk's floor below, "*_ratio_to_curl" over curl's alone,
// and "whole_ratio_to_curl" the sender's and receiver's seconds together over
// curl's upload and range reads. The disk's floor
// comes from the parts curl fetched first: each written to a temporary file,
// synced and renamed, then one folder sync, by one writer and by two
// ("disk_floor_seconds"); "ratio_bound" is the ratio of a download that only
// waited for the faster of them or for curl's fetch, whichever is longer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/net/parcel_client.h"
#include "core/bridge/records/app_state.h"
#include "core/routing/routing.h"
#include "parcel/owner.h"
#include "tests/peers/peers.h"

namespace {

using namespace talvir;
using Steady = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr, "usage: talvir-file-transfer --relay URL [--members 2|3] [--curl] FILE OUT\n");
  return 2;
}

double seconds_since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// Member i's rows of its dialog with member j.
std::vector<chat::ChatRow> rows(tests::PeerBench& bench, size_t i, size_t j) {
  auto& b = bench.core(i);
  return b.chat->dialog_rows(chat::DialogKey::of(bench.group(), bench.member(i).pid, bench.member(j).pid), 1000);
}

// What one side's passes cost the disk.
struct DiskCost {
  uint64_t syncs = 0;
  uint64_t folder_syncs = 0;
  uint64_t renames = 0;
  void add(const talvir::testing::SyncCounts& before, const talvir::testing::SyncCounts& after) {
    syncs += after.fsyncs - before.fsyncs;
    folder_syncs += after.folder_syncs - before.folder_syncs;
    renames += after.renames - before.renames;
  }
  nlohmann::ordered_json per_part(uint64_t parts) const {
    const double n = parts > 0 ? static_cast<double>(parts) : 1.0;
    return {{"syncs_per_part", static_cast<double>(syncs) / n},
            {"folder_syncs_per_part", static_cast<double>(folder_syncs) / n},
            {"renames_per_part", static_cast<double>(renames) / n}};
  }
};

// Runs curl on the config file; its seconds, or none when it failed.
std::optional<double> run_curl(const std::filesystem::path& config) {
  std::string config_arg = config.string();
  char curl[] = "curl";
  char k[] = "-K";
  char* args[] = {curl, k, config_arg.data(), nullptr};
  const auto t0 = Steady::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, args, environ) != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seconds_since(t0);
}

// Fetches every part of the parcel with one range read of its sealed span,
// all in one curl process (one connection, reused), each into a file
// "part_<n>" of `folder`, which stays; the seconds, or none when curl failed
// or a file came out short.
std::optional<double> curl_parts(const std::string& relay, const std::string& handle, const std::string& token,
                                 const std::string& capability, uint64_t plain_size, uint64_t parts,
                                 const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  const auto config = folder / "curl.config";
  std::vector<core::net::PartSpan> spans;
  {
    std::ofstream c(config);
    for (uint64_t n = 0; n < parts; ++n) {
      auto span = core::net::parcel_part_span(plain_size, n);
      if (!span.ok()) return std::nullopt;
      spans.push_back(*span);
      if (n > 0) c << "next\n";
      c << "silent\nfail\n";
      c << "url = \"" << relay << "/parcel/" << handle << "\"\n";
      c << "range = \"" << span->start << "-" << span->start + span->length - 1 << "\"\n";
      c << "header = \"Authorization: Bearer " << token << "\"\n";
      c << "header = \"X-TALVIR-Parcel-Cap: " << capability << "\"\n";
      c << "output = \"" << (folder / ("part_" + std::to_string(n))).string() << "\"\n";
    }
    if (!c) return std::nullopt;
  }
  const auto seconds = run_curl(config);
  if (!seconds) return std::nullopt;
  for (uint64_t n = 0; n < parts; ++n)
    if (std::filesystem::file_size(folder / ("part_" + std::to_string(n)), ec) != spans[n].length || ec)
      return std::nullopt;
  return seconds;
}

// Puts the sealed parts in `folder` ("part_<n>", as curl_parts leaves them)
// into a fresh parcel of the same size, one PUT each, all in one curl process
// (one connection, reused); the seconds, or none.
std::optional<double> curl_put_parts(talvir::core::net::NetAuth& auth, const std::string& relay, const AttachmentId& id,
                                     uint64_t generation, uint64_t plain_size, uint64_t parts,
                                     const std::filesystem::path& folder) {
  auto body = core::net::parcel_create_body(plain_size);
  if (!body.ok()) return std::nullopt;
  auto created =
      core::net::create_parcel_with_reauth(auth, relay, core::net::parcel_creation_key(id, generation), *body);
  auto token = auth.mailbox_token(relay, std::nullopt);
  if (!created.ok() || !token.ok()) return std::nullopt;
  const auto config = folder / "put.config";
  {
    std::ofstream c(config);
    for (uint64_t n = 0; n < parts; ++n) {
      if (n > 0) c << "next\n";
      c << "silent\nfail\n";
      c << "url = \"" << relay << "/parcel/" << created->handle << "/part/" << n << "\"\n";
      c << "upload-file = \"" << (folder / ("part_" + std::to_string(n))).string() << "\"\n";
      c << "header = \"Authorization: Bearer " << *token << "\"\n";
      c << "header = \"X-TALVIR-Parcel-Cap: " << created->upload << "\"\n";
      // No wait for a 100 Continue the relay never sends.
      c << "header = \"Expect:\"\n";
      c << "output = \"/dev/null\"\n";
    }
    if (!c) return std::nullopt;
  }
  const auto seconds = run_curl(config);
  if (!seconds) return std::nullopt;
  if (!core::net::commit_with_reauth(auth, relay, created->handle, created->upload).ok()) return std::nullopt;
  (void)core::net::revoke_with_reauth(auth, relay, created->handle, created->revoke);
  return seconds;
}

// Syncs the parts curl wrote into `folder`.
void settle(const std::filesystem::path& folder, uint64_t parts) {
  for (uint64_t n = 0; n < parts; ++n) {
    const int fd = ::open((folder / ("part_" + std::to_string(n))).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Writes `bytes` to `tmp`, syncs it and renames it to `target`.
bool write_synced(const std::filesystem::path& tmp, const std::filesystem::path& target, talvir::ByteView bytes) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok && ::rename(tmp.c_str(), target.c_str()) == 0;
}

// The disk's share of a download done by a plain program: the parts curl
// fetched into `from`, read first, are written as the store writes them
// (temporary file, sync, rename; one folder sync at the end) into a fresh
// folder, part n by writer n mod `writers`; the seconds, or none.
std::optional<double> disk_floor(const std::filesystem::path& from, uint64_t parts, unsigned writers) {
  std::vector<talvir::Bytes> bytes;
  for (uint64_t n = 0; n < parts; ++n) {
    auto read = talvir::read_file(from / ("part_" + std::to_string(n)));
    if (!read.ok()) return std::nullopt;
    bytes.push_back(std::move(read).value());
  }
  const auto folder = from.string() + ".floor";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (!std::filesystem::create_directories(folder, ec)) return std::nullopt;
  std::vector<char> ok(writers, 1);
  const auto t0 = Steady::now();
  {
    std::vector<std::jthread> threads;
    for (unsigned w = 0; w < writers; ++w)
      threads.emplace_back([&, w] {
        for (uint64_t n = w; n < parts && ok[w]; n += writers) {
          const auto name = std::filesystem::path(folder) / ("part_" + std::to_string(n));
          ok[w] = write_synced(name.string() + ".tmp", name, bytes[n]);
        }
      });
  }
  const bool synced = talvir::sync_dir(folder).ok();
  const double seconds = seconds_since(t0);
  std::filesystem::remove_all(folder, ec);
  if (!synced || std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay;
  size_t members = 2;
  bool with_curl = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--relay" && i + 1 < argc)
      relay = argv[++i];
    else if (a == "--members" && i + 1 < argc) {
      std::string m = argv[++i];
      if (m != "2" && m != "3") return usage();
      members = m == "2" ? 2 : 3;
    } else if (a == "--curl") {
      with_curl = true;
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
  std::vector<DiskCost> disk(bench.size() + 1);
  auto pass = [&](size_t i) {
    const auto t0 = Steady::now();
    const auto counts = talvir::testing::sync_counts();
    const size_t taken = bench.step(i);
    disk[i].add(counts, talvir::testing::sync_counts());
    pass_seconds[i] += seconds_since(t0);
    return taken;
  };
  auto pass_all = [&] {
    size_t taken = 0;
    for (size_t i = 1; i <= bench.size(); ++i) taken += pass(i);
    return taken;
  };
  // Idle first: whatever the group's making left in the inboxes is taken.
  for (int k = 0; k < 20 && pass_all() > 0; ++k) {
  }

  std::fill(pass_seconds.begin(), pass_seconds.end(), 0.0);
  std::fill(disk.begin(), disk.end(), DiskCost{});
  const auto started = Steady::now();
  const auto started_unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  bench.open_dialog(1, 2);
  core::dispatch_action(bench.core(1),
                        core::act::SendFiles{2, {core::OutgoingAttachment{file.string(), std::nullopt}}, false});

  const auto deadline = started + std::chrono::seconds(120);
  std::vector<double> curl_seconds;
  std::vector<double> curl_put_seconds;
  std::optional<double> sender_seconds;
  std::vector<std::optional<double>> floor_seconds;
  bool curl_failed = false;
  std::optional<double> download_s;
  if (with_curl) {
    // The sender alone until the relay took its message: the parcel is
    // committed, and nothing of the receiver's runs yet.
    while (Steady::now() < deadline) {
      (void)pass(1);
      auto at_a = rows(bench, 1, 2);
      if (!at_a.empty() &&
          (at_a.back().status == chat::MessageStatus::Sent || at_a.back().status == chat::MessageStatus::Failed))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto at_a = rows(bench, 1, 2);
    std::optional<parcel::ParcelKey> sent;
    if (!at_a.empty() && !at_a.back().attachments.empty())
      sent = parcel::ParcelKey(bench.group(), bench.member(1).pid, bench.member(2).pid,
                               at_a.back().attachments[0].attachment_id, at_a.back().client_txn_id);
    auto& owner = *bench.core(1).parcels;
    auto handle = sent ? owner.parcel_handle(*sent) : std::nullopt;
    auto grant = sent ? owner.parcel_grant(*sent) : std::nullopt;
    auto token = bench.core(2).net_auth.mailbox_token(relay, std::nullopt);
    const uint64_t parts = sent ? owner.parcel_status(*sent).part_count : 0;
    const std::filesystem::path fetched = out.string() + ".curl";
    auto reference = [&] {
      std::optional<double> s;
      if (handle && grant && token.ok()) s = curl_parts(relay, *handle, *token, grant->download, bytes, parts, fetched);
      if (s)
        curl_seconds.push_back(*s);
      else
        curl_failed = true;
    };
    sender_seconds = pass_seconds[1];
    reference();
    auto put_reference = [&](uint64_t generation) {
      std::optional<double> s;
      if (!curl_failed && sent)
        s = curl_put_parts(bench.core(1).net_auth, relay, sent->attachment_id(), generation, bytes, parts, fetched);
      if (s)
        curl_put_seconds.push_back(*s);
      else
        curl_failed = true;
    };
    put_reference(1);
    // curl leaves 100 MiB unwritten in the page cache: it goes to disk
    // first, so that neither the floor nor the download waits for it.
    if (!curl_failed) settle(fetched, parts);
    if (!curl_failed)
      for (unsigned writers : {1u, 2u}) floor_seconds.push_back(disk_floor(fetched, parts, writers));
    std::filesystem::remove_all(fetched, ec);
    const auto t0 = Steady::now();
    while (Steady::now() < deadline) {
      (void)pass(2);
      auto at_b = rows(bench, 2, 1);
      if (!at_b.empty() && !at_b.back().attachments.empty() && bench.core(2).parcels) {
        const auto st = bench.core(2).parcels->parcel_status(
            parcel::ParcelKey(bench.group(), bench.member(2).pid, bench.member(1).pid,
                              at_b.back().attachments[0].attachment_id, at_b.back().client_txn_id));
        if (st.state == static_cast<uint8_t>(parcel::ParcelState::Ready) ||
            st.state == static_cast<uint8_t>(parcel::ParcelState::Failed))
          break;
      }
    }
    download_s = seconds_since(t0);
    reference();
    put_reference(2);
    std::filesystem::remove_all(fetched, ec);
  }

  std::optional<chat::ChatRow> got;
  uint8_t state = parcel::kParcelStateNoRecord;
  parcel::ParcelStatus status;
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
  j["sender_disk"] = disk[1].per_part(status.part_count);
  j["receiver_disk"] = disk[2].per_part(status.part_count);
  if (with_curl) {
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    j["download_seconds"] = download_s.value_or(0.0);
    j["download_mib_per_s"] = download_s && *download_s > 0 ? mib / *download_s : 0.0;
    j["curl_seconds"] = curl_seconds;
    if (!curl_failed && !curl_seconds.empty() && download_s && *download_s > 0) {
      const double best = *std::min_element(curl_seconds.begin(), curl_seconds.end());
      j["curl_mib_per_s"] = mib / best;
      j["ratio_to_curl"] = best / *download_s;
      nlohmann::ordered_json floors = nlohmann::ordered_json::object();
      std::optional<double> fastest;
      for (size_t w = 0; w < floor_seconds.size(); ++w) {
        if (!floor_seconds[w]) continue;
        floors["writers_" + std::to_string(w + 1)] = *floor_seconds[w];
        fastest = std::min(fastest.value_or(*floor_seconds[w]), *floor_seconds[w]);
      }
      j["disk_floor_seconds"] = floors;
      if (fastest) j["ratio_bound"] = best / std::max(best, *fastest);
      // Each side against its durable floor: the larger of curl's transfer
      // of the same parts and the plain loop writing and syncing them.
      if (fastest && sender_seconds && *sender_seconds > 0 && !curl_put_seconds.empty()) {
        const double put = *std::min_element(curl_put_seconds.begin(), curl_put_seconds.end());
        j["sender_seconds"] = *sender_seconds;
        j["curl_put_seconds"] = curl_put_seconds;
        j["sender_ratio_to_curl"] = *sender_seconds / put;
        j["sender_ratio_to_floor"] = *sender_seconds / std::max(put, *fastest);
        j["receiver_ratio_to_curl"] = *download_s / best;
        j["receiver_ratio_to_floor"] = *download_s / std::max(best, *fastest);
        // Sender start to receiver Ready, the references left out, against
        // curl's upload and range reads.
        j["whole_seconds"] = *sender_seconds + *download_s;
        j["whole_ratio_to_curl"] = (*sender_seconds + *download_s) / (put + best);
      }
    } else {
      j["curl_error"] = "curl did not fetch every part";
    }
  }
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
