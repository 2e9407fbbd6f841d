/*
 * Finds and keeps a working UDP path by ICE, with time and received frames passed in and outgoing
 * datagrams and state changes queued for polling. handle_timeout() starts, repeats and nominates
 * checks; handle_stun() sorts requests from answers, whose handlers move the pairs between states
 * until select() settles on an address. From then on consent requests must keep being answered, or
 * the agent fails. Failed with selected_ still set means lost consent, and the agent stays silent
 * until restart(); Failed without it can be left when a new candidate or new remote credentials
 * arrive.
 */
#include "call/rtc/ice.h"

#include <algorithm>

#include "base/endian.h"

namespace talvir::rtc {
namespace {

using namespace ice_timing;
using turn::StunClass;
using turn::StunMessage;
using turn::TransactionId;
namespace attr = turn::attr;

// Consent requests that go unanswered would otherwise pile up; beyond this number the oldest is
// forgotten.
constexpr size_t kMaxConsentsInFlight = 32;
constexpr uint32_t kPeerReflexivePreference = 110;

Bytes be32(uint32_t v) { return ByteWriter().u32be(v).take(); }
Bytes be64(uint64_t v) { return ByteWriter().u64be(v).take(); }

// A missing attribute and one of the wrong size both give nullopt, so a malformed role attribute
// counts as absent.
std::optional<uint64_t> read_u64(const Bytes* v) {
  if (!v || v->size() != 8) return std::nullopt;
  return ByteReader(*v).u64be();
}

TransactionId new_txid(Rng& rng) {
  TransactionId t;
  rng.fill(t);
  return t;
}

// sends includes the transmission just made: 1 waits the first interval, 2 twice that, 3 four
// times, and from 5 on sixteen times, unless kMaxRetransmit cuts it shorter. The inner limit also
// keeps the shift small.
std::chrono::milliseconds retransmit_after(int sends) {
  auto d = kFirstRetransmit * (1 << std::min(sends - 1, 4));
  return std::min<std::chrono::milliseconds>(d, kMaxRetransmit);
}

}  // namespace

IceCredentials random_ice_credentials(Rng& rng) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto text = [&](size_t n) {
    Bytes raw(n);
    rng.fill(raw);
    std::string s;
    // The alphabet has 64 characters, so masking with 63 gives each the same chance. A ufrag of 8
    // characters thus holds 48 random bits and a password of 24 holds 144.
    for (uint8_t b : raw) s += kAlphabet[b & 63];
    return s;
  };
  IceCredentials c;
  c.ufrag = text(8);
  c.pwd = text(24);
  return c;
}

IceAgent::IceAgent(IceRole role, IceCredentials local, Rng& rng)
    : role_(role), local_(std::move(local)), rng_(rng), tie_breaker_(rng.next_u64()) {}

void IceAgent::set_local_candidate(const Candidate& c) {
  local_candidate_ = c;
  local_priority_ = c.priority;
}

void IceAgent::set_remote_credentials(IceCredentials remote) {
  // The peer's description completes a restart begun here, so the new local credentials take over
  // now. This comes before the comparison below, which may return early.
  if (pending_local_) {
    local_ = std::move(*pending_local_);
    pending_local_.reset();
  }
  // Applying the same description again must not throw away checks that are under way.
  if (remote_ && *remote_ == remote) return;
  const bool restarting = remote_.has_value();
  remote_ = std::move(remote);
  if (restarting) {
    // The old pairs' checks ran under the old credentials; the peer's new
    // description brings its candidates again.
    pairs_.clear();
    consents_.clear();
  }
  // A connected agent keeps its state and selected address during a restart, so the old path stays
  // in use until a new pair is selected.
  if (state_ == IceState::New || (state_ == IceState::Failed && !selected_)) set_state(IceState::Checking);
}

void IceAgent::restart(IceCredentials local) {
  // The new credentials wait until the peer's description arrives. Until then handle_request()
  // accepts both sets, since the peer may start checking with the new ones earlier.
  pending_local_ = std::move(local);
  // A restart after consent was lost begins afresh.
  if (state_ == IceState::Failed) {
    // Must be cleared here: Failed together with selected_ is what keeps handle_stun() and
    // handle_timeout() from doing anything.
    selected_.reset();
    next_consent_.reset();
    pairs_.clear();
    set_state(IceState::Checking);
  }
}

Result<void, std::string> IceAgent::add_remote_candidate(const Candidate& c) {
  if (c.component != 1) return err(std::string("ice: not component 1"));
  if (c.transport != "udp") return err(std::string("ice: not udp"));
  auto ip = turn::IpAddress::parse(c.address);
  if (!ip) return err(std::string("ice: unresolvable address"));
  const SocketAddress a{*ip, c.port};
  // A known address succeeds without change, so a pair first learned from the peer's own check
  // keeps its state and priority.
  if (find_pair(a)) return {};
  if (pairs_.size() >= kMaxRemoteCandidates) return err(std::string("ice: too many candidates"));
  add_pair(a, c.priority);
  // The agent had failed because no pair was left to try; now there is one.
  if (state_ == IceState::Failed && !selected_) set_state(IceState::Checking);
  return {};
}

// The controlling side's priority always goes in as g, so both agents compute the same value for a
// pair. With g = 5 and d = 3 the result is (3 << 32) + 10 + 1; with the two swapped the last 1 is
// missing.
uint64_t IceAgent::pair_priority(const Pair& p) const {
  const uint64_t g = role_ == IceRole::Controlling ? local_priority_ : p.remote_priority;
  const uint64_t d = role_ == IceRole::Controlling ? p.remote_priority : local_priority_;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

IceAgent::Pair* IceAgent::find_pair(const SocketAddress& a) {
  for (auto& p : pairs_)
    if (p.remote == a) return &p;
  return nullptr;
}

// The reference points into pairs_, so use it before another pair is added or the list is cleared.
IceAgent::Pair& IceAgent::add_pair(const SocketAddress& a, uint32_t priority) {
  Pair p;
  p.remote = a;
  p.remote_priority = priority;
  pairs_.push_back(p);
  return pairs_.back();
}

Bytes IceAgent::encode_request(const TransactionId& txid, bool use_candidate) const {
  StunMessage m;
  m.method = turn::method::kBinding;
  m.cls = StunClass::Request;
  m.transaction_id = txid;
  // The receiver's ufrag comes first, as the prefix match in handle_request() expects, and the
  // message is signed with the receiver's password. remote_ must therefore be set before this is
  // called.
  m.add(attr::kUsername, to_bytes(remote_->ufrag + ":" + local_credentials().ufrag));
  // Announces the priority our address would have if the peer learned it from this check: the top
  // byte is replaced and the lower 24 bits stay. A local priority of 0x02FFFFFF goes out as
  // 0x6EFFFFFF.
  m.add(attr::kPriority, be32(kPeerReflexivePreference << 24 | (local_priority_ & 0xFFFFFF)));
  m.add(role_ == IceRole::Controlling ? attr::kIceControlling : attr::kIceControlled, be64(tie_breaker_));
  if (use_candidate) m.add(attr::kUseCandidate, {});
  Bytes out = turn::stun_encode(m, as_bytes(remote_->pwd));
  // The fingerprint has to be the last attribute, so it is added after encoding has put in the
  // integrity.
  turn::stun_append_fingerprint(out);
  return out;
}

void IceAgent::start_check(MonoTime now, Pair& p, bool use_candidate) {
  p.state = PairState::InProgress;
  p.triggered = false;
  p.nominating = use_candidate;
  // A fresh transaction id makes late answers to an earlier check of this pair no longer match.
  p.txid = new_txid(rng_);
  p.sends = 0;
  send_check(now, p);
}

void IceAgent::send_check(MonoTime now, Pair& p) {
  ++p.sends;
  p.next_send = now + retransmit_after(p.sends);
  // Repeats carry the same transaction id, so an answer to any of the copies completes the check.
  out_.push_back({p.remote, encode_request(p.txid, p.nominating)});
}

void IceAgent::handle_stun(MonoTime now, const SocketAddress& from, ByteView frame) {
  if (state_ == IceState::Failed && selected_) return;  // consent expired: silent
  // Every check and answer must carry a valid FINGERPRINT and integrity.
  if (!turn::stun_fingerprint_verifies(frame)) return;
  auto m = turn::stun_decode(frame);
  if (!m || m->method != turn::method::kBinding) return;
  if (m->cls == StunClass::Request)
    handle_request(now, from, frame, *m);
  else if (m->cls == StunClass::Success || m->cls == StunClass::Error)
    handle_response(now, from, frame, *m);
}

void IceAgent::handle_request(MonoTime now, const SocketAddress& from, ByteView frame, const StunMessage& m) {
  const Bytes* user = m.first(attr::kUsername);
  if (!user) return;
  const std::string username = to_string(*user);
  const IceCredentials* creds = nullptr;
  // The colon is part of the prefix, so a ufrag "ab" does not match a username starting with
  // "abc:".
  for (const IceCredentials* c : {&local_, pending_local_ ? &*pending_local_ : nullptr})
    if (c && username.starts_with(c->ufrag + ":")) creds = c;
  // Nothing has been changed or sent up to here, so a request with wrong credentials gets no
  // answer and leaves no trace.
  if (!creds || !turn::stun_integrity_verifies(frame, as_bytes(creds->pwd))) return;

  // Role conflict: the larger tie-breaker keeps (or takes) the controlling role.
  const auto their_controlling = read_u64(m.first(attr::kIceControlling));
  const auto their_controlled = read_u64(m.first(attr::kIceControlled));
  if (role_ == IceRole::Controlling && their_controlling) {
    // With both controlling, our 9 against their 5 answers 487 and makes the peer switch, while 5
    // against 9 makes us switch and answer normally. When both are controlled the outcome mirrors
    // this, so the larger number ends up controlling.
    if (tie_breaker_ >= *their_controlling) return respond(from, m, *creds, 487);
    role_ = IceRole::Controlled;
  } else if (role_ == IceRole::Controlled && their_controlled) {
    if (tie_breaker_ < *their_controlled) return respond(from, m, *creds, 487);
    role_ = IceRole::Controlling;
  }
  respond(from, m, *creds, std::nullopt);

  Pair* p = find_pair(from);
  if (!p) {
    // At the limit the request has been answered, but no further pair is created.
    if (pairs_.size() >= kMaxRemoteCandidates) return;
    const Bytes* prio = m.first(attr::kPriority);
    const uint32_t priority = prio && prio->size() == 4 ? *ByteReader(*prio).u32be() : 0;
    p = &add_pair(from, priority);  // peer-reflexive
  }
  if (p->state == PairState::Waiting || p->state == PairState::Failed) {
    // A failed pair gets another chance too, and triggered puts it ahead of the other checks in
    // handle_timeout().
    p->state = PairState::Waiting;
    p->triggered = true;
  } else if (p->state == PairState::InProgress && p->sends == 1) {
    // The peer's check shows its side of the path is open now (behind a
    // relay, its permission for us exists); our first check was most likely
    // dropped before that, so repeat it at once instead of on the timer.
    send_check(now, *p);
  }
  // A request shows that the peer is alive, but only an answer to our own request renews consent,
  // hence false.
  if (selected_ && *selected_ == from) heard(now, false);
  if (role_ == IceRole::Controlled && m.first(attr::kUseCandidate)) {
    // The nomination may arrive before our own check has succeeded. It is remembered here, and
    // handle_response() selects the pair once the answer comes.
    p->nominated = true;
    if (p->state == PairState::Succeeded) select(now, *p);
  }
  if (state_ == IceState::New) set_state(IceState::Checking);
}

void IceAgent::respond(const SocketAddress& to, const StunMessage& request, const IceCredentials& creds,
                       std::optional<int> error) {
  StunMessage r;
  r.method = turn::method::kBinding;
  r.transaction_id = request.transaction_id;
  if (error) {
    r.cls = StunClass::Error;
    // The code is split into hundreds and remainder: 487 becomes 4 and 87.
    r.add(attr::kErrorCode, Bytes{0, 0, static_cast<uint8_t>(*error / 100), static_cast<uint8_t>(*error % 100)});
  } else {
    r.cls = StunClass::Success;
    r.add(attr::kXorMappedAddress, turn::stun_encode_xor_address(to, request.transaction_id));
  }
  Bytes out = turn::stun_encode(r, as_bytes(creds.pwd));
  turn::stun_append_fingerprint(out);
  out_.push_back({to, std::move(out)});
}

void IceAgent::handle_response(MonoTime now, const SocketAddress& from, ByteView frame, const StunMessage& m) {
  if (!remote_ || !turn::stun_integrity_verifies(frame, as_bytes(remote_->pwd))) return;
  // Consent requests belong to no pair, so they are looked up first. An entry is removed on its
  // first answer, but an error or an answer from another address does not renew consent.
  for (auto it = consents_.begin(); it != consents_.end(); ++it) {
    if (it->txid != m.transaction_id) continue;
    consents_.erase(it);
    if (selected_ && from == *selected_ && m.cls == StunClass::Success) heard(now, true);
    return;
  }
  Pair* p = nullptr;
  for (auto& q : pairs_)
    if (q.state == PairState::InProgress && q.txid == m.transaction_id) p = &q;
  if (!p) return;
  if (m.cls == StunClass::Error) {
    // The peer kept its role, so we take the opposite one and check the pair again with priority.
    // The nomination is dropped because the new role may not allow it.
    if (turn::stun_error_code(m) == 487) {
      role_ = role_ == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling;
      p->state = PairState::Waiting;
      p->triggered = true;
      p->nominating = false;
    } else {
      p->state = PairState::Failed;
    }
    return;
  }
  // Checks are symmetric: the answer must come from where the check went.
  if (from != p->remote) {
    p->state = PairState::Failed;
    return;
  }
  p->state = PairState::Succeeded;
  // For the controlling side the answer to a nominating check is what confirms the nomination; the
  // controlled side had nominated set by the peer's request.
  if (p->nominating) p->nominated = true;
  p->nominating = false;
  if (selected_ && *selected_ == from) heard(now, true);
  if (p->nominated) select(now, *p);
}

void IceAgent::select(MonoTime now, const Pair& p) {
  const bool changed = !selected_ || *selected_ != p.remote;
  selected_ = p.remote;
  // Answers still due from the previous address must no longer count as consent for the new one.
  if (changed) consents_.clear();
  last_heard_ = last_consent_ = now;
  // Selecting the same address again keeps the running schedule instead of pushing the next
  // request back.
  if (!next_consent_ || changed) next_consent_ = consent_due(now);
  set_state(IceState::Connected);
}

// Incoming traffic puts off Disconnected, but only a consent answer extends the lifetime and
// brings Disconnected back to Connected.
void IceAgent::heard(MonoTime now, bool consent) {
  last_heard_ = now;
  if (!consent) return;
  last_consent_ = now;
  if (state_ == IceState::Disconnected) set_state(IceState::Connected);
}

void IceAgent::note_received(MonoTime now, const SocketAddress& from) {
  // last_consent_ stays as it is, so received data alone cannot carry the connection past
  // kConsentLifetime.
  if (selected_ && *selected_ == from && state_ != IceState::Failed) last_heard_ = now;
}

MonoTime IceAgent::consent_due(MonoTime now) {
  // 0.8 to 1.2 of the interval, so that checks of many calls do not align.
  const auto base = std::chrono::duration_cast<std::chrono::microseconds>(kConsentInterval);
  // With an interval of 5 s, for example, the spread runs from 0 to 2 s on top of 4 s, giving 4 to
  // 6 s.
  const auto spread = static_cast<int64_t>(rng_.next_u64() % static_cast<uint64_t>(base.count() * 2 / 5 + 1));
  return now + base * 4 / 5 + std::chrono::microseconds(spread);
}

void IceAgent::handle_timeout(MonoTime now) {
  if (state_ == IceState::Failed && selected_) return;

  if (selected_) {
    // Tested before anything is sent, so that no check leaves after consent has run out; datagrams
    // still queued are dropped for the same reason.
    if (now - last_consent_ >= kConsentLifetime) {
      // Consent expired: nothing more goes out, not even checks.
      out_.clear();
      consents_.clear();
      next_consent_.reset();
      set_state(IceState::Failed);
      return;
    }
    if (state_ == IceState::Connected && now - last_heard_ >= kDisconnectedAfter) set_state(IceState::Disconnected);
    if (next_consent_ && now >= *next_consent_ && remote_) {
      // Consent requests are not repeated on a timer like checks; the next one has its own id, and
      // an answer to any still listed is enough.
      Consent c{new_txid(rng_), now};
      out_.push_back({*selected_, encode_request(c.txid, false)});
      consents_.push_back(c);
      if (consents_.size() > kMaxConsentsInFlight) consents_.pop_front();
      next_consent_ = consent_due(now);
    }
  }
  if (!remote_) return;

  for (auto& p : pairs_) {
    if (p.state != PairState::InProgress || now < p.next_send) continue;
    // The last transmission also gets its full waiting time before the pair is given up.
    if (p.sends >= kMaxSends) {
      p.state = PairState::Failed;
      p.nominating = false;
    } else {
      send_check(now, p);
    }
  }

  // Pacing applies only to new checks; the repeats above have already gone out. Returning here
  // also leaves the test for overall failure to a later call.
  if (next_pace_ && now < *next_pace_) return;
  // At most one check is started per call: first a triggered pair, then a nomination, then the
  // best waiting pair.
  Pair* next = nullptr;
  bool nominate = false;
  for (auto& p : pairs_)
    if (p.state == PairState::Waiting && p.triggered && (!next || pair_priority(p) > pair_priority(*next))) next = &p;
  if (!next && role_ == IceRole::Controlling) {
    // Regular nomination: once a pair works, check it again asking the peer to use it.
    const bool pending =
        std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.nominated || p.nominating; });
    // One nomination at a time. It goes ahead of ordinary waiting pairs, so the best pair that
    // works now is nominated without waiting for better ones to be tried.
    if (!pending)
      for (auto& p : pairs_)
        if (p.state == PairState::Succeeded && (!next || pair_priority(p) > pair_priority(*next))) next = &p;
    nominate = next != nullptr;
  }
  if (!next)
    for (auto& p : pairs_)
      if (p.state == PairState::Waiting && (!next || pair_priority(p) > pair_priority(*next))) next = &p;
  if (next) {
    // A nominated pair that is checked again because the peer triggered it must repeat the
    // nomination.
    start_check(now, *next, nominate || (role_ == IceRole::Controlling && next->nominated));
    next_pace_ = now + kPace;
  }

  // An empty list does not count as failure, since all_of() would be true for it while candidates
  // may still arrive.
  if (!selected_ && state_ == IceState::Checking && !pairs_.empty() &&
      std::all_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state == PairState::Failed; }))
    set_state(IceState::Failed);
}

std::optional<IceTransmit> IceAgent::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  IceTransmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<IceState> IceAgent::poll_state() {
  if (states_.empty()) return std::nullopt;
  IceState s = states_.front();
  states_.pop_front();
  return s;
}

// Gives the earliest moment at which handle_timeout() has work, so a new deadline there needs its
// counterpart here or the caller may sleep through it. nullopt means that nothing is scheduled.
std::optional<MonoTime> IceAgent::next_timeout() const {
  if (state_ == IceState::Failed && selected_) return std::nullopt;
  std::optional<MonoTime> t;
  auto take = [&](MonoTime c) { t = t ? std::min(*t, c) : c; };
  if (selected_) {
    take(last_consent_ + kConsentLifetime);
    if (state_ == IceState::Connected) take(last_heard_ + kDisconnectedAfter);
    if (next_consent_) take(*next_consent_);
  }
  if (!remote_) return t;
  bool waiting = false;
  const bool nominating =
      std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.nominated || p.nominating; });
  for (const auto& p : pairs_) {
    if (p.state == PairState::InProgress) take(p.next_send);
    if (p.state == PairState::Waiting) waiting = true;
    // Mirrors the nomination step in handle_timeout(): a working pair that is not yet nominated
    // needs a prompt call.
    if (p.state == PairState::Succeeded && role_ == IceRole::Controlling && !nominating) waiting = true;
  }
  // Before the first check there is no pace to keep, and the zero time asks to be called at once.
  if (waiting) take(next_pace_.value_or(MonoTime{}));
  return t;
}

void IceAgent::set_state(IceState s) {
  // Setting the current state again queues nothing, so poll_state() reports real changes only.
  if (s == state_) return;
  state_ = s;
  states_.push_back(s);
}

}  // namespace talvir::rtc
