/*
 * Runs the relay endpoint functions against a test relay owned by the fixture, and checks both
 * sides of an exchange: the result value the caller gets and the request the relay last saw. A
 * test first obtains a token through the token endpoint, then lets the relay answer by itself,
 * injects a fault for an endpoint, or sets a canned reply for a method and path. Failure reports
 * go to a recording trace that is installed globally, so tests clear it between cases when they
 * count reports. The URL rules at the end need no relay and are checked as a pure function.
 */
#include "core/bridge/net/relay_api.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/clock.h"
#include "core/bridge/net/net_auth.h"
#include "core/bridge/net/testing/net_fixtures.h"
#include "core/bridge/net/trace.h"
#include "tests/servers/relay.h"

namespace talvir::core::net {
namespace relay_api_test {

using std::chrono::milliseconds;
using tests::CannedReply;
using tests::RelayEndpoint;
using tests::RelayFault;
using tests::TestRelay;

// GoogleTest builds a new fixture for each test, so queues, canned replies, the server clock and
// the recorded reports never carry over. The one thing that outlives the object is the installed
// failure trace, which TearDown takes out again.
class RelayApi : public ::testing::Test {
 protected:
  // The base URL is read after start() has succeeded; a failed start is fatal here, and GoogleTest
  // then skips the test body. The auth object gets the very string the tests pass as base, because
  // a reply's Date is recorded just for the base URL it is configured with.
  void SetUp() override {
    // Made-up proofs: the relay takes every statement.
    relay.set_mailbox_check(nullptr);
    relay.set_revocation_check(nullptr);
    ASSERT_TRUE(relay.start());
    base = relay.base_url();
    trace = std::make_shared<RecordingTrace>();
    install_failure_trace(trace);
    auth.set_relay_base_url(base);
  }
  // The trace is installed through a free function and would otherwise still collect reports after
  // this test. One test has already uninstalled it by the time this runs, so a second uninstall
  // must stay harmless.
  void TearDown() override { install_failure_trace(nullptr); }

  // A null proof asks for a token that is bound to no mailbox, enough for sending and for parcels.
  // Failure is noted with EXPECT because ASSERT needs a function returning void; the caller then
  // goes on with an empty token.
  std::string device_token() {
    auto t = request_relay_token(auth, base, nullptr, milliseconds(5000));
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->token : std::string();
  }
  // The filler key and signature pass because SetUp removed the mailbox check. The token belongs
  // to the mailbox named by the handle, so inbox reads and acknowledgements made with it concern
  // that mailbox's queue.
  std::string mailbox_token(const std::string& handle) {
    MailboxProof p{handle, Bytes(32, 1), Bytes(64, 2), 1700000000};
    auto t = request_relay_token(auth, base, &p, milliseconds(5000));
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->token : std::string();
  }
  // A canned reply stays tied to its method and path until another call for the same pair replaces
  // it. An injected fault differs: it is chosen by endpoint and used up by one request.
  void canned(const std::string& method, const std::string& path, uint16_t status, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    relay.set_canned(method, path, CannedReply{status, std::move(headers), std::move(body)});
  }

  // Empty reads are answered at once: these checks read empty inboxes.
  TestRelay relay{[] {
    TestRelay::Options o;
    // This governs reads that send no "wait", such as fetch_inbox_once and fetch_inbox_plain. A
    // read that names its wait is still held for it, which the long-poll test depends on.
    o.hold = std::chrono::milliseconds(0);
    return o;
  }()};
  std::string base;
  // Shared, since the installed trace and the tests both use the same object: the endpoints write
  // reports into it while the tests read, clear and enable it.
  std::shared_ptr<RecordingTrace> trace;
  // Must be declared before auth, which is constructed from it and keeps using it: advancing this
  // clock moves auth's server time.
  FakeClock clock;
  NetAuth auth{clock};
};

// Holds no zero byte, so the string literal it is compared with is not cut short at a terminator.
const Bytes kFrame = {1, 2, 3, 4};

TEST_F(RelayApi, OutboxAcceptsOnly202) {
  std::string tok = device_token();
  ASSERT_TRUE(post_outbox(base, tok, "p_bob", kFrame).ok());
  EXPECT_EQ(relay.queued("p_bob"), 1u);
  auto req = relay.last(RelayEndpoint::Outbox);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header("authorization"), "Bearer " + tok);
  EXPECT_EQ(req->header("x-talvir-recipient"), "p_bob");
  EXPECT_EQ(req->header("content-type"), "application/octet-stream");
  EXPECT_EQ(req->body, std::string("\x01\x02\x03\x04"));
  // A fresh recording trace has reporting disabled, and the operation header is sent just while it
  // is enabled.
  EXPECT_FALSE(req->has("x-talvir-op")) << "reporting is off";
  EXPECT_TRUE(trace->reports.empty()) << "success records nothing";
}

// Checks how a status and its Retry-After become an error and a report reason. The header counts
// for 429 and 503, with blanks trimmed: " 8 " gives retry(8). A 507 is retried too but drops its
// "5", and a 500 with "5" is a plain rejection. Success codes other than 202 are rejections as
// well, so a frame never counts as sent on a 200 or 204.
TEST_F(RelayApi, OutboxStatusTable) {
  std::string tok = device_token();
  struct Case {
    uint16_t status;
    std::optional<std::string> retry_after;
    RelayError want;
    FailureReason reason;
  };
  const Case cases[] = {
      {200, std::nullopt, RelayError::rejected(), FailureReason::Rejected},
      {204, std::nullopt, RelayError::rejected(), FailureReason::Rejected},
      {401, std::nullopt, RelayError::mailbox_unauthorized(), FailureReason::Rejected},
      {410, std::nullopt, RelayError::gone(), FailureReason::Rejected},
      {404, std::nullopt, RelayError::rejected(), FailureReason::Rejected},
      {429, "5", RelayError::retry(5), FailureReason::RetryLater},
      {503, std::nullopt, RelayError::retry(), FailureReason::RetryLater},
      {503, " 8 ", RelayError::retry(8), FailureReason::RetryLater},
      {507, "5", RelayError::retry(), FailureReason::RetryLater},
      {500, "5", RelayError::rejected(), FailureReason::Rejected},
  };
  for (const auto& c : cases) {
    // Cleared per case so that the count below proves one report for one failed call.
    trace->reports.clear();
    relay.inject(RelayEndpoint::Outbox, RelayFault::with_status(c.status, c.retry_after));
    auto r = post_outbox(base, tok, "p_bob", kFrame);
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error(), c.want) << c.status;
    ASSERT_EQ(trace->reports.size(), 1u) << c.status;
    EXPECT_EQ(trace->reports[0].stage, "relay_outbox_send");
    EXPECT_EQ(trace->reports[0].reason, c.reason) << c.status;
  }
  // An injected status replaces the relay's own handling, so even the 200 and 204 cases queued
  // nothing.
  EXPECT_EQ(relay.queued("p_bob"), 0u);
}

// Here the relay's own token check refuses the request, and the caller sees the same error as for
// the injected 401 in the table above.
TEST_F(RelayApi, OutboxWithUnknownTokenIsMailboxUnauthorized) {
  auto r = post_outbox(base, "not-a-token", "p_bob", kFrame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RelayError::mailbox_unauthorized());
}

// Unlike post_outbox, which stays silent on success, a delivery also reports its success, under a
// stage of its own. Code that counts reports has to allow for that.
TEST_F(RelayApi, DeliveryCarriesItsKeyAndRecordsOk) {
  std::string tok = device_token();
  ASSERT_TRUE(post_outbox_delivery(base, tok, "p_bob", "dk-1", kFrame, milliseconds(5000)).ok());
  auto req = relay.last(RelayEndpoint::Outbox);
  EXPECT_EQ(req->header("x-talvir-delivery-key"), "dk-1");
  ASSERT_EQ(trace->reports.size(), 1u);
  EXPECT_EQ(trace->reports[0].stage, "call_signal_send");
  EXPECT_EQ(trace->reports[0].cls, FailureClass::Ok);
  EXPECT_EQ(trace->reports[0].reason, FailureReason::None);
}

// Maps statuses to fetch kinds. The delay follows the outbox rule: 429 with "3" gives 3, while 507
// with "3" gives a retry without a delay. The report is coarser than the result, as each failing
// kind here is reported as Transport, even Unauthorized and Gone.
TEST_F(RelayApi, InboxStatusTable) {
  std::string tok = mailbox_token("p_me");
  struct Case {
    uint16_t status;
    std::optional<std::string> retry_after;
    InboxFetchKind want;
    std::optional<uint64_t> delay;
  };
  const Case cases[] = {
      {401, std::nullopt, InboxFetchKind::Unauthorized, std::nullopt},
      {410, std::nullopt, InboxFetchKind::Gone, std::nullopt},
      {429, "3", InboxFetchKind::Retry, 3},
      {503, std::nullopt, InboxFetchKind::Retry, std::nullopt},
      {507, "3", InboxFetchKind::Retry, std::nullopt},
      {202, std::nullopt, InboxFetchKind::Unexpected, std::nullopt},
      {404, std::nullopt, InboxFetchKind::Unexpected, std::nullopt},
      {204, std::nullopt, InboxFetchKind::Empty, std::nullopt},
  };
  for (const auto& c : cases) {
    trace->reports.clear();
    relay.inject(RelayEndpoint::Inbox, RelayFault::with_status(c.status, c.retry_after));
    InboxFetch f = fetch_inbox_now(base, tok);
    EXPECT_EQ(f.kind, c.want) << c.status;
    EXPECT_EQ(f.delay_secs, c.delay) << c.status;
    // A 204 means an empty mailbox, which is a normal outcome and so leaves no report.
    bool reported = c.want != InboxFetchKind::Empty;
    ASSERT_EQ(trace->reports.size(), reported ? 1u : 0u) << c.status;
    if (reported) {
      EXPECT_EQ(trace->reports[0].stage, "relay_inbox_fetch");
      EXPECT_EQ(trace->reports[0].reason, FailureReason::Transport);
    }
  }
  auto req = relay.last(RelayEndpoint::Inbox);
  EXPECT_EQ(req->target, "/inbox?wait=0");
}

TEST_F(RelayApi, ItemsCarryTheAckCursorAndAckRemovesThem) {
  std::string me = mailbox_token("p_me");
  std::string sender = device_token();
  ASSERT_TRUE(post_outbox(base, sender, "p_me", kFrame).ok());
  InboxFetch f = fetch_inbox_now(base, me);
  ASSERT_EQ(f.kind, InboxFetchKind::Items);
  EXPECT_EQ(f.body, kFrame);
  ASSERT_TRUE(f.ack.has_value());
  // False means there is nothing to send again, so this is the success case. The body just read is
  // passed back together with its cursor.
  EXPECT_FALSE(post_ack(base, me, f.body, f.ack));
  auto ack = relay.last(RelayEndpoint::Ack);
  EXPECT_EQ(ack->header("x-talvir-ack"), *f.ack);
  EXPECT_EQ(ack->header("content-type"), "application/octet-stream");
  // Both kinds of read must agree that the item has gone: one reports Empty, the other, with its
  // smaller result type, NoBody.
  EXPECT_EQ(fetch_inbox_now(base, me).kind, InboxFetchKind::Empty);
  EXPECT_EQ(fetch_inbox_plain(base, me).kind, InboxBodyKind::NoBody);
}

// The item is posted about 300 ms into a 10 s wait. Returning within 5 s shows that the arrival
// ended the read and not the end of the wait, and the 15 s client limit lies beyond the wait so
// that it cannot end the read first.
TEST_F(RelayApi, LongPollReturnsWhenAnItemArrives) {
  std::string me = mailbox_token("p_me");
  std::string sender = device_token();
  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(post_outbox(base, sender, "p_me", kFrame).ok());
  });
  auto t0 = std::chrono::steady_clock::now();
  InboxFetch f = fetch_inbox_wait(base, me, 10, milliseconds(15000));
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the first fatal assertion: leaving the function with a joinable thread would
  // terminate the whole test program.
  poster.join();
  EXPECT_EQ(f.kind, InboxFetchKind::Items);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(relay.last(RelayEndpoint::Inbox)->target, "/inbox?wait=10");

  auto empty_t0 = std::chrono::steady_clock::now();
  // The item has to be acknowledged first, or the next read would return it at once and not be
  // held. The 900 ms bound below leaves some slack under the 1 s wait.
  ASSERT_FALSE(post_ack(base, me, f.body, f.ack));
  EXPECT_EQ(fetch_inbox_wait(base, me, 1, milliseconds(5000)).kind, InboxFetchKind::Empty);
  EXPECT_GE(std::chrono::steady_clock::now() - empty_t0, milliseconds(900)) << "held for the wait";
}

// An acknowledgement is sent again after 429, 503 or a lost connection. The other statuses end it,
// including 507, which the outbox treats as retryable, and 200, which is no retry either.
TEST_F(RelayApi, AckRetryTable) {
  std::string me = mailbox_token("p_me");
  struct Case {
    RelayFault fault;
    bool retry;
  };
  const Case cases[] = {
      {RelayFault::with_status(429), true},
      {RelayFault::with_status(503, "4"), true},
      {RelayFault::drop(), true},
      {RelayFault::with_status(401), false},
      {RelayFault::with_status(410), false},
      {RelayFault::with_status(507), false},
      {RelayFault::with_status(500), false},
      {RelayFault::with_status(200), false},
  };
  for (const auto& c : cases) {
    relay.inject(RelayEndpoint::Ack, c.fault);
    EXPECT_EQ(post_ack(base, me, kFrame, std::string("1")), c.retry) << c.fault.status;
  }
  EXPECT_TRUE(trace->reports.empty()) << "acks report nothing";
  // Retrying could not help, as the same cursor would be refused again, hence false where a lost
  // connection gives true.
  EXPECT_FALSE(post_ack(base, me, kFrame, std::string("1\r\nX-Evil: 1"))) << "an unsendable cursor is dropped";
}

TEST_F(RelayApi, InboxCursorWithControlCharactersIsUnexpected) {
  // The cursor would go back to the relay as a header value.
  std::string me = mailbox_token("p_me");
  // The literal is split because a hex escape takes in all hex digits that follow: written in one
  // piece, \x01 and 2 would become the single character 0x12.
  relay.inject(RelayEndpoint::Inbox, RelayFault::with_status(200, std::nullopt, "item")
                                         .with_header("x-talvir-ack",
                                                      "1\x01"
                                                      "2"));
  EXPECT_EQ(fetch_inbox_now(base, me).kind, InboxFetchKind::Unexpected);
  relay.inject(RelayEndpoint::Inbox,
               RelayFault::with_status(200, std::nullopt, "item").with_header("x-talvir-ack", "c-1.2_~"));
  InboxFetch ok = fetch_inbox_now(base, me);
  ASSERT_EQ(ok.kind, InboxFetchKind::Items);
  EXPECT_EQ(ok.ack, "c-1.2_~");
  // HTTP itself lets a field value contain a tab, but this check counts it as a control character.
  EXPECT_FALSE(header_value_ok("a\tb"));
}

TEST_F(RelayApi, DroppedOrStalledRequestsAreTransport) {
  std::string tok = device_token();
  relay.inject(RelayEndpoint::Outbox, RelayFault::drop());
  auto r = post_outbox(base, tok, "p_bob", kFrame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RelayError::transport());
  ASSERT_EQ(trace->reports.size(), 1u);
  EXPECT_EQ(trace->reports[0].reason, FailureReason::Transport);

  // The relay stalls for 3 s and the caller allows 300 ms. Finishing in under 2.5 s shows that the
  // caller's limit ended the request, not the relay's late answer.
  relay.inject(RelayEndpoint::Outbox, RelayFault::stall_for(milliseconds(3000)));
  auto t0 = std::chrono::steady_clock::now();
  auto s = post_outbox_delivery(base, tok, "p_bob", "dk", kFrame, milliseconds(300));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), RelayError::transport());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(2500)) << "the caller's limit holds";
}

TEST_F(RelayApi, InboxRecordsTheServerDateOnlyForTheConfiguredBase) {
  std::string me = mailbox_token("p_me");
  relay.set_date_header(std::optional<std::string>("Sun, 06 Nov 1994 08:49:37 GMT"));
  // Another spelling of the same relay is another base URL.
  NetAuth other(clock);
  other.set_relay_base_url(relay.base_url_for("localhost"));
  EXPECT_EQ(fetch_inbox_once(other, base, me).kind, InboxBodyKind::NoBody);
  // The request went to a base spelled differently from the configured one, so the Date was
  // ignored and server time falls back to the local clock.
  EXPECT_EQ(other.server_now_unix(), static_cast<uint64_t>(clock.wall_secs()));

  relay.inject(RelayEndpoint::Inbox, RelayFault::with_status(503));
  EXPECT_EQ(fetch_inbox_once(auth, base, me).kind, InboxBodyKind::Failed);
  // 784111777 is the Date header above in Unix seconds. It is taken from a 503 reply, so the date
  // is recorded even when the read itself fails.
  EXPECT_EQ(auth.server_now_unix(), 784111777u) << "recorded whatever the status";
  // The server time is kept relative to the local clock and not as a fixed value: 90 s later it
  // reads 784111777 + 90 = 784111867.
  clock.advance(std::chrono::seconds(90));
  EXPECT_EQ(auth.server_now_unix(), 784111867u);

  relay.set_date_header(std::optional<std::string>("garbage"));
  EXPECT_EQ(fetch_inbox_once(auth, base, me).kind, InboxBodyKind::NoBody);
  EXPECT_EQ(auth.server_now_unix(), 784111867u) << "an unparsable date changes nothing";
  EXPECT_EQ(fetch_inbox_plain(base, me).kind, InboxBodyKind::NoBody);
}

// Without a proof the body is empty, yet the type is still JSON. With one, the members come in
// ascending key order and the byte fields in padded base64: 1, 2, 3 becomes AQID and 4, 5 becomes
// BAU=. No Authorization header is sent, as this call is what obtains the token.
TEST_F(RelayApi, TokenRequestsAndReplies) {
  auto t = request_relay_token(auth, base, nullptr, milliseconds(5000));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->expires_in, std::chrono::seconds(3600));
  auto req = relay.last(RelayEndpoint::Token);
  EXPECT_EQ(req->body, "");
  EXPECT_EQ(req->header("content-type"), "application/json");
  EXPECT_FALSE(req->has("authorization"));

  MailboxProof p{"p_me", Bytes{1, 2, 3}, Bytes{4, 5}, 77};
  ASSERT_TRUE(request_relay_token(auth, base, &p, milliseconds(5000)).ok());
  EXPECT_EQ(relay.last(RelayEndpoint::Token)->body,
            R"({"handle":"p_me","issued_at":77,"public_key":"AQID","signature":"BAU="})");

  struct Case {
    RelayFault fault;
    RelayError want;
  };
  // A 401 is unauthorized here, not mailbox_unauthorized as in the outbox, and a 404 is gone where
  // the outbox rejects. A 204 has no token to offer and is refused although it is a success
  // status.
  const Case cases[] = {
      {RelayFault::with_status(401), RelayError::unauthorized()},
      {RelayFault::with_status(204), RelayError::rejected()},
      {RelayFault::with_status(302), RelayError::rejected()},
      {RelayFault::with_status(503, "2"), RelayError::retry(2)},
      {RelayFault::with_status(404), RelayError::gone()},
      {RelayFault::with_status(400), RelayError::rejected()},
      {RelayFault::drop(), RelayError::transport()},
  };
  for (const auto& c : cases) {
    relay.inject(RelayEndpoint::Token, c.fault);
    auto r = request_relay_token(auth, base, nullptr, milliseconds(5000));
    ASSERT_FALSE(r.ok()) << c.fault.status;
    EXPECT_EQ(r.error(), c.want) << c.fault.status;
  }
  // The member is present but is a number; a token has to be a string.
  relay.set_token_reply_body(R"({"token":5})");
  EXPECT_EQ(request_relay_token(auth, base, nullptr, milliseconds(5000)).error(), RelayError::rejected());
  // Leading spaces are legal JSON whitespace, so without a size limit this body would parse. The
  // refusal can come from its length alone.
  relay.set_token_reply_body(std::string(100 * 1024, ' ') + R"({"token":"x"})");
  EXPECT_EQ(request_relay_token(auth, base, nullptr, milliseconds(5000)).error(), RelayError::rejected())
      << "an oversized reply is refused, not buffered";
}

TEST_F(RelayApi, TokenReplyRecordsTheServerDate) {
  relay.set_date_header(std::optional<std::string>("Thu, 01 Jan 2015 00:00:00 GMT"));
  ASSERT_TRUE(request_relay_token(auth, base, nullptr, milliseconds(5000)).ok());
  EXPECT_EQ(auth.server_now_unix(), 1420070400u);
}

TEST_F(RelayApi, OpHeaderOnlyWhileReportingIsEnabled) {
  std::string tok = device_token();
  ASSERT_TRUE(post_outbox(base, tok, "p_bob", kFrame).ok());
  EXPECT_FALSE(relay.last(RelayEndpoint::Outbox)->has("x-talvir-op"));
  trace->enabled = true;
  ASSERT_TRUE(post_outbox(base, tok, "p_bob", kFrame).ok());
  std::string op = relay.last(RelayEndpoint::Outbox)->header("x-talvir-op");
  // The header is a 32-digit part, a dash and a 16-digit span number. Fifteen zeros plus the
  // number give 16 digits just while it is below 10, so adding traced calls before this point can
  // break the comparison.
  EXPECT_EQ(op, "0123456789abcdef0123456789abcdef-" + std::string(15, '0') + std::to_string(trace->next))
      << "names the endpoint's own span";
  ASSERT_TRUE(request_relay_token(auth, base, nullptr, milliseconds(5000)).ok());
  EXPECT_TRUE(relay.last(RelayEndpoint::Token)->has("x-talvir-op"));
  // With no trace installed the header must vanish as well, even though the recording trace was
  // left enabled.
  install_failure_trace(nullptr);
  ASSERT_TRUE(post_outbox(base, tok, "p_bob", kFrame).ok());
  EXPECT_FALSE(relay.last(RelayEndpoint::Outbox)->has("x-talvir-op"));
}

// Parcel calls each expect their own success status, and another 2xx is a protocol error where the
// outbox says rejected. The general meanings still hold: 401 is unauthorized, 404 is gone, 503 is
// a retry with its delay.
TEST_F(RelayApi, ParcelEndpointsStatusTable) {
  std::string tok = device_token();
  canned("POST", "/parcel/h1/commit", 200);
  auto c = commit_parcel(base, tok, "h1", "cap");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), RelayError::protocol()) << "commit answers 204, not 200";
  EXPECT_EQ(relay.last(RelayEndpoint::Parcel)->header("x-talvir-parcel-cap"), "cap");
  EXPECT_EQ(relay.last(RelayEndpoint::Parcel)->header("authorization"), "Bearer " + tok);
  EXPECT_EQ(commit_parcel(base, tok, "missing", "cap").error(), RelayError::gone()) << "404";

  canned("POST", "/parcel/h1/complete", 204);
  EXPECT_TRUE(complete_parcel(base, tok, "h1", "cap").ok());
  // The token request differs: it names JSON even when its body is empty.
  EXPECT_FALSE(relay.last(RelayEndpoint::Parcel)->has("content-type")) << "empty POST sets no type";
  canned("POST", "/parcel/h1/revoke", 401);
  EXPECT_EQ(revoke_parcel(base, tok, "h1", "cap").error(), RelayError::unauthorized());
  canned("PUT", "/parcel/h1/part/3", 204);
  const Bytes part(2000, 7);
  EXPECT_TRUE(put_parcel_part(base, tok, "h1", "cap", 3, part).ok());
  EXPECT_EQ(relay.last(RelayEndpoint::Parcel)->body.size(), 2000u);
  EXPECT_EQ(relay.last(RelayEndpoint::Parcel)->method, "PUT");
  canned("PUT", "/parcel/h1/part/4", 503, {}, {{"Retry-After", "9"}});
  EXPECT_EQ(put_parcel_part(base, tok, "h1", "cap", 4, part).error(), RelayError::retry(9));

  // The reply is one comma-separated line with outer whitespace trimmed: handle, expiry, upload,
  // download, revoke. The expiry is second on the wire but last in ParcelCreated, so the expected
  // value below lists it at the end.
  canned("POST", "/parcel", 201, " ph,1700000000,up,down,rev \n");
  auto created = create_parcel(base, tok, "abc-0123", 3, 1048832, 77);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created.value(), (ParcelCreated{"ph", "up", "down", "rev", 1700000000}));
  auto req = relay.last(RelayEndpoint::Parcel);
  // The body is the part count, the part size and the last part's size, in that order.
  EXPECT_EQ(req->body, "3,1048832,77");
  EXPECT_EQ(req->header("x-talvir-parcel-creation"), "abc-0123");
  EXPECT_FALSE(req->has("content-type"));
  canned("POST", "/parcel", 200, "ph,1,up,down,rev");
  EXPECT_EQ(create_parcel(base, tok, "k", 1, 1, 1).error(), RelayError::protocol());
  // The handle would become a path segment of later requests, so it is checked while the reply is
  // parsed and not first when used.
  canned("POST", "/parcel", 201, "../outbox,1,up,down,rev");
  EXPECT_EQ(create_parcel(base, tok, "k", 1, 1, 1).error(), RelayError::protocol())
      << "a handle that would leave its path is refused";

  // Blanks around numbers and empty entries are skipped, so "0, 1,,2" gives 0, 1, 2. An entry that
  // is no number fails the whole list, as the next case shows.
  canned("GET", "/parcel/h1/parts", 200, "0, 1,,2");
  EXPECT_EQ(list_parcel_parts(base, tok, "h1", "cap").value(), (std::vector<uint64_t>{0, 1, 2}));
  canned("GET", "/parcel/h1/parts", 200, "0,x");
  EXPECT_EQ(list_parcel_parts(base, tok, "h1", "cap").error(), RelayError::protocol());
}

// The Range header names the last byte inclusively: start 5 and length 10 give 5-14. The reply
// must have exactly the requested length; 9 or 20 bytes for a request of 10 are protocol errors,
// not partial results.
TEST_F(RelayApi, RangeFetch) {
  std::string tok = device_token();
  canned("GET", "/parcel/h1", 206, "0123456789");
  auto r = fetch_parcel_range(base, tok, "h1", "cap", 5, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(talvir::to_string(r.value()), "0123456789");
  EXPECT_EQ(relay.last(RelayEndpoint::Parcel)->header("range"), "bytes=5-14");

  canned("GET", "/parcel/h1", 200, "012345678");
  EXPECT_EQ(fetch_parcel_range(base, tok, "h1", "cap", 0, 10).error(), RelayError::protocol()) << "short";
  canned("GET", "/parcel/h1", 200, std::string(20, 'x'));
  EXPECT_EQ(fetch_parcel_range(base, tok, "h1", "cap", 0, 10).error(), RelayError::protocol()) << "long";
  canned("GET", "/parcel/h1", 416);
  EXPECT_EQ(fetch_parcel_range(base, tok, "h1", "cap", 0, 10).error(), RelayError::rejected());

  size_t before = relay.count(RelayEndpoint::Parcel);
  EXPECT_EQ(fetch_parcel_range(base, tok, "h1", "cap", 0, 0).error(), RelayError::rejected()) << "empty";
  // The last byte would be UINT64_MAX + 2 - 1, which wraps round to 0 in 64 bits.
  EXPECT_EQ(fetch_parcel_range(base, tok, "h1", "cap", UINT64_MAX, 2).error(), RelayError::rejected())
      << "past the end of the number range";
  EXPECT_EQ(fetch_parcel_range(base, tok, "h1", "cap", 0, kMaxRangeLength + 1).error(), RelayError::rejected());
  EXPECT_EQ(relay.count(RelayEndpoint::Parcel), before) << "refused before any request";
  canned("GET", "/parcel/h1", 206, "0123456789");
  // An offset above 32 bits must reach the header whole: 2^40 is 1099511627776, and ten bytes from
  // there end at 1099511627785.
  ASSERT_TRUE(fetch_parcel_range(base, tok, "h1", "cap", uint64_t{1} << 40, 10).ok());
  EXPECT_EQ(relay.last(RelayEndpoint::Parcel)->header("range"), "bytes=1099511627776-1099511627785");
}

TEST_F(RelayApi, PeerValuesThatCouldInjectAreRefusedBeforeSending) {
  std::string tok = device_token();
  // Counted after device_token(), which itself makes a request. The equal count at the end proves
  // that the refusals happened before anything was sent.
  size_t before = relay.total_requests();
  EXPECT_EQ(post_outbox(base, tok, "p_bob\r\nX-Evil: 1", kFrame).error(), RelayError::rejected());
  // The explicit length of 7 keeps the embedded zero byte and the x after it; built from the
  // literal alone, the string would end at "p_bob" and be valid.
  EXPECT_EQ(post_outbox(base, tok, std::string("p_bob\0x", 7), kFrame).error(), RelayError::rejected());
  EXPECT_EQ(post_outbox_delivery(base, tok, "p_bob", "k\n", kFrame, milliseconds(1000)).error(),
            RelayError::rejected());
  EXPECT_EQ(post_outbox(base, "tok\r\nX: y", "p_bob", kFrame).error(), RelayError::rejected());
  // These would leave the path segment, start a query or fragment, or, like %2f, might be decoded
  // to a slash. An empty handle would drop the segment altogether.
  for (std::string_view handle : {"../auth/token", "a/b", "a?b", "a#b", "a%2f", "..", ".", ""}) {
    EXPECT_EQ(commit_parcel(base, tok, handle, "cap").error(), RelayError::rejected()) << handle;
  }
  EXPECT_EQ(revoke_parcel(base, tok, "h1", "cap\r\n").error(), RelayError::rejected());
  EXPECT_EQ(create_parcel(base, tok, "key\n", 1, 1, 1).error(), RelayError::rejected());
  EXPECT_EQ(relay.total_requests(), before);
}

TEST_F(RelayApi, RedirectsAreNotFollowed) {
  std::string tok = device_token();
  canned("POST", "/parcel/h1/commit", 307, {}, {{"Location", base + "/parcel/h2/commit"}});
  // The target would answer 204, so a client that followed the redirect would report success. The
  // error and the single extra request together show that it did not.
  canned("POST", "/parcel/h2/commit", 204);
  size_t before = relay.count(RelayEndpoint::Parcel);
  EXPECT_EQ(commit_parcel(base, tok, "h1", "cap").error(), RelayError::protocol());
  EXPECT_EQ(relay.count(RelayEndpoint::Parcel), before + 1);
}

TEST_F(RelayApi, MailboxRevocation) {
  std::string me = mailbox_token("p_me");
  ASSERT_TRUE(revoke_mailbox(base, MailboxRevocation{"p_me", Bytes{1}, Bytes{2}}).ok());
  auto req = relay.last(RelayEndpoint::MailboxRevoke);
  EXPECT_EQ(req->body, R"({"handle":"p_me","public_key":"AQ==","signature":"Ag=="})");
  EXPECT_EQ(req->header("content-type"), "application/json");
  // The token was valid before the revocation, so Unauthorized shows that revoking a mailbox also
  // ends tokens already issued for it.
  EXPECT_EQ(fetch_inbox_now(base, me).kind, InboxFetchKind::Unauthorized) << "its tokens are gone";

  relay.inject(RelayEndpoint::MailboxRevoke, RelayFault::with_status(200));
  EXPECT_EQ(revoke_mailbox(base, MailboxRevocation{"p_me", Bytes{1}, Bytes{2}}).error(), RelayError::rejected());
  relay.set_revocation_check([](const tests::MailboxStatement&) { return false; });
  EXPECT_EQ(revoke_mailbox(base, MailboxRevocation{"p_me", Bytes{1}, Bytes{2}}).error(), RelayError::rejected());
  ASSERT_FALSE(trace->reports.empty());
  EXPECT_EQ(trace->reports.back().stage, "mailbox_revocation");
}

// The probe asks the token endpoint, and a 200 is not enough: the body must parse too. A 429 or
// 503 gives RetryAfter, with 0 when the header is absent or, like "x", no number. A 500 with "7"
// stays Unreachable, and its delay is dropped.
TEST_F(RelayApi, ProbeTable) {
  EXPECT_EQ(probe_relay(base), (ProbeOutcome{ProbeKind::Reachable, 0}));
  struct Case {
    RelayFault fault;
    ProbeOutcome want;
  };
  const Case cases[] = {
      {RelayFault::with_status(429), {ProbeKind::RetryAfter, 0}},
      {RelayFault::with_status(503, "7"), {ProbeKind::RetryAfter, 7}},
      {RelayFault::with_status(503, "x"), {ProbeKind::RetryAfter, 0}},
      {RelayFault::with_status(500, "7"), {ProbeKind::Unreachable, 0}},
      {RelayFault::with_status(401), {ProbeKind::Unreachable, 0}},
      {RelayFault::with_status(200, std::nullopt, "not json"), {ProbeKind::Unreachable, 0}},
      {RelayFault::drop(), {ProbeKind::Unreachable, 0}},
  };
  for (const auto& c : cases) {
    trace->reports.clear();
    relay.inject(RelayEndpoint::Token, c.fault);
    EXPECT_EQ(probe_relay(base), c.want) << c.fault.status;
    ASSERT_EQ(trace->reports.size(), 1u);
    EXPECT_EQ(trace->reports[0].stage, "relay_health_probe");
    EXPECT_EQ(trace->reports[0].reason,
              c.want.kind == ProbeKind::RetryAfter ? FailureReason::RetryLater : FailureReason::Transport);
  }
  EXPECT_EQ(relay.last(RelayEndpoint::Token)->header("content-type"), "application/json");
}

// Plain http is accepted for loopback hosts alone: localhost, [::1] and 127.x.x.x addresses.
// Anything before an @ is user information and not the host, so "[::1]@evil.example" names
// evil.example; URLs with such a part are refused even over https. The scheme is matched without
// regard to case.
TEST(RelayUrl, SchemeAndHostRules) {
  struct Case {
    std::string_view url;
    bool ok;
  };
  const Case cases[] = {
      {"https://relay.example/outbox", true},
      {"HTTPS://relay.example:8443/x", true},
      {"http://127.0.0.1:8080/outbox", true},
      {"http://127.3.4.5/outbox", true},
      {"http://localhost:1/x", true},
      {"http://[::1]:9/x", true},
      {"http://relay.example/outbox", false},
      {"http://[::1]@evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"https://user:pw@relay.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://128.0.0.1/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"https://relay.example/out box", false},
      {"https://relay.example/\r\nX: y", false},
      {"relay.example/outbox", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_request_url(c.url).ok(), c.ok) << c.url;
}

TEST_F(RelayApi, RefusedBaseUrlSendsNothingAndKeepsTheWork) {
  std::string tok = device_token();
  size_t before = relay.total_requests();
  // The real host and port are those of the running test relay, so a client that ignored the part
  // before the @ would reach it and raise the request count.
  std::string evil = "http://[::1]@127.0.0.1:" + std::to_string(relay.port());
  auto r = post_outbox(evil, tok, "p_bob", kFrame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RelayError::transport());
  // True, unlike for a cursor that can never be sent: a base URL may be corrected later, so the
  // acknowledgement is still worth keeping.
  EXPECT_TRUE(post_ack(evil, tok, kFrame, std::nullopt)) << "kept for later";
  EXPECT_EQ(relay.total_requests(), before);
}

}  // namespace relay_api_test
}  // namespace talvir::core::net
