/*
 * Finds the page file for a request path, decodes its brotli stream and works out its content
 * type. PageAssets::serve drives this: lookup cleans the path and tries candidate keys through
 * find, brotli_decode unpacks the entry, and content_type_for looks at the key and then the
 * decoded bytes. The table is only viewed, not copied, so it must stay sorted and alive as long as
 * a PageAssets uses it. The policy text is built separately, from the hashes PageAssets holds.
 */
#include "desktop/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace talvir::desktop::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  // char may be signed, and 0xC3 would then compare as -61; the cast keeps the range tests below
  // valid.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n;
  // Bounds for the second byte only; some lead bytes narrow them, while later bytes take the full
  // 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c == 0xE0) {
    n = 3;
    // A lower second byte would be an overlong form of a character below U+0800.
    lo = 0xA0;
  } else if (c >= 0xE1 && c <= 0xEC)
    n = 3;
  else if (c == 0xED) {
    n = 3;
    // Keeps out the surrogates U+D800 to U+DFFF.
    hi = 0x9F;
  } else if (c >= 0xEE && c <= 0xEF)
    n = 3;
  else if (c == 0xF0) {
    n = 4;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3)
    n = 4;
  else if (c == 0xF4) {
    n = 4;
    // Stops at U+10FFFF, the last code point.
    hi = 0x8F;
  } else
    return 0;
  // Must come before the reads below: a lone 0xC3 as the last byte needs two bytes, has one, and
  // returns 0.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Works in two passes because one character may be spread over several escapes: %C3%BC must become
// two bytes before they can be checked together as one sequence.
std::string percent_decode_lossy(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present; otherwise the percent sign is copied as it stands, as in
    // "100%".
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        raw.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    raw.push_back(s[i]);
  }
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    size_t n = utf8_sequence(raw, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a valid character right after a bad byte survives.
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

Result<Bytes, std::string> brotli_decode(ByteView stream, size_t first_capacity) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return err(std::string("brotli decoder unavailable"));
  Bytes out;
  out.reserve(first_capacity);
  uint8_t in_buf[4096];
  uint8_t out_buf[4096];
  size_t pos = 0;
  size_t avail_in = 0;
  const uint8_t* next_in = in_buf;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    // Refills only on request: when the output buffer was full instead, in_buf may still hold
    // unread input that a refill would overwrite.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // Leaves r at NEEDS_MORE_INPUT, so an empty or truncated stream is reported as a failure
      // below.
      if (pos == stream.size()) break;
      size_t n = std::min(sizeof in_buf, stream.size() - pos);
      std::copy_n(stream.data() + pos, n, in_buf);
      pos += n;
      avail_in = n;
      next_in = in_buf;
    }
    size_t avail_out = sizeof out_buf;
    uint8_t* next_out = out_buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), out_buf, out_buf + (sizeof out_buf - avail_out));
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return err(std::string("brotli stream does not decode"));
  // Leftovers can sit in in_buf (avail_in) or not yet be copied from the stream (pos), hence both
  // tests.
  if (avail_in != 0 || pos != stream.size()) return err(std::string("bytes after the brotli stream"));
  return out;
}

std::string_view content_type_for(std::string_view key, ByteView content) {
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr Ext kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},        {".ogg", "audio/ogg"},
  };
  // The name wins over the content, and case counts: a key ending in .PNG falls through to the
  // leading bytes.
  for (const Ext& e : kTypes)
    if (ends_with(key, e.ext)) return e.type;
  auto starts = [&](std::string_view magic) {
    return content.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), reinterpret_cast<const char*>(content.data()));
  };
  if (starts("\x89PNG")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("<!doctype html") || starts("<!DOCTYPE html") || starts("<html")) return "text/html";
  return "application/octet-stream";
}

PageAssets::PageAssets(std::span<const AssetEntry> table, std::vector<std::string> script_source_hashes,
                       std::vector<std::string> style_source_hashes)
    : table_(table),
      script_source_hashes_(std::move(script_source_hashes)),
      style_source_hashes_(std::move(style_source_hashes)) {}

std::string content_security_policy(const PageAssets* assets) {
  auto sources = [](const std::vector<std::string>* hashes) {
    std::string out = "'self'";
    if (hashes)
      for (const auto& h : *hashes) out += " " + h;
    return out;
  };
  // base-uri, form-action and frame-ancestors do not fall back to default-src, so they are spelled
  // out.
  return "default-src 'none'; script-src " + sources(assets ? &assets->script_source_hashes() : nullptr) +
         "; style-src " + sources(assets ? &assets->style_source_hashes() : nullptr) +
         "; img-src 'self' blob: data:; media-src 'self' blob:; font-src 'self'; connect-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'; object-src 'none'";
}

const AssetEntry* PageAssets::find(std::string_view key) const {
  auto it = std::lower_bound(table_.begin(), table_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it != table_.end() && it->key == key) return &*it;
  return nullptr;
}

const AssetEntry* PageAssets::lookup(std::string_view request_path) const {
  std::string_view p = request_path;
  // Taken off before decoding, so an encoded %2F at the end stays part of the path.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode_lossy(p);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  // The first hit wins: /docs tries /docs, /docs.html and then /docs/index.html. The last key
  // gives the page's document to paths that match nothing else.
  for (const std::string& key :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (const AssetEntry* e = find(key)) return e;
  }
  return nullptr;
}

std::optional<ServedAsset> PageAssets::serve(std::string_view request_path) const {
  const AssetEntry* e = lookup(request_path);
  if (e == nullptr) return std::nullopt;
  auto body = brotli_decode(e->brotli, e->brotli.size());
  if (!body.ok()) return std::nullopt;
  ServedAsset out{e->key, {}, std::move(body).value()};
  out.content_type = content_type_for(e->key, out.body);
  return out;
}

}  // namespace talvir::desktop::shell
