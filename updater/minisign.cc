/*
 * Decodes strict base64, parses minisign public keys and signatures, and checks a signature
 * against data. A caller parses both texts first and hands the results to minisign_verify, which
 * makes two Ed25519 checks: one over the data or its hash, one over the signature joined with the
 * trusted comment. The parsers fail with the fixed texts from the header, while the strict decoder
 * builds its own messages.
 */
#include "updater/minisign.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/hex.h"
#include "crypto/ed25519.h"

namespace talvir::updater {
namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The views point into the given text and must not outlive it. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Minisign's own lines use the ordinary decoder: the strict one above is for
// the texts the feed and the configuration hand over.
std::optional<Bytes> decode_line(std::string_view line) { return base64_decode(trim(line)); }

// Does no bounds check: the caller must know that `from` holds at least at + N bytes, which the
// parsers ensure by testing exact sizes first.
template <size_t N>
void copy_into(std::array<uint8_t, N>& out, const Bytes& from, size_t at) {
  std::copy(from.begin() + static_cast<ptrdiff_t>(at), from.begin() + static_cast<ptrdiff_t>(at + N), out.begin());
}

// Gives nullopt when any OpenSSL step fails, which minisign_verify then reports as a failed
// verification.
std::optional<std::array<uint8_t, 64>> blake2b512(ByteView data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<uint8_t, 64> out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return std::nullopt;
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<Bytes, std::string> decode_base64_strict(std::string_view text) {
  const size_t n = text.size();
  // At most two trailing "=" count as padding; a third stays in the data and is refused as an
  // invalid symbol.
  size_t pads = 0;
  while (pads < n && pads < 2 && text[n - 1 - pads] == '=') ++pads;
  const size_t data_len = n - pads;
  for (size_t i = 0; i < data_len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0) return err(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  // A single leftover symbol carries 6 bits, too few for a byte, so no padding could complete it.
  if (data_len % 4 == 1) return err(fmt::format("Invalid input length: {}", data_len));
  const size_t want_pads = data_len % 4 == 0 ? 0 : 4 - data_len % 4;
  if (pads != want_pads) return err(std::string("Invalid padding"));
  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    // acc keeps just the bits not yet written out. For "QQ==" both symbols are 16, so acc becomes
    // 1040 with 12 bits; shifting by 4 writes 65 and leaves 0.
    acc = (acc << 6) | static_cast<uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, so that each byte string has one accepted spelling. "QR==" would
  // also write 65 but leaves 1, and is refused at offset 1.
  if (bits > 0 && acc != 0) {
    unsigned char last = static_cast<unsigned char>(text[data_len - 1]);
    return err(fmt::format("Invalid last symbol {}, offset {}.", last, data_len - 1));
  }
  return out;
}

Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  size_t at = 0;
  if (!lines.empty() && lines[0].starts_with(kUntrusted)) at = 1;
  if (at >= lines.size()) return err(std::string(kMinisignBadEncoding));
  auto raw = decode_line(lines[at]);
  // Two algorithm bytes, eight of key id and 32 of key; the copies from offsets 2 and 10 rely on
  // this exact size.
  if (!raw || raw->size() != 2 + 8 + 32) return err(std::string(kMinisignBadEncoding));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return err(std::string(kMinisignUnexpectedAlgorithm));
  for (size_t i = at + 1; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) return err(std::string(kMinisignBadEncoding));
  MinisignPublicKey k;
  copy_into(k.key_id, *raw, 2);
  copy_into(k.key, *raw, 10);
  return k;
}

Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  // Trailing blank lines are gone by now, so a blank line between the four parts is still refused.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return err(std::string(kMinisignBadEncoding));
  auto raw = decode_line(lines[1]);
  auto global = decode_line(lines[3]);
  if (!raw || raw->size() != 2 + 8 + 64 || !global || global->size() != 64)
    return err(std::string(kMinisignBadEncoding));
  MinisignSignature s;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    s.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    s.prehashed = false;
  else
    return err(std::string(kMinisignUnexpectedAlgorithm));
  copy_into(s.key_id, *raw, 2);
  copy_into(s.signature, *raw, 10);
  // Kept untrimmed, because the global signature covers these exact bytes; dropping even a
  // trailing space would make minisign_verify fail.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(s.global_signature, *global, 0);
  return s;
}

Result<void, std::string> minisign_verify(const MinisignPublicKey& key, ByteView data, const MinisignSignature& sig,
                                          bool allow_legacy) {
  if (!sig.prehashed && !allow_legacy) return err(std::string(kMinisignUnsupportedAlgorithm));
  // A different key id ends here with its own error, before any hashing. A matching id proves
  // nothing alone; the two signature checks decide.
  if (sig.key_id != key.key_id) return err(std::string(kMinisignOtherKey));
  bool ok = false;
  if (sig.prehashed) {
    // In prehashed form the signed message is the 64-byte digest itself, not the data.
    auto digest = blake2b512(data);
    ok = digest && crypto::ed25519_verify(ByteView(key.key), ByteView(*digest), ByteView(sig.signature));
  } else {
    ok = crypto::ed25519_verify(ByteView(key.key), data, ByteView(sig.signature));
  }
  if (!ok) return err(std::string(kMinisignVerifyFailed));
  // The trusted comment is bound to the signature, so it cannot be edited.
  Bytes global_message(sig.signature.begin(), sig.signature.end());
  // The order must stay signature bytes first, then comment, since that is the message the global
  // signature was made over.
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!crypto::ed25519_verify(ByteView(key.key), ByteView(global_message), ByteView(sig.global_signature)))
    return err(std::string(kMinisignVerifyFailed));
  return {};
}

}  // namespace talvir::updater
