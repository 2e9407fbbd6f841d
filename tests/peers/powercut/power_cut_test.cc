// Power cuts in a receive pass and in a send. A member of a three-member
// group runs the pass (or the send) in a child process with its folder
// journalled; the power fails before the n-th change the pass makes to its
// folder: the child stops there, the relay keeps exactly what it was told,
// and the member's folder is rebuilt as only what was synced would survive
// (power_cut.h). The member is opened from that folder, runs its passes
// against the relay, and is checked against what the relay was told:
//   receive: every message the relay was told was taken (acknowledged) is in
//            the history at once, and after the passes every queued message
//            is there exactly once;
//   send:    a message the relay was given is in the sender's history; after
//            the passes it is Sent there once and at its partner once, or it
//            was never posted and is nowhere.
//   fetch:   every part the recipient lists holds the sender's sealed bytes,
//            a Ready parcel lists all of them, and a parcel the relay was
//            told was downloaded is Ready; after the passes it is Ready with
//            the file's bytes.
//   upload:  an attachment in the sender's history or at the relay reaches
//            its partner Ready with the file's bytes after the passes, or it
//            is nowhere.
// Each run prints its figures: changes, cuts, messages checked, lost,
// duplicated, and every cut that lost or duplicated something.
//
// The same journal fails changes with I/O errors instead (io_faults): one
// change, or three in a row, fails with EIO or ENOSPC in a receive pass or a
// send, in this process; the member carries on, starts again, and both
// members send. Every message arrives once, and a send shows its row Sent,
// or no row, its text back as the draft and the error its failure gives.
// TALVIR_IOFAULT_FULL=1 fails every change every way, TALVIR_IOFAULT_CASES
// sets the sample (8 changes per pass, each failing one way, in turn).
//
// The short form (ctest) cuts at an even sample of 8 changes per pass and
// after its last change; TALVIR_POWERCUT_FULL=1 cuts before every change,
// TALVIR_POWERCUT_CUTS sets the sample, TALVIR_POWERCUT_MESSAGES the messages
// queued for the pass, and TALVIR_POWERCUT_VERBOSE=1 prints each pass's
// changes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/state/codes.h"
#include "core/bridge/state/dialog.h"
#include "core/bridge/state/status.h"
#include "core/routing/routing.h"
#include "parcel/owner.h"
#include "tests/peers/peers.h"
#include "tests/peers/powercut/power_cut.h"
#include "tests/servers/parcel_store.h"

namespace talvir::tests {
namespace power_cut_test {
using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using chat::MessageStatus;
using power_cut::cut_points;
using power_cut::env_or;

bool full_form() { return env_or("TALVIR_POWERCUT_FULL", 0) != 0; }

struct CutNote {
  bool reached = false;  // the child ended at its cut
  std::string ended;     // how the child ended otherwise
  uint64_t ops = 0;
  std::string at;
  std::vector<std::string> changes;
  std::vector<std::string> unrecorded;
};

struct Figures {
  const char* what = "";
  uint64_t changes = 0;
  size_t cuts = 0;
  size_t checked = 0;
  size_t lost = 0;
  size_t duplicated = 0;
  std::vector<std::string> bad_cuts;  // "before <change>: ..."
  std::vector<std::string> unrecorded;

  void print(const CutNote& whole) const {
    if (env_or("TALVIR_POWERCUT_VERBOSE", 0))
      for (size_t k = 0; k < whole.changes.size(); ++k) std::printf("  change %zu: %s\n", k, whole.changes[k].c_str());
    std::printf("power cut, %s: changes %llu, cuts %zu, messages checked %zu, lost %zu, duplicated %zu\n", what,
                static_cast<unsigned long long>(changes), cuts, checked, lost, duplicated);
    for (const auto& b : bad_cuts) std::printf("  %s\n", b.c_str());
    for (const auto& u : unrecorded) std::printf("  %s\n", u.c_str());
  }
};

// The peer port of a connected TCP socket, or -1.
int peer_port(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  return -1;
}

// In a child just forked: its copies of this process's connections to
// `port` (the pooled relay connections) become closed ones of its own. A
// child cut while a reply was still coming would otherwise leave the rest
// of that reply in a socket the parent goes on to use, and the parent's
// next request would read it as its own answer; a device that lost power
// keeps no connection either.
void forget_connections_to(int port) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) _exit(4);
  ::close(pair[1]);
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != pair[0] && peer_port(fd) == port) fds.push_back(fd);
    }
    ::closedir(d);
  }
  for (int fd : fds)
    if (::dup2(pair[0], fd) < 0) _exit(4);
  ::close(pair[0]);
}

class PowerCutBench {
 public:
  ~PowerCutBench() {
    bench_.reset();
    std::error_code ec;
    if (!work_.empty()) fsys::remove_all(work_, ec);
  }

  void build(size_t members = 3) {
    std::string tmpl = (fsys::temp_directory_path() / "talvir-powercut-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    work_ = tmpl;
    PeerBench::Options o;
    o.members = members;
    o.root = work_ / "members";
    auto made = PeerBench::create(o);
    ASSERT_TRUE(made.ok()) << made.error();
    bench_ = std::move(made).value();
    bench_->relay().set_lease(2s);
  }

  PeerBench& bench() { return *bench_; }
  const fsys::path& work() const { return work_; }
  const std::string& mailbox(size_t i) { return bench_->member(i).mailbox; }

  // Closes core i and keeps a copy of its folder as `name`.
  void keep(size_t i, const std::string& name) {
    bench_->member(i).core.reset();
    std::error_code ec;
    fsys::remove_all(work_ / name, ec);
    fsys::copy(bench_->member(i).data_dir, work_ / name, fsys::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // Closes core i and gives it back the folder kept as `name`.
  void put_back(size_t i, const std::string& name) {
    bench_->member(i).core.reset();
    std::error_code ec;
    fsys::remove_all(bench_->member(i).data_dir, ec);
    fsys::copy(work_ / name, bench_->member(i).data_dir, fsys::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // Member i (closed) is opened in a child, journalled, and runs `body`; the
  // power fails before change `before` (none: after the body). Member i's
  // folder is then what the cut left, and it stays closed.
  CutNote cut(size_t i, std::optional<uint64_t> before, const std::function<void()>& body) {
    CutNote note;
    const fsys::path image = work_ / "image", note_path = work_ / "note";
    std::error_code ec;
    fsys::remove_all(image, ec);
    fsys::remove(note_path, ec);
    bench_->member(i).core.reset();
    bench_->clock().advance(5s);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      forget_connections_to(bench_->relay().port());
      if (!bench_->restart(i)) _exit(3);
      power_cut::arm(bench_->member(i).data_dir, power_cut::Cut{before, image, note_path});
      body();
      power_cut::cut_now();
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return note;
    // The child's sockets were ours too; what it left half-asked goes.
    bench_->relay().cut_connections();
    bench_->relay().expire_leases();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != power_cut::kCutExit) {
      note.ended = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status));
      return note;
    }
    std::ifstream in(note_path);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ops ", 0) == 0)
        note.ops = std::strtoull(line.c_str() + 4, nullptr, 10);
      else if (line.rfind("at ", 0) == 0)
        note.at = line.substr(3);
      else if (line.rfind("change ", 0) == 0)
        note.changes.push_back(line.substr(7));
      else if (line.rfind("unrecorded", 0) == 0)
        note.unrecorded.push_back(line);
    }
    fsys::remove_all(bench_->member(i).data_dir, ec);
    fsys::rename(image, bench_->member(i).data_dir, ec);
    note.reached = !ec;
    return note;
  }

  // How often each text from member `from` is in member i's dialog with
  // member j, and the status of the last one seen.
  std::map<std::string, std::pair<int, MessageStatus>> texts(size_t i, size_t j, size_t from) {
    std::map<std::string, std::pair<int, MessageStatus>> out;
    if (!bench_->member(i).core) return out;
    for (const auto& r : bench_->core(i).chat->dialog_rows(
             chat::DialogKey::of(bench_->group(), bench_->member(i).pid, bench_->member(j).pid), SIZE_MAX)) {
      if (r.sender != bench_->member(from).pid) continue;
      auto& e = out[r.text];
      ++e.first;
      e.second = r.status;
    }
    return out;
  }

  // Passes of member i until its mailbox is empty.
  void drain(size_t i) {
    for (int round = 0; round < 10 && bench_->relay().queued(mailbox(i)) != 0; ++round) {
      bench_->clock().advance(70s);
      bench_->relay().expire_leases();
      bench_->step(i);
    }
  }

 private:
  fsys::path work_;
  std::unique_ptr<PeerBench> bench_;
};

std::string describe(const CutNote& n) {
  return n.at == "the end" ? "after the last change" : "before change " + std::to_string(n.ops) + " (" + n.at + ")";
}

// Member 1 queues messages ("<prefix><n>") for member 2, whose pass over
// them is cut at the points of `fig`'s run; member 2's folder as it is now is
// the start of every cut. Member 2 is left having taken them all.
void receive_cuts(PowerCutBench& pc, Figures& fig, const std::string& prefix) {
  const size_t queued = env_or("TALVIR_POWERCUT_MESSAGES", 6);
  PeerBench& bench = pc.bench();
  std::vector<std::string> texts;
  for (size_t k = 0; k < queued; ++k) {
    texts.push_back(prefix + std::to_string(k));
    bench.send_text(1, 2, texts.back());
  }
  const std::vector<Bytes> frames = bench.relay().frames(pc.mailbox(2));
  ASSERT_EQ(frames.size(), queued) << "one frame per message";
  ASSERT_NO_FATAL_FAILURE(pc.keep(2, "base-2"));

  const CutNote whole = pc.cut(2, std::nullopt, [&] { bench.step(2); });
  ASSERT_TRUE(whole.reached) << "the pass did not run to its end in the child, " << whole.ended;
  fig.changes = whole.ops;
  for (const auto& at : cut_points(whole.ops)) {
    ASSERT_NO_FATAL_FAILURE(pc.put_back(2, "base-2"));
    bench.relay().replace_frames(pc.mailbox(2), frames);
    const CutNote n = pc.cut(2, at, [&] { bench.step(2); });
    ASSERT_TRUE(n.reached) << "cut " << (at ? std::to_string(*at) : "end") << ": the child did not reach it, "
                           << n.ended;
    ++fig.cuts;
    for (const auto& u : n.unrecorded) fig.unrecorded.push_back(describe(n) + ": " + u);
    // What the relay was told was taken: the items it no longer holds.
    const auto left = bench.relay().frames(pc.mailbox(2));
    std::vector<std::string> taken;
    for (size_t k = 0; k < queued; ++k)
      if (std::find(left.begin(), left.end(), frames[k]) == left.end()) taken.push_back(texts[k]);
    const bool opened = bench.restart(2);
    size_t missing_taken = 0;
    {
      auto now = pc.texts(2, 1, 1);
      for (const auto& t : taken) missing_taken += now.count(t) ? 0 : 1;
    }
    if (opened) pc.drain(2);
    auto got = pc.texts(2, 1, 1);
    size_t lost = 0, twice = 0;
    for (const auto& t : texts) {
      const int c = got.count(t) ? got[t].first : 0;
      if (c == 0) ++lost;
      if (c > 1) ++twice;
    }
    // A text of this series that was never queued.
    for (const auto& [t, _] : got)
      if (t.rfind(prefix, 0) == 0 && std::find(texts.begin(), texts.end(), t) == texts.end()) ++twice;
    fig.checked += queued;
    fig.lost += lost;
    fig.duplicated += twice;
    if (lost || twice || missing_taken || !opened)
      fig.bad_cuts.push_back(describe(n) + ": taken at the relay " + std::to_string(taken.size()) +
                             ", of them missing after the restart " + std::to_string(missing_taken) + "; lost " +
                             std::to_string(lost) + ", duplicated " + std::to_string(twice) +
                             (opened ? "" : "; the member did not open"));
  }
  fig.print(whole);
  // The pass once more, whole, for what comes next.
  ASSERT_NO_FATAL_FAILURE(pc.put_back(2, "base-2"));
  bench.relay().replace_frames(pc.mailbox(2), frames);
  ASSERT_TRUE(bench.restart(2));
  bench.step(2);
  ASSERT_EQ(bench.relay().queued(pc.mailbox(2)), 0u);
}

TEST(power_cut, EveryMessageTheRelayWasToldWasTakenSurvivesACutInTheReceivePass) {
  PowerCutBench pc;
  ASSERT_NO_FATAL_FAILURE(pc.build());
  Figures first, later;
  first.what = "receive pass, the dialog's first messages";
  later.what = "receive pass, later messages";
  ASSERT_NO_FATAL_FAILURE(receive_cuts(pc, first, "r#"));
  ASSERT_NO_FATAL_FAILURE(receive_cuts(pc, later, "l#"));
  for (const Figures* f : {&first, &later}) {
    SCOPED_TRACE(f->what);
    EXPECT_EQ(f->lost, 0u);
    EXPECT_EQ(f->duplicated, 0u);
    EXPECT_TRUE(f->bad_cuts.empty());
    EXPECT_TRUE(f->unrecorded.empty());
  }
}

// Member 1 sends one message to member 2 (and so to member 3), cut at the
// points of `fig`'s run; the members' folders as they are now are the start
// of every cut.
// Both members as they were kept, and the partner's mailbox empty again:
// where each cut of a send starts.
void back_to_the_kept_members(PowerCutBench& pc) {
  ASSERT_NO_FATAL_FAILURE(pc.put_back(1, "base-1"));
  ASSERT_NO_FATAL_FAILURE(pc.put_back(2, "base-2"));
  pc.bench().relay().replace_frames(pc.mailbox(2), {});
}

void send_cuts(PowerCutBench& pc, Figures& fig) {
  PeerBench& bench = pc.bench();
  ASSERT_NO_FATAL_FAILURE(pc.keep(1, "base-1"));
  ASSERT_NO_FATAL_FAILURE(pc.keep(2, "base-2"));
  const CutNote whole = pc.cut(1, std::nullopt, [&] { bench.send_text(1, 2, "s#whole"); });
  ASSERT_TRUE(whole.reached) << "the send did not run to its end in the child, " << whole.ended;
  fig.changes = whole.ops;
  size_t k = 0;
  for (const auto& at : cut_points(whole.ops)) {
    const std::string text = "s#" + std::to_string(k++);
    ASSERT_NO_FATAL_FAILURE(back_to_the_kept_members(pc));
    const CutNote n = pc.cut(1, at, [&] { bench.send_text(1, 2, text); });
    ASSERT_TRUE(n.reached) << "cut " << (at ? std::to_string(*at) : "end") << ": the child did not reach it, "
                           << n.ended;
    ++fig.cuts;
    for (const auto& u : n.unrecorded) fig.unrecorded.push_back(describe(n) + ": " + u);
    const bool told = !bench.relay().frames(pc.mailbox(2)).empty();
    const bool opened = bench.restart(1) && bench.restart(2);
    const bool at_sender_now = pc.texts(1, 2, 1).count(text) > 0;
    if (opened) {
      bench.clock().advance(70s);
      bench.step(1);  // the pump posts what is still pending
      pc.drain(2);
    }
    auto own = pc.texts(1, 2, 1);
    auto theirs = pc.texts(2, 1, 1);
    const int a1 = own.count(text) ? own[text].first : 0;
    const int a2 = theirs.count(text) ? theirs[text].first : 0;
    const bool twice = a1 > 1 || a2 > 1;
    std::string why;
    if (!twice) {
      if (told && !at_sender_now)
        why = "the relay got it, the sender's history lacks it";
      else if (a1 == 0 && a2 > 0)
        why = "at the partner only";
      else if (a1 == 1 && a2 == 0)
        why = "at the sender only";
      else if (a1 == 1 && own[text].second != MessageStatus::Sent)
        why = "never sent";
    }
    const bool lost = !why.empty();
    ++fig.checked;
    fig.lost += lost ? 1 : 0;
    fig.duplicated += twice ? 1 : 0;
    if (lost || twice || !opened)
      fig.bad_cuts.push_back(describe(n) + ": relay told " + (told ? "yes" : "no") + ", at the sender " +
                             std::to_string(a1) + ", at the partner " + std::to_string(a2) +
                             (why.empty() ? "" : "; " + why) + (opened ? "" : "; a member did not open"));
  }
  fig.print(whole);
}

TEST(power_cut, ASendIsInTheSendersHistoryWheneverTheRelayGotIt) {
  PowerCutBench pc;
  ASSERT_NO_FATAL_FAILURE(pc.build());
  PeerBench& bench = pc.bench();
  Figures first, later;
  first.what = "send, the dialog's first message";
  later.what = "send, a later message";
  ASSERT_NO_FATAL_FAILURE(send_cuts(pc, first));
  // One exchange more, from the kept folders: both histories exist now.
  ASSERT_NO_FATAL_FAILURE(pc.put_back(1, "base-1"));
  ASSERT_NO_FATAL_FAILURE(pc.put_back(2, "base-2"));
  bench.relay().replace_frames(pc.mailbox(2), {});
  ASSERT_TRUE(bench.restart(1) && bench.restart(2));
  bench.send_text(1, 2, "hello");
  bench.step(2);
  ASSERT_EQ(pc.texts(2, 1, 1).count("hello"), 1u);
  ASSERT_NO_FATAL_FAILURE(send_cuts(pc, later));
  for (const Figures* f : {&first, &later}) {
    SCOPED_TRACE(f->what);
    EXPECT_EQ(f->lost, 0u);
    EXPECT_EQ(f->duplicated, 0u);
    EXPECT_TRUE(f->bad_cuts.empty());
    EXPECT_TRUE(f->unrecorded.empty());
  }
}

// ---- Attachments: the parts of a parcel of two full parts and a little.

constexpr uint64_t kFileSize = 2 * 1024 * 1024 + 17;

Bytes file_bytes() {
  Bytes out(kFileSize);
  for (uint64_t i = 0; i < kFileSize; ++i) out[i] = static_cast<uint8_t>((i * 131 + 7) >> 3);
  return out;
}

// The file to send, written under the bench's folder.
fsys::path write_file(const fsys::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return file;
}

// Member i's last row from member `from` in its dialog with member j that
// carries an attachment, as the parcel key of member i's record.
std::optional<parcel::ParcelKey> attachment_key(PeerBench& bench, size_t i, size_t j, size_t from) {
  if (!bench.member(i).core) return std::nullopt;
  std::optional<parcel::ParcelKey> out;
  for (const auto& r : bench.core(i).chat->dialog_rows(
           chat::DialogKey::of(bench.group(), bench.member(i).pid, bench.member(j).pid), SIZE_MAX))
    if (r.sender == bench.member(from).pid && !r.attachments.empty())
      out = parcel::ParcelKey(bench.group(), bench.member(i).pid, bench.member(j).pid, r.attachments[0].attachment_id,
                              r.client_txn_id);
  return out;
}

std::optional<MessageStatus> status_of(PeerBench& bench, size_t i, size_t j, const parcel::ParcelKey& key) {
  for (const auto& r : bench.core(i).chat->dialog_rows(
           chat::DialogKey::of(bench.group(), bench.member(i).pid, bench.member(j).pid), SIZE_MAX))
    if (r.client_txn_id == key.client_txn_id() && !r.attachments.empty()) return r.status;
  return std::nullopt;
}

bool ready_with(PeerBench& bench, size_t i, const parcel::ParcelKey& key, const Bytes& want) {
  auto& owner = *bench.core(i).parcels;
  if (owner.parcel_status(key).state != static_cast<uint8_t>(parcel::ParcelState::Ready)) return false;
  auto plain = owner.read_plain_range(key, 0, want.size());
  return plain.ok() && Bytes(plain->data(), plain->data() + plain->size()) == want;
}

void send_file(PeerBench& bench, const fsys::path& file) {
  bench.open_dialog(1, 2);
  core::dispatch_action(bench.core(1),
                        core::act::SendFiles{2, {core::OutgoingAttachment{file.string(), std::nullopt}}, false});
}

// Passes of member i, the clock moved on past any back-off before each,
// until `done` (at most `limit`).
void passes_until(PowerCutBench& pc, size_t i, const std::function<bool()>& done, int limit = 6) {
  for (int k = 0; k < limit && !done(); ++k) {
    pc.bench().clock().advance(70s);
    pc.bench().relay().expire_leases();
    pc.bench().step(i);
  }
}

TEST(power_cut, AFetchedPartIsListedOnlyWhenHeldAndAReadyParcelHoldsThemAll) {
  PowerCutBench pc;
  ASSERT_NO_FATAL_FAILURE(pc.build());
  PeerBench& bench = pc.bench();
  const Bytes want = file_bytes();
  const fsys::path file = write_file(pc.work() / "file", want);
  send_file(bench, file);
  auto sent = attachment_key(bench, 1, 2, 1);
  ASSERT_TRUE(sent);
  passes_until(pc, 1, [&] { return status_of(bench, 1, 2, *sent) == MessageStatus::Sent; });
  ASSERT_EQ(status_of(bench, 1, 2, *sent), MessageStatus::Sent);
  const auto handle = bench.core(1).parcels->parcel_handle(*sent);
  ASSERT_TRUE(handle);
  std::vector<Bytes> sealed;
  for (uint64_t n = 0; n < bench.core(1).parcels->parcel_status(*sent).part_count; ++n) {
    auto part = bench.core(1).parcels->read_sealed_part(*sent, n);
    ASSERT_TRUE(part.ok());
    sealed.push_back(std::move(part).value());
  }
  ASSERT_EQ(sealed.size(), 3u);
  const parcel::ParcelKey key(bench.group(), bench.member(2).pid, bench.member(1).pid, sent->attachment_id(),
                              sent->client_txn_id());
  const std::vector<Bytes> frames = bench.relay().frames(pc.mailbox(2));
  ASSERT_FALSE(frames.empty());
  ASSERT_NO_FATAL_FAILURE(pc.keep(2, "base-2"));
  auto completions = [&] { return bench.relay().parcels().parcel(*handle)->completions; };

  Figures fig;
  fig.what = "download pass";
  // The passes that take the message and download the parcel.
  auto download = [&] { passes_until(pc, 2, [&] { return ready_with(bench, 2, key, want); }); };
  const CutNote whole = pc.cut(2, std::nullopt, download);
  ASSERT_TRUE(whole.reached) << whole.ended;
  ASSERT_TRUE(bench.restart(2));
  ASSERT_TRUE(ready_with(bench, 2, key, want)) << "the passes take the message and download the parcel";
  fig.changes = whole.ops;
  for (const auto& at : cut_points(whole.ops)) {
    ASSERT_NO_FATAL_FAILURE(pc.put_back(2, "base-2"));
    bench.relay().replace_frames(pc.mailbox(2), frames);
    const size_t completed_before = completions();
    const CutNote n = pc.cut(2, at, download);
    ASSERT_TRUE(n.reached) << "cut " << (at ? std::to_string(*at) : "end") << ": " << n.ended;
    ++fig.cuts;
    ++fig.checked;
    for (const auto& u : n.unrecorded) fig.unrecorded.push_back(describe(n) + ": " + u);
    const bool told_complete = completions() > completed_before;
    const bool opened = bench.restart(2);
    std::string why;
    if (opened) {
      auto& owner = *bench.core(2).parcels;
      const auto st = owner.parcel_status(key);
      auto listed = owner.stored_parts(key);
      for (uint64_t p : listed.ok() ? *listed : std::vector<uint64_t>{}) {
        auto part = owner.read_sealed_part(key, p);
        if (p >= sealed.size() || !part.ok() || *part != sealed[p])
          why += " part " + std::to_string(p) + " listed, not held;";
      }
      if (st.state == static_cast<uint8_t>(parcel::ParcelState::Ready) && st.stored_part_count != sealed.size())
        why += " Ready with " + std::to_string(st.stored_part_count) + " parts;";
      if (told_complete && st.state != static_cast<uint8_t>(parcel::ParcelState::Ready))
        why += " the relay was told it was downloaded, state " + std::to_string(st.state) + ";";
      pc.drain(2);
      passes_until(pc, 2, [&] { return ready_with(bench, 2, key, want); });
      if (!ready_with(bench, 2, key, want))
        why += " not Ready with the file's bytes after the passes, state " +
               std::to_string(owner.parcel_status(key).state) + ";";
    }
    if (!why.empty()) ++fig.lost;
    if (!why.empty() || !opened) fig.bad_cuts.push_back(describe(n) + ":" + why + (opened ? "" : " did not open"));
  }
  fig.print(whole);
  EXPECT_EQ(fig.lost, 0u);
  EXPECT_TRUE(fig.bad_cuts.empty());
  EXPECT_TRUE(fig.unrecorded.empty());
}

// Both members kept as they are before member 1 sends the file: each cut of
// an attachment send starts again from there.
void prepare_attachment_send(PowerCutBench& pc, Bytes& want, fsys::path& file) {
  ASSERT_NO_FATAL_FAILURE(pc.build());
  want = file_bytes();
  file = write_file(pc.work() / "file", want);
  ASSERT_NO_FATAL_FAILURE(pc.keep(1, "base-1"));
  ASSERT_NO_FATAL_FAILURE(pc.keep(2, "base-2"));
}

// Member 1's attachment row to member 2 is there and Sent.
bool attachment_sent(PeerBench& bench) {
  auto k = attachment_key(bench, 1, 2, 1);
  return k && status_of(bench, 1, 2, *k) == MessageStatus::Sent;
}

// Member 1 sends the file, then the passes that seal, upload and announce it.
void send_and_upload(PowerCutBench& pc, const fsys::path& file) {
  send_file(pc.bench(), file);
  passes_until(pc, 1, [&] { return attachment_sent(pc.bench()); });
}

TEST(power_cut, AnAttachmentAtTheRelayOrInTheSendersHistoryReachesItsPartnerWhole) {
  PowerCutBench pc;
  Bytes want;
  fsys::path file;
  ASSERT_NO_FATAL_FAILURE(prepare_attachment_send(pc, want, file));
  PeerBench& bench = pc.bench();
  auto send = [&] { send_and_upload(pc, file); };
  Figures fig;
  fig.what = "attachment send and upload";
  const CutNote whole = pc.cut(1, std::nullopt, send);
  ASSERT_TRUE(whole.reached) << whole.ended;
  fig.changes = whole.ops;
  for (const auto& at : cut_points(whole.ops)) {
    ASSERT_NO_FATAL_FAILURE(back_to_the_kept_members(pc));
    const CutNote n = pc.cut(1, at, send);
    ASSERT_TRUE(n.reached) << "cut " << (at ? std::to_string(*at) : "end") << ": " << n.ended;
    ++fig.cuts;
    ++fig.checked;
    for (const auto& u : n.unrecorded) fig.unrecorded.push_back(describe(n) + ": " + u);
    const bool told = !bench.relay().frames(pc.mailbox(2)).empty();
    const bool opened = bench.restart(1) && bench.restart(2);
    std::string why;
    if (opened) {
      auto at_sender = attachment_key(bench, 1, 2, 1);
      if (told && !at_sender) why += " the relay got it, the sender's history lacks it;";
      passes_until(pc, 1, [&] { return at_sender && status_of(bench, 1, 2, *at_sender) == MessageStatus::Sent; });
      pc.drain(2);
      auto at_partner = attachment_key(bench, 2, 1, 1);
      if (at_partner) passes_until(pc, 2, [&] { return ready_with(bench, 2, *at_partner, want); });
      if (at_sender || at_partner) {
        if (!at_sender || status_of(bench, 1, 2, *at_sender) != MessageStatus::Sent) why += " not Sent at the sender;";
        if (!at_partner || !ready_with(bench, 2, *at_partner, want))
          why += " not Ready with the file's bytes at the partner;";
      }
    }
    if (!why.empty()) ++fig.lost;
    if (!why.empty() || !opened)
      fig.bad_cuts.push_back(describe(n) + ": relay told " + (told ? "yes" : "no") + ";" + why +
                             (opened ? "" : " a member did not open"));
  }
  fig.print(whole);
  EXPECT_EQ(fig.lost, 0u);
  EXPECT_TRUE(fig.bad_cuts.empty());
  EXPECT_TRUE(fig.unrecorded.empty());
}

// The cuts after the relay took the announcement, every one of them: the
// sample of the test above may miss the few changes that come after it.
// Each must leave the row Sent at the sender after the passes, and the file
// once at the partner.
TEST(power_cut, AnAttachmentTheRelayHoldsEndsSentAfterEveryLaterCut) {
  PowerCutBench pc;
  Bytes want;
  fsys::path file;
  ASSERT_NO_FATAL_FAILURE(prepare_attachment_send(pc, want, file));
  PeerBench& bench = pc.bench();
  auto sent = [&] { return attachment_sent(bench); };
  auto send = [&] { send_and_upload(pc, file); };
  auto copies_at_partner = [&] {
    size_t n = 0;
    for (const auto& r : bench.core(2).chat->dialog_rows(
             chat::DialogKey::of(bench.group(), bench.member(2).pid, bench.member(1).pid), SIZE_MAX))
      n += r.sender == bench.member(1).pid && !r.attachments.empty() ? 1 : 0;
    return n;
  };
  const CutNote whole = pc.cut(1, std::nullopt, send);
  ASSERT_TRUE(whole.reached) << whole.ended;
  ASSERT_GT(whole.ops, 0u);
  Figures fig;
  fig.what = "attachment send, the cuts after the relay took it";
  fig.changes = whole.ops;
  for (uint64_t at = whole.ops; at-- > 0;) {
    ASSERT_NO_FATAL_FAILURE(back_to_the_kept_members(pc));
    const CutNote n = pc.cut(1, at, send);
    ASSERT_TRUE(n.reached) << "cut " << at << ": " << n.ended;
    if (bench.relay().frames(pc.mailbox(2)).empty()) break;  // from here back the relay was not told
    ++fig.cuts;
    ++fig.checked;
    for (const auto& u : n.unrecorded) fig.unrecorded.push_back(describe(n) + ": " + u);
    std::string why;
    bool twice = false;
    if (bench.restart(1) && bench.restart(2)) {
      passes_until(pc, 1, sent);
      if (!sent()) why += " not Sent at the sender;";
      pc.drain(2);
      auto at_partner = attachment_key(bench, 2, 1, 1);
      if (at_partner) passes_until(pc, 2, [&] { return ready_with(bench, 2, *at_partner, want); });
      if (!at_partner || !ready_with(bench, 2, *at_partner, want))
        why += " not Ready with the file's bytes at the partner;";
      twice = copies_at_partner() > 1;
    } else {
      why += " a member did not open;";
    }
    if (!why.empty()) ++fig.lost;
    if (twice) ++fig.duplicated;
    if (!why.empty() || twice) fig.bad_cuts.push_back(describe(n) + ":" + why + (twice ? " twice at the partner" : ""));
  }
  fig.print(whole);
  EXPECT_GT(fig.cuts, 0u) << "the relay was told before the last change";
  EXPECT_EQ(fig.lost, 0u);
  EXPECT_EQ(fig.duplicated, 0u);
  EXPECT_TRUE(fig.bad_cuts.empty());
  EXPECT_TRUE(fig.unrecorded.empty());
}

// ---- I/O errors: a write call, or three in a row, fails with EIO or ENOSPC.

// One case of the sweep: the change it starts at and how it fails.
struct FaultCase {
  uint64_t first = 0;
  uint64_t count = 1;
  int error = EIO;
};

std::string describe(const FaultCase& c, const std::vector<std::string>& changes) {
  std::string what = c.first < changes.size() ? changes[c.first] : "?";
  return std::string(c.error == ENOSPC ? "ENOSPC" : "EIO") + " x" + std::to_string(c.count) + " from change " +
         std::to_string(c.first) + " (" + what + ")";
}

// The cases for a pass of `total` changes: the full form
// (TALVIR_IOFAULT_FULL) fails every change every way; the short one an even
// sample of changes (TALVIR_IOFAULT_CASES, 8), each one way, the ways taken
// in turn.
std::vector<FaultCase> fault_cases(uint64_t total) {
  const FaultCase ways[] = {{0, 1, EIO}, {0, 3, ENOSPC}, {0, 1, ENOSPC}, {0, 3, EIO}};
  std::vector<FaultCase> out;
  if (env_or("TALVIR_IOFAULT_FULL", 0)) {
    for (uint64_t k = 0; k < total; ++k)
      for (FaultCase c : ways) out.push_back({k, c.count, c.error});
    return out;
  }
  const uint64_t sample = std::min<uint64_t>(env_or("TALVIR_IOFAULT_CASES", 8), total);
  for (uint64_t k = 0; k < sample; ++k) {
    const FaultCase& way = ways[k % std::size(ways)];
    out.push_back({k * total / sample + (total / sample) / 2, way.count, way.error});
  }
  return out;
}

struct FaultFigures {
  const char* what = "";
  uint64_t changes = 0;
  size_t cases = 0;
  size_t checked = 0;
  size_t lost = 0;
  size_t duplicated = 0;
  size_t kept = 0;  // sends refused and kept as the draft
  std::vector<std::string> bad;

  void print(const std::vector<std::string>& changes_seen) const {
    if (env_or("TALVIR_POWERCUT_VERBOSE", 0))
      for (size_t k = 0; k < changes_seen.size(); ++k) std::printf("  change %zu: %s\n", k, changes_seen[k].c_str());
    std::printf(
        "I/O errors, %s: changes %llu, cases %zu, messages checked %zu, lost %zu, duplicated %zu, sends kept as "
        "drafts %zu\n",
        what, static_cast<unsigned long long>(changes), cases, checked, lost, duplicated, kept);
    for (const auto& b : bad) std::printf("  %s\n", b.c_str());
  }
};

// Members 1 and 2 as they were kept, with `for_2` waiting for member 2 and
// nothing for member 1, both open.
void back_to_the_kept_pair(PowerCutBench& pc, const std::vector<Bytes>& for_2) {
  ASSERT_NO_FATAL_FAILURE(pc.put_back(1, "base-1"));
  ASSERT_NO_FATAL_FAILURE(pc.put_back(2, "base-2"));
  pc.bench().relay().replace_frames(pc.mailbox(1), {});
  pc.bench().relay().replace_frames(pc.mailbox(2), for_2);
  pc.bench().clock().advance(5s);
  ASSERT_TRUE(pc.bench().restart(1) && pc.bench().restart(2));
}

// Member i's folder has `fault`'s calls fail while `body` runs; the changes it made.
std::vector<std::string> with_fault(PowerCutBench& pc, size_t i, const FaultCase& fault,
                                    const std::function<void()>& body) {
  power_cut::arm_faults(pc.bench().member(i).data_dir, power_cut::Fault{fault.first, fault.count, fault.error});
  body();
  auto changes = power_cut::change_log();
  power_cut::disarm();
  return changes;
}

// True when an append to a chat segment wrote its records whole, then
// failed and could not be taken back: the segment holds the row, so the send
// keeps the row rather than the text.
bool append_left_behind(const std::vector<std::string>& changes) {
  bool written = false;
  for (const auto& c : changes) {
    if (c.find("/seg_") == std::string::npos) continue;
    if (c.rfind("write chat/", 0) == 0) written = true;
    if (c.rfind("failed write chat/", 0) == 0) written = false;
    if (written && (c.rfind("failed truncate chat/", 0) == 0 || c.rfind("failed unlink chat/", 0) == 0)) return true;
  }
  return false;
}

// What a send of `text` by member i to member j shows at once: a row that is
// Sent (the relay is up, only the disk fails), or no row, the text kept as
// the draft and the error the disk's failure gives; a Pending row only where
// the log may hold it already. Empty when it was one of them; `kept` tells
// whether the text was kept.
std::string judge_send(PowerCutBench& pc, size_t i, size_t j, const std::string& text, int error,
                       const std::vector<std::string>& changes, bool& kept) {
  PeerBench& bench = pc.bench();
  auto& b = bench.core(i);
  auto rows = pc.texts(i, j, i);
  const auto draft = core::state::dialog_draft(b.dialog, bench.group(), static_cast<uint8_t>(j));
  const core::LastError shown = core::state::last_error(b.status);
  const bool unsaved_error = shown == core::LastError::DiskFull || shown == core::LastError::StorageUnavailable;
  kept = !rows.count(text);
  if (!kept) {
    const MessageStatus st = rows[text].second;
    if (st != MessageStatus::Sent && !(st == MessageStatus::Pending && append_left_behind(changes)))
      return "its row shows " + std::string(st == MessageStatus::Pending ? "Pending" : "neither Sent nor Pending");
    if (draft) return "Sent, and the draft kept too";
    if (unsaved_error) return "Sent, and an unsaved error shown";
    return "";
  }
  const core::LastError want = error == ENOSPC ? core::LastError::DiskFull : core::LastError::StorageUnavailable;
  std::string why;
  if (draft != std::optional<std::string>(text)) why += " no row and the text not kept as the draft;";
  if (shown != want) why += " no row and the error shown is " + std::string(core::last_error_name(shown)) + ";";
  for (const auto& f : bench.relay().frames(pc.mailbox(j)))
    if (!f.empty()) {
      why += " no row, but posted;";
      break;
    }
  return why;
}

// How often each text of `want` is in member i's dialog with j from member
// `from`, counted into lost and duplicated; own rows must be Sent.
std::string count_texts(PowerCutBench& pc, size_t i, size_t j, size_t from, const std::vector<std::string>& want,
                        FaultFigures& fig) {
  auto got = pc.texts(i, j, from);
  std::string why;
  for (const auto& t : want) {
    ++fig.checked;
    const int c = got.count(t) ? got[t].first : 0;
    if (c == 0) ++fig.lost, why += " " + t + " missing at member " + std::to_string(i) + ";";
    if (c > 1)
      ++fig.duplicated, why += " " + t + " " + std::to_string(c) + " times at member " + std::to_string(i) + ";";
    if (c > 0 && from == i && got[t].second != MessageStatus::Sent) ++fig.lost, why += " " + t + " not Sent;";
  }
  return why;
}

// Passes of both members, the pump's included, until neither has mail.
void settle_pair(PowerCutBench& pc) {
  pc.bench().clock().advance(70s);
  pc.bench().step(1);
  pc.bench().step(2);
  pc.drain(2);
  pc.drain(1);
}

// Member 1 queues messages for member 2, whose receive pass meets the
// errors of each case; member 2 then sends (its group state moved on after
// the failed pass), starts again and both send. Every message arrives once.
void receive_faults(PowerCutBench& pc, FaultFigures& fig, const std::string& prefix) {
  PeerBench& bench = pc.bench();
  std::vector<std::string> queued;
  for (size_t k = 0; k < 3; ++k) {
    queued.push_back(prefix + std::to_string(k));
    bench.send_text(1, 2, queued.back());
  }
  const std::vector<Bytes> frames = bench.relay().frames(pc.mailbox(2));
  ASSERT_EQ(frames.size(), queued.size());
  ASSERT_NO_FATAL_FAILURE(pc.keep(1, "base-1"));
  ASSERT_NO_FATAL_FAILURE(pc.keep(2, "base-2"));
  ASSERT_NO_FATAL_FAILURE(back_to_the_kept_pair(pc, frames));
  const auto whole = with_fault(pc, 2, FaultCase{UINT64_MAX, 0, EIO}, [&] { bench.step(2); });
  fig.changes = whole.size();
  size_t n = 0;
  for (const FaultCase& c : fault_cases(whole.size())) {
    const std::string tag = prefix + "case" + std::to_string(n++) + "#";
    ASSERT_NO_FATAL_FAILURE(back_to_the_kept_pair(pc, frames));
    const auto changes = with_fault(pc, 2, c, [&] { bench.step(2); });
    ++fig.cases;
    std::string why;
    bool kept = false;
    bench.send_text(2, 1, tag + "a");
    why += judge_send(pc, 2, 1, tag + "a", c.error, {}, kept);
    if (kept) why += " a send after the failed pass was refused;";
    if (!bench.restart(2)) {
      fig.bad.push_back(describe(c, changes) + ": member 2 did not open again");
      continue;
    }
    bench.send_text(2, 1, tag + "b");
    bench.send_text(1, 2, tag + "c");
    settle_pair(pc);
    std::vector<std::string> at_2 = queued;
    at_2.push_back(tag + "c");
    why += count_texts(pc, 2, 1, 1, at_2, fig);
    why += count_texts(pc, 1, 2, 2, {tag + "a", tag + "b"}, fig);
    why += count_texts(pc, 2, 1, 2, {tag + "a", tag + "b"}, fig);
    if (!why.empty()) fig.bad.push_back(describe(c, changes) + ":" + why);
  }
  fig.print(whole);
}

// Member 1's send meets the errors of each case; it is Sent or kept as the
// draft with the error shown; member 1 starts again, sends what was kept
// and something new, member 2 answers. Every message arrives once.
void send_faults(PowerCutBench& pc, FaultFigures& fig, const std::string& prefix) {
  PeerBench& bench = pc.bench();
  ASSERT_NO_FATAL_FAILURE(pc.keep(1, "base-1"));
  ASSERT_NO_FATAL_FAILURE(pc.keep(2, "base-2"));
  ASSERT_NO_FATAL_FAILURE(back_to_the_kept_pair(pc, {}));
  const auto whole = with_fault(pc, 1, FaultCase{UINT64_MAX, 0, EIO}, [&] { bench.send_text(1, 2, prefix + "whole"); });
  fig.changes = whole.size();
  size_t n = 0;
  for (const FaultCase& c : fault_cases(whole.size())) {
    const std::string tag = prefix + "case" + std::to_string(n++) + "#";
    ASSERT_NO_FATAL_FAILURE(back_to_the_kept_pair(pc, {}));
    const auto changes = with_fault(pc, 1, c, [&] { bench.send_text(1, 2, tag + "s"); });
    ++fig.cases;
    bool kept = false;
    std::string why = judge_send(pc, 1, 2, tag + "s", c.error, changes, kept);
    fig.kept += kept ? 1 : 0;
    if (!bench.restart(1)) {
      fig.bad.push_back(describe(c, changes) + ": member 1 did not open again");
      continue;
    }
    // The user sends the kept text again.
    if (kept) bench.send_text(1, 2, tag + "s");
    bench.send_text(1, 2, tag + "u");
    bench.send_text(2, 1, tag + "v");
    settle_pair(pc);
    why += count_texts(pc, 2, 1, 1, {tag + "s", tag + "u"}, fig);
    why += count_texts(pc, 1, 2, 1, {tag + "s", tag + "u"}, fig);
    why += count_texts(pc, 1, 2, 2, {tag + "v"}, fig);
    if (!why.empty()) fig.bad.push_back(describe(c, changes) + ":" + why);
  }
  fig.print(whole);
}

void expect_clean(const FaultFigures& f) {
  SCOPED_TRACE(f.what);
  EXPECT_GT(f.cases, 0u);
  EXPECT_EQ(f.lost, 0u);
  EXPECT_EQ(f.duplicated, 0u);
  EXPECT_TRUE(f.bad.empty());
}

TEST(io_faults, AReceivePassWhoseWritesFailLosesNothingAndRollsNoGroupBack) {
  PowerCutBench pc;
  ASSERT_NO_FATAL_FAILURE(pc.build(2));
  FaultFigures first, later;
  first.what = "receive pass, the dialog's first messages";
  later.what = "receive pass, later messages";
  ASSERT_NO_FATAL_FAILURE(receive_faults(pc, first, "r#"));
  ASSERT_NO_FATAL_FAILURE(receive_faults(pc, later, "l#"));
  expect_clean(first);
  expect_clean(later);
}

TEST(io_faults, ASendWhoseWritesFailIsSentOrKeptWithItsError) {
  PowerCutBench pc;
  ASSERT_NO_FATAL_FAILURE(pc.build(2));
  FaultFigures first, later;
  first.what = "send, the dialog's first message";
  later.what = "send, a later message";
  ASSERT_NO_FATAL_FAILURE(send_faults(pc, first, "s#"));
  PeerBench& bench = pc.bench();
  ASSERT_NO_FATAL_FAILURE(back_to_the_kept_pair(pc, {}));
  bench.send_text(1, 2, "hello");
  bench.step(2);
  ASSERT_EQ(pc.texts(2, 1, 1).count("hello"), 1u);
  ASSERT_NO_FATAL_FAILURE(send_faults(pc, later, "t#"));
  expect_clean(first);
  expect_clean(later);
  EXPECT_GT(first.kept + later.kept, 0u) << "no send met an error it could not store";
}

}  // namespace power_cut_test
}  // namespace talvir::tests
