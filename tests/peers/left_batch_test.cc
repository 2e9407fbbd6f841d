// A receive pass whose writes fail part way leaves its batch on disk with
// the group state it staged. The member then sends, which writes a newer
// state, and starts again: the batch must not bring the older state back,
// or the member's next messages reuse generations its partners have
// consumed already, and they are acknowledged and never shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "chat/store.h"
#include "tests/peers/peers.h"

namespace talvir::tests {
namespace left_batch_test {
namespace fsys = std::filesystem;
using talvir::testing::FaultKind;
using talvir::testing::WriteStep;

bool any_file(const fsys::path& dir, const std::function<bool(const std::string&)>& match) {
  for (const auto& e : fsys::directory_iterator(dir))
    if (match(e.path().filename().string())) return true;
  return false;
}

// The write the faults start at: the group's claim list (its temporary file
// is there), or the mark appended to the batch once its redo list is on
// disk (the first append after the claim list is written).
enum class At { claim_list, batch_mark };

bool claim_list_written(const fsys::path& dir) {
  return any_file(dir, [](const std::string& n) { return n.starts_with("g_") && n.ends_with(".batches.tmp"); });
}

std::vector<std::string> texts(PeerBench& bench, size_t i, size_t with) {
  std::vector<std::string> out;
  const auto key = chat::DialogKey::of(bench.group(), bench.member(i).pid, bench.member(with).pid);
  for (const auto& r : bench.core(i).chat->dialog_rows(key, 100)) out.push_back(r.text);
  return out;
}

TEST(LeftBatch, ABatchLeftBehindNeverRollsTheGroupStateBack) {
  struct Case {
    At at;
    FaultKind fault;
    bool killed;  // else a clean exit
  } cases[] = {
      {At::claim_list, FaultKind::kFail, false},
      {At::claim_list, FaultKind::kNoSpace, true},
      {At::batch_mark, FaultKind::kFail, true},
      {At::batch_mark, FaultKind::kNoSpace, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "at " << static_cast<int>(c.at) << " fault " << static_cast<int>(c.fault)
                                      << (c.killed ? " killed" : " exited"));
    auto made = PeerBench::create({.members = 3});
    ASSERT_TRUE(made.ok()) << made.error();
    PeerBench& bench = **made;
    const fsys::path dir = bench.member(3).data_dir;
    bench.send_text(1, 3, "r1");
    bench.send_text(2, 3, "r2");

    // Member 3's pass: three write calls in a row fail from the one named on.
    int failing = 0;
    bool armed = false, fired = false;
    auto prev = talvir::testing::set_write_fault_injector([&](WriteStep step) -> std::optional<FaultKind> {
      const bool from_here =
          c.at == At::claim_list ? claim_list_written(dir) : armed && step == WriteStep::kAppendWrite;
      armed = armed || claim_list_written(dir);
      if (!fired && from_here) {
        failing = 3;
        fired = true;
      }
      if (failing == 0) return std::nullopt;
      --failing;
      return c.fault;
    });
    bench.step(3);
    talvir::testing::set_write_fault_injector(prev);
    ASSERT_TRUE(any_file(dir, [](const std::string& n) { return n.starts_with("ib_"); }));

    // The items come again and are stored once.
    bench.relay().expire_leases();
    bench.step(3);
    EXPECT_EQ(texts(bench, 3, 1), std::vector<std::string>{"r1"});
    EXPECT_EQ(texts(bench, 3, 2), std::vector<std::string>{"r2"});

    bench.send_text(3, 1, "s1");
    bench.send_text(3, 1, "s2");
    bench.step(1);
    ASSERT_EQ(texts(bench, 1, 3), (std::vector<std::string>{"r1", "s1", "s2"}));

    if (c.killed) {
      // What a kill leaves: the folder as it is now, before any work of the exit.
      const fsys::path copy = dir.string() + ".at-kill";
      fsys::copy(dir, copy, fsys::copy_options::recursive);
      bench.member(3).core.reset();
      fsys::remove_all(dir);
      fsys::rename(copy, dir);
    }
    ASSERT_TRUE(bench.restart(3));
    bench.send_text(3, 1, "s3");
    bench.send_text(3, 1, "s4");
    bench.step(1);
    EXPECT_EQ(texts(bench, 1, 3), (std::vector<std::string>{"r1", "s1", "s2", "s3", "s4"}));
    EXPECT_TRUE(bench.frames_for(1).empty());
    const auto key = chat::DialogKey::of(bench.group(), bench.member(3).pid, bench.member(1).pid);
    for (const auto& r : bench.core(3).chat->dialog_rows(key, 100))
      if (r.text != "r1") {
        EXPECT_EQ(r.status, chat::MessageStatus::Sent) << r.text;
      }
    // Nor does member 3 show what it received twice.
    EXPECT_EQ(texts(bench, 3, 2), std::vector<std::string>{"r2"});
  }
}

}  // namespace left_batch_test
}  // namespace talvir::tests
