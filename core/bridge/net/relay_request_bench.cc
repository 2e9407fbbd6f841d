// The processor time of one relay request on this side, as the receiver
// makes them: an item's read (GET /inbox, 200 with 1 KiB and its cursor) and
// its acknowledgement (POST /ack with the cursor), over a kept loopback
// connection to the test relay's own program, in a process of its own, so
// that its serving counts for nothing here. The time is this thread's
// processor time (the client does all its work on the calling thread);
// `per_request` is that time over both requests of an iteration.
// Arg 0: 0 is the reference, a bare libcurl handle for each endpoint set up
// once and reused, the least libcurl itself does for these exchanges; 1 is
// HttpClient::send; 2 is HttpClient::start and finish, as the receiver's
// read ahead and acknowledgements go.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/labels.h"
#include "base/testing/bench_smoke.h"
#include "core/bridge/net/net_auth.h"
#include "core/bridge/net/relay_api.h"
#include "tests/servers/relay_process.h"

namespace talvir::core::net {
namespace relay_request_bench {

// A proof the relay's check accepts, for a key of the bench's own.
std::optional<MailboxProof> make_proof() {
  const uint8_t secret[32] = {7, 1, 2, 3};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret, sizeof secret), &EVP_PKEY_free);
  if (!key) return std::nullopt;
  MailboxProof p;
  p.public_key.resize(32);
  size_t n = p.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), p.public_key.data(), &n) != 1) return std::nullopt;
  p.mailbox = "p_" + hex_encode(p.public_key);
  p.stamp = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::string msg(labels::kMailboxProofLabel);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(p.stamp >> (8 * i)));
  msg += p.mailbox;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  p.signature.resize(64);
  size_t sig = p.signature.size();
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), p.signature.data(), &sig, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) != 1)
    return std::nullopt;
  return p;
}

// The reference: one handle per endpoint, its URL, method and fixed
// headers set once; per request only what changes (the ack's body and
// cursor).
class BareCurl {
 public:
  BareCurl(const HttpRequest& read, const HttpRequest& ack) {
    read_h_ = curl_easy_init();
    ack_h_ = curl_easy_init();
    read_url_ = read.url;
    ack_url_ = ack.url;
    for (const auto& h : read.headers)
      read_headers_ = curl_slist_append(read_headers_, (h.name + ": " + h.value).c_str());
    for (const auto& h : ack.headers)
      if (h.name != "x-talvir-ack") ack_fixed_.push_back(h.name + ": " + h.value);
    ack_fixed_.push_back("Expect:");
    set_up(read_h_, read_url_, read_headers_);
    curl_easy_setopt(read_h_, CURLOPT_HTTPGET, 1L);
    set_up(ack_h_, ack_url_, nullptr);
    curl_easy_setopt(ack_h_, CURLOPT_POST, 1L);
  }
  ~BareCurl() {
    curl_easy_cleanup(read_h_);
    curl_easy_cleanup(ack_h_);
    curl_slist_free_all(read_headers_);
  }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;

  // The item's body and cursor; false when the read failed.
  bool read(Bytes& body, std::string& cursor) {
    got_ = Got{};
    if (curl_easy_perform(read_h_) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(read_h_, CURLINFO_RESPONSE_CODE, &status);
    body = std::move(got_.body);
    cursor = std::move(got_.cursor);
    return status == 200;
  }

  bool ack(ByteView body, const std::string& cursor) {
    curl_slist* headers = nullptr;
    for (const auto& line : ack_fixed_) headers = curl_slist_append(headers, line.c_str());
    headers = curl_slist_append(headers, ("x-talvir-ack: " + cursor).c_str());
    curl_easy_setopt(ack_h_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(ack_h_, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(ack_h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    got_ = Got{};
    const CURLcode rc = curl_easy_perform(ack_h_);
    long status = 0;
    curl_easy_getinfo(ack_h_, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    return rc == CURLE_OK && status == 200;
  }

 private:
  struct Got {
    Bytes body;
    std::string cursor;
  };
  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* g = static_cast<Got*>(user);
    g->body.insert(g->body.end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + size * n);
    return size * n;
  }
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    std::string_view line(data, size * n);
    constexpr std::string_view kName = "x-talvir-ack: ";
    if (line.size() > kName.size() && line.substr(0, kName.size()) == kName) {
      line.remove_prefix(kName.size());
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      static_cast<Got*>(user)->cursor = std::string(line);
    }
    return size * n;
  }
  void set_up(CURL* h, const std::string& url, curl_slist* headers) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &got_);
  }

  CURL* read_h_ = nullptr;
  CURL* ack_h_ = nullptr;
  std::string read_url_, ack_url_;
  curl_slist* read_headers_ = nullptr;
  std::vector<std::string> ack_fixed_;
  Got got_;
};

// One item's read and acknowledgement through the client, whole or in halves.
bool client_round(bool halves, const std::string& base, const std::string& token) {
  const HttpRequest read = inbox_now_request(base, token);
  InboxFetch f;
  if (halves) {
    auto started = http::HttpClient::relay().start(read);
    f = inbox_now_result(http::HttpClient::relay().finish(std::move(started)));
  } else {
    f = inbox_now_result(http::HttpClient::relay().send(read));
  }
  if (f.kind != InboxFetchKind::Items) return false;
  std::optional<std::string_view> cursor;
  if (f.ack) cursor = *f.ack;
  const auto ack = ack_request(base, token, f.body, cursor);
  if (!ack) return false;
  if (halves) {
    auto started = http::HttpClient::relay().start(*ack);
    return !ack_must_retry(http::HttpClient::relay().finish(std::move(started)));
  }
  return !ack_must_retry(http::HttpClient::relay().send(*ack));
}

void BM_ReadAndAck(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  auto relay = tests::RelayProcess::start(TEST_RELAY_PROGRAM, {"--hold", "0", "--no-wake"});
  if (!relay.ok()) {
    state.SkipWithError(relay.error().c_str());
    return;
  }
  const std::string base = (*relay)->base_url();
  const auto proof = make_proof();
  NetAuth auth;
  auth.set_relay_base_url(base);
  auto sender = auth.mailbox_token(base, std::nullopt);
  auto me = proof ? auth.mailbox_token(base, proof) : err(RelayError::rejected());
  if (!sender.ok() || !me.ok()) {
    state.SkipWithError("no token from the relay");
    return;
  }
  const Bytes item(1024, 0x5a);
  auto queue = [&](size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (!post_outbox(base, *sender, proof->mailbox, item).ok()) return false;
    return true;
  };
  std::unique_ptr<BareCurl> bare;
  if (mode == 0) {
    const auto ack = ack_request(base, *me, item, std::string_view("0"));
    bare = std::make_unique<BareCurl>(inbox_now_request(base, *me), *ack);
  }
  // Items are queued a batch at a time, untimed: the queue is never empty
  // when a read is timed.
  constexpr size_t kBatch = 256;
  size_t queued = 0;
  Bytes body;
  std::string cursor;
  for (auto _ : state) {
    if (queued == 0) {
      state.PauseTiming();
      if (!queue(kBatch)) {
        state.SkipWithError("queueing failed");
        break;
      }
      queued = kBatch;
      state.ResumeTiming();
    }
    --queued;
    const bool ok =
        mode == 0 ? bare->read(body, cursor) && bare->ack(body, cursor) : client_round(mode == 2, base, *me);
    if (!ok) {
      state.SkipWithError("a read or its acknowledgement failed");
      break;
    }
  }
  state.counters["per_request"] = benchmark::Counter(static_cast<double>(state.iterations() * 2),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadAndAck)
    ->ArgName("client")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->MinTime(talvir::bench::min_time(0.5))
    ->Repetitions(talvir::bench::repetitions(5))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace relay_request_bench
}  // namespace talvir::core::net
