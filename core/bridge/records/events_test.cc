/*
 * Checks the event records and lookup tables of the call overlay, the camera and changed dialogs.
 * Most tests call one function with fixed input and compare the text or code. The last one uses a
 * live core and follows a dialog change from being pending, through being written, to being
 * acknowledged.
 */
#include "core/bridge/records/events.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/bridge/queries.h"
#include "core/bridge/records/testing/golden.h"
#include "core/routing/testing/view_fixture.h"

namespace talvir::core::records {
namespace events_test {

using core::testing::gid;
using core::testing::pid;
using testing::expect_golden;

TEST(Events, GoldenRecords) {
  // Gathers one record per line so that a single golden file covers them all. The newline after
  // the last record is removed before comparing.
  std::string lines;
  auto add = [&](const std::string& s) { lines += s + "\n"; };
  add(serialize_dialog_changed({core::ids_to_text(gid(1), pid(1), pid(2)), 7, false}));
  // The largest 64-bit revision, with the same person on both sides of the dialog.
  add(serialize_dialog_changed({core::ids_to_text(gid(1), pid(3), pid(3)), 18446744073709551615u, true}));
  add(serialize_call_state({8, "Bea \"B\"", std::string("c4ll-1d"), true, "00:42"}));
  add(serialize_call_state({0, "", std::nullopt, false, ""}));
  // Code 77 lies outside the phases and must come out as "HIDDEN", with the other fields
  // unaffected.
  add(serialize_call_state({77, "x", std::nullopt, false, "unknown phase"}));
  add(serialize_camera_event(CameraEvent::decoded("ABCD2345")));
  add(serialize_camera_event(CameraEvent::failure(CameraState::Denied)));
  add(serialize_camera_event(CameraEvent::failure(CameraState::Busy)));
  add(serialize_camera_event(CameraEvent::failure(CameraState::None)));
  lines.pop_back();
  expect_golden("events.txt", lines);
}

TEST(Events, CallStateWithoutCallWritesNull) {
  std::string s = serialize_call_state({1, "p", std::nullopt, false, "m"});
  EXPECT_EQ(s, R"({"phase":"CONFIRM_OUTGOING","peer_name":"p","call_id":null,"muted":false,"message":"m"})");
}

TEST(Events, CallPhaseNames) {
  const std::string_view names[] = {"HIDDEN",   "CONFIRM_OUTGOING", "FETCHING_MEDIA", "OUTGOING",
                                    "INCOMING", "ANSWERING",        "CONNECTING",     "RECONNECTING",
                                    "ACTIVE",   "ENDING",           "FAILED"};
  for (uint8_t i = 0; i < 11; ++i) EXPECT_EQ(serialize_call_phase(i), names[i]);
  // 11 is the first code past the table and 255 the largest a uint8_t can hold.
  EXPECT_EQ(serialize_call_phase(11), "HIDDEN");
  EXPECT_EQ(serialize_call_phase(255), "HIDDEN");
}

TEST(Events, OverlayActionsMatchExactly) {
  struct Case {
    std::string_view text;
    CallOverlayAction want;
  };
  // The rejected texts differ by letter case, a trailing space or being empty. The last one needs
  // its explicit length of 12: built from the literal alone, the view would stop before the zero
  // byte and match "END_CURRENT".
  const Case cases[] = {
      {"CONFIRM_OUTGOING", CallOverlayAction::ConfirmOutgoing},
      {"CANCEL_OUTGOING", CallOverlayAction::CancelOutgoing},
      {"ANSWER_INCOMING", CallOverlayAction::AnswerIncoming},
      {"DECLINE_INCOMING", CallOverlayAction::DeclineIncoming},
      {"END_CURRENT", CallOverlayAction::EndCurrent},
      {"TOGGLE_MUTE", CallOverlayAction::ToggleMute},
      {"DISMISS_TERMINAL", CallOverlayAction::DismissTerminal},
      {"end_current", CallOverlayAction::Unrecognized},
      {"END_CURRENT ", CallOverlayAction::Unrecognized},
      {"", CallOverlayAction::Unrecognized},
      {std::string_view("END_CURRENT\0", 12), CallOverlayAction::Unrecognized},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_call_overlay_action(c.text), c.want) << c.text;
}

TEST(Events, EndCodes) {
  struct Case {
    std::string_view reason;
    uint16_t code;
  };
  // The last three rows, an empty text, a different case and an unlisted word, all fall back to 1.
  const Case cases[] = {
      {"declined", 2},          {"busy", 3},           {"expired", 4},      {"no_answer", 4},       {"incompatible", 5},
      {"permission_denied", 6}, {"telecom_denied", 7}, {"media_failed", 8}, {"scope_destroyed", 9}, {"", 1},
      {"Declined", 1},          {"hangup", 1}};
  for (const Case& c : cases) EXPECT_EQ(call_end_code(c.reason), c.code) << c.reason;
}

TEST(Events, CameraEventCarriesOneValue) {
  for (const auto& e : {CameraEvent::decoded("X"), CameraEvent::failure(CameraState::Busy)}) {
    auto doc = parse_json(serialize_camera_event(e));
    ASSERT_TRUE(doc.ok());
    // Comparing the two null checks for inequality means that exactly one of the values is null,
    // whichever kind of event it is.
    EXPECT_NE(doc->find("text")->is_null(), doc->find("state")->is_null());
  }
}

// The shell's cycle: a destroyed dialog is announced once with "terminal",
// then no more once its mark is cleared for the emitted revision.
TEST(Events, DestroyedDialogAnnouncedOnce) {
  core::testing::ViewFixture f;
  auto key = chat::DialogKey::of(gid(1), pid(2), pid(1));
  // Puts a message in first, so that there is a dialog to destroy.
  ASSERT_TRUE(f.b->chat->append_plain(key, pid(1), "bye", 1).ok());
  f.b->chat->destroy_dialog(key);
  std::vector<std::string> emitted;
  // The first pass writes the change and acknowledges that same revision; the second must then
  // find nothing pending, which leaves one text in total.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& c : core::pending_dialog_changes(f.core())) {
      emitted.push_back(serialize_dialog_changed(c));
      EXPECT_TRUE(core::ack_dialog_change(f.core(), c.address, c.revision));
    }
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_NE(emitted[0].find(R"("terminal":true)"), std::string::npos);
  // The key was made with pid(2) before pid(1), yet pid(1) is expected as "peer_lo": the pair is
  // put in order, whichever way round it is given.
  EXPECT_NE(emitted[0].find("\"peer_lo\":\"" + pid(1).to_uuid_text() + "\""), std::string::npos);
}

}  // namespace events_test
}  // namespace talvir::core::records
