/*
 * Runs the parcel client against a TestRelay and the ParcelStore behind it, after checking its
 * pure functions from tables. The ParcelFlow fixture starts a relay for each test and holds one
 * NetAuth, whose cached device token is shared by the requests of that test. Tests compare two
 * sides: the result the client returns, and what the store kept or how many requests and tokens
 * the relay counted. Those counts show whether a request was repeated, or never sent at all.
 * Faults are injected into the store or the relay just before the call they are meant for.
 */
#include "core/bridge/net/parcel_client.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/clock.h"
#include "core/bridge/net/testing/net_fixtures.h"
#include "core/bridge/net/trace.h"
#include "tests/servers/parcel_store.h"
#include "tests/servers/relay.h"

namespace talvir::core::net {
namespace parcel_client_test {

using tests::ParcelEndpoint;
using tests::RelayEndpoint;
using tests::RelayFault;
using tests::TestRelay;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A part's sealed bytes as the store must keep them: distinct per part.
Bytes part_bytes(uint64_t part, uint64_t length) {
  Bytes b(length);
  // Part 0 starts 0, 7, 14 and part 1 starts 31, 38, 45, so swapped parts or bytes shifted by one
  // do not compare equal.
  for (uint64_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>((i * 7 + part * 31) & 0xff);
  return b;
}

// With `first` 0 the bytes run 00, 11, 22 up to ff. Another `first` changes the leading byte and
// so gives a different id; sums above 255 wrap, which does no harm here.
AttachmentId counting_id(uint8_t first = 0) {
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(first + i * 0x11);
  return AttachmentId(b);
}

// The generation is hexadecimal and padded: 10 becomes a single "a" after fifteen zeros, and
// UINT64_MAX just fills the sixteen digits.
TEST(ParcelClient, CreationKey) {
  EXPECT_EQ(parcel_creation_key(counting_id(), 0), "00112233445566778899aabbccddeeff-0000000000000000");
  EXPECT_EQ(parcel_creation_key(counting_id(), 10), "00112233445566778899aabbccddeeff-000000000000000a");
  EXPECT_EQ(parcel_creation_key(counting_id(), UINT64_MAX), "00112233445566778899aabbccddeeff-ffffffffffffffff");
}

TEST(ParcelClient, CreateBodyAndPartSpans) {
  struct Case {
    uint64_t plain;
    ParcelCreateBody body;
  };
  // The rows sit on both sides of each border. A frame seals up to 65536 plain bytes and adds 16,
  // so 65537 needs a second frame of 17 bytes; sixteen full frames make a part, so 1048577 needs a
  // second part. In the largest row, 1907 full parts leave 365568 bytes, which are five full
  // frames and 37888 bytes more.
  const Case cases[] = {
      {0, {1, 1048832, 16}},
      {1, {1, 1048832, 17}},
      {65536, {1, 1048832, 65552}},
      {65537, {1, 1048832, 65552 + 17}},
      {1048576, {1, 1048832, 1048832}},
      {1048577, {2, 1048832, 17}},
      {3 * 1048576, {3, 1048832, 1048832}},
      {2'000'000'000, {1908, 1048832, 5 * 65552 + 37888 + 16}},
  };
  for (const auto& c : cases) {
    auto b = parcel_create_body(c.plain);
    ASSERT_TRUE(b.ok()) << c.plain;
    EXPECT_EQ(b.value(), c.body) << c.plain;
    // The spans tile the sealed stream: full parts, then the last one.
    auto last = parcel_part_span(c.plain, c.body.part_count - 1);
    ASSERT_TRUE(last.ok()) << c.plain;
    EXPECT_EQ(last.value(), (PartSpan{(c.body.part_count - 1) * 1048832, c.body.last_part_size})) << c.plain;
    // Parts count from 0, so the part count itself is the first number past the end.
    EXPECT_EQ(parcel_part_span(c.plain, c.body.part_count).error(), RelayError::rejected()) << c.plain;
  }
  // Part 1 of three is in the middle: it starts where part 0 ends and has full length.
  EXPECT_EQ(parcel_part_span(3 * 1048576, 1).value(), (PartSpan{1048832, 1048832}));
  EXPECT_EQ(create_body_text(parcel_create_body(1048576).value()), "1,1048832,1048832");
  EXPECT_EQ(parcel_create_body(2'000'000'001).error(), RelayError::rejected());
  EXPECT_EQ(parcel_create_body(UINT64_MAX).error(), RelayError::rejected());
  EXPECT_EQ(parcel_part_span(UINT64_MAX, 0).error(), RelayError::rejected());
}

TEST(ParcelClient, CreatedReplyParse) {
  struct Case {
    std::string_view text;
    std::optional<ParcelCreated> want;
  };
  // The text carries the expiry second, while ParcelCreated takes it last. White space is dropped
  // around the whole reply but not around a number inside it. Five non-empty fields are required,
  // the expiry may carry a plus sign, and a value one above UINT64_MAX is refused instead of
  // wrapping.
  const Case cases[] = {
      {"h,1000,u,d,r", ParcelCreated{"h", "u", "d", "r", 1000}},
      {" \th,1000,u,d,r \r\n", ParcelCreated{"h", "u", "d", "r", 1000}},
      {"h,+1000,u,d,r", ParcelCreated{"h", "u", "d", "r", 1000}},
      {"h,18446744073709551615,u,d,r", ParcelCreated{"h", "u", "d", "r", UINT64_MAX}},
      {"h,1000,u,d", std::nullopt},
      {"h,1000,u,d,r,x", std::nullopt},
      {"h,1000,u,d,r,", std::nullopt},
      {"h,,u,d,r", std::nullopt},
      {",1000,u,d,r", std::nullopt},
      {"h,1000,u,,r", std::nullopt},
      {"h, 1000,u,d,r", std::nullopt},
      {"h,1000 ,u,d,r", std::nullopt},
      {"h,-1,u,d,r", std::nullopt},
      {"h,+,u,d,r", std::nullopt},
      {"h,18446744073709551616,u,d,r", std::nullopt},
      {"h,1e3,u,d,r", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_parcel_created(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r.value(), *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // A malformed reply is the relay's fault and comes back as a protocol error, unlike
      // Rejected, which the client gives for its own bad arguments.
      EXPECT_EQ(r.error(), RelayError::protocol()) << c.text;
    }
  }
}

TEST(ParcelClient, HandleAndCapabilityRules) {
  struct Case {
    std::string handle;
    bool ok;
  };
  // A handle becomes part of a request path, so a slash, a percent sign or a question mark could
  // lead to another endpoint. "." and ".." are path steps, but "..." is an ordinary name. The
  // length limit lies between 512 and 513. The NUL row gives its length explicitly, since a plain
  // literal would end at the NUL.
  const Case handles[] = {
      {"a", true},
      {"Az09-._~", true},
      {"...", true},
      {std::string(512, 'h'), true},
      {std::string(513, 'h'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"x/revoke", false},
      {"../auth/token", false},
      {"a b", false},
      {"a%2f", false},
      {"a?b", false},
      {"h\r\nX: y", false},
      {std::string("h\0", 2), false},
      {"h\xc3\xa9", false},
  };
  for (const auto& c : handles) EXPECT_EQ(parcel_handle_ok(c.handle), c.ok) << c.handle;
  // The same struct is used again, with the capability in its `handle` field. A capability travels
  // in a header, so spaces, slashes and bytes above 0x7f pass, while control characters, line
  // breaks among them, could end the header or start another.
  const Case caps[] = {
      {"cap", true},
      {"a b/c=+", true},
      {"\xc3\xa9", true},
      {"", false},
      {"cap\r\nX-Evil: 1", false},
      {"cap\n", false},
      {"\tcap", false},
      {std::string("ca\0p", 4), false},
      {"cap\x7f", false},
  };
  for (const auto& c : caps) EXPECT_EQ(parcel_capability_ok(c.handle), c.ok) << c.handle;
}

// Gives each test a running relay, a recorder for failure traces and a NetAuth that has no token
// yet. The first request therefore fetches the device token, and later ones use the cached one.
class ParcelFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.start());
    base = relay.base_url();
    trace = std::make_shared<RecordingTrace>();
    install_failure_trace(trace);
    auth.set_relay_base_url(base);
  }
  // The trace is installed outside the fixture, so it has to be taken out again or it would stay
  // in place after the test.
  void TearDown() override { install_failure_trace(nullptr); }

  tests::ParcelStore& store() { return relay.parcels(); }

  // A parcel of `plain` bytes created on the relay, its parts put (all of
  // them unless `put` says how many) and committed when asked.
  ParcelCreated make_parcel(uint64_t plain, std::optional<uint64_t> put = std::nullopt, bool commit = false) {
    auto body = parcel_create_body(plain).value();
    // Each parcel takes a new id. With a repeated creation key the relay would answer with the
    // earlier parcel instead of making one.
    auto c = create_parcel_with_reauth(auth, base, parcel_creation_key(counting_id(next_id++), 0), body);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // an empty parcel returned.
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return {};
    // Parts are put from 0 upwards: `put` 1 on a parcel of two parts leaves the last one missing,
    // and `put` 0 leaves the parcel empty.
    for (uint64_t i = 0; i < put.value_or(body.part_count); ++i) {
      auto span = parcel_part_span(plain, i).value();
      EXPECT_TRUE(put_part_with_reauth(auth, base, c->handle, c->upload, i, part_bytes(i, span.length)).ok());
    }
    if (commit) {
      EXPECT_TRUE(commit_with_reauth(auth, base, c->handle, c->upload).ok());
    }
    return c.value();
  }

  TestRelay relay;
  std::string base;
  std::shared_ptr<RecordingTrace> trace;
  // Has to stand before `auth`, which is built from it: members are initialised in the order of
  // their declaration.
  FakeClock clock;
  NetAuth auth{clock};
  // Starts at 1 because some tests use counting_id(0) directly and would otherwise meet a parcel
  // made by make_parcel.
  uint8_t next_id = 1;
};

TEST_F(ParcelFlow, UploadDownloadCompleteRevoke) {
  const uint64_t plain = 1048577;  // two parts: a full one and 17 bytes
  auto body = parcel_create_body(plain).value();
  const std::string key = parcel_creation_key(counting_id(), 0);
  auto c = create_parcel_with_reauth(auth, base, key, body);
  ASSERT_TRUE(c.ok());
  // What went over the wire is checked here, not just the result: the body text, the creation
  // key's header and the token issued last.
  auto req = relay.last(RelayEndpoint::Parcel);
  EXPECT_EQ(req->body, "2,1048832,17");
  EXPECT_EQ(req->header("x-talvir-parcel-creation"), key);
  EXPECT_EQ(req->header("authorization"), "Bearer " + relay.issued_tokens().back());
  auto stored = store().parcel(c->handle);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->upload, c->upload);
  EXPECT_EQ(stored->download, c->download);
  EXPECT_EQ(stored->revoke, c->revoke);
  EXPECT_EQ(stored->expires_unix, c->expires_unix);
  EXPECT_TRUE(parcel_handle_ok(c->handle));

  // A creation whose reply was lost can be sent again, because the key leads back to the same
  // handle and capabilities and no second parcel appears.
  auto again = create_parcel_with_reauth(auth, base, key, body);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), c.value()) << "a repeated creation key answers its parcel";
  EXPECT_EQ(store().parcels_created(), 1u);

  EXPECT_EQ(list_parts_with_reauth(auth, base, c->handle, c->upload).value(), std::vector<uint64_t>{});
  const Bytes p1 = part_bytes(1, 17);
  // The last part goes first: the relay accepts parts in any order, and the refused commit below
  // leaves the parcel open for the missing one.
  ASSERT_TRUE(put_part_with_reauth(auth, base, c->handle, c->upload, 1, p1).ok());
  EXPECT_EQ(relay.last(RelayEndpoint::Parcel)->header("x-talvir-parcel-cap"), c->upload);
  EXPECT_EQ(list_parts_with_reauth(auth, base, c->handle, c->upload).value(), std::vector<uint64_t>{1});
  EXPECT_EQ(commit_with_reauth(auth, base, c->handle, c->upload).error(), RelayError::rejected())
      << "a part is missing";
  const Bytes p0 = part_bytes(0, 1048832);
  ASSERT_TRUE(put_part_with_reauth(auth, base, c->handle, c->upload, 0, p0).ok());
  EXPECT_EQ(list_parts_with_reauth(auth, base, c->handle, c->upload).value(), (std::vector<uint64_t>{0, 1}));
  ASSERT_TRUE(commit_with_reauth(auth, base, c->handle, c->upload).ok());
  // The stream is joined by part number and not by arrival, so p0 comes first although it was put
  // second.
  EXPECT_EQ(*store().sealed_bytes(c->handle), str(p0) + str(p1));

  // Part 0 is fetched last so that the header checked after the loop is its own. The range names
  // its last byte, hence 0-1048831 for 1048832 bytes.
  for (uint64_t i : {1, 0}) {
    auto got = fetch_range_with_reauth(auth, base, c->handle, c->download, parcel_part_span(plain, i).value());
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_EQ(got.value(), i == 0 ? p0 : p1) << i;
  }
  EXPECT_EQ(relay.last(RelayEndpoint::Parcel)->header("range"), "bytes=0-1048831");
  // A span across the parts' border reads from both.
  auto across = fetch_range_with_reauth(auth, base, c->handle, c->download, PartSpan{1048830, 4});
  ASSERT_TRUE(across.ok());
  // Four bytes from 1048830 are the last two of part 0 and the first two of part 1.
  EXPECT_EQ(str(across.value()), str(p0).substr(1048830) + str(p1).substr(0, 2));

  ASSERT_TRUE(complete_with_reauth(auth, base, c->handle, c->download).ok());
  EXPECT_EQ(store().parcel(c->handle)->completions, 1u);
  ASSERT_TRUE(revoke_with_reauth(auth, base, c->handle, c->revoke).ok());
  // After the revocation each request about the parcel answers Gone, a second revocation and a
  // repeated creation included. A caller can therefore take Gone as proof that nothing is left to
  // revoke.
  EXPECT_EQ(fetch_range_with_reauth(auth, base, c->handle, c->download, PartSpan{0, 17}).error(), RelayError::gone());
  EXPECT_EQ(list_parts_with_reauth(auth, base, c->handle, c->upload).error(), RelayError::gone());
  EXPECT_EQ(revoke_with_reauth(auth, base, c->handle, c->revoke).error(), RelayError::gone());
  EXPECT_EQ(create_parcel_with_reauth(auth, base, key, body).error(), RelayError::gone())
      << "its creation key names the revoked parcel";
  EXPECT_EQ(relay.issued_tokens().size(), 1u) << "one device token served every request";
}

TEST_F(ParcelFlow, RefusalsOfTheStore) {
  // `open` has ids and state that the table relies on: creation id 1, part 0 put, part 1 of 17
  // bytes missing, no commit. `done` has creation id 2 and is committed; its 10 plain bytes are 26
  // sealed ones.
  auto open = make_parcel(1048577, 1);
  auto done = make_parcel(10, std::nullopt, true);
  struct Case {
    std::string_view what;
    std::function<RelayError()> call;
    RelayError want;
  };
  // The calls are stored as lambdas and run in the loop below, one after another on the same two
  // parcels. That works only because a refusal changes nothing, so a row that succeeded would
  // disturb the rows after it.
  const Case cases[] = {
      {"a full part one byte short",
       [&] { return put_part_with_reauth(auth, base, open.handle, open.upload, 1, part_bytes(1, 1048831)).error(); },
       RelayError::rejected()},
      {"the last part too long",
       [&] { return put_part_with_reauth(auth, base, open.handle, open.upload, 1, part_bytes(1, 18)).error(); },
       RelayError::rejected()},
      {"a part past the last",
       [&] { return put_part_with_reauth(auth, base, open.handle, open.upload, 2, part_bytes(2, 17)).error(); },
       RelayError::rejected()},
      {"the download capability for a put",
       [&] { return put_part_with_reauth(auth, base, open.handle, open.download, 1, part_bytes(1, 17)).error(); },
       RelayError::rejected()},
      {"the upload capability for a revoke",
       [&] { return revoke_with_reauth(auth, base, open.handle, open.upload).error(); }, RelayError::rejected()},
      {"a fetch before the commit",
       [&] {
         // Byte 0 is already in the store, but a parcel cannot be read before its commit.
         return fetch_range_with_reauth(auth, base, open.handle, open.download, PartSpan{0, 1}).error();
       },
       RelayError::rejected()},
      {"a completion before the commit",
       [&] { return complete_with_reauth(auth, base, open.handle, open.download).error(); }, RelayError::rejected()},
      {"a put after the commit",
       [&] { return put_part_with_reauth(auth, base, done.handle, done.upload, 0, part_bytes(0, 26)).error(); },
       RelayError::rejected()},
      {"a range past the end",
       [&] {
         // Bytes 20 to 26 are asked for and the last one is 25. The range is refused as a whole
         // and not cut to the six bytes that exist.
         return fetch_range_with_reauth(auth, base, done.handle, done.download, PartSpan{20, 7}).error();
       },
       RelayError::rejected()},
      {"the upload capability for a fetch",
       [&] {
         return fetch_range_with_reauth(auth, base, done.handle, done.upload, PartSpan{0, 1}).error();
       },
       RelayError::rejected()},
      {"an unknown handle", [&] { return commit_with_reauth(auth, base, "nothing-here", "cap").error(); },
       RelayError::gone()},
      {"the creation key again with other sizes",
       [&] {
         // Id 1 belongs to `open`, which was announced with two parts. The same key with a body of
         // one part is a conflict, so the relay does not answer with the old parcel.
         return create_parcel_with_reauth(auth, base, parcel_creation_key(counting_id(1), 0),
                                          parcel_create_body(5).value())
             .error();
       },
       RelayError::rejected()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
  // Part 0 was stored once by the setup, and no entry for part 1 or 2 has appeared.
  EXPECT_EQ(store().parcel(open.handle)->part_stores, (std::map<uint64_t, size_t>{{0, 1}}))
      << "nothing refused is kept";

  // A parcel the store has forgotten looks to the client like a revoked one, and its creation key
  // no longer leads to a handle.
  store().forget(done.handle);
  EXPECT_EQ(fetch_range_with_reauth(auth, base, done.handle, done.download, PartSpan{0, 26}).error(),
            RelayError::gone());
  EXPECT_FALSE(store().handle_of(parcel_creation_key(counting_id(2), 0)));

  // Parcels are the device's: a mailbox token does not open them.
  MailboxProof proof{"p_me", Bytes(32, 1), Bytes(64, 2), 1700000000};
  // The proof is made of filler bytes, so the relay's check is removed to let it issue a mailbox
  // token.
  relay.set_mailbox_check(nullptr);
  auto mailbox = request_relay_token(auth, base, &proof, std::chrono::milliseconds(5000));
  ASSERT_TRUE(mailbox.ok());
  // Calls the request directly, since the wrapper would fetch a device token by itself and the
  // mailbox token would never be tried.
  EXPECT_EQ(list_parcel_parts(base, mailbox->token, open.handle, open.upload).error(), RelayError::unauthorized());
}

TEST_F(ParcelFlow, FaultsOfEveryEndpoint) {
  const RelayError unauthorized = RelayError::unauthorized();
  struct Fault {
    std::string_view name;
    RelayFault fault;
    int times;
    std::optional<RelayError> want;  // none: succeeds after one re-authentication
  };
  // A single 401 is used up by the first request, so the repeat succeeds; two of them hit the
  // repeat as well, and its error is returned. A Retry-After in seconds reaches the caller as the
  // delay, with or without a plus sign, while a date gives a retry without one.
  const Fault faults[] = {
      {"401 once", RelayFault::with_status(401), 1, std::nullopt},
      {"401 twice", RelayFault::with_status(401), 2, unauthorized},
      {"429", RelayFault::with_status(429, "5"), 1, RelayError::retry(5)},
      {"503", RelayFault::with_status(503, "+7"), 1, RelayError::retry(7)},
      {"503 with a date", RelayFault::with_status(503, "Wed, 21 Oct 2015 07:28:00 GMT"), 1, RelayError::retry()},
      {"404", RelayFault::with_status(404), 1, RelayError::gone()},
      {"410", RelayFault::with_status(410), 1, RelayError::gone()},
      {"dropped", RelayFault::drop(), 1, RelayError::transport()},
  };
  // Each endpoint's request, on a parcel set up in the state it needs.
  struct Endpoint {
    ParcelEndpoint e;
    std::function<ParcelCreated()> setup;
    std::function<Result<void, RelayError>(const ParcelCreated&)> call;
  };
  // The wrappers return different types, and the table needs one. Just success or the error is
  // kept.
  auto drop_value = [](auto r) -> Result<void, RelayError> {
    if (!r.ok()) return err(r.error());
    return {};
  };
  const Endpoint endpoints[] = {
      {ParcelEndpoint::Create, [] { return ParcelCreated{}; },
       [&](const ParcelCreated&) {
         // The id is taken once per call, outside the wrapper, so the repeat after a 401 uses the
         // same creation key.
         return drop_value(create_parcel_with_reauth(auth, base, parcel_creation_key(counting_id(next_id++), 0),
                                                     parcel_create_body(10).value()));
       }},
      {ParcelEndpoint::Parts, [&] { return make_parcel(10); },
       [&](const ParcelCreated& p) { return drop_value(list_parts_with_reauth(auth, base, p.handle, p.upload)); }},
      {ParcelEndpoint::Put, [&] { return make_parcel(10, 0); },
       [&](const ParcelCreated& p) {
         return put_part_with_reauth(auth, base, p.handle, p.upload, 0, part_bytes(0, 26));
       }},
      {ParcelEndpoint::Commit, [&] { return make_parcel(10); },
       [&](const ParcelCreated& p) { return commit_with_reauth(auth, base, p.handle, p.upload); }},
      {ParcelEndpoint::Fetch, [&] { return make_parcel(10, std::nullopt, true); },
       [&](const ParcelCreated& p) {
         return drop_value(fetch_range_with_reauth(auth, base, p.handle, p.download, PartSpan{0, 26}));
       }},
      {ParcelEndpoint::Complete, [&] { return make_parcel(10, std::nullopt, true); },
       [&](const ParcelCreated& p) { return complete_with_reauth(auth, base, p.handle, p.download); }},
      {ParcelEndpoint::Revoke, [&] { return make_parcel(10, std::nullopt, true); },
       [&](const ParcelCreated& p) { return revoke_with_reauth(auth, base, p.handle, p.revoke); }},
  };
  // Without this the first row would also count the first token, and its difference would be one
  // too high.
  ASSERT_TRUE(auth.mailbox_token(base, std::nullopt).ok()) << "the device token is cached before the table";
  for (const auto& ep : endpoints) {
    for (const auto& f : faults) {
      const std::string what = std::string(tests::parcel_endpoint_name(ep.e)) + ", " + std::string(f.name);
      // Each row gets its own parcel, because a revocation or commit that succeeds would change
      // the state the next row starts from.
      const ParcelCreated p = ep.setup();
      // Both counters are read after the setup, whose own puts and commits would otherwise be
      // counted, and before the fault is set.
      const size_t tokens_before = relay.issued_tokens().size();
      const size_t before = store().count(ep.e);
      store().inject(ep.e, f.fault, f.times);
      auto r = ep.call(p);
      if (f.want) {
        ASSERT_FALSE(r.ok()) << what;
        EXPECT_EQ(r.error(), *f.want) << what;
      } else {
        EXPECT_TRUE(r.ok()) << what;
      }
      // A 401 costs two requests and one new token, whether the repeat succeeds or not. Other
      // faults cost one request and no token, so the wrapper leaves waiting and retrying to its
      // caller. After the double 401 the new token stays cached, and the next row starts from it.
      const bool reauth = f.fault.kind == RelayFault::Kind::Status && f.fault.status == 401;
      EXPECT_EQ(store().count(ep.e) - before, reauth ? 2u : 1u) << what;
      EXPECT_EQ(relay.issued_tokens().size() - tokens_before, reauth ? 1u : 0u) << what;
      // A fault left over would strike the setup or the call of a later row.
      store().clear_faults();
    }
  }
}

TEST_F(ParcelFlow, DroppedPartsAreStoredOnceAfterTheRetry) {
  const uint64_t plain = 3 * 1048576;
  auto p = make_parcel(plain, 0);
  const Bytes full = part_bytes(0, 1048832);

  // Cut off half-way through the body: nothing is kept.
  store().inject(ParcelEndpoint::Put, RelayFault::drop());
  EXPECT_EQ(put_part_with_reauth(auth, base, p.handle, p.upload, 0, full).error(), RelayError::transport());
  EXPECT_TRUE(store().parcel(p.handle)->parts.empty());
  EXPECT_EQ(list_parts_with_reauth(auth, base, p.handle, p.upload).value(), std::vector<uint64_t>{});
  ASSERT_TRUE(put_part_with_reauth(auth, base, p.handle, p.upload, 0, full).ok());

  // Stored, but the reply is lost: the list shows it, so it is not sent again.
  store().inject_after(ParcelEndpoint::Put, RelayFault::drop());
  // inject_after lets the store do its work before the fault, where inject strikes first. The
  // client sees the same transport error in both cases, so only the list tells it whether the part
  // arrived.
  EXPECT_EQ(put_part_with_reauth(auth, base, p.handle, p.upload, 1, part_bytes(1, 1048832)).error(),
            RelayError::transport());
  EXPECT_EQ(list_parts_with_reauth(auth, base, p.handle, p.upload).value(), (std::vector<uint64_t>{0, 1}));
  // Likewise a commit whose 204 never arrives leaves the parcel committed.
  ASSERT_TRUE(put_part_with_reauth(auth, base, p.handle, p.upload, 2, part_bytes(2, 1048832)).ok());
  store().inject_after(ParcelEndpoint::Commit, RelayFault::with_status(503, "1"));
  EXPECT_EQ(commit_with_reauth(auth, base, p.handle, p.upload).error(), RelayError::retry(1));
  EXPECT_TRUE(store().parcel(p.handle)->committed);
  ASSERT_TRUE(commit_with_reauth(auth, base, p.handle, p.upload).ok()) << "a second commit is harmless";
  // Each part was stored once, though four puts were counted: part 0 took two, as its first one
  // was cut off.
  EXPECT_EQ(store().parcel(p.handle)->part_stores, (std::map<uint64_t, size_t>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(store().count(ParcelEndpoint::Put), 4u);
}

TEST_F(ParcelFlow, RestartKeepsParcelsAndMailboxesButNotTokens) {
  auto p = make_parcel(1048577, 1);
  // Puts one message into a mailbox queue, so that the restart can be seen to keep that too. It
  // uses the device token, which is now cached.
  ASSERT_TRUE(post_outbox(base, auth.mailbox_token(base, std::nullopt).value(), "p_bob", Bytes{1, 2}).ok());
  const size_t tokens = relay.issued_tokens().size();
  ASSERT_TRUE(relay.restart(TestRelay::Tokens::Dropped));
  // The address must be unchanged: the cached token is looked up by base URL, and only a hit sends
  // the stale token that the next request has to recover from.
  EXPECT_EQ(relay.base_url(), base);
  EXPECT_EQ(relay.queued("p_bob"), 1u);
  EXPECT_EQ(list_parts_with_reauth(auth, base, p.handle, p.upload).value(), std::vector<uint64_t>{0});
  EXPECT_EQ(relay.issued_tokens().size(), tokens + 1) << "the cached token was refused once, then replaced";
  ASSERT_TRUE(put_part_with_reauth(auth, base, p.handle, p.upload, 1, part_bytes(1, 17)).ok());
  ASSERT_TRUE(commit_with_reauth(auth, base, p.handle, p.upload).ok());
  // The replacement was cached by the list request, so neither the put nor the commit needed
  // another token.
  EXPECT_EQ(relay.issued_tokens().size(), tokens + 1);
}

TEST_F(ParcelFlow, NothingIsRequestedForValuesThatCouldSteerARequest) {
  NetAuth fresh(clock);  // no cached token: a token request would show too
  fresh.set_relay_base_url(base);
  const std::string bad_handles[] = {"x/revoke", "../auth/token", "h\r\nX-Evil: 1", "", "..", std::string(513, 'h')};
  const std::string bad_caps[] = {"", "cap\r\nX-Evil: 1", std::string("c\0p", 3)};
  const size_t before = relay.total_requests();
  const RelayError rejected = RelayError::rejected();
  // Each wrapper has its own check, so each is tried with each bad handle, and below with each bad
  // capability. The other arguments are valid, which leaves the bad value as the only reason for a
  // refusal.
  for (const auto& h : bad_handles) {
    EXPECT_EQ(list_parts_with_reauth(fresh, base, h, "cap").error(), rejected) << h;
    EXPECT_EQ(put_part_with_reauth(fresh, base, h, "cap", 0, Bytes{1}).error(), rejected) << h;
    EXPECT_EQ(commit_with_reauth(fresh, base, h, "cap").error(), rejected) << h;
    EXPECT_EQ(fetch_range_with_reauth(fresh, base, h, "cap", PartSpan{0, 1}).error(), rejected) << h;
    EXPECT_EQ(complete_with_reauth(fresh, base, h, "cap").error(), rejected) << h;
    EXPECT_EQ(revoke_with_reauth(fresh, base, h, "cap").error(), rejected) << h;
  }
  for (const auto& c : bad_caps) {
    EXPECT_EQ(list_parts_with_reauth(fresh, base, "h", c).error(), rejected);
    EXPECT_EQ(put_part_with_reauth(fresh, base, "h", c, 0, Bytes{1}).error(), rejected);
    EXPECT_EQ(commit_with_reauth(fresh, base, "h", c).error(), rejected);
    EXPECT_EQ(fetch_range_with_reauth(fresh, base, "h", c, PartSpan{0, 1}).error(), rejected);
    EXPECT_EQ(complete_with_reauth(fresh, base, "h", c).error(), rejected);
    EXPECT_EQ(revoke_with_reauth(fresh, base, "h", c).error(), rejected);
  }
  // Sizes no parcel has.
  EXPECT_EQ(put_part_with_reauth(fresh, base, "h", "cap", 0, Bytes{}).error(), rejected);
  EXPECT_EQ(put_part_with_reauth(fresh, base, "h", "cap", 0, Bytes(kParcelPartSize + 1)).error(), rejected);
  EXPECT_EQ(fetch_range_with_reauth(fresh, base, "h", "cap", PartSpan{0, 0}).error(), rejected);
  EXPECT_EQ(fetch_range_with_reauth(fresh, base, "h", "cap", PartSpan{0, kParcelPartSize + 1}).error(), rejected);
  // The span would end at UINT64_MAX + 1, which wraps to 0; the check has to catch it before a
  // range header is built.
  EXPECT_EQ(fetch_range_with_reauth(fresh, base, "h", "cap", PartSpan{UINT64_MAX, 2}).error(), rejected);
  const std::string key = parcel_creation_key(counting_id(), 0);
  // In turn: no parts, an empty last part, a last part longer than a full one, and a part size
  // other than the fixed one.
  for (ParcelCreateBody b : {ParcelCreateBody{0, kParcelPartSize, 16}, ParcelCreateBody{1, kParcelPartSize, 0},
                             ParcelCreateBody{1, kParcelPartSize, kParcelPartSize + 1}, ParcelCreateBody{1, 1000, 16}})
    EXPECT_EQ(create_parcel_with_reauth(fresh, base, key, b).error(), rejected) << create_body_text(b);
  EXPECT_EQ(create_parcel_with_reauth(fresh, base, "key\r\nX: 1", parcel_create_body(1).value()).error(), rejected);
  EXPECT_EQ(create_parcel_with_reauth(fresh, base, "", parcel_create_body(1).value()).error(), rejected);
  // The relay's total covers token requests as well, so the arguments were refused before either
  // kind was sent.
  EXPECT_EQ(relay.total_requests(), before);

  // A create reply whose handle or capability could steer a later request
  // is refused too.
  relay.set_canned("POST", "/parcel", tests::CannedReply{201, {}, "x%2frevoke,1,u,d,r"});
  // Here the request does go out and the reply is what gets refused. Otherwise the bad handle
  // would be stored and fail only at its first use, with the parcel already created.
  EXPECT_EQ(create_parcel_with_reauth(fresh, base, key, parcel_create_body(1).value()).error(), RelayError::protocol());
  relay.set_canned("POST", "/parcel", tests::CannedReply{201, {}, "h,1,u,d\x01,r"});
  EXPECT_EQ(create_parcel_with_reauth(fresh, base, key, parcel_create_body(1).value()).error(), RelayError::protocol());
}

TEST_F(ParcelFlow, ATokenThatCannotBeHadSendsNoParcelRequest) {
  // Nothing is cached yet, so the creation has to fetch a token first. The relay's delay of 4 s
  // passes through to the caller as if the parcel request itself had been answered.
  relay.inject(RelayEndpoint::Token, RelayFault::with_status(503, "4"));
  EXPECT_EQ(create_parcel_with_reauth(auth, base, parcel_creation_key(counting_id(), 0), parcel_create_body(1).value())
                .error(),
            RelayError::retry(4));
  EXPECT_EQ(store().count(ParcelEndpoint::Create), 0u);
  // After a 401 the token is fetched again; when that fails, the error is
  // the fetch's and the request is not repeated.
  auto p = make_parcel(10);
  // The two faults strike in sequence: the commit is answered 401, the cached token is dropped,
  // and the fetch of a new one loses its connection.
  store().inject(ParcelEndpoint::Commit, RelayFault::with_status(401));
  relay.inject(RelayEndpoint::Token, RelayFault::drop());
  EXPECT_EQ(commit_with_reauth(auth, base, p.handle, p.upload).error(), RelayError::transport());
  EXPECT_EQ(store().count(ParcelEndpoint::Commit), 1u);
  // The 401 was given in place of the commit, so the parcel is still open and the caller can
  // commit it later.
  EXPECT_FALSE(store().parcel(p.handle)->committed);
}

}  // namespace parcel_client_test
}  // namespace talvir::core::net
