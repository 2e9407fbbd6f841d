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
#include "base/json.h"
#include "base/rng.h"
#include "base/test_ids.h"
#include "chat/feed_record.h"
#include "chat/message.h"
#include "core/bridge/call/frames.h"
#include "core/bridge/messaging/meta_records.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/net/status.h"
#include "core/bridge/records/action_dto.h"
#include "data_erase/journal.h"
#include "call/rtc/rtcp.h"
#include "call/rtc/rtp.h"
#include "call/rtc/sdp.h"
#include "call/turn/stun.h"
#include "mls/protocol/group.h"
#include "mls/protocol/messages.h"
#include "mls/protocol/testing/memory_storage.h"
#include "parcel/manifest.h"

namespace talvir {
namespace {

namespace fsys = std::filesystem;
using test_ids::tagged;

struct Seed {
  std::string name;
  Bytes bytes;
};

struct Corpus {
  std::string folder;  // of the fuzzer's source, from the root
  std::string fuzzer;
  std::vector<Seed> seeds;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "talvir-fuzz-seeds: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
auto must(R r, const std::string& what) {
  if (!r.ok()) fail(what);
  return std::move(r).value();
}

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
  record.field("slot", uint8_t{3}).field("text", "caf\xc3\xa9 \"q\"\n").field("n", uint32_t{42});
  record.end_object();
  JsonWriter tagged_value;
  tagged_value.begin_object().key("Membership");
  tagged_value.begin_object().key("gid").bytes(Bytes(16, 1)).field("slot", uint8_t{0}).end_object();
  tagged_value.end_object();
  JsonWriter mixed;
  mixed.begin_array().value(true).null().value(int64_t{-5}).value(1.5).value("Groups");
  mixed.begin_array().value(uint64_t{18'446'744'073'709'551'615u}).end_array().end_array();
  for (auto& [name, w] :
       {std::pair<const char*, JsonWriter*>{"record", &record}, {"tagged", &tagged_value}, {"mixed", &mixed}}) {
    std::string s = w->take();
    expect(parse_json(s).ok(), name);
    c.seeds.push_back({name, text(s)});
  }
  return c;
}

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
  m.kind = chat::MessageKind::Priority;
  m.text = "see attached";
  chat::AttachmentDescriptorV1 d;
  d.reference = sample_attachment();
  d.handle = "h-1";
  d.download_capability = "down";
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
  const char* names[] = {"feed-msg", "feed-status", "feed-ack-txn"};
  for (size_t i = 0; i < std::size(records); ++i)
    c.seeds.push_back({names[i], text(chat::write_feed_record_json(records[i]))});
  for (const Seed& s : c.seeds) {
    if (s.name.starts_with("message"))
      expect(chat::decode_v1(s.bytes).ok(), s.name);
    else
      expect(chat::read_feed_record_json(s.bytes).ok(), s.name);
  }
  return c;
}

rtc::LocalDescription sample_description() {
  rtc::LocalDescription d;
  d.session_id = 4'242;
  d.ufrag = "uFrg";
  d.pwd = "a-password-of-22-chars";
  for (size_t i = 0; i < d.fingerprint.size(); ++i) d.fingerprint[i] = static_cast<uint8_t>(i * 7);
  d.ssrc = 0x1234'5678;
  d.cname = "talvir";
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
  auto add = [&](const char* name, CallFrameKind kind, Bytes payload) {
    f.kind = kind;
    f.payload = std::move(payload);
    ++f.sequence;
    Bytes framed = must(frame_call_signal(f), name);
    expect(parse_call_signal(framed).ok(), name);
    c.seeds.push_back({name, std::move(framed)});
  };
  add("offer", CallFrameKind::Offer, must(encode_offer_payload(text("grant"), sdp, 0), "offer"));
  add("answer", CallFrameKind::Answer, must(encode_answer_payload(sdp), "answer"));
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
  const Bytes image = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};
  c.seeds.push_back({"nickname", encode_nickname_update(3, "Ana")});
  c.seeds.push_back({"nickname-cleared", encode_nickname_update(4, std::nullopt)});
  c.seeds.push_back({"nickname-peer", encode_nickname_peer(tagged<ParticipantId>(0x10, 2), 5, "Bo")});
  c.seeds.push_back({"avatar", must(encode_avatar_record(2, image), "avatar")});
  c.seeds.push_back(
      {"avatar-peer", must(encode_peer_avatar_record(tagged<ParticipantId>(0x10, 2), 6, image), "avatar")});
  c.seeds.push_back({"request", encode_meta_request(MetaType::Nickname)});
  for (const Seed& s : c.seeds)
    expect(!std::holds_alternative<NotMetaRecord>(decode_avatar_record(s.bytes)) ||
               !std::holds_alternative<NotMetaRecord>(decode_nickname_record(s.bytes)),
           s.name);
  return c;
}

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
  call.expires_at = 1'700'000'060;
  call.sealed = text("sealed");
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
  c.seeds.push_back({"parts", text(std::to_string(0) + "," + std::to_string(1) + "," + std::to_string(5))});
  JsonWriter token;
  token.begin_object().field("token", "tok-1").field("expires_in", uint64_t{3'600}).end_object();
  c.seeds.push_back({"token", text(token.take())});
  expect(core::net::parse_http_date(to_string(c.seeds[0].bytes)).has_value(), "date");
  expect(core::net::parse_parcel_created(created).ok(), "parcel-created");
  expect(core::net::parse_parts_list(to_string(c.seeds[3].bytes)).ok(), "parts");
  expect(core::net::parse_token_reply(to_string(c.seeds[4].bytes)).ok(), "token");
  return c;
}

Corpus action_seeds() {
  using namespace core::records;
  Corpus c{"core/bridge/records", "action_dto_fuzz", {}};
  auto add = [&](std::string name, JsonWriter& w) {
    std::string s = w.take();
    auto v = parse_json(s);
    expect(v.ok() && deserialize_bridge_action(*v).ok(), name);
    c.seeds.push_back({std::move(name), text(s)});
  };
  // A unit action of the reader's own list, then actions with values.
  for (std::string_view name : bridge_action_variant_names()) {
    JsonWriter w;
    w.begin_object().field("type", name).end_object();
    auto v = parse_json(w.take());
    if (v.ok() && deserialize_bridge_action(*v).ok()) {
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
  c.seeds.push_back({"intent", text(append_record_mac(format_erase_record(r), secret))});
  r.phase = ErasePhase::DataDetached;
  r.detached = std::string(kDetachedPrefix) + std::string(32, 'c');
  r.acknowledged = true;
  c.seeds.push_back({"detached", text(append_record_mac(format_erase_record(r), secret))});
  for (const Seed& s : c.seeds) expect(parse_erase_record(to_string(s.bytes), inst, scope, secret).ok(), s.name);
  return c;
}

std::vector<Corpus> rtc_seeds() {
  using namespace rtc;
  Corpus rtcp{"call/rtc", "rtcp_parse_fuzz", {}};
  const ReportBlock block{0x0bad'cafe, 12, -3, 65'600, 40, 0x1234'5678, 65'536};
  rtcp.seeds.push_back(
      {"sender", write_rtcp_report(0x1234'5678, SenderInfo{ntp_from_wall_ms(1'700'000'000'000), 960, 50, 4'000}, block,
                                   "talvir")});
  rtcp.seeds.push_back({"receiver", write_rtcp_report(0x1234'5678, std::nullopt, block, "talvir")});
  for (const Seed& s : rtcp.seeds) expect(parse_rtcp(s.bytes).ok(), s.name);

  Corpus rtp{"call/rtc", "rtp_parse_fuzz", {}};
  rtp.seeds.push_back({"opus", write_rtp({true, kOpusPayloadType, 1, 960, 0x1234'5678}, Bytes(20, 0xfc))});
  rtp.seeds.push_back({"empty", write_rtp({false, kOpusPayloadType, 65'535, 0, 1}, {})});
  for (const Seed& s : rtp.seeds) expect(parse_rtp(s.bytes).ok(), s.name);

  Corpus sdp{"call/rtc", "sdp_parse_fuzz", {}};
  LocalDescription d = sample_description();
  sdp.seeds.push_back({"offer", text(write_sdp(d))});
  d.setup = DtlsSetup::Active;
  d.audio_index = 1;
  d.rejected.push_back({"video", "UDP/TLS/RTP/SAVPF", "96", "1"});
  sdp.seeds.push_back({"answer", text(write_sdp(d))});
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
  allocate.add(attr::kRequestedTransport, {17, 0, 0, 0});
  allocate.add(attr::kUsername, text("user"));
  allocate.add(attr::kRealm, text("realm"));
  allocate.add(attr::kNonce, text("nonce"));
  Bytes allocate_frame = stun_encode(allocate, as_bytes("key"));
  StunMessage success{method::kAllocate, StunClass::Success, id, {}};
  success.add(attr::kXorRelayedAddress, stun_encode_xor_address(peer, id));
  success.add(attr::kXorMappedAddress, stun_encode_xor_address(peer6, id));
  success.add(attr::kLifetime, {0, 0, 0x02, 0x58});
  Bytes success_frame = stun_encode(success);
  stun_append_fingerprint(success_frame);
  StunMessage error{method::kAllocate, StunClass::Error, id, {}};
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
  Bytes two = {7};
  two.insert(two.end(), allocate_frame.begin(), allocate_frame.end());
  two.insert(two.end(), success_frame.begin(), success_frame.end());
  stream.seeds.push_back({"two-messages", two});
  Bytes one = {63};
  one.insert(one.end(), error_frame.begin(), error_frame.end());
  stream.seeds.push_back({"one-message", one});
  return {decode, stream};
}

struct MlsOutputs {
  Bytes commit;       // an MLS message
  Bytes key_package;  // an MLS message
  std::vector<Corpus> corpora;
};

MlsOutputs mls_seeds() {
  using namespace mls::protocol;
  FakeRng rng(73);
  const uint64_t now = 1'700'000'000;
  const Bytes group_id(16, 0x61);  // the id the state fuzzer loads under
  auto alice = SigningIdentity::generate(as_bytes("alice"), rng);
  auto bob = SigningIdentity::generate(as_bytes("bob"), rng);
  auto group = must(Group::create(group_id, alice, rng), "group");
  const SecretBytes alone = must(group.encode_state(), "state");

  MemoryKeyPackageStore bob_keys;
  KeyPackage kp = must(create_key_package(bob, now, bob_keys, rng), "key package");
  auto added = must(group.commit({.adds = {kp}}, now, rng), "commit");
  must(group.apply_pending_commit(), "apply");
  const SecretBytes two = must(group.encode_state(), "state");
  auto bob_group = must(Group::join(std::get<Welcome>(added.welcome->message), group_id, bob, bob_keys), "join");
  MlsMessage app = must(group.encrypt_application(as_bytes("hello"), {}, rng), "application");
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
  Bytes tree = must(encode_all(group.tree().to_wire()), "tree");
  expect(decode_all<RatchetTree>(tree).ok(), "tree");
  decode.seeds.push_back({"ratchet-tree", tree});

  Corpus state{"mls/protocol", "group_state_fuzz", {}};
  state.seeds.push_back({"one-member", Bytes(alone.begin(), alone.end())});
  state.seeds.push_back({"two-members", Bytes(two.begin(), two.end())});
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
  ParcelRecord received = r;
  received.attachment_id = tagged<AttachmentId>(0xA0, 2);
  received.locator = received.attachment_id.to_hex();
  received.source_path.reset();
  received.grant = ParcelGrant{ParcelGrant::Kind::Recipient, 1'700'086'400, "", "down", ""};
  received.state = ParcelState::Announced;
  c.seeds.push_back({"empty", text(encode_manifest({}))});
  c.seeds.push_back({"two-records", text(encode_manifest({r, received}))});
  for (const Seed& s : c.seeds) expect(decode_manifest(s.bytes).ok(), s.name);
  return c;
}

}  // namespace
}  // namespace talvir

int main(int argc, char** argv) {
  using namespace talvir;
  if (argc != 2) {
    std::fprintf(stderr, "usage: talvir-fuzz-seeds ROOT\n");
    return 2;
  }
  const fsys::path root = argv[1];
  MlsOutputs mls = mls_seeds();
  std::vector<Corpus> all = {
      json_seeds(),  chat_seeds(),   frames_seeds(),  meta_seeds(),    relay_frame_seeds(mls.commit, mls.key_package),
      reply_seeds(), action_seeds(), journal_seeds(), manifest_seeds()};
  all.insert(all.end(), mls.corpora.begin(), mls.corpora.end());
  for (auto& c : rtc_seeds()) all.push_back(std::move(c));
  for (auto& c : turn_seeds()) all.push_back(std::move(c));
  for (const Corpus& c : all) {
    const fsys::path dir = root / c.folder / "fuzz_seeds" / c.fuzzer;
    std::error_code ec;
    fsys::create_directories(dir, ec);
    if (ec) fail("cannot make " + dir.string() + ": " + ec.message());
    for (const Seed& s : c.seeds)
      if (!write_file_atomic(dir / s.name, s.bytes).ok()) fail("cannot write " + (dir / s.name).string());
  }
  return 0;
}
