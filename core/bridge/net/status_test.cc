/*
 * Table-driven checks of the functions that turn HTTP replies into relay results: status codes and
 * Retry-After text into error values, HTTP dates into Unix seconds and back, and reply bodies into
 * parcels, part lists and tokens. The inputs are literals and the results are compared as whole
 * values, so a changed mapping fails on the row that names it. The last test joins the steps by
 * passing complete replies, status and headers together, through relay_error_of_response.
 */
#include "core/bridge/net/status.h"

#include <gtest/gtest.h>

#include "core/bridge/net/relay_api.h"

namespace talvir::core::net {
namespace status_test {

using K = RelayErrorKind;

TEST(RelayStatus, ClassifyRelayStatusTable) {
  struct Case {
    uint16_t status;
    std::optional<std::string_view> retry_after;
    RelayError want;
  };
  // The delay counts just for the retryable statuses 408, 429 and 5xx: 410 with "5" is still a
  // plain gone(). A value that does not parse, such as "soon", keeps the retry but drops the
  // delay. Codes outside 4xx and 5xx, such as 200, 302 and 600, are protocol errors, because no
  // error reply should carry them.
  const Case cases[] = {
      {401, std::nullopt, RelayError::unauthorized()},
      {404, std::nullopt, RelayError::gone()},
      {410, "5", RelayError::gone()},
      {408, "7", RelayError::retry(7)},
      {429, " 12 ", RelayError::retry(12)},
      {500, std::nullopt, RelayError::retry()},
      {503, "soon", RelayError::retry()},
      {599, "+3", RelayError::retry(3)},
      {400, std::nullopt, RelayError::rejected()},
      {499, std::nullopt, RelayError::rejected()},
      {600, std::nullopt, RelayError::protocol()},
      {302, std::nullopt, RelayError::protocol()},
      {200, std::nullopt, RelayError::protocol()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_relay_status(c.status, c.retry_after), c.want) << c.status;
  }
}

// classify_wake_status takes no Retry-After argument, so 408 and 503 compare equal to retry()
// without a delay. An unlisted 4xx such as 418 ends up as rejected.
TEST(RelayStatus, WakeStatusNeverCarriesDelay) {
  EXPECT_EQ(classify_wake_status(503), RelayError::retry());
  EXPECT_EQ(classify_wake_status(408), RelayError::retry());
  EXPECT_EQ(classify_wake_status(401), RelayError::unauthorized());
  EXPECT_EQ(classify_wake_status(404), RelayError::gone());
  EXPECT_EQ(classify_wake_status(418), RelayError::rejected());
}

TEST(RelayStatus, MailboxStatusTable) {
  using M = MailboxStatusKind;
  struct Case {
    uint16_t status;
    MailboxStatus want;
  };
  // The loop passes Retry-After "9" with every row, yet just 429 and 503 keep it; the rest must
  // come back with an empty delay. Here 404 and 500 are Other, while classify_relay_status calls
  // them gone and retry.
  const Case cases[] = {
      {200, {M::Ok200, {}}},         {202, {M::Accepted202, {}}},
      {204, {M::NoContent204, {}}},  {401, {M::Unauthorized401, {}}},
      {410, {M::Gone410, {}}},       {429, {M::TooMany429, 9}},
      {503, {M::Unavailable503, 9}}, {507, {M::InsufficientStorage507, {}}},
      {404, {M::Other, {}}},         {500, {M::Other, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_mailbox_status(c.status, "9"), c.want) << c.status;
}

TEST(RelayStatus, RetryAfterTable) {
  struct Case {
    std::optional<std::string_view> v;
    std::optional<uint64_t> want;
  };
  // Accepted is a run of digits with at most one leading plus, after trimming white space that
  // includes the Unicode spaces. Results are capped at 3600, so 3601 gives 3600. The cap applies
  // after parsing: 18446744073709551615 still fits 64 bits and is capped, while one more overflows
  // and yields nothing. The date form of the header is not read as a delay.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"12", 12},
      {"  12\t", 12},
      {"\xc2\xa0"
       "12\xe3\x80\x80",
       12},  // no-break space, ideographic space
      {"+12", 12},
      {"0", 0},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"1.5", std::nullopt},
      {"12s", std::nullopt},
      {"1 2", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"3600", 3600},
      {"3601", 3600},
      {"99999999999", 3600},
      {"18446744073709551615", 3600},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    // An optional cannot be streamed into the message, so the absent case gets its own text.
    EXPECT_EQ(parse_retry_after(c.v), c.want) << (c.v ? std::string(*c.v) : "<none>");
  }
}

TEST(RelayStatus, HttpDateTable) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> want;
  };
  // Fields have a fixed width and case, so "6 Nov", "8:49:37" and "nov" fail, while runs of white
  // space between fields are accepted. Days are checked against the month: 2000 is a leap year,
  // but 2100 is not, being divisible by 100 and not by 400. The results are Unix seconds: 29 Feb
  // 2000 is day 11016, and 11016 * 86400 = 951782400. Times before 1970 have no unsigned value and
  // give nothing.
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},  // weekday is not checked
      {"  Sun,   06 Nov 1994\t08:49:37 GMT ", 784111777},
      {"Sat, 29 Feb 2020 12:00:00 GMT", 1582977600},
      {"Wed, 31 Dec 2025 23:59:59 GMT", 1767225599},
      {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT extra", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.want) << c.text;
}

TEST(RelayStatus, FormattedDatesParseBack) {
  // The samples include both ends of the range: 0 is the epoch and 253402300799 is the last second
  // of year 9999, the largest that a four-digit year can show.
  for (uint64_t t : {0ull, 784111777ull, 951782400ull, 1582977600ull, 4102444799ull, 253402300799ull}) {
    EXPECT_EQ(parse_http_date(format_http_date(t)), t) << format_http_date(t);
  }
  // A round trip alone would pass if both functions shared the same mistake, so one date is pinned
  // to its exact text.
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(RelayStatus, FailureReasons) {
  EXPECT_EQ(failure_reason(RelayError::retry(3)), FailureReason::RetryLater);
  EXPECT_EQ(failure_reason(RelayError::transport()), FailureReason::Transport);
  // These five kinds all collapse into Rejected; the message prints the kind because the reason
  // alone would not tell them apart.
  for (auto e : {RelayError::mailbox_unauthorized(), RelayError::rejected(), RelayError::unauthorized(),
                 RelayError::gone(), RelayError::protocol()})
    EXPECT_EQ(failure_reason(e), FailureReason::Rejected) << to_string(e);
  EXPECT_EQ(to_string(RelayError::retry(7)), "Retry(7)");
  EXPECT_TRUE(RelayError::transport().retryable());
  EXPECT_FALSE(RelayError::gone().retryable());
}

TEST(RelayReplies, ParcelCreatedTable) {
  auto ok = parse_parcel_created(" h1,1700000000,up,down,rev\n");
  ASSERT_TRUE(ok.ok());
  // The text puts the number second, but the struct holds it last, so a mix-up of the field order
  // would show here. The outer space and newline are trimmed.
  EXPECT_EQ(ok.value(), (ParcelCreated{"h1", "up", "down", "rev", 1700000000}));
  EXPECT_TRUE(parse_parcel_created("h,+5,u,d,r").ok());
  // Exactly five non-empty fields are required. Unlike the outer ends, spaces beside the number
  // are not trimmed, and a negative or non-numeric value fails the whole reply.
  for (std::string_view bad :
       {"h, 5,u,d,r", "h,5 ,u,d,r", "h,5,u,d", "h,5,u,d,r,x", "h,5,,d,r", "h,-5,u,d,r", "h,x,u,d,r", "", ",,,,"}) {
    auto r = parse_parcel_created(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), RelayError::protocol()) << bad;
  }
}

// Empty items are skipped and items are trimmed, so " , " is a valid empty list and not an error.
// One bad item fails the whole list; the good items before it are not returned.
TEST(RelayReplies, PartsListTable) {
  EXPECT_EQ(parse_parts_list("").value(), std::vector<uint64_t>{});
  EXPECT_EQ(parse_parts_list("0, 1,,  2 ,+3").value(), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(parse_parts_list(" , ").value(), std::vector<uint64_t>{});
  EXPECT_EQ(parse_parts_list("1,2a").error(), RelayError::protocol());
  EXPECT_EQ(parse_parts_list("1,-2").error(), RelayError::protocol());
}

TEST(RelayReplies, TokenReplyTable) {
  auto a = parse_token_reply(R"({"token":"abc","expires_in":3600})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->token, "abc");
  EXPECT_EQ(a->expires_in, std::chrono::seconds(3600));
  // An expires_in that is missing or not a non-negative whole number does not spoil the reply: the
  // token is kept and the lifetime is left unset.
  for (std::string_view body :
       {R"({"token":"abc"})", R"({"token":"abc","expires_in":-1})", R"({"token":"abc","expires_in":1.5})",
        R"({"token":"abc","expires_in":"60"})", R"({"token":"abc","expires_in":null})"}) {
    auto r = parse_token_reply(body);
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_EQ(r->token, "abc");
    EXPECT_FALSE(r->expires_in.has_value()) << body;
  }
  // Without a usable token the reply is rejected(), not protocol(). The JSON escapes in the last
  // two bodies decode to CR, LF and NUL, which cannot be part of a header value, so such tokens
  // are refused too.
  for (std::string_view body : {R"({"token":5})", R"([])", "not json", R"({"tok":"x"})", "",
                                R"({"token":"a\r\nX-Evil: 1"})", R"({"token":"a\u0000b"})"}) {
    auto r = parse_token_reply(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), RelayError::rejected()) << body;
  }
}

// The bodies are compared as exact text, which fixes the alphabetical key order and the absence of
// spaces. Byte fields are written as padded Base64: 1,2,3 becomes "AQID" and 4,5 becomes "BAU=". A
// revocation has no issued_at.
TEST(RelayReplies, RequestBodiesKeepKeyOrder) {
  MailboxProof p{"p_ab", Bytes{1, 2, 3}, Bytes{4, 5}, 1700000000};
  EXPECT_EQ(token_request_body(p),
            R"({"handle":"p_ab","issued_at":1700000000,"public_key":"AQID","signature":"BAU="})");
  MailboxRevocation r{"p_ab", Bytes{1, 2, 3}, Bytes{4, 5}};
  EXPECT_EQ(revocation_body(r), R"({"handle":"p_ab","public_key":"AQID","signature":"BAU="})");
}

}  // namespace status_test
}  // namespace talvir::core::net

namespace talvir::core::net {
namespace status_test {

TEST(RelayStatus, ErrorOfAFailedResponse) {
  // A request that got no reply has no status to classify, so it maps to transport().
  Result<HttpReply, HttpFailure> none = err(HttpFailure::Transport);
  EXPECT_EQ(relay_error_of_response(none), RelayError::transport());
  HttpReply busy;
  busy.status = 503;
  // The delay has to travel from the header list into the error: 503 with "6" gives retry(6).
  busy.headers.push_back({"retry-after", "6"});
  EXPECT_EQ(relay_error_of_response(Result<HttpReply, HttpFailure>(busy)), RelayError::retry(6));
  HttpReply gone;
  gone.status = 404;
  EXPECT_EQ(relay_error_of_response(Result<HttpReply, HttpFailure>(gone)), RelayError::gone());
}

}  // namespace status_test
}  // namespace talvir::core::net
