/*
 * Parses JSON text into a tree of JsonValue, checks, repairs and escapes UTF-8, and writes JSON
 * out again. For parsing, nlohmann's SAX parser reads through an iterator that reports its
 * progress in a cursor, and the builder's callbacks use that cursor to give each value a line and
 * column while they grow the tree in place. Closing an object sorts its key index, which lookups
 * then search. The writer appends to one string and settles commas with two flags, so its calls
 * must come in document order.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/fatal.h"

namespace talvir {

// ---------------------------------------------------------------------------
// JsonError

std::string JsonError::to_string() const {
  if (line == 0) return message;
  std::string s = message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

// ---------------------------------------------------------------------------
// JsonValue

JsonValue::JsonValue() = default;
JsonValue::~JsonValue() = default;
// Members are looked up through indices into members_, not pointers, so a copied or moved value
// keeps a valid index.
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = JsonKind::Bool;
  v.num_.b = b;
  return v;
}

JsonValue JsonValue::integer(uint64_t u) {
  JsonValue v;
  v.kind_ = JsonKind::Integer;
  v.num_.u = u;
  return v;
}

// A non-negative number goes to the unsigned form, so 5 is stored the same way whichever overload
// made it, and negative_ is set only for values below zero.
JsonValue JsonValue::integer(int64_t i) {
  if (i >= 0) return integer(static_cast<uint64_t>(i));
  JsonValue v;
  v.kind_ = JsonKind::Integer;
  v.negative_ = true;
  v.num_.i = i;
  return v;
}

JsonValue JsonValue::floating(double d) {
  JsonValue v;
  v.kind_ = JsonKind::Float;
  v.num_.d = d;
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = JsonKind::String;
  v.str_ = std::move(s);
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = JsonKind::Array;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(std::vector<JsonMember> members) {
  JsonValue v;
  v.kind_ = JsonKind::Object;
  v.members_ = std::move(members);
  v.index_members();
  return v;
}

// Fills order_ with positions in members_, sorted by key and with each key once, while members_
// keeps the text order and the duplicates. Keys a, b, a at positions 0, 1, 2 sort to 0, 2, 1;
// position 0 is dropped because the next key is equal, which leaves 2, 1, so the last value
// written for a key wins.
void JsonValue::index_members() {
  order_.resize(members_.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  // Stable, so that among equal keys the last written comes last.
  std::stable_sort(order_.begin(), order_.end(),
                   [this](uint32_t a, uint32_t b) { return members_[a].key < members_[b].key; });
  size_t out = 0;
  for (size_t i = 0; i < order_.size(); ++i) {
    if (i + 1 < order_.size() && members_[order_[i]].key == members_[order_[i + 1]].key) continue;
    // `out` never runs ahead of `i`, so compacting in place overwrites no entry that is still to
    // be read.
    order_[out++] = order_[i];
  }
  order_.resize(out);
}

// Callers must look at the kind before they use an accessor; a mismatch is treated as a
// programming error, not as bad input.
void JsonValue::check(JsonKind k) const {
  if (kind_ != k) fatal("JsonValue accessor on the wrong kind");
}

bool JsonValue::as_bool() const {
  check(JsonKind::Bool);
  return num_.b;
}
uint64_t JsonValue::as_u64() const {
  check(JsonKind::Integer);
  if (negative_) fatal("JsonValue::as_u64 on a negative integer");
  return num_.u;
}
// as_u64 and as_i64 split the integers between them without overlap, so a caller has to ask
// is_negative() first; even a small positive number is refused here.
int64_t JsonValue::as_i64() const {
  check(JsonKind::Integer);
  if (!negative_) fatal("JsonValue::as_i64 on a non-negative integer");
  return num_.i;
}
double JsonValue::as_double() const {
  check(JsonKind::Float);
  return num_.d;
}
const std::string& JsonValue::as_string() const {
  check(JsonKind::String);
  return str_;
}
const std::vector<JsonValue>& JsonValue::items() const {
  check(JsonKind::Array);
  return items_;
}
// Counts distinct keys: {"a":1,"a":2} gives 1, although members_in_text_order shows both.
size_t JsonValue::object_size() const {
  check(JsonKind::Object);
  return order_.size();
}
std::span<const JsonMember> JsonValue::members_in_text_order() const {
  check(JsonKind::Object);
  return members_;
}

// Binary search over order_, which therefore must be up to date with members_. Of duplicate keys
// it finds the last written; an absent key gives nullptr. The pointer leads into this value's own
// storage and is good only as long as that is left unchanged.
const JsonValue* JsonValue::find(std::string_view key) const {
  check(JsonKind::Object);
  auto it = std::lower_bound(order_.begin(), order_.end(), key,
                             [this](uint32_t a, std::string_view k) { return std::string_view(members_[a].key) < k; });
  if (it == order_.end() || members_[*it].key != key) return nullptr;
  return &members_[*it].value;
}

// ---------------------------------------------------------------------------
// Parsing: nlohmann's SAX parser drives our builder. The input iterator
// records how far the lexer has read, which gives each value its position.

namespace {

struct TrackedIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points at the builder's cursor. Copies of the iterator share that one slot, so the builder
  // sees progress whichever copy the parser advances, and it must outlive them.
  const char** furthest = nullptr;

  reference operator*() const { return *p; }
  TrackedIter& operator++() {
    ++p;
    *furthest = p;
    return *this;
  }
  TrackedIter operator++(int) {
    TrackedIter t = *this;
    // Goes through the prefix form so that the cursor moves here too.
    ++*this;
    return t;
  }
  bool operator==(const TrackedIter& o) const { return p == o.p; }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Saturates instead of wrapping, so a column on an enormous line reads as the maximum and not as a
// small wrong number.
uint32_t clamp32(size_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace

// Turns parser events into a tree, placing each container in its parent before its children
// arrive. stack_ holds pointers to the open containers, outermost first. They stay valid because
// only the innermost container grows: nothing is appended to a parent's vector while a child of it
// is open.
class JsonDocumentBuilder {
 public:
  using json = nlohmann::json;

  JsonDocumentBuilder(std::string_view text, size_t max_depth)
      : text_(text), max_depth_(max_depth), cursor_(text.data()) {}

  const char** cursor_slot() { return &cursor_; }

  // --- SAX interface ---
  bool null() { return put(JsonValue(), consumed()); }
  bool boolean(bool b) { return put(JsonValue::boolean(b), consumed()); }
  bool number_integer(json::number_integer_t i) {
    return put(JsonValue::integer(static_cast<int64_t>(i)), number_end());
  }
  bool number_unsigned(json::number_unsigned_t u) {
    return put(JsonValue::integer(static_cast<uint64_t>(u)), number_end());
  }
  bool number_float(json::number_float_t d, const json::string_t&) { return put(JsonValue::floating(d), number_end()); }
  bool string(json::string_t& s) { return put(JsonValue::string(std::move(s)), consumed()); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON", consumed()); }

  // The size argument is ignored, because JSON text does not announce how many elements follow.
  bool start_object(std::size_t) { return open(JsonKind::Object); }
  bool start_array(std::size_t) { return open(JsonKind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Adds a member whose value is still null; the next value event fills it through place(). The
  // recorded position is the end of the key's closing quote. A repeated key simply adds another
  // member, and index_members() later picks the last.
  bool key(json::string_t& k) {
    JsonValue* top = stack_.back();
    JsonMember m;
    m.key = std::move(k);
    position_of(consumed(), m.key_line, m.key_column);
    top->members_.push_back(std::move(m));
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The first failure is kept; a later report must not replace it.
    if (failed_) return false;
    // With the root finished and no container open, the complaint can only be about what follows.
    // For "true x" the root ends at offset 4, the scan stops at 5 and the error is placed at 6,
    // the column of the "x".
    if (have_root_ && stack_.empty()) {
      // The value was complete: anything after it but whitespace is refused.
      size_t p = root_end_;
      while (p < text_.size() && is_ws(text_[p])) ++p;
      return fail("trailing characters", std::min(p + 1, text_.size()));
    }
    size_t at = std::min(position, text_.size());
    size_t p = 0;
    while (p < text_.size() && is_ws(text_[p])) ++p;
    if (p == text_.size() && stack_.empty()) return fail("EOF while parsing a value", text_.size());
    // Id 406 is nlohmann's error for a number too large for a double, such as 1e999.
    if (ex.id == 406) return fail("number out of range", at);
    const char closing = stack_.empty() ? 0 : stack_.back()->kind_ == JsonKind::Array ? ']' : '}';
    // In "[1, ]" the parser stops after the bracket with `at` = 5. Stepping back over the space
    // leaves q = 3, and text_[2] is the comma, so the message can name the real cause.
    if (at >= 1 && closing != 0 && text_[at - 1] == closing) {
      size_t q = at - 1;  // the closing bracket that was refused
      while (q > 0 && is_ws(text_[q - 1])) --q;
      if (q > 0 && text_[q - 1] == ',') return fail("trailing comma", at);
    }
    // nlohmann's own text without its "[json.exception...] parse error at
    // line L, column C: " prefix; our position follows the message.
    std::string_view what = ex.what();
    if (auto b = what.find("] "); what.starts_with("[json.exception") && b != std::string_view::npos)
      what.remove_prefix(b + 2);
    if (what.starts_with("parse error")) {
      if (auto c = what.find(": "); c != std::string_view::npos) what.remove_prefix(c + 2);
    }
    return fail(std::string(what), at);
  }

  // --- results ---
  bool failed() const { return failed_; }
  JsonError take_error() { return std::move(error_); }
  // Moves the tree out, so it is meant to be called once, after a parse that succeeded.
  JsonValue take_root() { return std::move(root_); }

 private:
  size_t consumed() const { return static_cast<size_t>(cursor_ - text_.data()); }
  // The lexer has read one byte past a number unless the number ends the text.
  size_t number_end() const {
    size_t c = consumed();
    return c < text_.size() ? c - 1 : c;
  }

  void position_of(size_t offset, uint32_t& line, uint32_t& column) {
    if (offset < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    const char* base = text_.data();
    while (scanned_ < offset) {
      const void* nl = std::memchr(base + scanned_, '\n', offset - scanned_);
      if (!nl) {
        scanned_ = offset;
        break;
      }
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
      ++line_;
      line_start_ = at + 1;
      scanned_ = at + 1;
    }
    line = line_;
    column = clamp32(offset - line_start_);
  }

  // Returns false so that a callback can return the call directly, which tells the parser to stop.
  bool fail(std::string message, size_t offset) {
    failed_ = true;
    error_.message = std::move(message);
    position_of(offset, error_.line, error_.column);
    return false;
  }

  // Places a finished value in the open container (or as the root) and
  // returns where it now lives.
  JsonValue* place(JsonValue&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      have_root_ = true;
      return &root_;
    }
    JsonValue* top = stack_.back();
    if (top->kind_ == JsonKind::Array) {
      top->items_.push_back(std::move(v));
      return &top->items_.back();
    }
    // key() has already added the member that this value belongs to, so an object on the stack has
    // a last member here.
    JsonValue& slot = top->members_.back().value;
    slot = std::move(v);
    return &slot;
  }

  // The position kept for a value is where it ends. With no container open the value is the whole
  // document, and root_end_ tells parse_error where trailing text would begin.
  bool put(JsonValue&& v, size_t end) {
    JsonValue* at = place(std::move(v));
    position_of(end, at->line_, at->column_);
    if (stack_.empty()) root_end_ = end;
    return true;
  }

  bool open(JsonKind kind) {
    // Checked before the container is added: with a limit of 2, "[[1]]" passes and a third opening
    // bracket is refused. The limit also bounds later recursion over the tree, as in
    // JsonWriter::value.
    if (stack_.size() >= max_depth_) return fail("recursion limit exceeded", consumed());
    JsonValue v;
    v.kind_ = kind;
    stack_.push_back(place(std::move(v)));
    return true;
  }

  // The index can be built only now that every member has arrived. Popping drops just the pointer;
  // the container itself already lives in its parent or in root_. This is also where a container
  // gets its position, that of its closing bracket.
  bool close() {
    JsonValue* top = stack_.back();
    stack_.pop_back();
    if (top->kind_ == JsonKind::Object) top->index_members();
    size_t end = consumed();
    position_of(end, top->line_, top->column_);
    if (stack_.empty()) root_end_ = end;
    return true;
  }

  std::string_view text_;
  size_t max_depth_;
  const char* cursor_;
  size_t scanned_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;

  JsonValue root_;
  bool have_root_ = false;
  size_t root_end_ = 0;
  std::vector<JsonValue*> stack_;
  bool failed_ = false;
  JsonError error_;
};

Result<JsonValue, JsonError> parse_json(std::string_view text, size_t max_depth) {
  JsonDocumentBuilder builder(text, max_depth);
  TrackedIter first{text.data(), builder.cursor_slot()};
  TrackedIter last{text.data() + text.size(), builder.cursor_slot()};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // Syntax errors arrive through parse_error, so what is caught here is something else, such as
    // a failed allocation; it becomes an ordinary error and does not reach the caller as an
    // exception.
    return err(JsonError{std::string("JSON parser failure: ") + e.what()});
  }
  if (!ok || builder.failed()) {
    // The builder's error is preferred because it carries a position.
    if (builder.failed()) return err(builder.take_error());
    return err(JsonError{"invalid JSON"});
  }
  return builder.take_root();
}

Result<JsonValue, JsonError> parse_json(ByteView bytes, size_t max_depth) {
  return parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), max_depth);
}

// ---------------------------------------------------------------------------
// UTF-8

namespace {

// Multiplying by this repeats a byte value in all eight bytes of a word; masking with the next
// constant leaves the top bit of each.
constexpr uint64_t kEachByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether a byte of `w` is below `n` (n at most 0x80), or equal to `c`.
constexpr uint64_t has_below(uint64_t w, uint8_t n) { return (w - kEachByte * n) & ~w & kHighBits; }
// The exclusive or turns a byte equal to `c` into zero, the only value below 1. A borrow out of a
// matching byte can flag the one above it as well, so both helpers tell whether there is a match,
// not where.
constexpr uint64_t has_byte(uint64_t w, uint8_t c) { return has_below(w ^ (kEachByte * c), 1); }

}  // namespace

// Decodes one code point and moves `p` past it; `p` must be before `end`, as the first byte is
// read unchecked. A refused sequence gives -1 and leaves `p` at the first byte that did not fit,
// so E2 82 41 fails once and the 41 is read next as a letter. At least one byte is consumed either
// way, so loops over this function end.
int32_t decode_utf8(const unsigned char*& p, const unsigned char* end) {
  unsigned char c = *p;
  if (c < 0x80) {
    ++p;
    return c;
  }
  int need;
  int32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // The second byte has a narrower range after some leads. After E0, anything below A0 would be
    // an overlong form; after ED, anything above 9F would be a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    // Likewise F0 followed by less than 90 is overlong, and F4 followed by more than 8F lies
    // beyond U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++p;
    return -1;
  }
  const unsigned char* q = p + 1;
  for (int i = 0; i < need; ++i) {
    if (q == end || *q < lo || *q > hi) {
      p = q;
      return -1;
    }
    // Each continuation byte adds six bits: for E2 82 AC the value goes from 0x2 to 0x82 to
    // 0x20AC.
    cp = (cp << 6) | (*q & 0x3F);
    ++q;
    // Only the second byte is restricted; the rest take the full continuation range.
    lo = 0x80;
    hi = 0xBF;
  }
  p = q;
  return cp;
}

// The code point is not checked, so callers must pass a valid one: the surrogate D800 would come
// out as ED A0 80, which decode_utf8 refuses.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

constexpr char kJsonHexDigits[] = "0123456789abcdef";

}  // namespace

bool is_valid_utf8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      uint64_t w;
      // Copied because `p` need not be aligned for a 64-bit read.
      std::memcpy(&w, p, 8);
      if ((w & kHighBits) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    if (decode_utf8(p, end) < 0) return false;
  }
  return true;
}

// Valid text is returned as it is; otherwise each sequence that decode_utf8 refuses becomes one
// U+FFFD. A replacement takes three bytes, so the result can be longer than the input: "a", FF,
// "b" grows from 3 bytes to 5.
std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    const unsigned char* start = p;
    if (decode_utf8(p, end) < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
  }
  return out;
}

// Eight bytes at a time: a message's text is mostly such a run, and the
// byte loop was the writer's and the readers' cost.
size_t json_plain_run(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
  for (; end - q >= 8; q += 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    // This only says that some byte in the word ends the run; the byte loop below finds which one.
    if ((w & kHighBits) | has_below(w, 0x20) | has_byte(w, '"') | has_byte(w, '\\')) break;
  }
  while (q < end && *q >= 0x20 && *q < 0x80 && *q != '"' && *q != '\\') ++q;
  return static_cast<size_t>(q - p);
}

// Appends the text with its quotes. Valid non-ASCII characters are copied as they stand, and
// refused bytes become U+FFFD, so what is appended is valid UTF-8 whatever comes in.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    // Copy the longest run that needs nothing.
    const unsigned char* run = p;
    p += json_plain_run(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      const unsigned char* start = p;
      if (decode_utf8(p, end) < 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
      }
      continue;
    }
    // Only a control character, a quote or a backslash gets this far, since the run stopped here
    // and bytes from 0x80 up were handled above.
    ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kJsonHexDigits[c >> 4];
        out += kJsonHexDigits[c & 0xF];
    }
  }
  out += '"';
}

namespace {

// Characters a debug rendering shows escaped: controls and the invisible
// format characters that could disguise a text in a message.
bool escape_in_debug(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x061C || cp == 0x180E) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return true;
  return false;
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    int32_t cp = decode_utf8(p, end);
    if (cp < 0) cp = 0xFFFD;
    switch (cp) {
      // `continue` acts on the outer loop, so an escape written here skips the code below the
      // switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (escape_in_debug(static_cast<uint32_t>(cp))) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
      continue;
    }
    append_utf8(out, static_cast<uint32_t>(cp));
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------
// Numbers

std::string format_float_plain(double d) {
  // These have no digits or exponent for the steps below to take apart.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Value = 0.d1d2d3... * 10^(exp+1): the decimal point sits after `point` digits.
  long point = static_cast<long>(exp) + 1;
  long n = static_cast<long>(digits.size());
  // The three cases by example: 0.0025 is 2.5e-03, so digits "25" and point -2 put two zeros after
  // "0."; 1500 has digits "15" and point 4, so two zeros and ".0" follow; 1.5 has point 1, which
  // falls inside the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Writer

void JsonWriter::separate() {
  // key() has already written the comma for this member, so its value takes none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  first_ = true;
  return *this;
}
// No stack of flags is needed: once a container closes, its parent holds at least that element, so
// the next one there takes a comma.
JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  first_ = false;
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  first_ = true;
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  first_ = false;
  return *this;
}
// Must be followed by exactly one value, whose separate() call clears after_key_.
JsonWriter& JsonWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  append_json_string(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::write_u64(uint64_t v) {
  separate();
  // Both integer writers need at most 20 characters, sign included.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
JsonWriter& JsonWriter::write_i64(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
JsonWriter& JsonWriter::value(double d) {
  // JSON has no form for NaN or infinity. This comes before separate() because null() calls it
  // itself; the other order could write a stray comma.
  if (!std::isfinite(d)) return null();
  separate();
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out_ += s;
  // Keep it a float when read back: "5" would read as an integer.
  if (s.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  return *this;
}
JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  append_json_string(out_, s);
  return *this;
}
// Writes an array of decimal numbers, so the bytes 0 and 255 give [0,255]; an empty view gives [].
JsonWriter& JsonWriter::bytes(ByteView b) {
  separate();
  out_ += '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out_ += ',';
    char buf[4];
    auto r = std::to_chars(buf, buf + sizeof buf, b[i]);
    out_.append(buf, r.ptr);
  }
  out_ += ']';
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: return null();
    case JsonKind::Bool: return value(v.as_bool());
    // Each accessor is fatal for the other's range, so the sign has to be asked first.
    case JsonKind::Integer: return v.is_negative() ? write_i64(v.as_i64()) : write_u64(v.as_u64());
    case JsonKind::Float: return value(v.as_double());
    case JsonKind::String: return value(std::string_view(v.as_string()));
    case JsonKind::Array:
      begin_array();
      // Recurses once per level of nesting, so stack use follows the depth of the tree.
      for (const JsonValue& item : v.items()) value(item);
      return end_array();
    case JsonKind::Object:
      begin_object();
      for (const JsonMember& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

std::string write_json(const JsonValue& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

}  // namespace talvir
