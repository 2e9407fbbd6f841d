// Stand-ins for the libsrtp2 functions a call's media uses: the library (and
// the NSS it brings) is opened when a call first protects a packet
// (base/lazy_library.h). Without it no session can be made.
#include <srtp2/srtp.h>

#include "base/lazy_library.h"

namespace {

TALVIR_LAZY_LIBRARY(srtp, TALVIR_SONAME_SRTP)

}  // namespace

srtp_err_status_t srtp_init() { return talvir::call_or(TALVIR_LAZY_FUNCTION(srtp(), srtp_init), srtp_err_status_fail); }

srtp_err_status_t srtp_create(srtp_t* session, const srtp_policy_t* policy) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(srtp(), srtp_create), srtp_err_status_fail, session, policy);
}

srtp_err_status_t srtp_dealloc(srtp_t s) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(srtp(), srtp_dealloc), srtp_err_status_fail, s);
}

// A policy is set before the session is made; without the library its
// session fails to be made, so the policy may stay as it was.
void srtp_crypto_policy_set_rtp_default(srtp_crypto_policy_t* p) {
  if (auto* f = TALVIR_LAZY_FUNCTION(srtp(), srtp_crypto_policy_set_rtp_default)) f(p);
}

void srtp_crypto_policy_set_aes_gcm_128_16_auth(srtp_crypto_policy_t* p) {
  if (auto* f = TALVIR_LAZY_FUNCTION(srtp(), srtp_crypto_policy_set_aes_gcm_128_16_auth)) f(p);
}

srtp_err_status_t srtp_protect(srtp_t ctx, void* rtp_hdr, int* len_ptr) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(srtp(), srtp_protect), srtp_err_status_fail, ctx, rtp_hdr, len_ptr);
}

srtp_err_status_t srtp_unprotect(srtp_t ctx, void* srtp_hdr, int* len_ptr) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(srtp(), srtp_unprotect), srtp_err_status_fail, ctx, srtp_hdr, len_ptr);
}

srtp_err_status_t srtp_protect_rtcp(srtp_t ctx, void* rtcp_hdr, int* pkt_octet_len) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(srtp(), srtp_protect_rtcp), srtp_err_status_fail, ctx, rtcp_hdr,
                         pkt_octet_len);
}

srtp_err_status_t srtp_unprotect_rtcp(srtp_t ctx, void* srtcp_hdr, int* pkt_octet_len) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(srtp(), srtp_unprotect_rtcp), srtp_err_status_fail, ctx, srtcp_hdr,
                         pkt_octet_len);
}
