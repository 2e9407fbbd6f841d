/*
 * Runs the SDP reader over offers of the kind other media stacks send, and checks the writer by
 * reading its answers back. One builder makes the base offer, with the payload type, the
 * fingerprint line and extra audio attributes as its variable parts, so a case changes just what
 * it tests. Candidates and fingerprints are checked through their own parse and write functions as
 * well.
 */
#include "call/rtc/sdp.h"

#include <gtest/gtest.h>

namespace talvir::rtc {
namespace sdp_test {

constexpr const char* kFp =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// What a media framework offers: other codecs first, feedback and header
// extension lines, a second media line, session-level credentials.
std::string foreign_offer(std::string pt = "96", std::string fingerprint = std::string("a=fingerprint:sha-256 ") + kFp,
                          std::string extra = "") {
  // The ICE credentials and fingerprint stand before the first m-line, so parsing succeeds only if
  // session values reach the audio line. OPUS in capitals checks that codec names match in either
  // case, and extra lands at the end of the audio section, ahead of the video line.
  return "v=0\n"
         "o=- 4611 2 IN IP4 127.0.0.1\n"
         "s=-\n"
         "t=0 0\n"
         "a=group:BUNDLE audio0 video1\n"
         "a=ice-ufrag:sEss\n"
         "a=ice-pwd:sessionpasswordsessionpw\n" +
         fingerprint +
         "\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 0 " +
         pt +
         " 8\n"
         "c=IN IP4 0.0.0.0\n"
         "a=setup:actpass\n"
         "a=mid:audio0\n"
         "a=rtcp-mux\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
         "a=rtpmap:0 PCMU/8000\n"
         "a=rtpmap:" +
         pt +
         " OPUS/48000/2\n"
         "a=rtcp-fb:" +
         pt +
         " transport-cc\n"
         "a=fmtp:" +
         pt +
         " minptime=10;useinbandfec=1\n"
         "a=ssrc:3735928559 msid:user stream\n"
         "a=ssrc:3735928559 cname:peer\n"
         "a=candidate:1 1 UDP 2015363327 192.0.2.1 50000 typ relay raddr 0.0.0.0 rport 0\n" +
         extra +
         "m=video 9 UDP/TLS/RTP/SAVPF 97\n"
         "c=IN IP4 0.0.0.0\n"
         "a=mid:video1\n"
         "a=rtpmap:97 VP8/90000\n";
}

std::string crlf(const std::string& lf) {
  std::string out;
  // Turns each LF into CR LF, giving the same offer with the other line ending.
  for (char c : lf) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(Sdp, ForeignOffers) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: parses
    uint8_t pt = 0;
  };
  std::string many_candidates;
  // With the offer's own candidate these make 41, more than the 32 the parser keeps.
  for (int i = 0; i < 40; ++i)
    many_candidates +=
        "a=candidate:" + std::to_string(i) + " 1 udp 1 192.0.2.9 " + std::to_string(1000 + i) + " typ relay\n";
  // A sha-1 line is well formed but of no use, so it ends as "no fingerprint", while a sha-256
  // value of the wrong length ends as "bad fingerprint". The oversized text is one byte over the
  // limit and is refused before any line is looked at.
  const Case cases[] = {
      {"pt96", foreign_offer(), "", 96},
      {"pt111", foreign_offer("111"), "", 111},
      {"crlf", crlf(foreign_offer()), "", 96},
      {"no fingerprint", foreign_offer("96", ""), "sdp: no fingerprint"},
      {"sha-1 only", foreign_offer("96", "a=fingerprint:sha-1 AB:CD"), "sdp: no fingerprint"},
      {"short fingerprint", foreign_offer("96", "a=fingerprint:sha-256 AB:CD"), "sdp: bad fingerprint"},
      {"no opus", "v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 0\na=rtpmap:0 PCMU/8000\n", "sdp: no opus"},
      {"video only", "v=0\nm=video 9 UDP/TLS/RTP/SAVPF 97\n", "sdp: no audio line"},
      {"no version", "m=audio 9 UDP/TLS/RTP/SAVPF 0\n", "sdp: bad version"},
      {"garbage line", "v=0\nhello\n", "sdp: bad line"},
      {"too large", std::string(kMaxSdpBytes + 1, 'a'), "sdp: too large"},
      {"candidates capped", foreign_offer("96", std::string("a=fingerprint:sha-256 ") + kFp, many_candidates), "", 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_sdp(c.text);
    // Refused cases end here, so the checks below hold only for variants of the full offer.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->payload_type, c.pt);
    EXPECT_EQ(r->ufrag, "sEss");
    EXPECT_EQ(r->pwd, "sessionpasswordsessionpw");
    EXPECT_EQ(format_fingerprint(r->fingerprint), kFp);
    EXPECT_EQ(r->setup, DtlsSetup::ActPass);
    EXPECT_EQ(r->mid, "audio0");
    // Two ssrc lines carry this number; the msid one comes first and is the one taken.
    EXPECT_EQ(r->ssrc, 3735928559u);
    EXPECT_EQ(r->audio_index, 0u);
    ASSERT_EQ(r->rejected.size(), 1u);
    EXPECT_EQ(r->rejected[0], (RejectedLine{"video", "UDP/TLS/RTP/SAVPF", "97", "video1"}));
    EXPECT_LE(r->candidates.size(), kMaxRemoteCandidates);
    // The offer's own candidate precedes the forty extra ones, so it stays first even when the
    // list is capped.
    EXPECT_EQ(r->candidates[0], "candidate:1 1 UDP 2015363327 192.0.2.1 50000 typ relay raddr 0.0.0.0 rport 0");
  }
}

TEST(Sdp, MediaLevelOverridesSessionLevel) {
  // The extra setup line follows the section's own "actpass" and replaces it, since a later setup
  // line at the same level wins. The fingerprint still comes from the session.
  std::string offer = foreign_offer("96", std::string("a=fingerprint:sha-256 ") + kFp,
                                    "a=ice-ufrag:media\na=ice-pwd:mediapasswordmediapassw\na=setup:passive\n");
  auto r = parse_sdp(offer);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->ufrag, "media");
  EXPECT_EQ(r->pwd, "mediapasswordmediapassw");
  EXPECT_EQ(r->setup, DtlsSetup::Passive);
}

// Our answer to a two-line offer keeps the offerer's Opus payload type and
// line order, refuses the video line with port 0, and reads back.
TEST(Sdp, AnswerRoundTrip) {
  auto offer = parse_sdp(foreign_offer());
  ASSERT_TRUE(offer.ok());
  LocalDescription d;
  d.session_id = 77;
  d.ufrag = "ours";
  d.pwd = "ourpasswordourpassword";
  d.fingerprint = *parse_fingerprint(kFp);
  // Makes our fingerprint differ from the offer's, so the comparison after reading back cannot
  // pass on the peer's value.
  d.fingerprint[0] = 0x11;
  d.setup = DtlsSetup::Active;
  d.mid = offer->mid;
  d.payload_type = offer->payload_type;
  d.ssrc = 42;
  d.cname = "me";
  d.candidates = {"candidate:r 1 udp 16777215 127.0.0.1 40000 typ relay"};
  // The index and the rejected lines must be copied together, because write_sdp uses both to
  // restore the offer's order.
  d.audio_index = offer->audio_index;
  d.rejected = offer->rejected;
  std::string text = write_sdp(d);
  EXPECT_NE(text.find("m=video 0 UDP/TLS/RTP/SAVPF 97\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("a=fmtp:96 minptime=10;useinbandfec=1\r\n"), std::string::npos) << text;
  // The group names the audio line alone, as the refused video line is not bundled.
  EXPECT_NE(text.find("a=group:BUNDLE audio0\r\n"), std::string::npos) << text;
  auto back = parse_sdp(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->payload_type, 96);
  EXPECT_EQ(back->ufrag, "ours");
  EXPECT_EQ(back->fingerprint, d.fingerprint);
  EXPECT_EQ(back->setup, DtlsSetup::Active);
  EXPECT_EQ(back->ssrc, 42u);
  EXPECT_EQ(back->candidates, d.candidates);
  // The video line now has port 0, yet the reader still lists it with its mid.
  ASSERT_EQ(back->rejected.size(), 1u);
  EXPECT_EQ(back->rejected[0].mid, "video1");
}

TEST(Sdp, Candidates) {
  struct Case {
    const char* line;
    std::optional<Candidate> want;
  };
  // The accepted lines cover the full prefix, an "a=" in front and no prefix at all, with trailing
  // attributes ignored. The refused ones fail in turn on a port above 65535, a priority that is no
  // number, "type" in place of "typ", an unknown type and too few words.
  const Case cases[] = {
      {"candidate:1 1 UDP 2015363327 192.0.2.1 50000 typ relay raddr 0.0.0.0 rport 0",
       Candidate{"1", 1, "udp", 2015363327, "192.0.2.1", 50000, "relay"}},
      {"a=candidate:f 1 udp 5 ::1 9 typ host generation 0", Candidate{"f", 1, "udp", 5, "::1", 9, "host"}},
      {"1 1 udp 5 10.0.0.1 9 typ prflx", Candidate{"1", 1, "udp", 5, "10.0.0.1", 9, "prflx"}},
      {"candidate:1 1 udp 5 10.0.0.1 70000 typ host", std::nullopt},
      {"candidate:1 1 udp x 10.0.0.1 9 typ host", std::nullopt},
      {"candidate:1 1 udp 5 10.0.0.1 9 type host", std::nullopt},
      {"candidate:1 1 udp 5 10.0.0.1 9 typ mystery", std::nullopt},
      {"candidate:1 1 udp 5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_candidate(c.line);
    // Has to stop the test on a mismatch, since want is dereferenced below whenever the line
    // parsed.
    ASSERT_EQ(r.ok(), c.want.has_value());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.want);
      // Trailing attributes are lost in writing, but the fields that were kept must survive a
      // second parse unchanged.
      EXPECT_EQ(parse_candidate(write_candidate(*r)).value(), *c.want);
    }
  }
}

}  // namespace sdp_test
}  // namespace talvir::rtc
