// Wire and stored forms: chat messages, attachment references, stored rows
// and journal records.
#include <gtest/gtest.h>

#include <string>

#include "chat/attachment_ref.h"
#include "chat/feed_record.h"
#include "chat/message.h"
#include "chat/persisted_row.h"

namespace talvir::chat {
namespace records_test {

std::string bytes_json(int n, int value) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(value);
  return s + "]";
}

ParticipantId pid(uint8_t last) {
  std::array<uint8_t, 16> b{};
  b[15] = last;
  return ParticipantId(b);
}

Result<DialogMessageV1, ChatError> decode(const std::string& s) { return decode_v1(as_bytes(s)); }

const std::string kPeer = bytes_json(16, 7);
std::string four_keys() {
  return R"({"peer_pid_bytes":)" + kPeer + R"(,"text":"hi","sent_at_unix":5,"client_txn_id":9})";
}

std::string descriptor(const std::string& extra = "", bool drop_frame_count = false) {
  std::string d = R"({"attachment_id":)" + bytes_json(16, 1) +
                  R"(,"kind":1,"size":10,"mime":"image/png","filename":"a.png","handle":"h","download_capability":"c",)"
                  R"("expires_unix":100,"generation":0,"dek":)" +
                  bytes_json(32, 2) + R"(,"stream_nonce":)" + bytes_json(7, 3) + R"(,"part_count":1)";
  if (!drop_frame_count) d += R"(,"frame_count":1)";
  return d + extra + "}";
}

std::string with_attachments(const std::string& list) {
  return R"({"peer_pid_bytes":)" + kPeer + R"(,"text":"","sent_at_unix":5,"client_txn_id":9,"attachments":)" + list +
         "}";
}

TEST(DialogMessageV1, FourKeysTakeDefaultsAndEncodeWritesAllSeven) {
  auto m = decode(four_keys());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->kind, MessageKind::Plain);
  EXPECT_TRUE(m->attachments.empty());
  EXPECT_FALSE(m->caption_is_generated);
  auto out = encode_v1(*m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(to_string(*out), R"({"peer_pid_bytes":)" + kPeer +
                                 R"(,"text":"hi","sent_at_unix":5,"client_txn_id":9,"kind":"Plain","attachments":[],)"
                                 R"("caption_is_generated":false})");
}

TEST(DialogMessageV1, AcceptedForms) {
  const std::string same[] = {
      R"( { "client_txn_id" : 9 , "sent_at_unix":5, "extra":{"x":[1,2]}, "text":"hi", "peer_pid_bytes":)" + kPeer +
          "}\n",
      "[" + kPeer + R"(,"hi",5,9])",
      "[" + kPeer + R"(,"hi",5,9,"Plain",[],false])",
      R"({"peer_pid_bytes":)" + kPeer + R"(,"text":"hi","sent_at_unix":5,"client_txn_id":9,"kind":{"Plain":null}})",
  };
  auto base = decode(four_keys());
  ASSERT_TRUE(base.ok());
  for (const auto& s : same) {
    auto m = decode(s);
    ASSERT_TRUE(m.ok()) << s;
    EXPECT_EQ(*m, *base) << s;
  }
}

TEST(DialogMessageV1, RefusedForms) {
  const std::string p = R"({"peer_pid_bytes":)";
  const std::string tail = R"(,"text":"hi","sent_at_unix":5,"client_txn_id":9)";
  const std::string refused[] = {
      p + kPeer + R"(,"text":"hi","text":"again","sent_at_unix":5,"client_txn_id":9})",  // repeated key
      p + bytes_json(15, 7) + tail + "}",
      p + bytes_json(17, 7) + tail + "}",
      p + "[256" + bytes_json(15, 7).replace(0, 1, ",") + tail + "}",
      p + "[-1" + bytes_json(15, 7).replace(0, 1, ",") + tail + "}",
      p + kPeer + R"(,"text":"hi","sent_at_unix":5.0,"client_txn_id":9})",
      p + kPeer + R"(,"text":"hi","sent_at_unix":1e3,"client_txn_id":9})",
      p + kPeer + R"(,"text":"hi","sent_at_unix":18446744073709551616,"client_txn_id":9})",
      p + kPeer + tail + R"(,"kind":"plain"})",
      p + kPeer + tail + R"(,"kind":null})",
      p + kPeer + tail + R"(,"attachments":null})",
      p + kPeer + R"(,"sent_at_unix":5,"client_txn_id":9})",  // no text
      "[" + kPeer + R"(,"hi",5])",
      "[" + kPeer + R"(,"hi",5,9,"Plain",[],false,1])",
      four_keys() + "x",
      four_keys() + "{}",
      "",
      with_attachments("[" + descriptor("", true) + "]"),  // descriptor without frame_count
      with_attachments(R"([[1,2]])"),                      // descriptor as an array
      with_attachments("[" + descriptor(R"(,"handle":"again")") + "]"),
      with_attachments("[" + descriptor(R"(,"size":11)") + "]"),
  };
  for (const auto& s : refused) {
    auto m = decode(s);
    ASSERT_FALSE(m.ok()) << s;
    EXPECT_EQ(m.error(), (ChatError{ChatErrorKind::BadMessage, texts::kDecodeFailed})) << s;
    EXPECT_TRUE(m.error().text.starts_with("decode_v1")) << s;
  }
}

TEST(DialogMessageV1, DescriptorReadsReferenceInlineAndIgnoresOtherKeys) {
  auto m = decode(with_attachments("[" + descriptor(R"(,"later_key":{"a":1})") + "]"));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->attachments.size(), 1u);
  const auto& d = m->attachments[0];
  EXPECT_EQ(d.reference.kind, 1);
  EXPECT_EQ(d.reference.filename, "a.png");
  EXPECT_FALSE(d.reference.blurhash);
  EXPECT_FALSE(d.reference.duration_secs);
  EXPECT_FALSE(d.reference.width);
  EXPECT_FALSE(d.reference.height);
  EXPECT_EQ(d.dek[31], 2);
  EXPECT_EQ(d.stream_nonce[6], 3);
  // Written back flat: reference keys first, then the descriptor's own.
  auto out = encode_v1(*m);
  ASSERT_TRUE(out.ok());
  std::string s = to_string(*out);
  EXPECT_NE(s.find(R"("blurhash":null,"duration_secs":null,"width":null,"height":null,"handle":"h")"),
            std::string::npos);
  auto again = decode_v1(*out);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *m);
}

TEST(DialogMessageV1, TextEscapesRoundTrip) {
  DialogMessageV1 m;
  m.peer_pid_bytes = pid(1);
  m.text = "a\"b\\c\nd\x01 ж";
  m.kind = MessageKind::Priority;
  auto out = encode_v1(m);
  ASSERT_TRUE(out.ok());
  std::string s = to_string(*out);
  EXPECT_NE(s.find(R"("text":"a\"b\\c\nd\u0001 ж")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("kind":"Priority")"), std::string::npos);
  auto back = decode_v1(*out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

// The direct reading must give what the parsed one gives, or leave the
// bytes to it: it may never accept what the parsed one refuses, nor read a
// field otherwise. `direct`: the form it reads itself, so that the parse it
// saves stays saved.
TEST(DialogMessageV1, DirectReadingAgreesWithTheParsedOne) {
  using namespace std::string_literals;
  const std::string p = R"({"peer_pid_bytes":)" + kPeer;
  const std::string tail = R"(,"sent_at_unix":5,"client_txn_id":9})";
  const std::string all = R"(,"kind":"Priority","attachments":[ ],"caption_is_generated":true})";
  const std::string pid16 = "[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,";
  struct Case {
    std::string text;
    bool direct;
  };
  const Case cases[] = {
      {four_keys(), true},
      {" \t\r\n" + four_keys() + " \n", true},
      {R"({ "client_txn_id" : 9 , "text" : "hi" , "sent_at_unix" : 5 , "peer_pid_bytes" : [ 7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7 ] })",
       true},
      {p + R"(,"text":"a\"b\\c\/d\b\f\n\r\t\u0001\u00e9\u20AC")" + tail, true},
      {p + ",\"text\":\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"" + tail, true},
      {p + R"(,"text":"hi","sent_at_unix":0,"client_txn_id":18446744073709551615})", true},
      {p + R"(,"text":"","sent_at_unix":5,"client_txn_id":9)" + all, true},
      {p + R"(,"text":"\ud83d\ude00")" + tail, false},  // a surrogate pair
      {p + R"(,"text":"\ud83d")" + tail, false},        // a lone surrogate
      {p + R"(,"text":"\udc00x")" + tail, false},
      {p + R"(,"text":"\u12")" + tail, false},
      {p + R"(,"text":"\x")" + tail, false},
      {p + ",\"text\":\"\xc3\"" + tail, false},              // a cut sequence
      {p + ",\"text\":\"\xc0\xaf\"" + tail, false},          // an overlong
      {p + ",\"text\":\"\xed\xa0\x80\"" + tail, false},      // an encoded surrogate
      {p + ",\"text\":\"\xf4\x90\x80\x80\"" + tail, false},  // beyond U+10FFFF
      {p + ",\"text\":\"a\nb\"" + tail, false},              // a raw control
      {p + ",\"text\":\"a\0b\""s + tail, false},
      {p + R"(,"text":"hi","sent_at_unix":18446744073709551616,"client_txn_id":9})", false},
      {p + R"(,"text":"hi","sent_at_unix":05,"client_txn_id":9})", false},
      {p + R"(,"text":"hi","sent_at_unix":-0,"client_txn_id":9})", false},
      {p + R"(,"text":"hi","sent_at_unix":5.0,"client_txn_id":9})", false},
      {p + R"(,"text":"hi","sent_at_unix":5e0,"client_txn_id":9})", false},
      {p + R"(,"text":"hi","sent_at_unix":5E0,"client_txn_id":9})", false},
      {p + R"(,"text":"hi","sent_at_unix":5,"client_txn_id":9,"kind":"priority"})", false},
      {p + R"(,"text":"hi","sent_at_unix":5,"client_txn_id":9,"kind":{"Priority":null}})", false},
      {p + R"(,"text":"hi","sent_at_unix":5,"client_txn_id":9,"caption_is_generated":truex})", false},
      {p + R"(,"text":"hi","sent_at_unix":5,"client_txn_id":9,"caption_is_generated":null})", false},
      {p + R"(,"text":"hi","sent_at_unix":5,"client_txn_id":9,"attachments":[1]})", false},
      {with_attachments("[" + descriptor() + "]"), false},
      {p + R"(,"text":"hi","text":"hi")" + tail, false},
      {p + R"(,"te\u0078t":"hi")" + tail, false},
      {p + R"(,"text":"hi","other":1)" + tail, false},
      {p + R"(,"text":"hi")" + tail + " x", false},
      {p + R"(,"text":"hi")" + tail + "}", false},
      {p + R"(,"text":"hi",)" + tail, false},
      {p + R"(,"text":"hi","sent_at_unix":5})", false},
      {R"({"peer_pid_bytes":)" + pid16 + R"(256],"text":"hi")" + tail, false},
      {R"({"peer_pid_bytes":)" + pid16 + R"(07],"text":"hi")" + tail, false},
      {R"({"peer_pid_bytes":)" + pid16 + R"(7,7],"text":"hi")" + tail, false},
      {R"({"peer_pid_bytes":)" + pid16 + R"(],"text":"hi")" + tail, false},
      {"\xef\xbb\xbf" + four_keys(), false},
      {"[" + kPeer + R"(,"hi",5,9])", false},
      {"{}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto d = detail::decode_v1_direct(as_bytes(c.text));
    const auto parsed = detail::decode_v1_parsed(as_bytes(c.text));
    EXPECT_EQ(d.has_value(), c.direct) << c.text;
    EXPECT_EQ(decode(c.text).ok(), parsed.ok()) << c.text;
    if (!d) continue;
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(*d, *parsed) << c.text;
  }
  // Whatever the encoder writes without attachments is read directly.
  DialogMessageV1 m;
  m.peer_pid_bytes = pid(200);
  m.text = "a\"b\\c\nd\x01\x1f \xd0\xb6 \xf0\x9f\x98\x80";
  m.sent_at_unix = UINT64_MAX;
  m.kind = MessageKind::Priority;
  m.caption_is_generated = true;
  const auto out = encode_v1(m);
  ASSERT_TRUE(out.ok());
  const auto d = detail::decode_v1_direct(*out);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, m);
}

// ---- AttachmentRef ----

const std::string kRefHead =
    R"({"attachment_id":)" + bytes_json(16, 4) + R"(,"kind":7,"size":3,"mime":"","filename":"")";

TEST(AttachmentRef, NullOptionalsEqualAbsentAndWriteAllNine) {
  auto a = read_attachment_ref(*parse_json(kRefHead + "}"));
  auto b = read_attachment_ref(
      *parse_json(kRefHead + R"(,"blurhash":null,"duration_secs":null,"width":null,"height":null})"));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->kind, 7);
  EXPECT_EQ(
      attachment_ref_json(*a),
      R"({"attachment_id":)" + bytes_json(16, 4) +
          R"(,"kind":7,"size":3,"mime":"","filename":"","blurhash":null,"duration_secs":null,"width":null,"height":null})");
}

TEST(AttachmentRef, ValueRules) {
  struct Case {
    std::string json;
    bool ok;
  };
  const std::string id = bytes_json(16, 4);
  const Case cases[] = {
      {kRefHead + R"(,"width":0})", true},
      {kRefHead + R"(,"duration_secs":4294967295})", true},
      {kRefHead + R"(,"duration_secs":4294967296})", false},
      {kRefHead + R"(,"size":4})", false},  // repeated key
      {kRefHead + R"(,"other":[1]})", true},
      {R"({"attachment_id":)" + id + R"(,"kind":256,"size":3,"mime":"","filename":""})", false},
      {R"({"attachment_id":)" + id + R"(,"kind":-1,"size":3,"mime":"","filename":""})", false},
      {R"({"attachment_id":"04040404040404040404040404040404","kind":1,"size":3,"mime":"","filename":""})", false},
      {R"({"attachment_id":)" + id + R"(,"kind":1,"size":3,"mime":null,"filename":""})", false},
      {"[" + id + R"(,1,3,"m","f"])", true},
      {"[" + id + R"(,1,3,"m"])", false},
      {"[" + id + R"(,1,3,"m","f","b",1,2,3,4])", false},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(read_attachment_ref(*v).ok(), c.ok) << c.json;
  }
  auto w0 = read_attachment_ref(*parse_json(kRefHead + R"(,"width":0})"));
  ASSERT_TRUE(w0.ok());
  EXPECT_EQ(w0->width, std::optional<uint32_t>(0));
  auto arr = read_attachment_ref(*parse_json("[" + id + R"(,1,3,"m","f"])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_FALSE(arr->blurhash || arr->duration_secs || arr->width || arr->height);
}

// ---- PersistedRow ----

PersistedRow sample_row() {
  PersistedRow r;
  r.id = MessageId(std::array<uint8_t, 16>{0xab, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15});
  r.pair_lo = pid(1);
  r.pair_hi = pid(2);
  r.sender = pid(2);
  r.client_txn_id = 42;
  r.kind = 1;
  r.text = "hello";
  r.sent_at_unix = 100;
  r.received_at_unix = 101;
  r.status = 3;
  AttachmentRef a;
  a.attachment_id = AttachmentId(std::array<uint8_t, 16>{9});
  a.mime = "text/plain";
  a.blurhash = "LKO2";
  r.attachments.push_back(a);
  return r;
}

TEST(PersistedRow, WrittenFormAndRoundTrip) {
  PersistedRow r;
  r.pair_hi = pid(2);
  EXPECT_EQ(persisted_row_json(r),
            R"({"id":"00000000-0000-0000-0000-000000000000","group_id":"00000000-0000-0000-0000-000000000000",)"
            R"("pair_lo":"00000000-0000-0000-0000-000000000000","pair_hi":"00000000-0000-0000-0000-000000000002",)"
            R"("sender":"00000000-0000-0000-0000-000000000000","client_txn_id":0,"kind":0,"text":"","sent_at_unix":0,)"
            R"("received_at_unix":null,"status":0,"is_read":false,"acknowledged":false,"attachments":[]})");
  PersistedRow s = sample_row();
  auto back = read_persisted_row(*parse_json(persisted_row_json(s)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

std::string row_with(const std::string& replace_key, const std::string& replacement) {
  std::string s = persisted_row_json(sample_row());
  size_t at = s.find("\"" + replace_key + "\":");
  size_t end = s.find_first_of(",}", s.find(':', at));
  if (replace_key == "attachments") end = s.size() - 1;
  s.replace(at, end - at, replacement);
  return s;
}

TEST(PersistedRow, ReadingRules) {
  struct Case {
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {row_with("received_at_unix", R"("received_at_unix":null)"), true},
      {row_with("acknowledged", R"("later":[{"x":1}])"), false},  // acknowledged missing
      {row_with("status", R"("status":255)"), true},
      {row_with("status", R"("status":256)"), false},
      {row_with("kind", R"("kind":255)"), true},
      {row_with("id", R"("id":"AB010203040546078809 0A0B0C0D0E0F")"), false},
      {row_with("id", R"("id":"ab010203-0405-4607-8809-0a0b0c0d0e0")"), false},  // 35 characters
      {row_with("id", R"("id":[171,1,2,3,4,5,70,7,136,9,10,11,12,13,14,15])"), false},
      {row_with("text", R"("text":"x","text":"y")"), false},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(read_persisted_row(*v).ok(), c.ok) << c.json;
  }
}

TEST(PersistedRow, AbsentOptionalsAndUuidForms) {
  std::string no_time = row_with("received_at_unix", R"("x_future":{"nested":[1,2]})");
  auto a = read_persisted_row(*parse_json(no_time));
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->received_at_unix);
  EXPECT_NE(persisted_row_json(*a).find(R"("received_at_unix":null)"), std::string::npos);

  std::string s = persisted_row_json(sample_row());
  s.replace(s.find(",\"attachments\""), std::string::npos, "}");
  auto b = read_persisted_row(*parse_json(s));
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->attachments.empty());
  EXPECT_NE(persisted_row_json(*b).find(R"("attachments":[])"), std::string::npos);

  const std::string forms[] = {"ab010203-0405-4607-8809-0a0b0c0d0e0f", "AB010203-0405-4607-8809-0A0B0C0D0E0F",
                               "ab0102030405460788090a0b0c0d0e0f", "{ab010203-0405-4607-8809-0a0b0c0d0e0f}",
                               "urn:uuid:ab010203-0405-4607-8809-0a0b0c0d0e0f"};
  for (const auto& f : forms) {
    auto id = parse_any_uuid(f);
    ASSERT_TRUE(id) << f;
    EXPECT_EQ(MessageId(*id), sample_row().id) << f;
  }
  EXPECT_FALSE(parse_any_uuid("ab010203-0405-4607-8809-0a0b0c0d0e0g"));
  EXPECT_FALSE(parse_any_uuid("ab0102030405460788090a0b0c0d0e0"));
}

TEST(PersistedRow, ArrayForm) {
  const std::string u = R"("00000000-0000-0000-0000-000000000001")";
  std::string head = "[" + u + "," + u + "," + u + "," + u + "," + u + R"(,1,0,"t",5,null,3,false,false)";
  EXPECT_TRUE(read_persisted_row(*parse_json(head + "]")).ok());
  EXPECT_TRUE(read_persisted_row(*parse_json(head + ",[]]")).ok());
  EXPECT_FALSE(read_persisted_row(*parse_json(head + ",[],1]")).ok());
  std::string twelve = "[" + u + "," + u + "," + u + "," + u + "," + u + R"(,1,0,"t",5,null,3,false])";
  EXPECT_FALSE(read_persisted_row(*parse_json(twelve)).ok());
}

// ---- FeedRecord ----

Result<FeedRecord, JsonError> feed(const std::string& s) { return read_feed_record_json(as_bytes(s)); }

TEST(FeedRecord, WrittenForms) {
  EXPECT_EQ(
      write_feed_record_json(feed::Read{pid(1), pid(2)}),
      R"({"Read":{"pair_lo":"00000000-0000-0000-0000-000000000001","pair_hi":"00000000-0000-0000-0000-000000000002"}})");
  EXPECT_EQ(write_feed_record_json(feed::PurgePlain{}), R"("PurgePlain")");
  EXPECT_EQ(write_feed_record_json(feed::AckTxn{pid(3), 77}),
            R"({"AckTxn":{"sender":"00000000-0000-0000-0000-000000000003","txn":77}})");
}

TEST(FeedRecord, EveryVariantRoundTrips) {
  MessageId id(std::array<uint8_t, 16>{1, 2, 3});
  const FeedRecord all[] = {
      feed::Msg{sample_row()},
      feed::Status{id, pid(1), pid(2), 4},
      feed::Read{pid(1), pid(2)},
      feed::Ack{id, pid(1), pid(2)},
      feed::AckTxn{pid(2), 18446744073709551615ULL},
      feed::Cancel{id, pid(1), pid(2)},
      feed::PurgePair{pid(1), pid(2)},
      feed::PurgePlain{},
  };
  for (const auto& r : all) {
    std::string s = write_feed_record_json(r);
    auto back = feed(s);
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, r) << s;
  }
}

TEST(FeedRecord, ReadingRules) {
  const std::string lo = R"("00000000-0000-0000-0000-000000000001")";
  const std::string hi = R"("00000000-0000-0000-0000-000000000002")";
  struct Case {
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {R"("PurgePlain")", true},
      {R"({"PurgePlain":null})", true},
      {R"({"PurgePlain":{}})", false},
      {R"("Status")", false},
      {R"("Purgeplain")", false},
      {R"({"Statsu":{}})", false},
      {R"({})", false},
      {R"({"Read":{"pair_lo":)" + lo + R"(,"pair_hi":)" + hi + R"(},"Ack":null})", false},
      {R"({"Read":{"pair_hi":)" + hi + R"(,"pair_lo":)" + lo + R"(,"note":[{"a":null}]}})", true},
      {R"({"Read":{"pair_lo":)" + lo + R"(}})", false},
      {R"({"Read":{"pair_lo":)" + lo + R"(,"pair_lo":)" + lo + R"(,"pair_hi":)" + hi + "}}", false},
      {R"({"Read":[)" + lo + "," + hi + "]}", true},
      {R"({"Read":[)" + lo + "," + hi + "," + hi + "]}", false},
      {R"({"Read":")" + std::string("x") + R"("})", false},
      {R"({"AckTxn":[)" + lo + ",5]}", true},
      {R"({"AckTxn":[)" + lo + "]}", false},
      {R"({"AckTxn":[)" + lo + ",-5]}", false},
      {R"({"Status":{"id":)" + lo + R"(,"pair_lo":)" + lo + R"(,"pair_hi":)" + hi + R"(,"status":9}})", true},
      {R"({"Status":{"id":)" + lo + R"(,"pair_lo":)" + lo + R"(,"pair_hi":)" + hi + R"(,"status":256}})", false},
      {R"({"Status":{"id":)" + lo + R"(,"pair_lo":)" + lo + R"(,"pair_hi":)" + hi + R"(,"status":1.0}})", false},
      {R"({"Read":{"pair_lo":1,"pair_hi":)" + hi + "}}", false},
      {R"({"Read":{"pair_lo":"nope","pair_hi":)" + hi + "}}", false},
      {R"("PurgePlain")"
       "\n",
       true},
      {R"("PurgePlain")"
       "x",
       false},
      {"5", false},
      {"[]", false},
      {"null", false},
      {"true", false},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(c.json).ok(), c.ok) << c.json;
}

TEST(FeedRecord, UuidFormsAreReadAndWrittenCanonical) {
  auto r =
      feed(R"({"Cancel":{"id":"{AB010203-0405-4607-8809-0A0B0C0D0E0F}","pair_lo":"00000000000000000000000000000001",)"
           R"("pair_hi":"urn:uuid:00000000-0000-0000-0000-000000000002"}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(
      write_feed_record_json(*r),
      R"({"Cancel":{"id":"ab010203-0405-4607-8809-0a0b0c0d0e0f","pair_lo":"00000000-0000-0000-0000-000000000001",)"
      R"("pair_hi":"00000000-0000-0000-0000-000000000002"}})");
}

}  // namespace records_test
}  // namespace talvir::chat
