#pragma once
// SRTP and SRTCP of one bundled session through libsrtp2: one outbound and
// one inbound context, keyed from DTLS. Replayed and forged packets fail to
// unprotect.
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "call/rtc/dtls.h"

struct srtp_ctx_t_;

namespace talvir::rtc {

class SrtpSession {
 public:
  static Result<std::unique_ptr<SrtpSession>, std::string> create(const SrtpKeys& keys);
  // Readies libsrtp once per process. Its start-up self-tests take long
  // enough to matter, so sessions do it when created, not when keys arrive.
  static Result<void, std::string> init_library();
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Errors are stable texts starting with "srtp: ".
  Result<Bytes, std::string> protect_rtp(ByteView rtp);
  Result<Bytes, std::string> protect_rtcp(ByteView rtcp);
  Result<Bytes, std::string> unprotect_rtp(ByteView srtp);
  Result<Bytes, std::string> unprotect_rtcp(ByteView srtcp);

  SrtpProfile profile() const { return profile_; }

 private:
  SrtpSession() = default;
  srtp_ctx_t_* out_ = nullptr;
  srtp_ctx_t_* in_ = nullptr;
  SrtpProfile profile_ = SrtpProfile::AeadAes128Gcm;
};

}  // namespace talvir::rtc
