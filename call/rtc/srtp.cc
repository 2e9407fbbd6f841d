/*
 * Seals and opens RTP and RTCP with libsrtp, using one context per direction. create checks the
 * key lengths and builds both contexts through make; the protect and unprotect methods share run,
 * which copies the packet and lets libsrtp work in place on the copy. The session owns both
 * contexts and frees them.
 */
#include "call/rtc/srtp.h"

#include <srtp2/srtp.h>

#include <mutex>

namespace talvir::rtc {
namespace {

// Room for the longest trailer (authentication tag, MKI, SRTCP index).
constexpr size_t kTrailerRoom = SRTP_MAX_TRAILER_LEN + 4;
constexpr size_t kMaxPacket = 1500;

// The local static makes srtp_init run once even with concurrent callers; a failure is remembered
// as well.
bool library_ready() {
  static const bool ready = srtp_init() == srtp_err_status_ok;
  return ready;
}

srtp_ctx_t_* make(const SrtpKeys& keys, bool outbound) {
  srtp_policy_t p{};
  if (keys.profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  }
  // Matches any SSRC in its direction; RtcSession does the check against the expected one.
  p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  // libsrtp reads the key through a non-const pointer but does not write it.
  p.key = const_cast<unsigned char*>(outbound ? keys.local.data() : keys.remote.data());
  // Packets too far behind the newest are refused, which run reports as replayed.
  p.window_size = 128;
  p.allow_repeat_tx = 0;
  srtp_ctx_t_* s = nullptr;
  return srtp_create(&s, &p) == srtp_err_status_ok ? s : nullptr;
}

using Step = srtp_err_status_t (*)(srtp_ctx_t_*, void*, int*);

Result<Bytes, std::string> run(srtp_ctx_t_* s, Step step, ByteView in, bool grows) {
  // Limits the input; a protected packet may come out longer by its trailer.
  if (in.size() > kMaxPacket) return err(std::string("srtp: too large"));
  Bytes buf(in.begin(), in.end());
  // Protecting appends a tag behind the input, so the buffer needs spare room; unprotecting only
  // shortens it.
  buf.resize(in.size() + (grows ? kTrailerRoom : 0));
  int len = static_cast<int>(in.size());
  const srtp_err_status_t e = step(s, buf.data(), &len);
  if (e == srtp_err_status_replay_fail || e == srtp_err_status_replay_old) return err(std::string("srtp: replayed"));
  if (e != srtp_err_status_ok) return err(std::string(grows ? "srtp: cannot protect" : "srtp: not authentic"));
  buf.resize(static_cast<size_t>(len));
  return buf;
}

}  // namespace

Result<void, std::string> SrtpSession::init_library() {
  if (!library_ready()) return err(std::string("srtp: library unavailable"));
  return {};
}

Result<std::unique_ptr<SrtpSession>, std::string> SrtpSession::create(const SrtpKeys& keys) {
  TALVIR_TRY_VOID(init_library());
  // 16 key bytes plus a salt of 12 for GCM or 14 for AES-CM. make passes bare pointers, so a short
  // key has to be caught here.
  const size_t want = keys.profile == SrtpProfile::AeadAes128Gcm ? 28 : 30;
  if (keys.local.size() != want || keys.remote.size() != want) return err(std::string("srtp: bad key length"));
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  s->profile_ = keys.profile;
  s->out_ = make(keys, true);
  s->in_ = make(keys, false);
  // If only one context was created, the destructor of `s` frees it.
  if (!s->out_ || !s->in_) return err(std::string("srtp: cannot create"));
  return s;
}

SrtpSession::~SrtpSession() {
  if (out_) srtp_dealloc(out_);
  if (in_) srtp_dealloc(in_);
}

Result<Bytes, std::string> SrtpSession::protect_rtp(ByteView rtp) { return run(out_, srtp_protect, rtp, true); }
Result<Bytes, std::string> SrtpSession::protect_rtcp(ByteView rtcp) { return run(out_, srtp_protect_rtcp, rtcp, true); }
Result<Bytes, std::string> SrtpSession::unprotect_rtp(ByteView srtp) { return run(in_, srtp_unprotect, srtp, false); }
Result<Bytes, std::string> SrtpSession::unprotect_rtcp(ByteView srtcp) {
  return run(in_, srtp_unprotect_rtcp, srtcp, false);
}

}  // namespace talvir::rtc
