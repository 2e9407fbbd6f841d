// The build's filter of trust anchors: copies the certificates of a PEM file
// to another, each as it was written, leaving out the distrusted roots.
//   talvir_trust_roots <in.pem> <out.pem>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "http/distrusted_roots.h"

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The SHA-256 of the one certificate in `block`, in hex; empty when it is none.
std::string fingerprint_of_block(std::string_view block) {
  // The BIO reads `block` in place rather than copying it, and the length is passed because a view
  // has no closing NUL.
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  X509* x = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  // Freed before the null check so that both outcomes release it; BIO_free accepts null.
  BIO_free(bio);
  if (x == nullptr) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  bool ok = X509_digest(x, EVP_sha256(), md, &n) == 1;
  X509_free(x);
  if (!ok) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High four bits first, so byte 0x5a becomes "5a". The digits are lower-case because
  // distrusted() compares the text exactly with the list.
  for (unsigned int i = 0; i < n; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

bool distrusted(std::string_view fingerprint) {
  for (auto d : talvir::http::kDistrustedRootSha256)
    if (d == fingerprint) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: talvir_trust_roots <in.pem> <out.pem>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "talvir_trust_roots: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::string kept;
  size_t total = 0, left_out = 0;
  // Each pass resumes just after the previous END marker, so names or remarks between certificates
  // are not copied.
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    size_t end = text.find(kEnd, at);
    if (end == std::string::npos) {
      std::fprintf(stderr, "talvir_trust_roots: an unfinished certificate in %s\n", argv[1]);
      return 1;
    }
    // Moves past the marker, so that `block` holds both the BEGIN and END lines.
    end += kEnd.size();
    std::string_view block(text.data() + at, end - at);
    std::string fp = fingerprint_of_block(block);
    // One unreadable certificate stops the whole run instead of being skipped. It is not counted
    // yet, hence `total + 1`: the first is reported as 1.
    if (fp.empty()) {
      std::fprintf(stderr, "talvir_trust_roots: certificate %zu of %s does not read\n", total + 1, argv[1]);
      return 1;
    }
    ++total;
    if (distrusted(fp)) {
      ++left_out;
    } else {
      kept.append(block);
      kept += '\n';
    }
    at = end;
  }
  // Also true for a file without certificates, where both counts are 0, so an empty trust set is
  // never written.
  if (total == left_out) {
    std::fprintf(stderr, "talvir_trust_roots: no trusted certificate in %s\n", argv[1]);
    return 1;
  }
  // Written beside the target and renamed at the end, so a failed write leaves the existing output
  // as it was.
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << kept;
    if (!out.flush()) {
      std::fprintf(stderr, "talvir_trust_roots: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "talvir_trust_roots: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
