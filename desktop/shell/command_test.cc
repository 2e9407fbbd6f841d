/*
 * Checks argument reading, channel order, exact command names and the JSON text of answers, with
 * no page or executor involved. Most cases build an Args from JSON text and call one reader on it.
 * The channel tests put a recording sink behind the Args, and it takes messages under a single
 * token only.
 */
#include "desktop/shell/command.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/json.h"

namespace talvir::desktop::shell {
namespace command_test {

// Unwraps without a check, so it is for valid JSON only.
JsonValue parse(std::string_view s) { return parse_json(s).value(); }

// Leaves sink and token at their defaults; cmd_x is the name the expected messages contain.
Args args_of(std::string_view json) { return Args("cmd_x", parse(json)); }

TEST(Args, ReadsTypedValuesAndRefusesWithTheShellsMessages) {
  // u8: the table of the accepted and refused values.
  struct Case {
    std::string_view json;
    bool ok;
    int value;
  } cases[] = {
      {R"({"k":0})", true, 0},    {R"({"k":255})", true, 255}, {R"({"k":256})", false, 0},  {R"({"k":-1})", false, 0},
      {R"({"k":1.5})", false, 0}, {R"({"k":"3"})", false, 0},  {R"({"k":null})", false, 0}, {R"({"k":true})", false, 0},
  };
  for (const Case& c : cases) {
    auto r = args_of(c.json).u8("k");
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    // For refusals only the shell's prefix is compared, since the text after the colon comes from
    // the JSON reader.
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.json;
    } else
      EXPECT_NE(r.error().json.find("invalid args `k` for command `cmd_x`: "), std::string::npos) << r.error().json;
  }
  // The key is itself called `key`, hence the doubled word in the expected text.
  auto missing = args_of("{}").string("key");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().json, R"("command cmd_x missing required key key")");
  // An argument object that is not an object has no keys.
  EXPECT_FALSE(args_of("[1]").u32("k").ok());
  // IpcDispatcher passes null for a message that has no args.
  EXPECT_FALSE(args_of("null").boolean("k").ok());
}

TEST(Args, OptionalValuesAcceptNullAndAbsence) {
  EXPECT_EQ(*args_of(R"({"slot":null})").optional_u8("slot"), std::nullopt);
  EXPECT_EQ(*args_of(R"({})").optional_u8("slot"), std::nullopt);
  EXPECT_EQ(*args_of(R"({"slot":3})").optional_u8("slot"), std::optional<uint8_t>(3));
  // Optional covers absence, not a bad value: out of range is still refused.
  EXPECT_FALSE(args_of(R"({"slot":256})").optional_u8("slot").ok());
  EXPECT_FALSE(args_of(R"({"slot":-1})").optional_u8("slot").ok());
  EXPECT_EQ(*args_of(R"({"v":"1.2"})").optional_string("v"), std::optional<std::string>("1.2"));
  EXPECT_FALSE(args_of(R"({"v":12})").optional_string("v").ok());
}

TEST(Args, ListsNumbersAndIntegersAtTheirLimits) {
  EXPECT_EQ(*args_of(R"({"a":["x","y"]})").string_list("a"), (std::vector<std::string>{"x", "y"}));
  // One element of the wrong type refuses the whole list.
  EXPECT_FALSE(args_of(R"({"a":["x",1]})").string_list("a").ok());
  EXPECT_EQ(*args_of(R"({"b":[0,255]})").u8_list("b"), (Bytes{0, 255}));
  EXPECT_FALSE(args_of(R"({"b":[256]})").u8_list("b").ok());
  EXPECT_DOUBLE_EQ(*args_of(R"({"z":1.25})").number("z"), 1.25);
  // A number written without a fraction must still read as a double.
  EXPECT_DOUBLE_EQ(*args_of(R"({"z":-2})").number("z"), -2.0);
  EXPECT_FALSE(args_of(R"({"z":"1"})").number("z").ok());
  EXPECT_EQ(*args_of(R"({"n":4294967295})").u32("n"), 4294967295u);
  // 2^32 is one past the limit and must be refused, not wrapped to 0.
  EXPECT_FALSE(args_of(R"({"n":4294967296})").u32("n").ok());
  // A double cannot hold this value exactly, so equality shows that no digits are lost on the way.
  EXPECT_EQ(*args_of(R"({"n":18446744073709551615})").u64("n"), UINT64_MAX);
  EXPECT_FALSE(args_of(R"({"n":"5"})").u64("n").ok());
}

class RecordingSink : public ChannelSender::Sink {
 public:
  bool channel_message(const std::string& token, uint64_t id, uint64_t seq, Answer m) override {
    std::lock_guard lock(mu);
    // Tests choose the token of the Args to match or miss this one; a miss is refused and leaves
    // no record.
    if (token != accept_token) return false;
    // For byte messages just the kind is recorded, not the content.
    got.push_back({id, seq, m.is_bytes() ? "bytes" : m.json()});
    return true;
  }
  void channel_end(const std::string&, uint64_t id) override {
    std::lock_guard lock(mu);
    ended.push_back(id);
  }
  struct Msg {
    uint64_t id, seq;
    std::string body;
  };
  std::mutex mu;
  std::string accept_token = "t1";
  std::vector<Msg> got;
  std::vector<uint64_t> ended;
};

TEST(ChannelSender, ConcurrentSendersKeepOneGaplessSequence) {
  auto sink = std::make_shared<RecordingSink>();
  Args a("camera_start", parse(R"({"frames":{"$channel":9}})"), sink, "t1");
  auto ch = a.channel("frames");
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ch->id(), 9u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([c = *ch] {
      // The captured sender is const inside the lambda and sending is not a const method, so each
      // thread sends through a copy that still shares the sequence.
      ChannelSender copy = c;
      for (int i = 0; i < 250; ++i) copy.send_json_text("1");
    });
  for (auto& t : threads) t.join();
  // 4 threads with 250 sends each.
  ASSERT_EQ(sink->got.size(), 1000u);
  // Number and hand-over happen under one lock, so arrival order must be exactly 0 to 999.
  for (size_t i = 0; i < sink->got.size(); ++i) EXPECT_EQ(sink->got[i].seq, i);
  ch->end();
  // The repeated call must not reach the sink, which is why one 9 is expected below.
  ch->end();
  EXPECT_EQ(sink->ended, std::vector<uint64_t>{9});
  EXPECT_FALSE(ch->send_json_text("2"));  // after its end
}

TEST(ChannelSender, SendsOfAnOldPageLoadAreDropped) {
  auto sink = std::make_shared<RecordingSink>();
  // The sink accepts t1, so t0 acts as the token of an earlier load.
  Args a("camera_start", parse(R"({"frames":{"$channel":1}})"), sink, "t0");
  auto ch = a.channel("frames");
  ASSERT_TRUE(ch.ok());
  EXPECT_FALSE(ch->send_json_text("1"));
  EXPECT_TRUE(sink->got.empty());
}

TEST(Args, ChannelReferenceMustBeOne) {
  // In turn: a bare number, an object without $channel, a negative id and an absent key.
  for (std::string_view bad : {R"({"c":1})", R"({"c":{"id":1}})", R"({"c":{"$channel":-1}})", R"({})"})
    EXPECT_FALSE(args_of(bad).channel("c").ok()) << bad;
}

TEST(CommandTable, NamesMatchExactly) {
  CommandTable t;
  t.add("app_state", Run::Async, [](Call&) -> CommandResult { return Answer::null(); });
  EXPECT_NE(t.find("app_state"), nullptr);
  // Differences in case, a trailing space, a shorter, a longer and an empty name must all miss.
  for (std::string_view other : {"App_state", "app_state ", "app_stat", "app_statex", ""})
    EXPECT_EQ(t.find(other), nullptr) << other;
}

TEST(Answer, TextsAreJson) {
  EXPECT_EQ(Answer::string("a\"b").json(), R"("a\"b")");
  EXPECT_EQ(Failure::string("reentry_locked").json, R"("reentry_locked")");
  EXPECT_EQ(Answer::null().json(), "null");
  EXPECT_TRUE(Answer::bytes({1, 2}).is_bytes());
}

}  // namespace command_test
}  // namespace talvir::desktop::shell
