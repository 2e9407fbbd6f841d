/*
 * Writes the local session description and reads the peer's, along with single ICE candidates and
 * certificate fingerprints. parse_sdp gathers session-level transport attributes and one Section
 * per media line, picks the first usable audio line, and lays that line's transport values over
 * the session's. The remaining media lines come back as rejected, in order, so that write_sdp can
 * put them in the same places in an answer. Reading is bounded in total size, line length, media
 * lines and candidates kept.
 */
#include "call/rtc/sdp.h"

#include <charconv>

#include "base/text.h"

namespace talvir::rtc {
namespace {

// Applies to an SDP line after its trailing CR and spaces are trimmed, and to the whole text given
// to parse_candidate.
constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kMaxMediaLines = 16;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The views point into the caller's text, which must outlive them. Runs of blanks yield no empty
// words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Accepts only text that is a number from end to end and fits T: "12x" stops before the end, and
// "70000" overflows a uint16_t, so both give nullopt.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

const char* setup_text(DtlsSetup s) {
  switch (s) {
    case DtlsSetup::ActPass: return "actpass";
    case DtlsSetup::Active: return "active";
    case DtlsSetup::Passive: return "passive";
  }
  return "actpass";
}

// Attributes that may stand at session level and be overridden per line.
struct Transport {
  // An unset value differs from an empty one here: only values that were set override the
  // session's in parse_sdp.
  std::optional<std::string> ufrag, pwd;
  std::optional<Fingerprint> fingerprint;
  bool other_hash = false;
  // Affects only which error is reported; a valid fingerprint, from either level, still wins.
  bool bad_fingerprint = false;
  std::optional<DtlsSetup> setup;
};

struct Section {
  std::string media, proto, formats;
  // A refused line keeps its place in sections, because positions matter to the answer.
  bool port_zero = false;
  std::string mid;
  Transport transport;
  // Set only when an rtpmap names Opus for a payload type on the m-line; parse_sdp requires it of
  // the audio line it picks.
  std::optional<uint8_t> opus;
  bool rtcp_mux = false;
  std::optional<uint32_t> ssrc;
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
};

// Applies a transport attribute; false when the attribute is not one.
bool transport_attribute(std::string_view name, std::string_view value, Transport& t) {
  if (name == "ice-ufrag") {
    t.ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    t.pwd = std::string(value);
  } else if (name == "fingerprint") {
    auto w = words(value);
    // Expects a hash name and a value, as in "sha-256 AB:CD:...". Another hash is not an error by
    // itself, since a sha-256 line may stand beside it.
    if (w.size() != 2) {
      t.bad_fingerprint = true;
    } else if (lower(w[0]) != "sha-256") {
      t.other_hash = true;
    } else if (auto f = parse_fingerprint(w[1])) {
      t.fingerprint = *f;
    } else {
      t.bad_fingerprint = true;
    }
  } else if (name == "setup") {
    // An unknown role leaves setup as it was but still counts as a transport attribute.
    std::string v = lower(value);
    if (v == "actpass")
      t.setup = DtlsSetup::ActPass;
    else if (v == "active")
      t.setup = DtlsSetup::Active;
    else if (v == "passive")
      t.setup = DtlsSetup::Passive;
  } else {
    return false;
  }
  return true;
}

void media_attribute(std::string_view name, std::string_view value, Section& s) {
  // Transport attributes go first, into the section's own Transport, so the session's values stay
  // untouched until the merge.
  if (transport_attribute(name, value, s.transport)) return;
  if (name == "mid") {
    s.mid = std::string(value);
  } else if (name == "rtcp-mux") {
    s.rtcp_mux = true;
  } else if (name == "rtpmap") {
    auto w = words(value);
    if (w.size() != 2) return;
    auto pt = number<unsigned>(w[0]);
    // The first matching Opus mapping wins; 127 is the largest value RTP's seven-bit payload type
    // can hold.
    if (!pt || *pt > 127 || s.opus) return;
    if (lower(w[1]) == "opus/48000/2") {
      // Only a payload type the m-line offers counts.
      for (auto f : words(s.formats))
        if (f == w[0]) s.opus = static_cast<uint8_t>(*pt);
    }
  } else if (name == "ssrc") {
    auto w = words(value);
    // Peers repeat the SSRC on several lines (msid, cname), so the first one that parses is kept.
    if (!w.empty() && !s.ssrc) s.ssrc = number<uint32_t>(w[0]);
  } else if (name == "candidate") {
    // Candidates past the limit are dropped without failing the description. The prefix is put
    // back because splitting at the colon removed it.
    if (s.candidates.size() < kMaxRemoteCandidates) s.candidates.push_back("candidate:" + std::string(value));
  } else if (name == "end-of-candidates") {
    s.end_of_candidates = true;
  }
}

}  // namespace

std::string format_fingerprint(const Fingerprint& f) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) out += ':';
    out += digits[f[i] >> 4];
    out += digits[f[i] & 15];
  }
  return out;
}

std::optional<Fingerprint> parse_fingerprint(std::string_view text) {
  // 32 pairs of digits and 31 colons make 95 characters; the fixed length keeps the indexing below
  // in range.
  if (text.size() != 32 * 3 - 1) return std::nullopt;
  Fingerprint f{};
  for (size_t i = 0; i < f.size(); ++i) {
    // Pair i starts at i * 3, with its colon just before: for i = 1 the colon is at 2 and the
    // digits at 3 and 4.
    if (i && text[i * 3 - 1] != ':') return std::nullopt;
    std::string_view pair = text.substr(i * 3, 2);
    // Both characters are checked first because from_chars alone would take "1g" as 1.
    if (!is_hex_of_length(pair, 2)) return std::nullopt;
    auto v = std::from_chars(pair.data(), pair.data() + 2, f[i], 16);
    if (v.ec != std::errc()) return std::nullopt;
  }
  return f;
}

// Writes just the eight fields parse_candidate keeps; extras such as raddr and rport are not
// stored and so do not come back.
std::string write_candidate(const Candidate& c) {
  return "candidate:" + c.foundation + " " + std::to_string(c.component) + " " + c.transport + " " +
         std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) + " typ " + c.type;
}

Result<Candidate, std::string> parse_candidate(std::string_view line) {
  if (line.size() > kMaxLineBytes) return err(std::string("sdp: bad candidate"));
  // The order matters: "a=" stands before "candidate:", so it has to be removed first.
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  auto w = words(line);
  // Words 0 to 7 are foundation, component, transport, priority, address, port, "typ" and the
  // type. Later words are ignored.
  if (w.size() < 8 || w[6] != "typ") return err(std::string("sdp: bad candidate"));
  Candidate c;
  c.foundation = std::string(w[0]);
  auto comp = number<uint32_t>(w[1]);
  auto prio = number<uint32_t>(w[3]);
  auto port = number<uint16_t>(w[5]);
  if (!comp || !prio || !port || c.foundation.empty() || c.foundation.size() > 32)
    return err(std::string("sdp: bad candidate"));
  c.component = *comp;
  c.transport = lower(w[2]);
  c.priority = *prio;
  c.address = std::string(w[4]);
  c.port = *port;
  c.type = lower(w[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay")
    return err(std::string("sdp: bad candidate"));
  return c;
}

// audio_index must not exceed rejected.size(): every turn of the loop but the audio one takes a
// rejected line.
std::string write_sdp(const LocalDescription& d) {
  std::string s;
  auto line = [&](const std::string& l) { s += l + "\r\n"; };
  line("v=0");
  line("o=- " + std::to_string(d.session_id) + " " + std::to_string(d.version) + " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE " + d.mid);
  line("a=ice-options:trickle");
  // With two rejected lines and audio_index 1, the output is rejected[0], the audio line, then
  // rejected[1].
  size_t lines = d.rejected.size() + 1;
  size_t next_rejected = 0;
  for (size_t i = 0; i < lines; ++i) {
    if (i != d.audio_index) {
      const RejectedLine& r = d.rejected[next_rejected++];
      line("m=" + r.media + " 0 " + r.proto + (r.formats.empty() ? "" : " " + r.formats));
      line("c=IN IP4 0.0.0.0");
      if (!r.mid.empty()) line("a=mid:" + r.mid);
      line("a=inactive");
      continue;
    }
    std::string pt = std::to_string(d.payload_type);
    // Port and address are placeholders here; the candidates carry the real ones.
    line("m=audio 9 UDP/TLS/RTP/SAVPF " + pt);
    line("c=IN IP4 0.0.0.0");
    line("a=rtcp:9 IN IP4 0.0.0.0");
    line("a=ice-ufrag:" + d.ufrag);
    line("a=ice-pwd:" + d.pwd);
    line("a=ice-options:trickle");
    line("a=fingerprint:sha-256 " + format_fingerprint(d.fingerprint));
    line(std::string("a=setup:") + setup_text(d.setup));
    line("a=mid:" + d.mid);
    line("a=sendrecv");
    line("a=rtcp-mux");
    line("a=rtpmap:" + pt + " opus/48000/2");
    line("a=fmtp:" + pt + " minptime=10;useinbandfec=1");
    line("a=ssrc:" + std::to_string(d.ssrc) + " cname:" + d.cname);
    for (const auto& c : d.candidates) line("a=" + c);
  }
  return s;
}

Result<RemoteDescription, std::string> parse_sdp(std::string_view text) {
  auto fail = [](const char* e) { return err(std::string(e)); };
  if (text.size() > kMaxSdpBytes) return fail("sdp: too large");
  Transport session;
  std::vector<Section> sections;
  bool version = false;
  for (std::string_view l : split_lines(text)) {
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
    if (l.empty()) continue;
    if (l.size() > kMaxLineBytes || l.size() < 2 || l[1] != '=') return fail("sdp: bad line");
    char kind = l[0];
    std::string_view body = l.substr(2);
    if (kind == 'v') {
      if (body != "0") return fail("sdp: bad version");
      version = true;
    } else if (kind == 'm') {
      if (sections.size() == kMaxMediaLines) return fail("sdp: too many media lines");
      auto w = words(body);
      if (w.size() < 3) return fail("sdp: bad media line");
      Section s;
      s.media = std::string(w[0]);
      // Port 0 marks a line as refused, so it cannot carry the call.
      s.port_zero = w[1] == "0";
      s.proto = std::string(w[2]);
      for (size_t i = 3; i < w.size(); ++i) s.formats += (i > 3 ? " " : "") + std::string(w[i]);
      sections.push_back(std::move(s));
    } else if (kind == 'a') {
      // A flag such as "rtcp-mux" has no colon; substr with npos then takes the whole body as the
      // name and the value stays empty.
      size_t colon = body.find(':');
      std::string_view name = body.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : body.substr(colon + 1);
      // Attributes before the first m-line belong to the session, where only transport ones have
      // effect; later ones belong to the latest section.
      if (sections.empty())
        transport_attribute(name, value, session);
      else
        media_attribute(name, value, sections.back());
    }
  }
  if (!version) return fail("sdp: bad version");
  // The first usable audio line carries the call; all others are refused.
  std::optional<size_t> audio;
  for (size_t i = 0; i < sections.size() && !audio; ++i) {
    const Section& s = sections[i];
    if (s.media == "audio" && !s.port_zero && s.proto.find("SAVPF") != std::string::npos && s.opus) audio = i;
  }
  if (!audio) {
    // An audio line that exists but was unusable for whatever reason, port and profile included,
    // is reported as "no opus".
    for (const auto& s : sections)
      if (s.media == "audio") return fail("sdp: no opus");
    return fail("sdp: no audio line");
  }
  const Section& a = sections[*audio];
  // Starts from the session's values and replaces each one the audio line sets itself, so a line
  // may override just the ufrag and keep the session's fingerprint.
  Transport t = session;
  if (a.transport.ufrag) t.ufrag = a.transport.ufrag;
  if (a.transport.pwd) t.pwd = a.transport.pwd;
  if (a.transport.fingerprint) t.fingerprint = a.transport.fingerprint;
  t.bad_fingerprint = t.bad_fingerprint || a.transport.bad_fingerprint;
  t.other_hash = t.other_hash || a.transport.other_hash;
  if (a.transport.setup) t.setup = a.transport.setup;
  if (!t.fingerprint) return fail(t.bad_fingerprint ? "sdp: bad fingerprint" : "sdp: no fingerprint");
  if (!t.ufrag || !t.pwd || t.ufrag->empty() || t.pwd->empty() || t.ufrag->size() > 256 || t.pwd->size() > 256)
    return fail("sdp: no ice credentials");
  if (!a.rtcp_mux) return fail("sdp: no rtcp-mux");
  RemoteDescription r;
  r.ufrag = *t.ufrag;
  r.pwd = *t.pwd;
  r.fingerprint = *t.fingerprint;
  r.setup = t.setup.value_or(DtlsSetup::ActPass);
  r.mid = a.mid;
  r.payload_type = *a.opus;
  r.ssrc = a.ssrc;
  r.candidates = a.candidates;
  r.end_of_candidates = a.end_of_candidates;
  r.audio_index = *audio;
  for (size_t i = 0; i < sections.size(); ++i)
    if (i != *audio) r.rejected.push_back({sections[i].media, sections[i].proto, sections[i].formats, sections[i].mid});
  return r;
}

}  // namespace talvir::rtc
