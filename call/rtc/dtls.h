#pragma once
// DTLS 1.2 through OpenSSL without sockets: datagrams in, datagrams out, at
// most 1200 bytes each. The peer's certificate must match the fingerprint of
// its session description, checked during the handshake in either role, or
// the handshake fails before any SRTP key exists.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "call/rtc/sdp.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;
using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;

namespace talvir::rtc {

inline constexpr size_t kDtlsMtu = 1200;
inline constexpr std::string_view kDtlsSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
inline constexpr std::string_view kFingerprintMismatch = "dtls: fingerprint mismatch";

enum class SrtpProfile : uint8_t { AeadAes128Gcm, Aes128CmSha1_80 };
const char* srtp_profile_name(SrtpProfile p);

// Keying material of one direction each: master key then master salt.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  SecretBytes local;
  SecretBytes remote;
};

// A session's own ECDSA P-256 certificate, made fresh for every session.
class DtlsCertificate {
 public:
  static Result<std::shared_ptr<DtlsCertificate>, std::string> generate();
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;
  const Fingerprint& fingerprint() const { return fingerprint_; }
  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }

 private:
  DtlsCertificate() = default;
  X509* x509_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  Fingerprint fingerprint_{};
};

// The SHA-256 fingerprint of a certificate, as a=fingerprint carries it.
Fingerprint certificate_fingerprint(X509* cert);

enum class DtlsRole : uint8_t { Client, Server };  // setup active / passive

class DtlsTransport {
 public:
  // `profiles`: the use_srtp list offered (client) or accepted (server).
  static Result<std::unique_ptr<DtlsTransport>, std::string> create(std::shared_ptr<DtlsCertificate> cert,
                                                                    DtlsRole role, const Fingerprint& remote,
                                                                    std::string_view profiles = kDtlsSrtpProfiles);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // The client sends its first flight; the server waits.
  Result<void, std::string> start();
  // Errors are final ("dtls: fingerprint mismatch", "dtls: handshake failed",
  // "dtls: no srtp profile"); once failed, the transport takes nothing more.
  Result<void, std::string> handle_datagram(ByteView datagram);
  Result<void, std::string> handle_timeout();
  // How long OpenSSL's retransmission timer still runs.
  std::optional<std::chrono::milliseconds> timeout() const;
  std::optional<Bytes> poll_transmit();

  bool connected() const { return connected_; }
  bool failed() const { return failed_; }
  DtlsRole role() const { return role_; }
  // The SRTP keys, once, after the handshake completed and the peer's
  // certificate matched.
  std::optional<SrtpKeys> take_keys();

  // The write side of the BIO, for OpenSSL's callbacks.
  void queue(ByteView datagram) { out_.emplace_back(datagram.begin(), datagram.end()); }
  bool verify_peer(X509* cert);

 private:
  DtlsTransport() = default;
  Result<void, std::string> advance();
  Result<void, std::string> fail(std::string why);

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::shared_ptr<DtlsCertificate> cert_;
  DtlsRole role_ = DtlsRole::Client;
  Fingerprint remote_{};
  bool mismatch_ = false;
  bool connected_ = false;
  bool failed_ = false;
  std::optional<SrtpKeys> keys_;
  std::deque<Bytes> out_;
};

}  // namespace talvir::rtc
