/*
 * Tests how NetAuth caches, shares and drops tokens, using a local TestRelay as the other side.
 * The number of token requests that reach the relay tells a cached answer from a fresh fetch, so
 * most checks pair a returned token with that count. The fixture starts the relay, points auth at
 * it and gives auth a FakeClock, which lets tests cross expiry and back-off times without waiting.
 * Injected faults supply the delays and error replies.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "core/bridge/net/net_auth.h"
#include "core/bridge/net/relay_api.h"
#include "tests/servers/relay.h"

namespace talvir::core::net {
namespace token_test {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tests::RelayEndpoint;
using tests::RelayFault;
using tests::TestRelay;

// The key and signature are filler bytes, so this passes just where the relay's mailbox check is
// off or looks at the handle alone.
MailboxProof proof(const std::string& handle) { return {handle, Bytes(32, 1), Bytes(64, 2), 1700000000}; }

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made-up proofs: the relay takes every statement.
    relay.set_mailbox_check(nullptr);
    relay.set_revocation_check(nullptr);
    ASSERT_TRUE(relay.start());
    base = relay.base_url();
    auth.set_relay_base_url(base);
  }
  size_t fetches() const { return relay.count(RelayEndpoint::Token); }

  TestRelay relay;
  std::string base;
  // Declared before auth, which is constructed with it and follows later calls to advance.
  FakeClock clock;
  NetAuth auth{clock};
};

TEST_F(Tokens, TwoThreadsShareOneFetch) {
  // The stall holds the first request open so that the second thread arrives while it is running.
  // Without it the second call could simply hit the cache, and the count of 1 would say nothing
  // about sharing a fetch.
  relay.inject(RelayEndpoint::Token, RelayFault::stall_for(milliseconds(300)));
  std::string a, b;
  std::thread t1([&] { a = auth.mailbox_token(base, proof("p_me")).value_or(""); });
  std::thread t2([&] { b = auth.mailbox_token(base, proof("p_me")).value_or(""); });
  t1.join();
  t2.join();
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(auth.mailbox_token(base, proof("p_me")).value_or(""), a) << "served from the cache";
  EXPECT_EQ(fetches(), 1u);
  EXPECT_NE(auth.mailbox_token(base, proof("p_other")).value_or(""), a) << "keys are per mailbox";
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(Tokens, WaitersShareAFailureAndALaterCallAsksAgain) {
  relay.inject(RelayEndpoint::Token, RelayFault::with_status(503, "4").after(milliseconds(400)));
  std::vector<std::thread> threads;
  // The slots start with an error that the test does not expect, so a thread that failed to store
  // its result would be noticed.
  std::vector<Result<std::string, RelayError>> results(4, err(RelayError::protocol()));
  // The index is captured by value because the loop changes it; each thread then writes its own
  // slot and needs no lock.
  for (size_t i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = auth.mailbox_token(base, std::nullopt); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), RelayError::retry(4));
  }
  EXPECT_EQ(fetches(), 1u);
  EXPECT_TRUE(auth.mailbox_token(base, std::nullopt).ok()) << "a new call sends a new request";
  EXPECT_EQ(fetches(), 2u);
}

// A token without a lifetime is usable once but not kept, so two calls cost two fetches. A
// lifetime of 0 behaves the same, which takes the count from 2 to 4.
TEST_F(Tokens, NoExpiryMeansNoCaching) {
  relay.set_token_expires_in(std::nullopt);
  ASSERT_TRUE(auth.mailbox_token(base, std::nullopt).ok());
  ASSERT_TRUE(auth.mailbox_token(base, std::nullopt).ok());
  EXPECT_EQ(fetches(), 2u);
  relay.set_token_expires_in(0);
  ASSERT_TRUE(auth.mailbox_token(base, std::nullopt).ok());
  ASSERT_TRUE(auth.mailbox_token(base, std::nullopt).ok());
  EXPECT_EQ(fetches(), 4u) << "expires_in 0 is never served from the cache";
}

TEST_F(Tokens, RefreshHalfTheMarginBeforeExpiry) {
  // With a lifetime of 100 seconds the token is still served at 49 seconds and replaced at 50,
  // well before the relay would let it expire.
  relay.set_token_expires_in(100);
  std::string t = auth.mailbox_token(base, std::nullopt).value_or("");
  clock.advance(seconds(49));
  EXPECT_EQ(auth.mailbox_token(base, std::nullopt).value_or(""), t);
  EXPECT_EQ(fetches(), 1u);
  clock.advance(seconds(1));
  EXPECT_NE(auth.mailbox_token(base, std::nullopt).value_or(""), t);
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(Tokens, InvalidateOnlyTheRejectedToken) {
  TokenKey key = NetAuth::token_key(base, nullptr);
  std::string t = auth.mailbox_token(base, std::nullopt).value_or("");
  // Invalidation names the token as well as the key, so a late refusal of an old token does not
  // throw away a newer one.
  auth.invalidate_token(key, "some-other-token");
  EXPECT_EQ(auth.cached_token(key, base, clock.mono()), t);
  auth.invalidate_token(key, t);
  EXPECT_FALSE(auth.cached_token(key, base, clock.mono()));
  EXPECT_NE(auth.mailbox_token(base, std::nullopt).value_or(""), t);
  EXPECT_EQ(fetches(), 2u);

  auto mp = proof("p_me");
  std::string m = auth.mailbox_token(base, mp).value_or("");
  // This drops by mailbox handle, without needing the key or the token.
  auth.forget_token("p_me");
  EXPECT_FALSE(auth.cached_token(NetAuth::token_key(base, &mp), base, clock.mono()));
}

TEST_F(Tokens, QueuedMailboxRevocationForgetsItsToken) {
  auto mp = proof("p_me");
  ASSERT_TRUE(auth.mailbox_token(base, mp).ok());
  // Nothing is sent in between, so the second fetch shows that queueing alone drops the cached
  // token.
  auth.queue_revocation(MailboxRevocation{"p_me", {}, {}});
  ASSERT_TRUE(auth.mailbox_token(base, mp).ok());
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(Tokens, RefusedProofOpensTheMailboxBackoff) {
  relay.set_mailbox_check([](const tests::MailboxStatement& s) { return s.handle != "p_bad"; });
  auto r = auth.mailbox_token(base, proof("p_bad"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RelayError::unauthorized());
  // The first refusal opens a window of 1 second and the second, after that window has passed, one
  // of 2 seconds. The times are exact because the fake clock moves only when told to.
  EXPECT_EQ(auth.auth_backoff_until("p_bad"), clock.mono() + seconds(1));
  clock.advance(seconds(1));
  ASSERT_FALSE(auth.mailbox_token(base, proof("p_bad")).ok());
  EXPECT_EQ(auth.auth_backoff_until("p_bad"), clock.mono() + seconds(2));

  relay.set_mailbox_check(nullptr);
  ASSERT_TRUE(auth.mailbox_token(base, proof("p_bad")).ok());
  EXPECT_FALSE(auth.auth_backoff_active("p_bad")) << "a token closes the window";

  // Without a proof there is no mailbox to hold back, so a 401 leaves no window.
  relay.inject(RelayEndpoint::Token, RelayFault::with_status(401));
  ASSERT_FALSE(auth.mailbox_token(base, std::nullopt).ok());
  EXPECT_FALSE(auth.auth_backoff_active(base)) << "the device token has no back-off";
  relay.inject(RelayEndpoint::Token, RelayFault::with_status(503));
  ASSERT_FALSE(auth.mailbox_token(base, proof("p_x")).ok());
  EXPECT_FALSE(auth.auth_backoff_active("p_x")) << "only a refusal counts";
}

TEST_F(Tokens, DeadlineInThePastSendsNothing) {
  // A deadline equal to the present counts as past. The call ends with gone() before any request
  // is made.
  auto r = auth.call_service_token(base, std::nullopt, clock.wall_ms());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RelayError::gone());
  EXPECT_EQ(fetches(), 0u);
  auto r2 = auth.call_service_token(base, std::nullopt, clock.wall_ms() - 1);
  EXPECT_EQ(r2.error(), RelayError::gone());
  EXPECT_EQ(fetches(), 0u);
  EXPECT_GT(auth.fetch_generation(), 0u) << "handled as a failed fetch";
}

TEST_F(Tokens, DeadlineLimitsTheFetch) {
  // The stall takes real time, so this test needs the system clock and its own NetAuth instead of
  // the fixture's fake one.
  SystemClock& sys = SystemClock::instance();
  NetAuth real(sys);
  real.set_relay_base_url(base);
  relay.inject(RelayEndpoint::Token, RelayFault::stall_for(milliseconds(4000)));
  auto t0 = std::chrono::steady_clock::now();
  // The 700 ms deadline must cut off the 4000 ms stall. The bounds of 600 and 3000 ms allow for
  // timer slack while still proving that the call waited and did not sit out the stall. Since the
  // request did go out, the error is transport(), not gone().
  auto r = real.call_service_token(base, std::nullopt, sys.wall_ms() + 700);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RelayError::transport());
  EXPECT_GE(took, milliseconds(600));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_TRUE(real.call_service_token(base, std::nullopt, sys.wall_ms() + 5000).ok());
}

TEST_F(Tokens, ChangingTheRelayDropsTokensOfTheOldOne) {
  auto mp = proof("p_me");
  std::string t = auth.mailbox_token(base, mp).value_or("");
  TokenKey key = NetAuth::token_key(base, &mp);
  ASSERT_EQ(auth.cached_token(key, base, clock.mono()), t);

  TestRelay other;
  // The fixture turned off the check on its own relay only, so this one needs it too.
  other.set_mailbox_check(nullptr);
  ASSERT_TRUE(other.start());
  // Asking under another base without switching never serves A's token.
  std::string t_other = auth.mailbox_token(other.base_url(), mp).value_or("");
  EXPECT_NE(t_other, t);
  EXPECT_EQ(other.count(RelayEndpoint::Token), 1u);

  auth.set_relay_base_url(other.base_url());
  EXPECT_FALSE(auth.cached_token(key, base, clock.mono()));
  // Both lookups must miss: the switch drops the entry fetched from the new relay a moment ago as
  // well, which is why the next call raises its count to 2.
  EXPECT_FALSE(auth.cached_token(key, other.base_url(), clock.mono())) << "the whole cache is dropped";
  ASSERT_TRUE(auth.mailbox_token(other.base_url(), mp).ok());
  EXPECT_EQ(other.count(RelayEndpoint::Token), 2u);
  auth.set_relay_base_url(other.base_url());
  ASSERT_TRUE(auth.mailbox_token(other.base_url(), mp).ok());
  EXPECT_EQ(other.count(RelayEndpoint::Token), 2u) << "the same URL keeps the cache";
}

}  // namespace token_test
}  // namespace talvir::core::net
