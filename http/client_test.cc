// The pooled client over a loopback server: the URLs it has checked once are
// kept parsed, and each request must still go to its own URL, and a refused
// URL must stay refused, whatever the client asked before. Its handles keep
// their shared options from one request to the next: each request must
// still go with its own method, headers and body only.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "http/client.h"
#include "http/kept_connection.h"
#include "tests/servers/loopback.h"

namespace talvir::http::client_test {
// A resolver slow to answer one name: the lookup libcurl runs on a thread of
// its own lasts this long. Every other name is looked up as ever.
constexpr const char* kSlowName = "slow-lookup.invalid";
constexpr std::chrono::milliseconds kSlowLookup{1500};
std::atomic<int> slow_lookups{0};
}  // namespace talvir::http::client_test

// In place of the C library's for every library of the process.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  namespace t = talvir::http::client_test;
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node == nullptr || std::strcmp(node, t::kSlowName) != 0) return real(node, service, hints, res);
  t::slow_lookups.fetch_add(1);
  std::this_thread::sleep_for(t::kSlowLookup);
  return EAI_AGAIN;
}

namespace talvir::http {
namespace client_test {

// Answers every GET with its own path and query.
struct EchoServer {
  tests::LoopbackServer s;
  EchoServer() {
    started = s.start_serving(std::nullopt, [](httplib::Server& srv) {
      srv.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        std::string text = req.path;
        for (const auto& [k, v] : req.params) text += "?" + k + "=" + v;
        res.set_content(text, "text/plain");
      });
    });
  }
  ~EchoServer() { s.stop_serving(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(s.port); }
  bool started = false;
};

// Answers every method with what it was sent: method, the one header the
// requests below may carry, and the body.
struct MirrorServer {
  tests::LoopbackServer s;
  MirrorServer() {
    started = s.start_serving(std::nullopt, [](httplib::Server& srv) {
      auto mirror = [](const httplib::Request& req, httplib::Response& res) {
        std::string probe = req.has_header("X-Probe") ? req.get_header_value("X-Probe") : "-";
        res.set_content(req.method + " " + probe + " [" + req.body + "]", "text/plain");
      };
      srv.Get(R"(/.*)", mirror);
      srv.Post(R"(/.*)", mirror);
      srv.Put(R"(/.*)", mirror);
    });
  }
  ~MirrorServer() { s.stop_serving(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(s.port); }
  bool started = false;
};

// A reply's body as text, or the failure's number.
std::string mirrored(const Result<HttpReply, HttpFailure>& r) {
  if (!r.ok()) return "failed " + std::to_string(static_cast<int>(r.error()));
  return std::string(r->body.begin(), r->body.end());
}

std::string get(HttpClient& c, const std::string& url) {
  HttpRequest req;
  req.url = url;
  return mirrored(c.send(req));
}

// More URLs than the client keeps parsed, asked in an order that brings each
// back after others came between, and after it was pushed out.
TEST(http_client, EveryRequestGoesToItsOwnUrl) {
  EchoServer server;
  ASSERT_TRUE(server.started);
  HttpClient client(HttpClient::Config{});
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) paths.push_back("/item" + std::to_string(i));
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& p = paths[(i * 5 + static_cast<size_t>(round)) % paths.size()];
      EXPECT_EQ(get(client, server.base() + p), p) << "round " << round;
    }
  }
  EXPECT_EQ(get(client, server.base() + "/inbox?wait=0"), "/inbox?wait=0");
  EXPECT_EQ(get(client, server.base() + "/inbox?wait=1"), "/inbox?wait=1");
  EXPECT_EQ(get(client, server.base() + "/inbox?wait=0"), "/inbox?wait=0");
}

TEST(http_client, RefusedUrlsStayRefusedBesideCheckedOnes) {
  EchoServer server;
  ASSERT_TRUE(server.started);
  HttpClient client(HttpClient::Config{});
  const std::string refused = "failed " + std::to_string(static_cast<int>(HttpFailure::RefusedUrl));
  const std::string good = server.base() + "/ok";
  const std::vector<std::string> bad = {
      "http://example.com/ok",                                           // plain http off loopback
      "http://user@127.0.0.1:" + std::to_string(server.s.port) + "/ok",  // user information
      "ftp://127.0.0.1/ok",
      server.base() + "/o k",  // a space
  };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(get(client, good), "/ok");
    for (const auto& u : bad) EXPECT_EQ(get(client, u), refused) << u;
  }
}

// In an order where every kind of request follows every other on the one
// pooled handle a client reuses.
TEST(http_client, EachRequestGoesWithItsOwnMethodHeadersAndBodyOnly) {
  MirrorServer server;
  ASSERT_TRUE(server.started);
  HttpClient client(HttpClient::Config{});
  struct Case {
    std::string method;
    std::string probe;  // empty: no header
    std::string body;
    std::string mirrored;
  };
  const std::vector<Case> cases = {
      {"PUT", "one", "put body", "PUT one [put body]"},
      {"GET", "", "", "GET - []"},
      {"POST", "", "post body", "POST - [post body]"},
      {"GET", "two", "", "GET two []"},
      {"PUT", "", "", "PUT - []"},
      {"POST", "three", "", "POST three []"},
      {"GET", "", "", "GET - []"},
      {"POST", "", "again", "POST - [again]"},
      {"PUT", "four", "last", "PUT four [last]"},
      {"GET", "", "", "GET - []"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    HttpRequest req;
    req.method = c.method;
    req.url = server.base() + "/mirror";
    if (!c.probe.empty()) req.headers.push_back({"X-Probe", c.probe});
    req.body = ByteView(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size());
    auto r = client.send(req);
    ASSERT_TRUE(r.ok()) << "request " << i;
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), c.mirrored) << "request " << i;
  }
}

// In a process of its own (the end is never undone): a transfer the server
// holds is cut once the program ends its transfers, long before its own time
// limit, and the next one fails at once.
[[noreturn]] void cut_a_held_transfer() {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  tests::LoopbackServer s;
  const bool started = s.start_serving(std::nullopt, [&](httplib::Server& srv) {
    srv.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> g(mu);
      entered = true;
      cv.notify_all();
      cv.wait(g, [&] { return released; });
      res.set_content("late", "text/plain");
    });
  });
  if (!started) std::exit(2);
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/held";
  HttpClient client(HttpClient::Config{Millis(5000), std::nullopt});
  std::optional<Result<HttpReply, HttpFailure>> held;
  std::thread t([&] {
    HttpRequest req;
    req.url = url;
    req.timeout = Millis(120'000);
    held = client.send(req);
  });
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return entered; });
  }
  const auto t0 = std::chrono::steady_clock::now();
  end_all_transfers();
  t.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  {
    std::lock_guard<std::mutex> g(mu);
    released = true;
  }
  cv.notify_all();
  HttpRequest next;
  next.url = url;
  auto fetched = fetch(next, FetchSettings{});
  s.stop_serving();
  const bool cut = held && !held->ok() && held->error() == HttpFailure::Transport && took < std::chrono::seconds(60);
  const bool refused = !fetched.ok() && fetched.error().kind == HttpFailure::Transport;
  std::fprintf(stderr, "cut %d after %lld ms, next refused %d\n", cut,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), refused);
  std::exit(cut && refused ? 0 : 1);
}

TEST(EndAllTransfersDeathTest, CutsATransferUnderWayAndRefusesTheNext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cut_a_held_transfer(), ::testing::ExitedWithCode(0), "cut 1 after [0-9]+ ms, next refused 1");
}

// How a transfer goes: sent whole, started and finished, or on the kept
// connection.
enum class Way { Send, StartFinish, Kept };

// In a process of its own: a transfer still looking its name up when the
// program ends its transfers leaves no thread of libcurl's behind once it
// has returned.
[[noreturn]] void cut_a_slow_lookup(Way way) {
  HttpClient client(HttpClient::Config{Millis(60'000), std::nullopt});
  KeptConnection kept;
  const std::string base = std::string("https://") + kSlowName;
  HttpRequest req;
  req.url = base + "/";
  std::optional<Result<HttpReply, HttpFailure>> got;
  std::thread t([&] {
    if (way == Way::Send) got = client.send(req);
    if (way == Way::StartFinish) got = client.finish(client.start(req));
    if (way == Way::Kept) got = kept.send(base, req, {}, {});
  });
  while (slow_lookups.load() == 0) std::this_thread::yield();
  end_all_transfers();
  t.join();
  const std::string left = own_threads_alive();
  std::fprintf(stderr, "cut %d, threads left [%s]\n", got && !got->ok(), left.c_str());
  std::exit(left.empty() ? 0 : 1);
}

TEST(EndAllTransfersDeathTest, ALookupCutLeavesNoThreadBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (Way way : {Way::Send, Way::StartFinish, Way::Kept})
    EXPECT_EXIT(cut_a_slow_lookup(way), ::testing::ExitedWithCode(0), "cut 1, threads left \\[\\]") << int(way);
}

HttpRequest mirror_request(const MirrorServer& server, const std::string& method, const std::string& probe,
                           const std::string& body) {
  HttpRequest req;
  req.method = method;
  req.url = server.base() + "/mirror";
  if (!probe.empty()) req.headers.push_back({"X-Probe", probe});
  req.body = ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  return req;
}

// Requests under way together, each on a handle of its own, answered in
// another order than they went, with a plain send and a dropped one between:
// each reply is its own request's, and the pool stays sound.
TEST(http_client, StartedRequestsGetTheirOwnReplies) {
  MirrorServer server;
  ASSERT_TRUE(server.started);
  HttpClient client(HttpClient::Config{});
  struct Case {
    std::string method, probe, body, mirrored;
  };
  const std::vector<Case> cases = {
      {"POST", "one", "first", "POST one [first]"},
      {"GET", "", "", "GET - []"},
      {"PUT", "three", "third", "PUT three [third]"},
      {"POST", "", "", "POST - []"},
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<HttpRequest> reqs;
    for (const auto& c : cases) reqs.push_back(mirror_request(server, c.method, c.probe, c.body));
    std::vector<std::optional<HttpClient::Started>> started;
    for (const auto& r : reqs) started.emplace_back(client.start(r));
    {
      // Dropped unfinished: its transfer and connection end with it.
      HttpRequest dropped = mirror_request(server, "POST", "dropped", "never read");
      HttpClient::Started gone = client.start(dropped);
    }
    EXPECT_EQ(mirrored(client.send(mirror_request(server, "GET", "between", ""))), "GET between []");
    for (size_t i : {2u, 0u, 3u, 1u}) {
      EXPECT_EQ(mirrored(client.finish(std::move(*started[i]))), cases[i].mirrored) << "round " << round << " " << i;
    }
  }
  HttpRequest refused;
  refused.url = "http://example.com/mirror";
  EXPECT_EQ(mirrored(client.finish(client.start(refused))),
            "failed " + std::to_string(static_cast<int>(HttpFailure::RefusedUrl)));
}

// `start` writes the request before it returns: the server has it while the
// caller has not yet asked for the reply.
TEST(http_client, StartSendsBeforeTheReplyIsAskedFor) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;
  tests::LoopbackServer s;
  ASSERT_TRUE(s.start_serving(std::nullopt, [&](httplib::Server& srv) {
    srv.Post("/mark", [&](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> g(mu);
        arrived = true;
      }
      cv.notify_all();
      res.set_content("marked", "text/plain");
    });
  }));
  HttpClient client(HttpClient::Config{});
  // A kept connection first, as the relay's requests have.
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(s.port) + "/mark";
  ASSERT_EQ(mirrored(client.send(req)), "marked");
  {
    std::lock_guard<std::mutex> g(mu);
    arrived = false;
  }
  HttpClient::Started started = client.start(req);
  {
    std::unique_lock<std::mutex> g(mu);
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return arrived; }));
  }
  EXPECT_EQ(mirrored(client.finish(std::move(started))), "marked");
  s.stop_serving();
}

// Answers "/held" only once released, "/big/N" with N bytes and any POST
// with its body.
struct LimitServer {
  tests::LoopbackServer s;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  LimitServer() {
    started = s.start_serving(std::nullopt, [this](httplib::Server& srv) {
      srv.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [this] { return released; });
        res.set_content("late", "text/plain");
      });
      srv.Get(R"(/big/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
      });
      srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/octet-stream");
      });
    });
  }
  ~LimitServer() {
    {
      std::lock_guard<std::mutex> g(mu);
      released = true;
    }
    cv.notify_all();
    s.stop_serving();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(s.port); }
  bool started = false;
};

// The transfers are driven by their sockets' readiness: a reply held past
// the request's limit ends at that limit and no sooner, a body larger than
// the socket takes at once goes whole, and so does a reply larger than one
// read, while one past the request's cap is cut. Sent whole and in halves.
TEST(http_client, LimitsAndLargeBodiesHoldEitherWay) {
  LimitServer server;
  ASSERT_TRUE(server.started);
  HttpClient client(HttpClient::Config{});
  auto run = [&](Way way, const HttpRequest& req) {
    return way == Way::Send ? client.send(req) : client.finish(client.start(req));
  };
  for (Way way : {Way::Send, Way::StartFinish}) {
    SCOPED_TRACE(way == Way::Send ? "send" : "start and finish");
    HttpRequest held;
    held.url = server.base() + "/held";
    held.timeout = Millis(300);
    const auto t0 = std::chrono::steady_clock::now();
    auto late = run(way, held);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), HttpFailure::Transport);
    EXPECT_GE(took, Millis(300));
    EXPECT_LT(took, Millis(20'000));

    const std::string up(3 << 20, 'u');
    HttpRequest echo;
    echo.method = "POST";
    echo.url = server.base() + "/echo";
    echo.body = ByteView(reinterpret_cast<const uint8_t*>(up.data()), up.size());
    echo.max_body = up.size();
    auto echoed = run(way, echo);
    ASSERT_TRUE(echoed.ok());
    EXPECT_EQ(echoed->body_state, BodyState::Complete);
    EXPECT_TRUE(std::string(echoed->body.begin(), echoed->body.end()) == up);

    HttpRequest big;
    big.url = server.base() + "/big/300000";
    big.max_body = 299'999;
    auto cut = run(way, big);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut->status, 200);
    EXPECT_EQ(cut->body_state, BodyState::TooLarge);
    EXPECT_TRUE(cut->body.empty());
    big.max_body = 300'000;
    auto whole = run(way, big);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->body_state, BodyState::Complete);
    EXPECT_EQ(whole->body.size(), 300'000u);
  }
}

// A forked child's requests go on connections of its own: a reply it never
// read stays on its own connection, and the parent's next request gets the
// parent's reply.
TEST(http_client, AForkedChildLeavesTheParentsConnectionsAlone) {
  MirrorServer server;
  ASSERT_TRUE(server.started);
  HttpClient client(HttpClient::Config{});
  ASSERT_EQ(mirrored(client.send(mirror_request(server, "POST", "", "kept"))), "POST - [kept]");
  pid_t child = fork();
  if (child == 0) {
    HttpRequest req = mirror_request(server, "POST", "", "child");
    HttpClient::Started left = client.start(req);
    _exit(0);  // its reply unread
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mirrored(client.send(mirror_request(server, "POST", "", "parent"))), "POST - [parent]");
}

// The wake loop makes its kept connection as the program starts: libcurl must
// not be opened then, only by the first exchange. Run in a process of its own,
// which no earlier request has opened libcurl in.
[[noreturn]] void open_curl_at_first_exchange() {
  auto curl_open = [] {
    void* h = dlopen(TALVIR_SONAME_CURL, RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
  };
  const bool at_start = curl_open();
  EchoServer server;
  KeptConnection conn;
  const bool made = curl_open();
  HttpRequest req;
  req.url = server.base() + "/first";
  auto reply = conn.send(server.base(), req);
  const bool exchanged = reply.ok() && std::string(reply->body.begin(), reply->body.end()) == "/first";
  std::fprintf(stderr, "open at start %d, when made %d, after the exchange %d (answered %d)\n", at_start, made,
               curl_open(), exchanged);
  std::exit(0);
}

TEST(KeptConnectionDeathTest, OpensLibcurlAtItsFirstExchange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_curl_at_first_exchange(), ::testing::ExitedWithCode(0),
              "open at start 0, when made 0, after the exchange 1 \\(answered 1\\)");
}

}  // namespace client_test
}  // namespace talvir::http
