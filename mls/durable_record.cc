/*
 * Turns the incoming and outbound records into compact JSON held in SecretBytes and back, and
 * packs a delivery state into a fixed binary form. Writing estimates the text's size from the
 * record, emits the fields in order and passes the result through take_text. Reading parses the
 * text, then kStoredReader matches it to a spec table and calls back with a field index and its
 * value; the first value that does not convert ends the read with its error and no record. Nothing
 * is kept between calls, and the version, the delivery key's form and the id lengths are left for
 * callers to check.
 */
#include "mls/durable_record.h"

#include <algorithm>

namespace talvir::mls {
namespace {

// A name's position in its table is the index the read callbacks branch on, and its place in the
// array form. Inserting or moving a name shifts the later indexes, so the callbacks must change
// with it.
constexpr JsonField kStagedWriteFields[] = {{"name"}, {"aad"}, {"plaintext"}};
constexpr JsonRecordSpec kStagedWriteSpec{"StagedWrite", kStagedWriteFields};
constexpr JsonField kRetryFields[] = {{"attempts"},
                                      {"refresh_used"},
                                      {"not_before_millis"},
                                      {"rejected"},
                                      {"accepted", kDefaulted},
                                      {"require_current_attempt", kDefaulted},
                                      {"terminal", kDefaulted}};
constexpr JsonRecordSpec kRetrySpec{"OutboundRetry", kRetryFields};
constexpr JsonField kIncomingFields[] = {{"version"},    {"delivery_key"}, {"group_id"},
                                         {"sender_pid"}, {"plaintext"},    {"writes"}};
constexpr JsonRecordSpec kIncomingSpec{"DurableIncoming", kIncomingFields};
constexpr JsonField kOutboundFields[] = {{"version"},           {"delivery_key"}, {"group_id"}, {"ciphertext"},
                                         {"sequence"},          {"expires_at"},   {"grant"},    {"recipients"},
                                         {"retry", kDefaulted}, {"writes"}};
constexpr JsonRecordSpec kOutboundSpec{"DurableOutbound", kOutboundFields};

// A byte array is at most four characters per byte; reserving the whole
// text up front keeps the writer from leaving unwiped copies of plaintexts
// behind when it grows.
size_t json_size_of(ByteView b) { return 4 * b.size() + 2; }
size_t json_size_of(const std::vector<StagedWrite>& ws) {
  size_t n = 2;
  // The keys, quotes, braces and comma of one entry come to 32 characters, within the 40 allowed.
  // Doubling the name leaves room for two-character escapes.
  for (const auto& w : ws) n += 40 + 2 * w.name.size() + json_size_of(w.aad) + json_size_of(w.plaintext);
  return n;
}

// The bytes are copied out before the string is wiped; without the wipe, the string's freed buffer
// would still hold the plaintexts.
SecretBytes take_text(JsonWriter& w) {
  std::string s = w.take();
  SecretBytes out(as_bytes(s));
  secure_wipe(s.data(), s.size());
  return out;
}

void write_staged_writes(JsonWriter& w, const std::vector<StagedWrite>& writes) {
  // An empty list is still written, as "writes":[], which is how a record looks once its redo list
  // is done.
  w.key("writes").begin_array();
  for (const auto& s : writes) {
    w.begin_object().field("name", s.name).bytes_field("aad", s.aad).bytes_field("plaintext", s.plaintext);
    w.end_object();
  }
  w.end_array();
}

Result<SecretBytes, JsonError> read_secret(const JsonValue& x) {
  TALVIR_TRY(b, kStoredReader.bytes(x));
  return SecretBytes::take(b);
}

Result<StagedWrite, JsonError> read_staged_write(const JsonValue& v) {
  StagedWrite s;
  TALVIR_TRY_VOID(
      kStoredReader.record(v, kStagedWriteSpec, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
        if (i == 0) {
          TALVIR_TRY(n, kStoredReader.string(x));
          s.name = std::move(n);
        } else if (i == 1) {
          TALVIR_TRY(a, kStoredReader.bytes(x));
          s.aad = std::move(a);
        } else {
          TALVIR_TRY(p, read_secret(x));
          s.plaintext = std::move(p);
        }
        return {};
      }));
  return s;
}

// Replaces the list only after the whole sequence has read; on an error the caller's list stays as
// it was.
Result<void, JsonError> read_writes(const JsonValue& v, std::vector<StagedWrite>& out) {
  TALVIR_TRY(ws, kStoredReader.sequence(v, read_staged_write));
  out = std::move(ws);
  return {};
}

// The two fields every record starts with.
template <class Record>
Result<void, JsonError> read_head(size_t i, const JsonValue& x, Record& r) {
  // Callers pass only index 0 or 1. The version is stored as read and not compared with
  // kDurableRecordVersion, so whoever uses the record has to compare it.
  if (i == 0) {
    TALVIR_TRY(n, kStoredReader.u16(x));
    r.version = n;
  } else {
    TALVIR_TRY(k, kStoredReader.string(x));
    r.delivery_key = std::move(k);
  }
  return {};
}

Result<OutboundRetry, JsonError> read_retry(const JsonValue& v) {
  // Starts from the struct's initial values, so a field the reader does not call back for keeps
  // its zero or false.
  OutboundRetry r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kRetrySpec, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    if (i == 0) {
      TALVIR_TRY(a, kStoredReader.u8(x));
      r.attempts = a;
      return {};
    }
    if (i == 2) {
      TALVIR_TRY(n, kStoredReader.u64(x));
      r.not_before_millis = n;
      return {};
    }
    // The remaining indexes, 1 and 3 to 6, are the booleans, and the table below maps each to its
    // member. Its null slots 0 and 2 are the numbers, which have already returned above; a new
    // field that is not a boolean must return before this point too.
    TALVIR_TRY(b, kStoredReader.boolean(x));
    bool* flags[] = {nullptr,    &r.refresh_used, nullptr, &r.rejected, &r.accepted, &r.require_current_attempt,
                     &r.terminal};
    *flags[i] = b;
    return {};
  }));
  return r;
}

Result<RecipientPair, JsonError> read_recipient(const JsonValue& v) {
  // Matches the two-element array the writer emits for a recipient, such as ["name",false].
  return kStoredReader.pair(
      v, [](const JsonValue& x) { return kStoredReader.string(x); },
      [](const JsonValue& x) { return kStoredReader.boolean(x); });
}

}  // namespace

std::vector<RecipientPair> recipient_pairs(const std::vector<std::string>& recipients) {
  std::vector<RecipientPair> out;
  out.reserve(recipients.size());
  for (const auto& r : recipients) out.emplace_back(r, false);
  return out;
}

bool is_delivery_key(std::string_view key) {
  // Case is not folded: the same digits in upper and lower case both pass but remain different
  // strings.
  return key.size() == 64 && std::ranges::all_of(key, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

void write_outbound_retry(JsonWriter& w, const OutboundRetry& r) {
  // Writes only the object, so inside a record the caller must have written its key first.
  w.begin_object();
  w.field("attempts", r.attempts).field("refresh_used", r.refresh_used);
  w.field("not_before_millis", r.not_before_millis).field("rejected", r.rejected).field("accepted", r.accepted);
  w.field("require_current_attempt", r.require_current_attempt).field("terminal", r.terminal);
  w.end_object();
}

SecretBytes write_durable_incoming(const DurableIncoming& r) {
  // The 128 covers the keys, punctuation and version number, about 84 characters at most. Raise it
  // when adding a field, or the buffer may have to grow while it holds the plaintext.
  JsonWriter w(128 + 2 * r.delivery_key.size() + json_size_of(r.group_id) + json_size_of(r.sender_pid) +
               json_size_of(r.plaintext) + json_size_of(r.writes));
  w.begin_object().field("version", r.version).field("delivery_key", r.delivery_key);
  w.bytes_field("group_id", r.group_id).bytes_field("sender_pid", r.sender_pid).bytes_field("plaintext", r.plaintext);
  write_staged_writes(w, r.writes);
  w.end_object();
  return take_text(w);
}

SecretBytes write_durable_outbound(const DurableOutbound& r) {
  size_t recipients = 2;
  // Brackets, quotes, the inner comma, "false" and the separating comma make 11 characters, within
  // the 12 allowed.
  for (const auto& [name, flag] : r.recipients) recipients += 2 * name.size() + 12;
  // The 384 covers the fixed text, the two 64-bit numbers at up to 20 digits each and the whole
  // retry object.
  JsonWriter w(384 + 2 * r.delivery_key.size() + json_size_of(r.group_id) + json_size_of(r.ciphertext) +
               json_size_of(r.grant) + recipients + json_size_of(r.writes));
  w.begin_object().field("version", r.version).field("delivery_key", r.delivery_key);
  w.bytes_field("group_id", r.group_id).bytes_field("ciphertext", r.ciphertext);
  w.field("sequence", r.sequence).field("expires_at", r.expires_at).bytes_field("grant", r.grant);
  w.key("recipients").begin_array();
  for (const auto& [name, flag] : r.recipients) w.begin_array().value(name).value(flag).end_array();
  w.end_array();
  w.key("retry");
  write_outbound_retry(w, r.retry);
  write_staged_writes(w, r.writes);
  w.end_object();
  return take_text(w);
}

Result<DurableIncoming, JsonError> read_durable_incoming(ByteView text) {
  TALVIR_TRY(v, parse_json(text));
  DurableIncoming r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kIncomingSpec, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    if (i < 2) return read_head(i, x, r);
    switch (i) {
      case 2: {
        TALVIR_TRY(b, kStoredReader.bytes(x));
        r.group_id = std::move(b);
        return {};
      }
      case 3: {
        TALVIR_TRY(b, kStoredReader.bytes(x));
        r.sender_pid = std::move(b);
        return {};
      }
      case 4: {
        TALVIR_TRY(p, read_secret(x));
        r.plaintext = std::move(p);
        return {};
      }
      // Index 5, the redo list. A field added to the table without its own case would land here
      // and be read as staged writes.
      default: return read_writes(x, r.writes);
    }
  }));
  return r;
}

Result<DurableOutbound, JsonError> read_durable_outbound(ByteView text) {
  TALVIR_TRY(v, parse_json(text));
  DurableOutbound r;
  TALVIR_TRY_VOID(kStoredReader.record(v, kOutboundSpec, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    if (i < 2) return read_head(i, x, r);
    switch (i) {
      // The three plain byte fields share one conversion, and the index picks the member that
      // receives it.
      case 2:
      case 3:
      case 6: {
        TALVIR_TRY(b, kStoredReader.bytes(x));
        (i == 2 ? r.group_id : i == 3 ? r.ciphertext : r.grant) = std::move(b);
        return {};
      }
      case 4:
      case 5: {
        TALVIR_TRY(n, kStoredReader.u64(x));
        (i == 4 ? r.sequence : r.expires_at) = n;
        return {};
      }
      case 7: {
        TALVIR_TRY(list, kStoredReader.sequence(x, read_recipient));
        r.recipients = std::move(list);
        return {};
      }
      case 8: {
        TALVIR_TRY(retry, read_retry(x));
        r.retry = retry;
        return {};
      }
      // Index 9, the redo list, as the last field of the table.
      default: return read_writes(x, r.writes);
    }
  }));
  return r;
}

// One byte of attempts, one of flags and eight of not_before_millis.
constexpr size_t kRetryStateSize = 10;

// For example, attempts 3 with refresh_used and accepted set and not_before_millis 1000 gives the
// bytes 03 05 00 00 00 00 00 00 03 e8: the flags are 1 + 4, and 1000 is 0x3e8. The bit values are
// stored on disk, so they must stay in step with decode_retry_state.
Bytes encode_retry_state(const OutboundRetry& r) {
  Bytes b(kRetryStateSize, 0);
  b[0] = r.attempts;
  b[1] = static_cast<uint8_t>((r.refresh_used ? 1 : 0) | (r.rejected ? 2 : 0) | (r.accepted ? 4 : 0) |
                              (r.require_current_attempt ? 8 : 0) | (r.terminal ? 16 : 0));
  // Most significant byte first: the shift runs from 56 down to 0.
  for (int i = 0; i < 8; ++i) b[2 + i] = static_cast<uint8_t>(r.not_before_millis >> (56 - 8 * i));
  return b;
}

std::optional<OutboundRetry> decode_retry_state(ByteView b) {
  // 31 is the sum of the five flag bits in use. A byte with a higher bit set, such as 0x20, is
  // refused rather than read with that flag dropped, and so is any other length than ten bytes.
  if (b.size() != kRetryStateSize || (b[1] & ~uint8_t{31}) != 0) return std::nullopt;
  OutboundRetry r;
  r.attempts = b[0];
  r.refresh_used = b[1] & 1;
  r.rejected = b[1] & 2;
  r.accepted = b[1] & 4;
  r.require_current_attempt = b[1] & 8;
  r.terminal = b[1] & 16;
  // Builds on the initial zero: each round moves the earlier bytes up by eight bits, so after
  // eight rounds the first byte is at the top, undoing the encoder's shifts.
  for (int i = 0; i < 8; ++i) r.not_before_millis = (r.not_before_millis << 8) | b[2 + i];
  return r;
}

}  // namespace talvir::mls
