// talvir-fuzz-seeds ROOT: writes a few valid inputs for every fuzzer, made by
// the encoders whose readers it fuzzes, to ROOT/<folder>/fuzz_seeds/<fuzzer>/.
// A fuzzer that starts from them reaches the checks behind the magic bytes,
// lengths and MACs at once instead of guessing its way there. Randomness comes
// from a fixed seed, so that the same code writes the same files.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/rng.h"
#include "base/test_ids.h"
#include "call/rtc/rtcp.h"
#include "call/rtc/rtp.h"
#include "call/rtc/sdp.h"
#include "call/turn/stun.h"
#include "call/turn/url.h"
#include "chat/feed_record.h"
#include "chat/message.h"
#include "core/bridge/call/frames.h"
#include "core/bridge/call/service.h"
#include "core/bridge/messaging/meta_records.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/net/status.h"
#include "core/bridge/net/wake_client.h"
#include "core/bridge/net/wake_http.h"
#include "core/bridge/records/action_dto.h"
#include "core/transfer/parcel_receive.h"
#include "data_erase/journal.h"
#include "mls/protocol/group.h"
#include "mls/protocol/messages.h"
#include "mls/protocol/testing/memory_storage.h"
#include "parcel/manifest.h"
#include "updater/minisign.h"
#include "updater/release.h"
#include "updater/semver.h"
#include "updater/url.h"

namespace talvir {
namespace {

namespace fsys = std::filesystem;
using test_ids::tagged;

// One input for a fuzzer. The name serves twice: main makes it the file name under the corpus
// directory, and the checks put it in their failure message. It must be unique within a corpus, or
// the later seed would be written to the path of the earlier one.
struct Seed {
  std::string name;
  Bytes bytes;
};

// All seeds of one fuzzer. main joins the two strings to folder/fuzz_seeds/fuzzer, so corpora may
// share a folder, as the three under call/rtc do, as long as their fuzzer names differ.
struct Corpus {
  std::string folder;  // of the fuzzer's source, from the root
  std::string fuzzer;
  std::vector<Seed> seeds;
};

// Ends the process with status 1. Being noreturn, it lets both must overloads take the value right
// after the test, with no other branch. The builders all run before main writes its first file, so
// a failure in one of them leaves ROOT untouched.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "talvir-fuzz-seeds: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the program. Plain auto returns the value itself rather than a
// reference into r, which is gone once the call returns. It also serves calls wanted just for
// their success, such as apply_pending_commit.
template <class R>
auto must(R r, const std::string& what) {
  if (!r.ok()) fail(what);
  return std::move(r).value();
}

// The same for std::optional, which has no ok(). Both templates match an optional argument, and
// this one is chosen because it is the more specialized.
template <class T>
T must(std::optional<T> v, const std::string& what) {
  if (!v) fail(what);
  return std::move(*v);
}

Bytes text(std::string_view s) { return to_bytes(s); }

// Every seed is read back by the reader its fuzzer feeds first: a seed the
// reader refuses would only teach the fuzzer the refusal.
void expect(bool ok, const std::string& what) {
  if (!ok) fail(what + " does not read back");
}

Corpus json_seeds() {
  Corpus c{"base", "json_fuzz", {}};
  JsonWriter record;
  record.begin_object();
  record.key("gid").bytes(Bytes(16, 7));
  // The text mixes a two-byte UTF-8 letter, quotes and a newline, so the seed holds escapes as
  // well as bytes above ASCII.
  record.field("slot", uint8_t{3}).field("text", "caf\xc3\xa9 \"q\"\n").field("n", uint32_t{42});
  record.end_object();
  JsonWriter tagged_value;
  tagged_value.begin_object().key("Membership");
  tagged_value.begin_object().key("gid").bytes(Bytes(16, 1)).field("slot", uint8_t{0}).end_object();
  tagged_value.end_object();
  JsonWriter mixed;
  mixed.begin_array().value(true).null().value(int64_t{-5}).value(1.5).value("Groups");
  // 18446744073709551615 is 2^64 - 1, the largest uint64_t. It fits neither int64_t nor, exactly,
  // a double, so it takes the reader to the edge of its number handling.
  mixed.begin_array().value(uint64_t{18'446'744'073'709'551'615u}).end_array().end_array();
  // The list holds pointers because the elements of an initializer list are const: a writer stored
  // by value could not be changed by take(), while a const pointer still leads to the local
  // writer.
  for (auto& [name, w] :
       {std::pair<const char*, JsonWriter*>{"record", &record}, {"tagged", &tagged_value}, {"mixed", &mixed}}) {
    // The text is taken once and kept, so that the string that was checked is also the one that
    // becomes the seed.
    std::string s = w->take();
    expect(parse_json(s).ok(), name);
    c.seeds.push_back({name, text(s)});
  }
  return c;
}

// Used for both the descriptor of the chat message and the persisted feed row, so a change here
// alters seeds of two formats.
chat::AttachmentRef sample_attachment() {
  chat::AttachmentRef a;
  a.attachment_id = tagged<AttachmentId>(0xA0, 1);
  a.kind = 1;
  a.size = 70'000;
  a.mime = "image/png";
  a.filename = "photo.png";
  a.width = 640;
  a.height = 480;
  return a;
}

Corpus chat_seeds() {
  Corpus c{"chat", "chat_fuzz", {}};
  chat::DialogMessageV1 m;
  m.peer_pid_bytes = tagged<ParticipantId>(0x10, 2);
  m.text = "hello";
  m.sent_at_unix = 1'700'000'000;
  m.client_txn_id = 7;
  c.seeds.push_back({"message", must(chat::encode_v1(m), "message")});
  // The same message is changed and encoded again, so peer, time and transaction id carry over
  // from the first seed. The first encoding has to happen before these lines.
  m.kind = chat::MessageKind::Priority;
  m.text = "see attached";
  chat::AttachmentDescriptorV1 d;
  d.reference = sample_attachment();
  d.handle = "h-1";
  d.download_capability = "down";
  // 1'700'086'400 is the sending time plus 86'400 seconds, one day later.
  d.expires_unix = 1'700'086'400;
  d.generation = 1;
  d.part_count = 2;
  d.frame_count = 3;
  m.attachments.push_back(d);
  c.seeds.push_back({"message-attachment", must(chat::encode_v1(m), "message with attachment")});

  chat::PersistedRow row;
  row.id = tagged<MessageId>(0x30, 1);
  row.group_id = tagged<GroupId>(0x40, 1);
  row.pair_lo = tagged<ParticipantId>(0x10, 1);
  row.pair_hi = tagged<ParticipantId>(0x10, 2);
  // The sender is one of the two ids of the pair, here the lower one. The Status and AckTxn
  // records below take their ids from this row too, so the three feed seeds speak of the same
  // message and people.
  row.sender = row.pair_lo;
  row.client_txn_id = 7;
  row.text = "hello";
  row.sent_at_unix = 1'700'000'000;
  row.received_at_unix = 1'700'000'005;
  row.status = 2;
  row.attachments.push_back(sample_attachment());
  const chat::FeedRecord records[] = {
      chat::feed::Msg{row},
      chat::feed::Status{row.id, row.pair_lo, row.pair_hi, 4},
      chat::feed::AckTxn{row.sender, 7},
  };
  // Matched to records by index alone: a record added there needs its name at the same place here.
  const char* names[] = {"feed-msg", "feed-status", "feed-ack-txn"};
  for (size_t i = 0; i < std::size(records); ++i)
    c.seeds.push_back({names[i], text(chat::write_feed_record_json(records[i]))});
  // The name picks the reader: those starting with "message" go to decode_v1, the rest to the feed
  // reader. A new feed seed must therefore not start with that word.
  for (const Seed& s : c.seeds) {
    if (s.name.starts_with("message"))
      expect(chat::decode_v1(s.bytes).ok(), s.name);
    else
      expect(chat::read_feed_record_json(s.bytes).ok(), s.name);
  }
  return c;
}

// A complete description built from constants, shared by the call frames and the SDP corpus. The
// callers get their own copy, so rtc_seeds can turn its copy into an answer without touching the
// offer in frames_seeds.
rtc::LocalDescription sample_description() {
  rtc::LocalDescription d;
  d.session_id = 4'242;
  d.ufrag = "uFrg";
  d.pwd = "a-password-of-22-chars";
  // Fills the fingerprint with 0, 7, 14 and so on, cut to a byte. It depends on nothing but the
  // index, so the SDP text stays the same from run to run.
  for (size_t i = 0; i < d.fingerprint.size(); ++i) d.fingerprint[i] = static_cast<uint8_t>(i * 7);
  d.ssrc = 0x1234'5678;
  d.cname = "talvir";
  // The priority follows the ICE formula for a host candidate of component 1: 126 * 2^24 + 65'535
  // * 2^8 + 255 = 2'130'706'431. The relay candidate below has type preference 0, which leaves
  // 65'535 * 256 + 255 = 16'777'215.
  d.candidates.push_back(rtc::write_candidate({"1", 1, "udp", 2'130'706'431, "192.0.2.1", 50'000, "host"}));
  d.candidates.push_back(rtc::write_candidate({"2", 1, "udp", 16'777'215, "203.0.113.9", 3'478, "relay"}));
  return d;
}

Corpus frames_seeds() {
  using namespace core::call;
  Corpus c{"core/bridge/call", "frames_fuzz", {}};
  const std::string sdp = rtc::write_sdp(sample_description());
  CallFrame f;
  f.call_id = test_ids::tagged_bytes(0x50, 1);
  f.recipient = tagged<ParticipantId>(0x10, 2);
  f.sequence = 1;
  // Frames a payload under the shared call id and recipient, reads it back and keeps it. f is
  // captured by reference, so the kind, payload and sequence set here last until the next call.
  auto add = [&](const char* name, CallFrameKind kind, Bytes payload) {
    f.kind = kind;
    f.payload = std::move(payload);
    // Counts up before framing, so the offer goes out with sequence 2, the answer with 3 and so on
    // to 6 for ringing. Reordering the add calls changes the bytes of the seeds.
    ++f.sequence;
    Bytes framed = must(frame_call_signal(f), name);
    expect(parse_call_signal(framed).ok(), name);
    c.seeds.push_back({name, std::move(framed)});
  };
  add("offer", CallFrameKind::Offer, must(encode_offer_payload(text("grant"), sdp, 0), "offer"));
  add("answer", CallFrameKind::Answer, must(encode_answer_payload(sdp), "answer"));
  // Reuses the first candidate line of the description that the offer and answer carry, so the
  // candidate frame fits the same session.
  const CallCandidate cands[] = {{sample_description().candidates[0], 0, "0"}};
  add("candidates", CallFrameKind::Candidates, must(encode_candidates_payload(cands, true), "candidates"));
  add("hangup", CallFrameKind::Hangup, encode_end_payload(1));
  add("ringing", CallFrameKind::Ringing, {});
  // The payloads alone, which the fuzzer also reads as such.
  c.seeds.push_back({"payload-candidates", must(encode_candidates_payload(cands, false), "candidates")});
  c.seeds.push_back({"payload-end", encode_end_payload(3)});
  return c;
}

Corpus meta_seeds() {
  using namespace core::messaging;
  Corpus c{"core/bridge/messaging", "meta_records_fuzz", {}};
  // The eight-byte PNG signature followed by four zero bytes. It is no whole picture; it has just
  // enough for the avatar encoders, whose refusal would end the run through must.
  const Bytes image = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};
  c.seeds.push_back({"nickname", encode_nickname_update(3, "Ana")});
  // An absent name is the cleared form of the update, which the encoder keeps apart from a name
  // that is set.
  c.seeds.push_back({"nickname-cleared", encode_nickname_update(4, std::nullopt)});
  c.seeds.push_back({"nickname-peer", encode_nickname_peer(tagged<ParticipantId>(0x10, 2), 5, "Bo")});
  c.seeds.push_back({"avatar", must(encode_avatar_record(2, image), "avatar")});
  c.seeds.push_back(
      {"avatar-peer", must(encode_peer_avatar_record(tagged<ParticipantId>(0x10, 2), 6, image), "avatar")});
  c.seeds.push_back({"request", encode_meta_request(MetaType::Nickname)});
  // A seed fails only when both readers answer NotMetaRecord, since a nickname record need not
  // mean anything to the avatar reader and the other way round. Any other alternative counts, so
  // this proves that the record is recognised, not what was read from it.
  for (const Seed& s : c.seeds)
    expect(!std::holds_alternative<NotMetaRecord>(decode_avatar_record(s.bytes)) ||
               !std::holds_alternative<NotMetaRecord>(decode_nickname_record(s.bytes)),
           s.name);
  return c;
}

// Takes the commit and key package made by mls_seeds, so those two frames carry real MLS messages
// inside. The other payloads are short plain texts, which is enough for a reader that only takes
// the frame apart.
Corpus relay_frame_seeds(const Bytes& mls_commit, const Bytes& key_package) {
  using namespace core::messaging;
  Corpus c{"core/bridge/messaging", "relay_frames_fuzz", {}};
  const GroupId group = tagged<GroupId>(0x40, 1);
  c.seeds.push_back({"application", encode_application_frame({group, text("ciphertext")})});
  c.seeds.push_back({"commit", encode_commit_frame({group, mls_commit})});
  c.seeds.push_back({"welcome", encode_welcome_envelope({group, 0, 8, "Team", text("welcome")})});
  c.seeds.push_back({"settings", encode_group_settings({group, 8, 2, "Team", 3, 1'700'000'000})});
  c.seeds.push_back({"priority-ack", encode_priority_ack({group, 7})});
  c.seeds.push_back(
      {"block", encode_block_record({group, true, false, 1'700'086'400, false, tagged<ParticipantId>(0x10, 1)})});
  // The braces zero the whole hint before its first byte is set. Without them the other bytes
  // would be indeterminate and could differ between runs.
  MembershipHint hint{};
  hint[0] = 1;
  c.seeds.push_back({"join-request", encode_join_request({"reply-mailbox-1", {hint}, key_package})});
  c.seeds.push_back({"admission", encode_admission_notice({group})});
  CallSignalFrame call;
  call.group_id = group;
  call.sender = tagged<ParticipantId>(0x10, 1);
  call.recipient = tagged<ParticipantId>(0x10, 2);
  call.kind = 2;
  call.sequence = 1;
  // Sixty seconds after 1'700'000'000, the base time used throughout the seeds.
  call.expires_at = 1'700'000'060;
  call.sealed = text("sealed");
  // Filler of 64 equal bytes, not made with a key. The seed reads back only as long as
  // decode_relay_frame leaves checking the signature to someone else.
  call.signature = Bytes(64, 9);
  c.seeds.push_back({"call", must(encode_call_frame(call), "call frame")});
  for (const Seed& s : c.seeds) expect(decode_relay_frame(s.bytes).ok(), s.name);
  return c;
}

Corpus reply_seeds() {
  Corpus c{"core/bridge/net", "reply_fuzz", {}};
  c.seeds.push_back({"date", text(core::net::format_http_date(1'700'000'000))});
  c.seeds.push_back({"retry-after", text(std::to_string(120))});
  // The relay's parcel reply: id, expiry, then the three capabilities.
  std::string created = "parcel-1," + std::to_string(1'700'086'400) + ",up,down,rev";
  c.seeds.push_back({"parcel-created", text(created)});
  // Gives "0,1,5", a list with a gap, so the reader meets part numbers that do not simply follow
  // one another.
  c.seeds.push_back({"parts", text(std::to_string(0) + "," + std::to_string(1) + "," + std::to_string(5))});
  JsonWriter token;
  token.begin_object().field("token", "tok-1").field("expires_in", uint64_t{3'600}).end_object();
  c.seeds.push_back({"token", text(token.take())});
  // The checks address the seeds by position: 0 is the date, 3 the parts and 4 the token. A seed
  // inserted before them shifts these indexes.
  expect(core::net::parse_http_date(to_string(c.seeds[0].bytes)).has_value(), "date");
  expect(core::net::parse_parcel_created(created).ok(), "parcel-created");
  expect(core::net::parse_parts_list(to_string(c.seeds[3].bytes)).ok(), "parts");
  expect(core::net::parse_token_reply(to_string(c.seeds[4].bytes)).ok(), "token");
  return c;
}

Corpus action_seeds() {
  using namespace core::records;
  Corpus c{"core/bridge/records", "action_dto_fuzz", {}};
  // Keeps an action only if its text parses as JSON and then deserializes as a bridge action. The
  // && guards *v, which must not be read when parsing failed.
  auto add = [&](std::string name, JsonWriter& w) {
    std::string s = w.take();
    auto v = parse_json(s);
    expect(v.ok() && deserialize_bridge_action(*v).ok(), name);
    c.seeds.push_back({std::move(name), text(s)});
  };
  // A unit action of the reader's own list, then actions with values.
  for (std::string_view name : bridge_action_variant_names()) {
    // Tries each variant name as an object with a type and no value. A variant that needs a value
    // is refused and passed over quietly, and the first one accepted ends the loop. The seed thus
    // follows the reader's list instead of naming an action here.
    JsonWriter w;
    w.begin_object().field("type", name).end_object();
    auto v = parse_json(w.take());
    if (v.ok() && deserialize_bridge_action(*v).ok()) {
      // Writes the same object anew, because the text of w has already been taken for the trial
      // while add takes the text of its writer itself.
      JsonWriter again;
      again.begin_object().field("type", name).end_object();
      add(std::string(name), again);
      break;
    }
  }
  JsonWriter send;
  send.begin_object().field("type", "SendMessage").key("value");
  send.begin_object().field("peer_slot_index", uint8_t{1}).field("text", "hello").end_object().end_object();
  add("SendMessage", send);
  JsonWriter files;
  files.begin_object().field("type", "SendFiles").key("value").begin_object();
  files.field("priority", true).field("peer_slot_index", uint8_t{2}).key("files").begin_array();
  files.begin_object().field("path", "/tmp/a.pdf").field("display_name", "a.pdf").end_object();
  files.end_array().end_object().end_object();
  add("SendFiles", files);
  JsonWriter nick;
  nick.begin_object().field("type", "SetOwnNickname").key("value").begin_object().key("list");
  // The list is itself a tagged choice, written as {"Channels": null}. The first end_object closes
  // that choice, the next the value that also holds the index, and the last the action.
  nick.begin_object().key("Channels").null().end_object().field("index", uint8_t{3}).end_object().end_object();
  add("SetOwnNickname", nick);
  return c;
}

Corpus journal_seeds() {
  using namespace data_erase;
  Corpus c{"data_erase", "journal_fuzz", {}};
  // The installation, scope and secret the fuzzer checks against.
  const std::string inst(32, 'a');
  const std::string scope(64, 'b');
  const Bytes secret(32, 0x42);
  EraseRecord r;
  r.installation = inst;
  r.scope = scope;
  r.operation = std::string(32, 'c');
  r.data_key_hash = std::string(64, 'd');
  // The record is formatted first and the MAC is then added to that text, so each change to r
  // needs a new pair of calls. A seed edited by hand would no longer match its MAC.
  c.seeds.push_back({"intent", text(append_record_mac(format_erase_record(r), secret))});
  // Moves the same record on to the later phase. It has to come after the intent seed has been
  // made, which holds the record without these fields.
  r.phase = ErasePhase::DataDetached;
  // The detached name is the prefix followed by the same 32 characters as the operation, so the
  // two fields belong to each other. Change both together.
  r.detached = std::string(kDetachedPrefix) + std::string(32, 'c');
  r.acknowledged = true;
  c.seeds.push_back({"detached", text(append_record_mac(format_erase_record(r), secret))});
  // Reading back needs the same installation, scope and secret the records were made with.
  // Changing one of them here alone would leave these checks passing while the fuzzer, with its
  // own values, refused the seeds.
  for (const Seed& s : c.seeds) expect(parse_erase_record(to_string(s.bytes), inst, scope, secret).ok(), s.name);
  return c;
}

std::vector<Corpus> rtc_seeds() {
  using namespace rtc;
  Corpus rtcp{"call/rtc", "rtcp_parse_fuzz", {}};
  // In the field order of an RTCP report block, -3 is the cumulative loss, which is signed because
  // duplicates can outnumber losses. 65'600 is the extended highest sequence number: one wrap of
  // 65'536 plus 64.
  const ReportBlock block{0x0bad'cafe, 12, -3, 65'600, 40, 0x1234'5678, 65'536};
  // ntp_from_wall_ms takes milliseconds, hence the three extra zeros compared with the times in
  // seconds elsewhere.
  rtcp.seeds.push_back(
      {"sender", write_rtcp_report(0x1234'5678, SenderInfo{ntp_from_wall_ms(1'700'000'000'000), 960, 50, 4'000}, block,
                                   "talvir")});
  // Without sender information the same call writes the receiver form of the report, with the same
  // block and name.
  rtcp.seeds.push_back({"receiver", write_rtcp_report(0x1234'5678, std::nullopt, block, "talvir")});
  for (const Seed& s : rtcp.seeds) expect(parse_rtcp(s.bytes).ok(), s.name);

  Corpus rtp{"call/rtc", "rtp_parse_fuzz", {}};
  // A timestamp of 960 is 20 ms on the 48 kHz clock that RTP uses for Opus.
  rtp.seeds.push_back({"opus", write_rtp({true, kOpusPayloadType, 1, 960, 0x1234'5678}, Bytes(20, 0xfc))});
  // The bounds of the header: 65'535 is the last sequence number before the 16-bit field wraps,
  // and no payload follows.
  rtp.seeds.push_back({"empty", write_rtp({false, kOpusPayloadType, 65'535, 0, 1}, {})});
  for (const Seed& s : rtp.seeds) expect(parse_rtp(s.bytes).ok(), s.name);

  Corpus sdp{"call/rtc", "sdp_parse_fuzz", {}};
  LocalDescription d = sample_description();
  sdp.seeds.push_back({"offer", text(write_sdp(d))});
  d.setup = DtlsSetup::Active;
  // An index of 1 needs another media section beside the audio one; the rejected video section
  // added below provides it.
  d.audio_index = 1;
  d.rejected.push_back({"video", "UDP/TLS/RTP/SAVPF", "96", "1"});
  sdp.seeds.push_back({"answer", text(write_sdp(d))});
  // A bare candidate line, not a session description. That is why the loop below leaves it out and
  // parse_candidate checks it on its own.
  sdp.seeds.push_back({"candidate", text(d.candidates[0])});
  for (const Seed& s : sdp.seeds)
    if (s.name != "candidate") expect(parse_sdp(to_string(s.bytes)).ok(), s.name);
  expect(parse_candidate(d.candidates[0]).ok(), "candidate");
  return {rtcp, rtp, sdp};
}

std::vector<Corpus> turn_seeds() {
  using namespace turn;
  TransactionId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i + 1);
  const SocketAddress peer = must(SocketAddress::parse("192.0.2.1:3478"), "address");
  const SocketAddress peer6 = must(SocketAddress::parse("[2001:db8::1]:50000"), "address");

  StunMessage allocate{method::kAllocate, StunClass::Request, id, {}};
  // 17 is the IP protocol number of UDP; the three zero bytes after it are reserved.
  allocate.add(attr::kRequestedTransport, {17, 0, 0, 0});
  allocate.add(attr::kUsername, text("user"));
  allocate.add(attr::kRealm, text("realm"));
  allocate.add(attr::kNonce, text("nonce"));
  // Passing a key makes the encoder add message integrity, which is verified below with the same
  // key. The success and error messages are encoded without one.
  Bytes allocate_frame = stun_encode(allocate, as_bytes("key"));
  StunMessage success{method::kAllocate, StunClass::Success, id, {}};
  // The transaction id must be that of the message carrying the attribute: for IPv6 it is part of
  // the XOR mask, so peer6 below would decode to another address under another id.
  success.add(attr::kXorRelayedAddress, stun_encode_xor_address(peer, id));
  success.add(attr::kXorMappedAddress, stun_encode_xor_address(peer6, id));
  // Big-endian 0x0258, a lifetime of 600 seconds.
  success.add(attr::kLifetime, {0, 0, 0x02, 0x58});
  Bytes success_frame = stun_encode(success);
  // Has to come after encoding, since the fingerprint is a checksum over all that precedes it and
  // must be the last attribute.
  stun_append_fingerprint(success_frame);
  StunMessage error{method::kAllocate, StunClass::Error, id, {}};
  // Two zero bytes, then class 4 and number 1, which together mean 401, then the reason phrase.
  error.add(attr::kErrorCode, {0, 0, 4, 1, 'U', 'n', 'a', 'u', 't', 'h', 'o', 'r', 'i', 'z', 'e', 'd'});
  error.add(attr::kNonce, text("nonce"));
  Bytes error_frame = stun_encode(error);

  Corpus decode{"call/turn", "stun_decode_fuzz", {}};
  decode.seeds = {{"allocate", allocate_frame}, {"allocate-success", success_frame}, {"error", error_frame}};
  for (const Seed& s : decode.seeds) expect(stun_decode(s.bytes).has_value(), s.name);
  expect(stun_integrity_verifies(allocate_frame, as_bytes("key")), "allocate");
  expect(stun_fingerprint_verifies(success_frame), "allocate-success");

  // The stream fuzzer takes its first byte as the size of each read.
  Corpus stream{"call/turn", "turn_stream_fuzz", {}};
  // Reads of 7 bytes split even the 20-byte STUN header over three reads, and the end of the first
  // message shares the stream with the start of the second. This leads the fuzzer to reassembly
  // and to finding message bounds.
  Bytes two = {7};
  two.insert(two.end(), allocate_frame.begin(), allocate_frame.end());
  two.insert(two.end(), success_frame.begin(), success_frame.end());
  stream.seeds.push_back({"two-messages", two});
  // By STUN's layout the error message has 20 bytes of header, 4 + 16 for the error code and 4 + 5
  // + 3 of padding for the nonce, 52 in all. A read of 63 therefore takes it whole.
  Bytes one = {63};
  one.insert(one.end(), error_frame.begin(), error_frame.end());
  stream.seeds.push_back({"one-message", one});
  return {decode, stream};
}

// What mls_seeds hands back. The commit and key package stand apart from the corpora because
// relay_frame_seeds wraps the same bytes in its own frames.
struct MlsOutputs {
  Bytes commit;       // an MLS message
  Bytes key_package;  // an MLS message
  std::vector<Corpus> corpora;
};

// Plays a short group history: alice creates a group, adds bob, bob joins from the welcome, alice
// sends a message and bob proposes to leave. The steps depend on one another, and the messages and
// states they yield on the way become the seeds.
MlsOutputs mls_seeds() {
  using namespace mls::protocol;
  // One generator with a fixed seed feeds every step. Adding, removing or moving a call that draws
  // from it changes the bytes of what is made afterwards.
  FakeRng rng(73);
  const uint64_t now = 1'700'000'000;
  const Bytes group_id(16, 0x61);  // the id the state fuzzer loads under
  auto alice = SigningIdentity::generate(as_bytes("alice"), rng);
  auto bob = SigningIdentity::generate(as_bytes("bob"), rng);
  auto group = must(Group::create(group_id, alice, rng), "group");
  // Taken before the commit, while alice is still the only member. The same call after the commit
  // is applied gives the state with two.
  const SecretBytes alone = must(group.encode_state(), "state");

  // Filled by create_key_package and handed to Group::join, which must find there what belongs to
  // the key package named in the welcome. It has to outlive both calls.
  MemoryKeyPackageStore bob_keys;
  KeyPackage kp = must(create_key_package(bob, now, bob_keys, rng), "key package");
  auto added = must(group.commit({.adds = {kp}}, now, rng), "commit");
  // A commit is only pending until it is applied. Without this step the second state would not
  // hold bob, and alice would not be in the epoch that the welcome lets bob join.
  must(group.apply_pending_commit(), "apply");
  const SecretBytes two = must(group.encode_state(), "state");
  auto bob_group = must(Group::join(std::get<Welcome>(added.welcome->message), group_id, bob, bob_keys), "join");
  MlsMessage app = must(group.encrypt_application(as_bytes("hello"), {}, rng), "application");
  // Comes from bob's own group object, since only a member can propose its own removal; the join
  // above is needed first.
  MlsMessage leave = must(bob_group.propose_self_remove(rng), "proposal");

  auto message = [&](const MlsMessage& m, const char* name) {
    Bytes b = must(encode_mls_message(m), name);
    expect(decode_mls_message(b).ok(), name);
    return b;
  };
  MlsOutputs out;
  out.key_package = message(MlsMessage{kProtocolVersionMls10, kp}, "key package");
  out.commit = message(added.commit, "commit");
  Corpus decode{"mls/protocol", "mls_decode_fuzz", {}};
  decode.seeds.push_back({"key-package", out.key_package});
  decode.seeds.push_back({"commit", out.commit});
  decode.seeds.push_back({"welcome", message(*added.welcome, "welcome")});
  decode.seeds.push_back({"application", message(app, "application")});
  decode.seeds.push_back({"proposal", message(leave, "proposal")});
  // Taken from alice's group after the commit, so the tree has both members.
  Bytes tree = must(encode_all(group.tree().to_wire()), "tree");
  expect(decode_all<RatchetTree>(tree).ok(), "tree");
  decode.seeds.push_back({"ratchet-tree", tree});

  Corpus state{"mls/protocol", "group_state_fuzz", {}};
  state.seeds.push_back({"one-member", Bytes(alone.begin(), alone.end())});
  state.seeds.push_back({"two-members", Bytes(two.begin(), two.end())});
  // Loads each state the way a restart would: into fresh storage under group_id, then through
  // Group::load. alice is the right identity for both, as both states were taken from her group.
  for (const Seed& s : state.seeds) {
    MemoryGroupStorage st;
    must(st.write_state(group_id, SecretBytes(ByteView(s.bytes))), "write");
    expect(Group::load(st, group_id, alice).ok(), s.name);
  }
  out.corpora = {decode, state};
  return out;
}

Corpus manifest_seeds() {
  using namespace parcel;
  Corpus c{"parcel", "manifest_fuzz", {}};
  ParcelRecord r;
  r.attachment_id = tagged<AttachmentId>(0xA0, 1);
  // Derived from the id, so it must be set again whenever the id changes, as is done for the
  // copied record below.
  r.locator = r.attachment_id.to_hex();
  r.dek = SecretBytes(kDekSize);
  for (size_t i = 0; i < r.dek.size(); ++i) r.dek[i] = static_cast<uint8_t>(i);
  r.stream_nonce = {1, 2, 3, 4, 5, 6, 7};
  r.plain_size = 70'000;
  r.peer_lo = tagged<ParticipantId>(0x10, 1);
  r.peer_hi = tagged<ParticipantId>(0x10, 2);
  r.client_txn_id = 901;
  r.source_path = "/home/u/file.pdf";
  r.handle = "h-1";
  r.grant = ParcelGrant{ParcelGrant::Kind::Sender, 1'700'086'400, "up", "down", "rev"};
  r.state = ParcelState::Uploading;
  r.generation = 1;
  // Starts as a copy, so key, nonce, size and peers are shared, and only what differs on the
  // receiving side is replaced: its own id and locator, no source path, a grant with nothing but
  // the download capability, and another state.
  ParcelRecord received = r;
  received.attachment_id = tagged<AttachmentId>(0xA0, 2);
  received.locator = received.attachment_id.to_hex();
  received.source_path.reset();
  received.grant = ParcelGrant{ParcelGrant::Kind::Recipient, 1'700'086'400, "", "down", ""};
  received.state = ParcelState::Announced;
  // A manifest without records is valid too and gives the fuzzer the smallest accepted text.
  c.seeds.push_back({"empty", text(encode_manifest({}))});
  c.seeds.push_back({"two-records", text(encode_manifest({r, received}))});
  for (const Seed& s : c.seeds) expect(decode_manifest(s.bytes).ok(), s.name);
  return c;
}

// A whole reply as the fuzzer reads one: two bytes of status, the body's
// state, header lines, an empty line, the body.
Bytes http_reply_seed(const http::HttpReply& r) {
  // The status goes out high byte first: 503 is 0x01f7, written as 1 and 247, while 200 becomes 0
  // and 200.
  Bytes out = {static_cast<uint8_t>(r.status >> 8), static_cast<uint8_t>(r.status & 0xff),
               static_cast<uint8_t>(r.body_state)};
  std::string head;
  for (const auto& h : r.headers) head += h.name + ": " + h.value + "\n";
  // The empty line is written even without headers. The 204 reply below thus becomes four bytes:
  // 0, 204, the body state and a newline. Header values must hold no newline, or they would end
  // their line too soon.
  head += "\n";
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), r.body.begin(), r.body.end());
  return out;
}

Corpus http_reply_seeds() {
  using namespace core::net;
  Corpus c{"core/bridge/net", "http_reply_fuzz", {}};
  const std::string date = format_http_date(1'700'000'000);
  // Leaves body_state at the default of HttpReply, so all these seeds carry the same state byte.
  auto reply = [&](uint16_t status, std::vector<http::HttpHeader> headers, std::string_view body) {
    http::HttpReply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = text(body);
    return r;
  };
  JsonWriter token;
  token.begin_object().field("token", "wake-1").field("expires_in", uint64_t{43'200}).end_object();
  JsonWriter cells;
  cells.begin_object().key("cells").begin_array().value(uint64_t{1}).value(uint64_t{2}).end_array().end_object();
  const http::HttpHeader json{"content-type", "application/json"};
  const http::HttpReply wake[] = {
      reply(200, {json, {"date", date}}, token.take()),
      reply(200, {json, {"date", date}}, cells.take()),
      reply(503, {{"retry-after", "5"}}, ""),
  };
  const char* wake_names[] = {"wake-token", "wake-poll", "wake-retry"};
  for (size_t i = 0; i < std::size(wake); ++i) {
    // Compares the verdict with the status instead of asking for success: the two 200 replies must
    // be accepted and the 503 must be refused. The retry seed is there for the refusal path.
    expect(judge_wake_reply(wake[i]).ok() == (wake[i].status == 200), wake_names[i]);
    c.seeds.push_back({wake_names[i], http_reply_seed(wake[i])});
  }
  // The body is the byte 2 followed by "item", five bytes in all. The hex escape ends at the "i"
  // because that is no hex digit; a text starting with a to f would be drawn into the escape.
  http::HttpReply items = reply(200, {{"x-talvir-ack", "cursor-7"}, {"date", date}}, "\x02item");
  c.seeds.push_back({"inbox-items", http_reply_seed(items)});
  expect(read_inbox_reply(items).kind == InboxFetchKind::Items, "inbox-items");
  http::HttpReply empty = reply(204, {}, "");
  c.seeds.push_back({"inbox-empty", http_reply_seed(empty)});
  expect(read_inbox_reply(empty).kind == InboxFetchKind::Empty, "inbox-empty");
  return c;
}

Corpus service_reply_seeds() {
  using namespace core::call;
  Corpus c{"core/bridge/call", "service_reply_fuzz", {}};
  JsonWriter capability;
  capability.begin_object().field("accepted", true).end_object();
  JsonWriter compatibility;
  compatibility.begin_object().field("compatible", true).key("peers").begin_array();
  compatibility.begin_object().field("mailbox", "p_peer").field("hpke_pub", base64url_encode(Bytes(32, 5)));
  compatibility.field("hpke_kid", "kid-1").field("hpke_sig", base64url_encode(Bytes(64, 6)));
  compatibility.field("hpke_expires_at", uint64_t{1'700'086'400}).end_object();
  // The second peer has a mailbox and none of the hpke fields, so the reader also meets an entry
  // without keys.
  compatibility.begin_object().field("mailbox", "p_other").end_object().end_array().end_object();
  JsonWriter grant;
  // The reply brings the server's own clock along: the grant ends 60 seconds after server_now, and
  // the TURN login below 600 seconds after it.
  grant.begin_object().field("grant", "grant-1").field("expires_at", uint64_t{1'700'000'060});
  grant.field("server_now", uint64_t{1'700'000'000}).end_object();
  JsonWriter turn;
  turn.begin_object().key("urls").begin_array().value("turn:192.0.2.1:3478?transport=udp");
  turn.value("turns:turn.example.org:443?transport=tcp").end_array();
  // The number in the username is the same moment as expires_at, 1'700'000'600; keep the two equal
  // when changing either.
  turn.field("username", "1700000600:u").field("password", "secret").field("expires_at", uint64_t{1'700'000'600});
  turn.field("server_now", uint64_t{1'700'000'000}).end_object();
  c.seeds = {{"capability", text(capability.take())},
             {"compatibility", text(compatibility.take())},
             {"grant", text(grant.take())},
             {"turn", text(turn.take())}};
  // The seeds are checked by position, so the order of the list above and the indexes here have to
  // change together.
  expect(parse_capability_reply(to_string(c.seeds[0].bytes)).ok(), "capability");
  expect(parse_compatibility_reply(to_string(c.seeds[1].bytes)).ok(), "compatibility");
  expect(parse_grant_reply(to_string(c.seeds[2].bytes)).ok(), "grant");
  expect(parse_turn_reply(to_string(c.seeds[3].bytes)).ok(), "turn");
  return c;
}

Corpus turn_url_seeds() {
  Corpus c{"call/turn", "turn_url_fuzz", {}};
  c.seeds = {{"udp", text("turn:192.0.2.1:3478?transport=udp")},
             {"tls", text("turns:turn.example.org:443?transport=tcp")},
             {"ipv6", text("turn:[2001:db8::1]:3478")}};
  for (const Seed& s : c.seeds) expect(turn::parse_turn_url(to_string(s.bytes)).has_value(), s.name);
  return c;
}

Corpus parcel_control_seeds() {
  using namespace core;
  Corpus c{"core/transfer", "parcel_control_fuzz", {}};
  const ParticipantId target = tagged<ParticipantId>(0x10, 2);
  const AttachmentId attachment = tagged<AttachmentId>(0xA0, 1);
  // The three kinds share one layout. Only the descriptor has a payload; the other two pass an
  // empty one.
  c.seeds = {
      {"request-again", build_parcel_control(uint8_t(ParcelControlKind::RequestAgain), target, 7, attachment, 1, {})},
      {"descriptor", build_parcel_control(uint8_t(ParcelControlKind::Descriptor), target, 7, attachment, 2,
                                          text("h-1,1700086400,down"))},
      {"refused", build_parcel_control(uint8_t(ParcelControlKind::Refused), target, 7, attachment, 2, {})},
  };
  for (const Seed& s : c.seeds) expect(parse_parcel_control(s.bytes).kind == ParcelControlParse::Kind::Control, s.name);
  // The payload has a reader of its own, so it is checked apart from the message around it. The
  // text is repeated from the seed above and must stay the same in both places.
  expect(parse_descriptor_payload(text("h-1,1700086400,down")).has_value(), "descriptor");
  return c;
}

Corpus feed_seeds() {
  using namespace updater;
  Corpus c{"updater", "feed_fuzz", {}};
  // The minisign key and signature texts, laid out as minisign writes them.
  Bytes key = text("Ed");
  // After the two-letter algorithm tag come an eight-byte key id and a 32-byte Ed25519 key, 42
  // bytes in all. The id of eight 0x11 bytes is what the comment line shows as sixteen ones.
  key.insert(key.end(), 8, 0x11);
  key.insert(key.end(), 32, 0x22);
  const std::string pubkey = "untrusted comment: minisign public key 1111111111111111\n" + base64_encode(key) + "\n";
  Bytes sig = text("ED");
  // The same key id as in the public key, so the two texts name one key. With the tag and 64
  // signature bytes this makes 74. Those bytes are filler: the texts parse, but no signature check
  // would succeed on them.
  sig.insert(sig.end(), 8, 0x11);
  sig.insert(sig.end(), 64, 0x33);
  const std::string signature = "untrusted comment: signature from minisign secret key\n" + base64_encode(sig) +
                                "\ntrusted comment: timestamp:1700000000\tfile:talvir.deb\tversion:0.3.29\n" +
                                base64_encode(Bytes(64, 0x44)) + "\n";
  JsonWriter release;
  release.begin_object().field("version", "0.3.29").field("notes", "Fixes").field("pub_date", "2026-01-02T03:04:05Z");
  release.key("platforms").begin_object().key("linux-x86_64").begin_object();
  release.field("url", "https://updates.example.org/talvir_0.3.29_amd64.deb");
  // The whole signature text is base64-encoded once more to fit in one JSON string, although it
  // holds base64 lines itself. Its newlines are thereby kept out of the JSON.
  release.field("signature", base64_encode(text(signature))).end_object().end_object().end_object();
  c.seeds = {{"release", text(release.take())},
             {"version", text("1.2.3-rc.1+5")},
             {"url", text("https://updates.example.org/feed?target=linux-x86_64")},
             {"date", text("2026-01-02T03:04:05.250+01:00")},
             {"pubkey", text(pubkey)},
             {"signature", text(signature)}};
  // Positions follow the list above. The key and signature are checked from their strings instead,
  // which hold the same text as the seeds.
  auto release_json = parse_json(to_string(c.seeds[0].bytes));
  expect(release_json.ok() && read_remote_release(*release_json).ok(), "release");
  expect(parse_version(to_string(c.seeds[1].bytes)).ok(), "version");
  expect(parse_url(to_string(c.seeds[2].bytes)).ok(), "url");
  expect(parse_rfc3339(to_string(c.seeds[3].bytes)).ok(), "date");
  expect(parse_minisign_public_key(pubkey).ok(), "pubkey");
  expect(parse_minisign_signature(signature).ok(), "signature");
  return c;
}

}  // namespace
}  // namespace talvir

// Builds every corpus in memory, then writes them all. Wrong usage returns 2, which a caller can
// tell from the 1 of a seed or file that failed.
int main(int argc, char** argv) {
  using namespace talvir;
  if (argc != 2) {
    std::fprintf(stderr, "usage: talvir-fuzz-seeds ROOT\n");
    return 2;
  }
  const fsys::path root = argv[1];
  // Runs first because relay_frame_seeds needs its commit and key package. Its corpora join the
  // others after the list is built.
  MlsOutputs mls = mls_seeds();
  std::vector<Corpus> all = {json_seeds(),
                             chat_seeds(),
                             frames_seeds(),
                             meta_seeds(),
                             relay_frame_seeds(mls.commit, mls.key_package),
                             reply_seeds(),
                             action_seeds(),
                             journal_seeds(),
                             manifest_seeds(),
                             http_reply_seeds(),
                             service_reply_seeds(),
                             turn_url_seeds(),
                             parcel_control_seeds(),
                             feed_seeds()};
  all.insert(all.end(), mls.corpora.begin(), mls.corpora.end());
  for (auto& c : rtc_seeds()) all.push_back(std::move(c));
  for (auto& c : turn_seeds()) all.push_back(std::move(c));
  for (const Corpus& c : all) {
    const fsys::path dir = root / c.folder / "fuzz_seeds" / c.fuzzer;
    std::error_code ec;
    // The error_code form reports a failure through ec rather than an exception, so it can go to
    // fail with the path. A directory that is already there is no error, so the tool can be run
    // again.
    fsys::create_directories(dir, ec);
    if (ec) fail("cannot make " + dir.string() + ": " + ec.message());
    // Seeds of the same name are replaced, but nothing is removed: after a seed is renamed or
    // dropped, its old file stays in the directory until deleted by hand.
    for (const Seed& s : c.seeds)
      if (!write_file_atomic(dir / s.name, s.bytes).ok()) fail("cannot write " + (dir / s.name).string());
  }
  return 0;
}
