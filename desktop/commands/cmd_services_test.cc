/*
 * Tests the call slot, the life of a camera capture, the routing of its outputs and the version
 * text check, with no real camera or call runtime. A recording sink stands behind the channel
 * senders and keeps each message with its channel number, so a test tells previews from events by
 * the id it gave the sender. Tests that start a capture join its thread before they compare the
 * final messages.
 */
#include "desktop/commands/cmd_services.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "desktop/platform/testing/test_bus.h"

namespace talvir::desktop {
namespace cmd_services_test {

using core::records::CallOverlayAction;
using core::records::CallStateView;

// Keeps messages in the order they arrive. The lock is needed because the capture thread adds
// messages while the test reads them, and messages() hands out a copy for the same reason. Byte
// messages are kept as the word "bytes", so their content is not compared.
class RecordingSink : public shell::ChannelSender::Sink {
 public:
  bool channel_message(const std::string&, uint64_t id, uint64_t, shell::Answer m) override {
    std::lock_guard lock(mu);
    got.emplace_back(id, m.is_bytes() ? std::string("bytes") : m.json());
    return true;
  }
  void channel_end(const std::string&, uint64_t) override {}
  std::vector<std::pair<uint64_t, std::string>> messages() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> got;
};

TEST(Camera, ASecondStartEndsTheFirstCaptureBeforeItsOwnBegins) {
  auto sink = std::make_shared<RecordingSink>();
  CameraSlot slot;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  CaptureBody body = [&](std::atomic<bool>& stop, shell::ChannelSender frames, shell::ChannelSender) {
    // fetch_add gives the count before the increment: 0 when this body runs alone, 1 when an
    // earlier one is still in its loop, which leaves the mark.
    if (running.fetch_add(1) != 0) overlap = 1;
    while (!stop.load()) {
      frames.send_json_text("1");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running.fetch_sub(1);
  };
  start_qr_scanner(slot, shell::ChannelSender(sink, "t", 1), shell::ChannelSender(sink, "t", 2), body);
  // The first capture runs (its first frame has come) when the second starts.
  ASSERT_TRUE(testing::eventually([&] { return !sink->messages().empty(); }, std::chrono::seconds(30)));
  start_qr_scanner(slot, shell::ChannelSender(sink, "t", 3), shell::ChannelSender(sink, "t", 4), body);
  // The second start returned only after the first thread was joined, so nothing from channel 1
  // can arrive from here on. Frames the new capture has already sent are counted in, which only
  // makes the wait below ask for one more.
  size_t before = sink->messages().size();
  // The second capture's first frame, however long a loaded machine takes to
  // start its thread.
  ASSERT_TRUE(testing::eventually([&] { return sink->messages().size() > before; }, std::chrono::seconds(30)));
  stop_camera(slot);
  // A second stop finds the flag set and changes nothing.
  stop_camera(slot);
  // The body refers to `running` and `overlap`, which are declared after the slot and so destroyed
  // before it; the thread has to end while they still exist.
  slot.capture->thread.join();
  EXPECT_EQ(overlap.load(), 0);
  auto all = sink->messages();
  for (size_t i = before; i < all.size(); ++i) EXPECT_EQ(all[i].first, 3u);
  EXPECT_GT(all.size(), before);
}

TEST(Camera, WithoutACameraTheEventsChannelSaysNone) {
  // A device folder without video nodes, and one that cannot be listed.
  std::string empty = std::filesystem::temp_directory_path() / ("talvir-no-cameras-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  for (const std::string& dir : {empty, empty + "/missing"}) {
    auto sink = std::make_shared<RecordingSink>();
    CameraSlot slot;
    start_qr_scanner(slot, shell::ChannelSender(sink, "t", 1), shell::ChannelSender(sink, "t", 2),
                     v4l2_camera_capture(dir));
    // No stop is set: the join returns because the pump ends by itself when it finds no camera.
    slot.capture->thread.join();
    EXPECT_EQ(sink->messages(),
              (std::vector<std::pair<uint64_t, std::string>>{{2, R"({"text":null,"state":"none"})"}}));
  }
  std::filesystem::remove_all(empty);
}

TEST(Camera, OutputsReachTheirChannels) {
  auto sink = std::make_shared<RecordingSink>();
  shell::ChannelSender frames(sink, "t", 1), events(sink, "t", 2);
  using camera::CameraOutput;
  send_camera_event(frames, events, CameraOutput{.kind = CameraOutput::Kind::Frame, .jpeg = {0xFF, 0xD8}});
  send_camera_event(frames, events, CameraOutput{.kind = CameraOutput::Kind::Text, .text = "ABCD2345"});
  send_camera_event(frames, events,
                    CameraOutput{.kind = CameraOutput::Kind::State, .state = camera::CameraFailure::Busy});
  send_camera_event(frames, events,
                    CameraOutput{.kind = CameraOutput::Kind::State, .state = camera::CameraFailure::Denied});
  EXPECT_EQ(sink->messages(),
            (std::vector<std::pair<uint64_t, std::string>>{{1, "bytes"},
                                                           {2, R"({"text":"ABCD2345","state":null})"},
                                                           {2, R"({"text":null,"state":"busy"})"},
                                                           {2, R"({"text":null,"state":"denied"})"}}));
}

TEST(Calls, ActionsReachTheOwnerOnlyOnceItIsThere) {
  struct Owner : CallOwner {
    void post(CallOverlayAction a, std::optional<std::string> id) override { posted.emplace_back(a, id); }
    CallStateView snapshot() override { return CallStateView{8, "Ann", "ab", true, ""}; }
    void process_lost() override {}
    std::vector<std::pair<CallOverlayAction, std::optional<std::string>>> posted;
  };
  CallSlot slot;
  EXPECT_FALSE(post_call_action(slot, "END_CURRENT", std::nullopt));
  EXPECT_EQ(snapshot_call_state(slot), CallStateView{});
  auto owner = std::make_shared<Owner>();
  EXPECT_TRUE(slot.fill(owner));
  EXPECT_FALSE(slot.fill(std::make_shared<Owner>()));
  // Action names match by exact case, so the lower-case one is refused and nothing is posted; only
  // the two calls below count towards the size of 2.
  EXPECT_FALSE(post_call_action(slot, "answer_incoming", "x"));
  EXPECT_TRUE(post_call_action(slot, "ANSWER_INCOMING", "x"));
  EXPECT_TRUE(post_call_action(slot, "TOGGLE_MUTE", std::nullopt));
  ASSERT_EQ(owner->posted.size(), 2u);
  EXPECT_EQ(owner->posted[0].first, CallOverlayAction::AnswerIncoming);
  EXPECT_EQ(owner->posted[0].second, "x");
  EXPECT_EQ(snapshot_call_state(slot).peer_name, "Ann");
}

TEST(VersionText, ThreeRunsOfDigits) {
  for (const char* ok : {"1.2.3", "10.0.1", "0.0.0"}) EXPECT_TRUE(is_valid_version_text(ok)) << ok;
  for (const char* bad : {"", "1.2", "1.2.3.4", "v1.2.3", "1..3", "1.2.", ".1.2", "1.2.3 "})
    EXPECT_FALSE(is_valid_version_text(bad)) << bad;
  // The shape is right, but the text is 4 + 31 = 35 characters long, so the length counts too.
  EXPECT_FALSE(is_valid_version_text("1.2." + std::string(31, '3')));
}

}  // namespace cmd_services_test
}  // namespace talvir::desktop
