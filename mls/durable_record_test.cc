#include "mls/durable_record.h"

#include <gtest/gtest.h>

namespace talvir::mls {
namespace durable_record_test {

// Pins the JSON form of the durable incoming and outbound records: what the writers emit, what the
// readers accept or refuse, and which strings pass as delivery keys. Two sample builders feed the
// exact-text and round-trip tests, while the reader tests use hand-written JSON, so a mistake
// shared by writer and reader still shows. The readers judge shape and number ranges only: they
// take version 2 and the key "k", and the key rule is tested apart from them at the end.
std::string text_of(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// 64 hex digits, so it also meets the rule that DeliveryKeyRule checks.
const std::string kKey(64, 'a');
// A default retry with all seven members spelled out. The writer must emit exactly this text for
// an untouched record, so a new member or a changed default has to be entered here too.
const std::string kRetry =
    R"({"attempts":0,"refresh_used":false,"not_before_millis":0,"rejected":false,"accepted":false,)"
    R"("require_current_attempt":false,"terminal":false})";

DurableIncoming sample_incoming() {
  DurableIncoming r;
  r.delivery_key = kKey;
  r.group_id = Bytes(16, 1);
  r.sender_pid = Bytes(16, 2);
  // 0, 255 and 10 cover both ends of a byte and one, two and three digits. The zero also shows
  // that plaintext is not cut at a NUL.
  r.plaintext = SecretBytes{0, 255, 10};
  r.writes.push_back(StagedWrite{"x", Bytes{1, 2}, SecretBytes{}});
  r.writes.push_back(StagedWrite{"g_01.state", Bytes{9}, SecretBytes{3, 4}});
  return r;
}

DurableOutbound sample_outbound() {
  DurableOutbound r;
  r.delivery_key = kKey;
  r.group_id = Bytes(16, 1);
  r.ciphertext = Bytes{5, 6};
  // 2^64 - 1, the largest value of the field. A reader that went through a double would round it
  // and fail the round trip.
  r.sequence = 18446744073709551615u;
  r.expires_at = 77;
  r.grant = Bytes{8};
  // The quotes in the second name make the writer escape and the reader unescape.
  r.recipients = recipient_pairs({"p_ab", "p_\"q\""});
  // Values go in the member order of kRetry. 255 is the largest count of attempts that reads back,
  // since 256 is refused in ReaderTable.
  r.retry = OutboundRetry{255, true, 1234, true, true, false, true};
  return r;
}

TEST(DurableRecord, WriterIsCompactAndInDeclarationOrder) {
  EXPECT_EQ(text_of(write_durable_incoming(sample_incoming())),
            R"({"version":1,"delivery_key":")" + kKey +
                R"(","group_id":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"sender_pid":[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2],)"
                R"("plaintext":[0,255,10],"writes":[{"name":"x","aad":[1,2],"plaintext":[]},)"
                R"({"name":"g_01.state","aad":[9],"plaintext":[3,4]}]})");
  // Only the key and one recipient are set, so the expected text also pins the defaults: version
  // 1, empty arrays, zero numbers, and false as the flag paired with a recipient.
  DurableOutbound fresh;
  fresh.delivery_key = kKey;
  fresh.recipients = recipient_pairs({"m"});
  EXPECT_EQ(text_of(write_durable_outbound(fresh)),
            R"({"version":1,"delivery_key":")" + kKey +
                R"(","group_id":[],"ciphertext":[],"sequence":0,"expires_at":0,"grant":[],"recipients":[["m",false]],)"
                R"("retry":)" +
                kRetry + R"(,"writes":[]})");
}

TEST(DurableRecord, WritingAndReadingGivesTheSameRecord) {
  auto in = sample_incoming();
  auto back_in = read_durable_incoming(write_durable_incoming(in));
  ASSERT_TRUE(back_in.ok()) << back_in.error().to_string();
  EXPECT_EQ(*back_in, in);
  auto out = sample_outbound();
  // sample_outbound has no staged writes; borrowing these takes the outbound redo list through the
  // round trip as well.
  out.writes = in.writes;
  auto back_out = read_durable_outbound(write_durable_outbound(out));
  ASSERT_TRUE(back_out.ok()) << back_out.error().to_string();
  EXPECT_EQ(*back_out, out);
}

// What the reader accepts and refuses. The incoming and outbound templates
// are complete records; each case edits one of them.
TEST(DurableRecord, ReaderTable) {
  // The plaintext must stay last and be exactly `[3]`: the byte cases cut the final three
  // characters and put their own array there, so `"plaintext":[3]` becomes `"plaintext":[256]`.
  // `writes` is left off so that a case can omit it.
  const std::string in_fields = R"("version":1,"delivery_key":"k","group_id":[1],"sender_pid":[2],"plaintext":[3])";
  const std::string in = "{" + in_fields + R"(,"writes":[]})";
  // Stops before `retry` and `writes`, because an object may lack the first but not the second.
  const std::string out_head =
      R"("version":1,"delivery_key":"k","group_id":[1],"ciphertext":[4],"sequence":5,"expires_at":6,"grant":[],)"
      R"("recipients":[["a",true]])";
  struct Case {
    const char* what;
    bool outbound;
    std::string json;
    std::string refusal;  // empty: accepted
  };
  // A record may also be an array, read by position. Too few values give "invalid length", while a
  // surplus one gives "trailing characters", as the reader expects the closing bracket there. In a
  // retry only the last three flags may be absent, in either form.
  const Case cases[] = {
      {"incoming object", false, in, ""},
      {"white space around and inside", false, " \t\r\n" + in + " \n", ""},
      {"members in another order", false,
       R"({"writes":[],"plaintext":[3],"sender_pid":[2],"group_id":[1],)"
       R"("delivery_key":"k","version":1})",
       ""},
      {"unknown member skipped", false, "{" + in_fields + R"(,"note":{"a":[1,{"b":null}]},"writes":[]})", ""},
      {"unknown member inside a staged write", false,
       "{" + in_fields + R"(,"writes":[{"name":"x","note":7,"aad":[],"plaintext":[]}]})", ""},
      {"repeated member", false, "{" + in_fields + R"(,"plaintext":[3],"writes":[]})", "duplicate field `plaintext`"},
      {"missing writes", false, "{" + in_fields + "}", "missing field `writes`"},
      {"array of six values", false, R"([1,"k",[1],[2],[3],[]])", ""},
      {"array of five values", false, R"([1,"k",[1],[2],[3]])", "invalid length 5"},
      {"array of seven values", false, R"([1,"k",[1],[2],[3],[],0])", "trailing characters"},
      {"characters after the value", false, in + "x", "trailing characters"},
      {"a string is no record", false, R"("record")", "invalid type"},
      {"byte 256", false, "{" + in_fields.substr(0, in_fields.size() - 3) + R"([256],"writes":[]})", "256"},
      {"byte -1", false, "{" + in_fields.substr(0, in_fields.size() - 3) + R"([-1],"writes":[]})", "-1"},
      {"byte 1.5", false, "{" + in_fields.substr(0, in_fields.size() - 3) + R"([1.5],"writes":[]})", "1.5"},
      {"empty byte array", false, "{" + in_fields.substr(0, in_fields.size() - 3) + R"([],"writes":[]})", ""},
      {"version above u16", false, R"([65536,"k",[1],[2],[3],[]])", "65536"},
      {"version 2 reads", false, R"([2,"k",[1],[2],[3],[]])", ""},
      {"outbound without retry", true, "{" + out_head + R"(,"writes":[]})", ""},
      {"outbound without writes", true, "{" + out_head + R"(,"retry":)" + kRetry + "}", "missing field `writes`"},
      {"retry without its last three flags", true,
       "{" + out_head +
           R"(,"retry":{"attempts":1,"refresh_used":false,"not_before_millis":2,"rejected":true},)"
           R"("writes":[]})",
       ""},
      {"retry without rejected", true,
       "{" + out_head + R"(,"retry":{"attempts":1,"refresh_used":false,"not_before_millis":2},"writes":[]})",
       "missing field `rejected`"},
      {"retry as a four-value array", true, "{" + out_head + R"(,"retry":[1,false,2,true],"writes":[]})", ""},
      {"attempts above u8", true,
       "{" + out_head +
           R"(,"retry":{"attempts":256,"refresh_used":false,"not_before_millis":2,"rejected":true},)"
           R"("writes":[]})",
       "256"},
      {"recipient of one value", true,
       R"({"version":1,"delivery_key":"k","group_id":[],"ciphertext":[],"sequence":0,"expires_at":0,"grant":[],)"
       R"("recipients":[["a"]],"writes":[]})",
       "invalid length 1"},
      {"recipient of three values", true,
       R"({"version":1,"delivery_key":"k","group_id":[],"ciphertext":[],"sequence":0,"expires_at":0,"grant":[],)"
       R"("recipients":[["a",false,1]],"writes":[]})",
       "trailing characters"},
      {"outbound array without retry and writes", true, R"([1,"k",[],[],0,0,[],[]])", "invalid length 8"},
      {"negative sequence", true,
       R"({"version":1,"delivery_key":"k","group_id":[],"ciphertext":[],"sequence":-1,"expires_at":0,"grant":[],)"
       R"("recipients":[],"writes":[]})",
       "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays empty when the read succeeds, so a wrongly refused record fails below with its error
    // text printed.
    std::string refusal;
    if (c.outbound) {
      auto r = read_durable_outbound(as_bytes(c.json));
      if (!r.ok()) refusal = r.error().to_string();
    } else {
      auto r = read_durable_incoming(as_bytes(c.json));
      if (!r.ok()) refusal = r.error().to_string();
    }
    // Accepted cases need their own branch: searching for an empty string succeeds in any text, so
    // the check below would pass whatever the reader said.
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
  }
}

TEST(DurableRecord, DefaultsAndValuesAsRead) {
  auto r = read_durable_outbound(
      as_bytes(R"({"version":1,"delivery_key":"k","group_id":[1],"ciphertext":[4],"sequence":18446744073709551615,)"
               R"("expires_at":6,"grant":[],"recipients":[["a",true]],)"
               R"("retry":{"attempts":3,"refresh_used":true,"not_before_millis":9,"rejected":true},"writes":[]})"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->sequence, 18446744073709551615u);
  EXPECT_EQ(r->recipients, (std::vector<RecipientPair>{{"a", true}}));
  // The JSON gives four members; the three flags after `rejected` come out false.
  EXPECT_EQ(r->retry, (OutboundRetry{3, true, 9, true, false, false, false}));
  // All ten values are present here, so the length is right and the refusal comes from the ninth,
  // the empty `retry`, which lacks its four required values.
  auto bare = read_durable_outbound(as_bytes(R"([1,"k",[1],[4],0,0,[],[],[],[]])"));
  EXPECT_FALSE(bare.ok()) << "a retry of no values is refused";
  auto no_retry = read_durable_outbound(as_bytes(
      R"({"version":1,"delivery_key":"k","group_id":[],"ciphertext":[],"sequence":0,"expires_at":0,"grant":[],)"
      R"("recipients":[],"writes":[]})"));
  ASSERT_TRUE(no_retry.ok());
  // Leaving out `retry` altogether gives the default, unlike the empty array above.
  EXPECT_EQ(no_retry->retry, OutboundRetry{});
}

TEST(DurableRecord, DeliveryKeyRule) {
  const std::string hex = "0123456789abcdef";
  // A digit followed by 63 capitals, so that both kinds are accepted in one key.
  std::string upper = std::string(64, 'A');
  upper[0] = '9';
  struct Case {
    std::string key;
    bool ok;
  };
  // The lengths sit one below and one above 64. The two keys with a bad last character have the
  // right length, so only that character can refuse them: `g` follows `f` and `/` comes just
  // before `0` in ASCII, which catches a range check that is off by one.
  const Case cases[] = {
      {hex + hex + hex + hex, true},
      {upper, true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + "/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_delivery_key(c.key), c.ok) << c.key;
}

}  // namespace durable_record_test
}  // namespace talvir::mls
