#include "chat/message.h"

#include "base/json.h"
#include "base/json_read.h"
#include "base/secret_bytes.h"

namespace talvir::chat {
namespace {

using VoidResult = Result<void, JsonError>;

constexpr std::string_view kKindNames[] = {"Plain", "Priority"};

std::string_view kind_name(MessageKind k) { return k == MessageKind::Priority ? "Priority" : "Plain"; }

void write_descriptor(JsonWriter& w, const AttachmentDescriptorV1& d) {
  w.begin_object();
  write_attachment_ref_members(w, d.reference);
  w.field("handle", d.handle).field("download_capability", d.download_capability);
  w.field("expires_unix", d.expires_unix).field("generation", d.generation);
  w.bytes_field("dek", d.dek).bytes_field("stream_nonce", d.stream_nonce);
  w.field("part_count", d.part_count).field("frame_count", d.frame_count);
  w.end_object();
}

// The descriptor's flat object: the reference's nine fields, then its own.
const std::vector<JsonField>& descriptor_fields() {
  static const std::vector<JsonField> f = [] {
    std::vector<JsonField> v(std::begin(detail::kAttachmentRefFields), std::end(detail::kAttachmentRefFields));
    for (std::string_view n : {"handle", "download_capability", "expires_unix", "generation", "dek", "stream_nonce",
                               "part_count", "frame_count"})
      v.push_back({n});
    return v;
  }();
  return f;
}

Result<AttachmentDescriptorV1, JsonError> read_descriptor(const JsonValue& v) {
  if (!v.is_object()) return err(kStoredReader.invalid_type(v, json_expect_struct("AttachmentDescriptorV1")));
  AttachmentDescriptorV1 d;
  TALVIR_TRY_VOID(kStoredReader.fields(v, descriptor_fields(), [&](size_t i, const JsonValue& x) -> VoidResult {
    if (i < detail::kAttachmentRefFieldCount) return detail::read_attachment_ref_field(i, x, d.reference);
    switch (i - detail::kAttachmentRefFieldCount) {
      case 0: {
        TALVIR_TRY(s, kStoredReader.string(x));
        d.handle = std::move(s);
        return {};
      }
      case 1: {
        TALVIR_TRY(s, kStoredReader.string(x));
        d.download_capability = std::move(s);
        return {};
      }
      case 2: {
        TALVIR_TRY(n, kStoredReader.u64(x));
        d.expires_unix = n;
        return {};
      }
      case 3: {
        TALVIR_TRY(n, kStoredReader.u64(x));
        d.generation = n;
        return {};
      }
      case 4: return kStoredReader.fixed_bytes(x, d.dek);
      case 5: return kStoredReader.fixed_bytes(x, d.stream_nonce);
      case 6: {
        TALVIR_TRY(n, kStoredReader.u64(x));
        d.part_count = n;
        return {};
      }
      default: {
        TALVIR_TRY(n, kStoredReader.u64(x));
        d.frame_count = n;
        return {};
      }
    }
  }));
  return d;
}

constexpr JsonField kMessageFields[] = {
    {"peer_pid_bytes"},
    {"text"},
    {"sent_at_unix"},
    {"client_txn_id"},
    {"kind", kDefaulted},
    {"attachments", kDefaulted},
    {"caption_is_generated", kDefaulted},
};
constexpr JsonRecordSpec kMessageSpec{"DialogMessageV1", kMessageFields};

Result<DialogMessageV1, JsonError> read_message(const JsonValue& v) {
  DialogMessageV1 m;
  TALVIR_TRY_VOID(kStoredReader.record(v, kMessageSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    switch (i) {
      case 0: {
        TALVIR_TRY(b, kStoredReader.byte_array<16>(x));
        m.peer_pid_bytes = ParticipantId(b);
        return {};
      }
      case 1: {
        TALVIR_TRY(s, kStoredReader.string(x));
        m.text = std::move(s);
        return {};
      }
      case 2: {
        TALVIR_TRY(n, kStoredReader.u64(x));
        m.sent_at_unix = n;
        return {};
      }
      case 3: {
        TALVIR_TRY(n, kStoredReader.u64(x));
        m.client_txn_id = n;
        return {};
      }
      case 4: {
        TALVIR_TRY(k, kStoredReader.enumeration(x, kKindNames));
        m.kind = k == 1 ? MessageKind::Priority : MessageKind::Plain;
        return {};
      }
      case 5: {
        TALVIR_TRY(list, kStoredReader.sequence(x, read_descriptor));
        m.attachments = std::move(list);
        return {};
      }
      default: {
        TALVIR_TRY(b, kStoredReader.boolean(x));
        m.caption_is_generated = b;
        return {};
      }
    }
  }));
  return m;
}

}  // namespace

Result<Bytes, ChatError> encode_v1(const DialogMessageV1& m) {
  JsonWriter w(256 + m.text.size());
  w.begin_object();
  w.bytes_field("peer_pid_bytes", m.peer_pid_bytes.view());
  w.field("text", m.text).field("sent_at_unix", m.sent_at_unix).field("client_txn_id", m.client_txn_id);
  w.field("kind", kind_name(m.kind));
  w.key("attachments").begin_array();
  for (const auto& d : m.attachments) write_descriptor(w, d);
  w.end_array();
  w.field("caption_is_generated", m.caption_is_generated);
  w.end_object();
  std::string out = w.take();
  Bytes bytes(out.begin(), out.end());
  // The text (and any attachment key) must not linger in freed memory.
  secure_wipe(out.data(), out.size());
  return bytes;
}

Result<DialogMessageV1, ChatError> decode_v1(ByteView bytes) {
  auto v = parse_json(bytes);
  if (!v.ok()) return err(ChatError{ChatErrorKind::BadMessage, texts::kDecodeFailed});
  auto m = read_message(*v);
  if (!m.ok()) return err(ChatError{ChatErrorKind::BadMessage, texts::kDecodeFailed});
  return std::move(m).value();
}

}  // namespace talvir::chat
