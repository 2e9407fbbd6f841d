/*
 * Turns a DialogMessageV1 into JSON bytes and back. encode_v1 writes through a JsonWriter, copies
 * the result out and wipes the writer's text. decode_v1 first lets DirectReader walk the bytes
 * with no JSON tree, and when that gives none, reads the same bytes again through parse_json and
 * read_message. Both readings pick a member by its index in kMessageFields, so that table and the
 * two switches over it must keep the same order.
 */
#include "chat/message.h"

#include <cstdint>
#include <iterator>
#include <string_view>

#include "base/json.h"
#include "base/json_read.h"
#include "base/secret_bytes.h"

namespace talvir::chat {
namespace {

using VoidResult = Result<void, JsonError>;

// Positions count: read_message takes index 1 as Priority, and DirectReader compares with entries
// 0 and 1. The spellings must equal those in kind_name, or an encoded kind would not read back.
constexpr std::string_view kKindNames[] = {"Plain", "Priority"};

std::string_view kind_name(MessageKind k) { return k == MessageKind::Priority ? "Priority" : "Plain"; }

// Members are found by name on reading, so each name here must also stand in descriptor_fields.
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
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<JsonField> f = [] {
    std::vector<JsonField> v(std::begin(detail::kAttachmentRefFields), std::end(detail::kAttachmentRefFields));
    // The order of these names sets the case numbers in read_descriptor. After nine reference
    // fields "handle" has index 9 and becomes case 0, and "frame_count" has index 16 and becomes
    // case 7.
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
    // Indexes below the count belong to the nested reference; the rest are shifted down so that
    // the descriptor's own fields start at 0.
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
      // The destination arrays carry the expected sizes: 32 bytes for dek, 7 for stream_nonce.
      case 4: return kStoredReader.fixed_bytes(x, d.dek);
      case 5: return kStoredReader.fixed_bytes(x, d.stream_nonce);
      case 6: {
        TALVIR_TRY(n, kStoredReader.u64(x));
        d.part_count = n;
        return {};
      }
      // Index 7, frame_count. A name added to descriptor_fields without its own case would land
      // here and overwrite it.
      default: {
        TALVIR_TRY(n, kStoredReader.u64(x));
        d.frame_count = n;
        return {};
      }
    }
  }));
  return d;
}

// The first four entries are the required ones and must stay first, since kRequired in
// DirectReader covers bits 0 to 3. A member left out under kDefaulted keeps the initial value from
// the struct.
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
        // The enumeration read gives the index of the matching name in kKindNames.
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

// The form encode_v1 writes, read straight from the bytes: an object of the
// seven known keys, each once, with no attachment. Anything else, and
// anything this reader is unsure of, gives none and goes to the parsed
// reading, which settles every other form and every refusal; so whatever
// this reader accepts is what that reading gives.
class DirectReader {
 public:
  explicit DirectReader(ByteView bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // The message is returned only after the last check, so a half-filled one never leaves here. An
  // empty object fails at the first key, and a trailing comma fails because a key must follow it.
  std::optional<DialogMessageV1> message() {
    DialogMessageV1 m;
    if (!eat('{')) return std::nullopt;
    uint32_t seen = 0;
    do {
      std::string_view k;
      if (!key(k) || !eat(':')) return std::nullopt;
      const size_t i = field_of(k);
      // An index equal to the table size means an unknown key. Bit i of seen marks a field already
      // read: the first "text" sets bit 1, and a second one finds it set and gives none.
      if (i == std::size(kMessageFields) || (seen >> i & 1)) return std::nullopt;
      seen |= 1u << i;
      if (!field(i, m)) return std::nullopt;
    } while (eat(','));
    if (!eat('}')) return std::nullopt;
    skip_space();
    constexpr uint32_t kRequired = 0xF;  // the four fields without a default
    // Bytes after the closing brace give none, as does a missing required field: without
    // "client_txn_id" the masked value is 0x7, not 0xF.
    if (p_ != end_ || (seen & kRequired) != kRequired) return std::nullopt;
    return m;
  }

 private:
  static size_t field_of(std::string_view k) {
    for (size_t i = 0; i < std::size(kMessageFields); ++i)
      if (kMessageFields[i].name == k) return i;
    return std::size(kMessageFields);
  }

  // Reads the value of field i straight into m. On false, m may be partly written, which is
  // harmless because message() then drops it.
  bool field(size_t i, DialogMessageV1& m) {
    switch (i) {
      case 0: {
        std::array<uint8_t, 16> b{};
        if (!eat('[')) return false;
        for (size_t j = 0; j < b.size(); ++j) {
          uint64_t n = 0;
          // Exactly 16 numbers are taken, with a comma before each but the first. The range check
          // must precede the cast, which would turn 256 into 0.
          if ((j > 0 && !eat(',')) || !number(n) || n > 0xFF) return false;
          b[j] = static_cast<uint8_t>(n);
        }
        if (!eat(']')) return false;
        m.peer_pid_bytes = ParticipantId(b);
        return true;
      }
      case 1: return text(m.text);
      case 2: return number(m.sent_at_unix);
      case 3: return number(m.client_txn_id);
      case 4: {
        std::string_view k;
        if (!key(k)) return false;
        if (k != kKindNames[0] && k != kKindNames[1]) return false;
        m.kind = k == kKindNames[1] ? MessageKind::Priority : MessageKind::Plain;
        return true;
      }
      // Just the empty array is read here, and m.attachments keeps its empty default. A message
      // with a descriptor goes to the parsed reading.
      case 5: return eat('[') && eat(']');
      default: return literal(m.caption_is_generated);
    }
  }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Whitespace before c is skipped even when c is not there. That suits the gaps between tokens,
  // but not the inside of a string, where spaces count.
  bool eat(char c) {
    skip_space();
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }

  // A string without escapes; only ever compared with known names.
  bool key(std::string_view& out) {
    if (!eat('"')) return false;
    const unsigned char* start = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    // The view points into the input bytes and copies nothing, so it holds only while they live.
    out = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  // A string, its runs between escapes well-formed UTF-8; a surrogate
  // escape is left to the parsed reading.
  bool text(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      const unsigned char* run = p_;
      // Gathers the longest stretch that needs no unescaping, so that it is appended in one go.
      // decode_utf8 moves p_ past one multi-byte character, and a negative result refuses the
      // string. The loop ends at the end of input or at an ASCII byte that json_plain_run would
      // not pass.
      for (;;) {
        p_ += json_plain_run(p_, end_);
        if (p_ == end_ || *p_ < 0x80) break;
        if (decode_utf8(p_, end_) < 0) return false;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      if (p_ == end_ || *p_ < 0x20) return false;
      // A quote ends the string; any other stopping byte is taken as the backslash of an escape,
      // whose letter comes next.
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          for (int k = 0; k < 4; ++k, ++p_) {
            if (p_ == end_) return false;
            const unsigned char c = *p_;
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return false;
            cp = cp << 4 | static_cast<uint32_t>(d);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // A decimal integer in the 64-bit range, written as JSON writes one.
  bool number(uint64_t& out) {
    skip_space();
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    const bool zero = *p_ == '0';
    uint64_t v = 0;
    const unsigned char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const uint64_t d = *p_ - '0';
      // Tested before multiplying, so v never wraps. With v at 1844674407370955161, a next digit
      // of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++p_;
    }
    // JSON allows no leading zeros: "0" passes, "07" does not.
    if (zero && p_ - start > 1) return false;
    // Without this, 1.5 or 1e3 would be read as 1 with its tail left over; such forms go to the
    // parsed reading.
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = v;
    return true;
  }

  // What follows the word is not checked here. In "truex" the x is left unread, and message() then
  // finds neither a comma nor a closing brace.
  bool literal(bool& out) {
    skip_space();
    const auto left = static_cast<size_t>(end_ - p_);
    const std::string_view at(reinterpret_cast<const char*>(p_), left);
    if (at.starts_with("true")) {
      out = true;
      p_ += 4;
      return true;
    }
    if (at.starts_with("false")) {
      out = false;
      p_ += 5;
      return true;
    }
    return false;
  }

  // The next unread byte and the end of the input. Neither is owned, so the bytes must outlive the
  // reader, and p_ is compared with end_ before it is dereferenced.
  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

// Every member is written, defaults included. An empty attachment list becomes an empty array,
// which DirectReader accepts.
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
  // The copy must come before the wipe, which clears the string it is made from.
  Bytes bytes(out.begin(), out.end());
  // The text (and any attachment key) must not linger in freed memory.
  secure_wipe(out.data(), out.size());
  return bytes;
}

namespace detail {

std::optional<DialogMessageV1> decode_v1_direct(ByteView bytes) { return DirectReader(bytes).message(); }

Result<DialogMessageV1, ChatError> decode_v1_parsed(ByteView bytes) {
  auto v = parse_json(bytes);
  if (!v.ok()) return err(ChatError{ChatErrorKind::BadMessage, texts::kDecodeFailed});
  auto m = read_message(*v);
  if (!m.ok()) return err(ChatError{ChatErrorKind::BadMessage, texts::kDecodeFailed});
  return std::move(m).value();
}

}  // namespace detail

// A received message's JSON parse was a large share of its whole handling;
// the form every client writes is read without it.
Result<DialogMessageV1, ChatError> decode_v1(ByteView bytes) {
  // None is not a failure here: errors come from the parsed reading alone, which starts again at
  // the first byte.
  if (auto m = detail::decode_v1_direct(bytes)) return std::move(*m);
  return detail::decode_v1_parsed(bytes);
}

}  // namespace talvir::chat
