/*
 * Checks a single wake exchange, from the connection it uses to the verdict on its reply. Most
 * tests send through `get` to a scripted server and compare what the server saw with what the
 * caller got back. The status and Retry-After rules are also tried on hand-made replies, with no
 * server. The recorded targets and headers are read under `seen_mu`, which the server's side
 * shares.
 */
#include "core/bridge/net/wake_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/bridge/net/testing/net_fixtures.h"
#include "tests/servers/test_pki.h"

namespace talvir::core::net {
namespace wake_http_test {

using http::BodyState;
using http::HttpReply;
using http::KeptConnection;

// The request holds views only, so `base`, `path` and `bearer` must outlive the call. No
// `interrupted` is set, so such a request cannot be abandoned.
Result<WakeReply, RelayError> get(KeptConnection& c, std::string_view base, std::string_view path,
                                  std::optional<std::string_view> bearer = std::nullopt) {
  WakeRequest r;
  r.base_url = base;
  r.path = path;
  r.connection = &c;
  r.bearer = bearer;
  return wake_http_request(r);
}

TEST(WakeHttp, KeepsOneConnectionForOneBaseUrl) {
  Scripted srv;
  KeptConnection c;
  std::string base = srv.base();
  static const Bytes kBody = {'{', '}'};
  WakeRequest post;
  post.base_url = base;
  post.path = "/wake/token";
  post.connection = &c;
  post.method = WakeMethod::Post;
  post.body = kBody;
  ASSERT_TRUE(wake_http_request(post).ok());
  auto poll = get(c, base, "/wake?paused=", "tok");
  ASSERT_TRUE(poll.ok()) << to_string(poll.error());
  EXPECT_EQ(poll->value, nlohmann::json::parse(R"({"ok":true})"));
  // Sun, 06 Nov 1994 08:49:37 GMT in Unix seconds.
  EXPECT_EQ(poll->server_date, 784111777u);
  EXPECT_EQ(c.connections_opened(), 1u);
  EXPECT_EQ(srv.connections(), 1u);

  std::lock_guard<std::mutex> g(srv.seen_mu);
  ASSERT_EQ(srv.headers.size(), 2u);
  for (const auto& h : srv.headers) {
    auto ct = h.find("content-type");
    ASSERT_NE(ct, h.end());
    EXPECT_EQ(ct->second, "application/json");
    EXPECT_EQ(h.find("host")->second, "127.0.0.1:" + std::to_string(srv.s.port));
  }
  EXPECT_EQ(srv.headers[0].count("authorization"), 0u);
  EXPECT_EQ(srv.headers[1].find("authorization")->second, "Bearer tok");
}

TEST(WakeHttp, NewConnectionAfterAServerCloseOrAnyBaseUrlChange) {
  Scripted srv;
  KeptConnection c;
  std::string base = srv.base();
  // The connection ends with this reply, so the next request to the same base has to open the
  // second one.
  auto closed = get(c, base, "/close");
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->value, nlohmann::json::array({1, 2}));  // the caller judges the shape
  EXPECT_FALSE(closed->server_date);
  ASSERT_TRUE(get(c, base, "/after").ok());
  EXPECT_EQ(c.connections_opened(), 2u);

  // Only the letter case differs; the connection could serve it, but is not
  // reused.
  std::string upper = srv.base("127.0.0.1", "HTTP");
  ASSERT_TRUE(get(c, upper, "/x").ok());
  EXPECT_EQ(c.base_url(), upper);
  EXPECT_EQ(c.connections_opened(), 3u);
  EXPECT_EQ(srv.connections(), 3u);
}

TEST(WakeHttp, KeepsTheDoubleSlashOfABaseUrlEndingInOne) {
  Scripted srv;
  KeptConnection c;
  // The base ends in a slash and the path starts with one, and both are kept; the dot segments
  // reach the server unresolved as well.
  ASSERT_TRUE(get(c, srv.base() + "/", "/wake/../token").ok());
  std::lock_guard<std::mutex> g(srv.seen_mu);
  ASSERT_EQ(srv.targets.size(), 1u);
  EXPECT_EQ(srv.targets[0], "//wake/../token");
}

// The path tells the server what to answer. %2B is an encoded plus sign, so the delay +30 still
// gives 30; on a 500 the delay is ignored. A body of 65536 bytes is just accepted and one of 65537
// refused.
TEST(WakeHttp, StatusesOverTheWire) {
  Scripted srv;
  KeptConnection c;
  std::string base = srv.base();
  struct Case {
    std::string path;
    RelayError want;
  } cases[] = {
      {"/s/204", RelayError::protocol()},
      {"/s/202", RelayError::protocol()},
      {"/s/302", RelayError::protocol()},
      {"/s/503?retry=30", RelayError::retry(30)},
      {"/s/429?retry=%2B30", RelayError::retry(30)},
      {"/s/500?retry=30", RelayError::retry()},
      {"/s/401", RelayError::unauthorized()},
      {"/big/65537", RelayError::protocol()},
  };
  for (const auto& k : cases) {
    auto r = get(c, base, k.path);
    ASSERT_FALSE(r.ok()) << k.path;
    EXPECT_EQ(r.error(), k.want) << k.path << ": " << to_string(r.error());
  }
  EXPECT_TRUE(get(c, base, "/big/65536").ok());
  std::lock_guard<std::mutex> g(srv.seen_mu);
  // Eight cases and the last request make nine targets; following the 302 would have added a
  // tenth.
  EXPECT_EQ(srv.targets.size(), std::size(cases) + 1);  // no redirect followed
}

// `body_state` keeps its default, which must count as complete: the first 200 case below succeeds
// with it.
HttpReply reply(uint16_t status, std::optional<std::string> retry = std::nullopt, std::string body = "{}") {
  HttpReply r;
  r.status = status;
  if (retry) r.headers.push_back({"retry-after", *retry});
  r.body.assign(body.begin(), body.end());
  return r;
}

TEST(WakeHttp, JudgesStatusesRetryAfterAndBodies) {
  // A 200 needs valid JSON but not an object: 7 will do. Spaces and tabs around the delay are
  // trimmed, but a no-break space is not ASCII and voids the value. 2^64 - 1 is the largest delay
  // kept; one more, a unit, a date or a lone sign gives a retry without a delay. A 408 is a retry
  // too, yet its header is not used.
  struct Case {
    HttpReply in;
    std::optional<RelayError> want;  // none: success
  } cases[] = {
      {reply(200, std::nullopt, " 7 "), std::nullopt},
      {reply(200, std::nullopt, "nope"), RelayError::protocol()},
      {reply(503, "30"), RelayError::retry(30)},
      {reply(503, " +30\t"), RelayError::retry(30)},
      {reply(503, "30s"), RelayError::retry()},
      {reply(503, "-1"), RelayError::retry()},
      {reply(503, "+"), RelayError::retry()},
      {reply(503, ""), RelayError::retry()},
      {reply(503,
             "\xc2\xa0"
             "30"),
       RelayError::retry()},
      {reply(429, "Sun, 06 Nov 1994 08:49:37 GMT"), RelayError::retry()},
      {reply(429, "18446744073709551616"), RelayError::retry()},
      {reply(429, "18446744073709551615"), RelayError::retry(18446744073709551615u)},
      {reply(408, "30"), RelayError::retry()},
      {reply(502), RelayError::retry()},
      {reply(404), RelayError::gone()},
      {reply(410), RelayError::gone()},
      {reply(400), RelayError::rejected()},
      {reply(101), RelayError::protocol()},
      {reply(600), RelayError::protocol()},
  };
  for (const auto& k : cases) {
    auto r = judge_wake_reply(k.in);
    if (!k.want) {
      EXPECT_TRUE(r.ok()) << k.in.status;
      continue;
    }
    ASSERT_FALSE(r.ok()) << k.in.status;
    EXPECT_EQ(r.error(), *k.want) << k.in.status << " " << to_string(r.error());
  }
  HttpReply broken = reply(503, "30");
  broken.body_state = BodyState::Broken;
  EXPECT_EQ(judge_wake_reply(broken).error(), RelayError::protocol());  // the body is read first
}

// The client itself refuses these, so the error is Protocol and the server counts no connection: a
// foreign scheme, plain http to a host other than loopback, user info, no scheme, no host, and a
// token whose line break would start a second header.
TEST(WakeHttp, RefusesSchemesHostsAndTokensBeforeSending) {
  Scripted srv;
  KeptConnection c;
  std::string port = std::to_string(srv.s.port);
  for (std::string base : {"ftp://127.0.0.1:" + port, "http://example.com:" + port, "http://u@127.0.0.1:" + port,
                           "127.0.0.1:" + port, std::string("http://")}) {
    auto r = get(c, base, "/wake");
    ASSERT_FALSE(r.ok()) << base;
    EXPECT_EQ(r.error(), RelayError::protocol()) << base;
  }
  auto r = get(c, srv.base(), "/wake", "tok\r\nX-Evil: 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RelayError::protocol());
  EXPECT_EQ(srv.connections(), 0u);
  // Nothing listens there.
  EXPECT_EQ(get(c, "http://127.0.0.1:1", "/wake").error(), RelayError::transport());
}

TEST(WakeHttp, UpperCaseHttpsSpeaksTlsAndChecksTheName) {
  // The test authority signs one certificate that names localhost and one that does not. The first
  // passes only on a connection given that authority's root; the second fails even there, because
  // the name does not match.
  auto ca = tests::TestCa::create();
  ASSERT_TRUE(ca);
  auto good = ca->issue({"localhost"}, {"127.0.0.1"});
  auto other = ca->issue({"other.example"}, {});
  ASSERT_TRUE(good && other);
  {
    Scripted srv(tests::TlsIdentity{good->cert_pem, good->key_pem});
    KeptConnection c(ca->cert_pem());
    auto r = get(c, srv.base("localhost", "HTTPS"), "/wake");
    ASSERT_TRUE(r.ok()) << to_string(r.error());
    // The built-in roots do not know the test authority.
    KeptConnection builtin;
    EXPECT_EQ(get(builtin, srv.base("localhost", "https"), "/wake").error(), RelayError::transport());
  }
  Scripted srv(tests::TlsIdentity{other->cert_pem, other->key_pem});
  KeptConnection c(ca->cert_pem());
  EXPECT_EQ(get(c, srv.base("localhost", "https"), "/wake").error(), RelayError::transport());
  EXPECT_GT(http::builtin_root_count(), 100u);
}

TEST(WakeHttp, AWakeupLetsTheCallerAbandonAHeldExchange) {
  Scripted srv;
  KeptConnection c;
  std::atomic<bool> stop{false};
  WakeRequest r;
  std::string base = srv.base();
  r.base_url = base;
  r.path = "/hold";
  r.connection = &c;
  r.interrupted = [&] { return stop.load(); };
  // Waits for the connection first, so that there is an exchange to abandon. The flag is set
  // before the wakeup, because the wakeup makes the exchange ask `interrupted` again.
  std::thread poker([&] {
    while (srv.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    c.wakeup();
  });
  auto started = std::chrono::steady_clock::now();
  auto out = wake_http_request(r);
  poker.join();
  EXPECT_EQ(out.error(), RelayError::transport());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace wake_http_test
}  // namespace talvir::core::net
