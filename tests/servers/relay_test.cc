// The loopback relay's hold of plain inbox reads and its answer for revoked
// mailboxes, spoken to over plain HTTP.
#include "tests/servers/relay.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

namespace talvir::tests {
namespace relay_test {
using namespace std::chrono_literals;

// The one mailbox of these tests: "p_" and 64 letters, 66 characters in all. The statements, the
// recipient header and the lookups on relay_ have to name the same handle.
const std::string kBox = "p_" + std::string(64, 'a');

// The JSON body for both a mailbox token and a revocation. Here only token requests carry
// issued_at. Key and signature are fixed text, so it is sent after start() has set both checks to
// null.
std::string statement(bool with_stamp) {
  nlohmann::json j;
  j["handle"] = kBox;
  j["public_key"] = "AAAA";
  j["signature"] = "AAAA";
  if (with_stamp) j["issued_at"] = 1;
  return j.dump();
}

class RelayServer : public ::testing::Test {
 protected:
  // Gets two tokens from one endpoint: a post without a body gives the token post() sends with, a
  // post with a statement the one read() uses. ASSERT_ macros need a void function, so results are
  // left in members.
  void start(std::chrono::milliseconds hold) {
    TestRelay::Options o;
    o.hold = hold;
    relay_ = std::make_unique<TestRelay>(std::move(o));
    ASSERT_TRUE(relay_->start());
    relay_->set_mailbox_check(nullptr);
    relay_->set_revocation_check(nullptr);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", relay_->port());
    client_->set_read_timeout(10, 0);
    auto device = client_->Post("/auth/token");
    ASSERT_TRUE(device && device->status == 200);
    device_ = nlohmann::json::parse(device->body)["token"];
    auto box = client_->Post("/auth/token", statement(true), "application/json");
    ASSERT_TRUE(box && box->status == 200);
    box_ = nlohmann::json::parse(box->body)["token"];
  }
  int post(const std::string& body) {
    auto r = client_->Post("/outbox", {{"Authorization", "Bearer " + device_}, {"X-TALVIR-Recipient", kBox}}, body,
                           "application/octet-stream");
    // -1 stands for no HTTP answer at all, so it can't be taken for a status.
    return r ? r->status : -1;
  }
  // Status and seconds taken.
  std::pair<int, double> read(const std::string& target) {
    // A client for each read, since a held read runs on another thread while post() uses client_.
    // The 10 s timeout outlasts the 1.5 s hold.
    httplib::Client c("127.0.0.1", relay_->port());
    c.set_read_timeout(10, 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.Get(target, {{"Authorization", "Bearer " + box_}});
    return {r ? r->status : -1, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  }

  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<httplib::Client> client_;
  std::string device_, box_;
};

TEST_F(RelayServer, APlainReadIsHeldUntilAnItemArrivesOrTheHoldPasses) {
  start(1500ms);
  auto [empty, waited] = read("/inbox");
  EXPECT_EQ(empty, 204);
  // 100 ms under the hold, as slack for timing.
  EXPECT_GE(waited, 1.4);
  // wait=0 answers at once whatever the hold.
  auto [now, quick] = read("/inbox?wait=0");
  EXPECT_EQ(now, 204);
  EXPECT_LT(quick, 0.5);

  std::pair<int, double> held;
  std::thread reader([&] { held = read("/inbox"); });
  // Lets the read reach the relay before the item is posted. It should then end after about 0.3 s;
  // the 1.2 s limit lies under the 1.5 s hold, so a read that sat out the hold fails. held is
  // looked at only after the join.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(post("x"), 202);
  reader.join();
  EXPECT_EQ(held.first, 200);
  EXPECT_LT(held.second, 1.2);
}

TEST_F(RelayServer, NoHoldAnswersAPlainReadAtOnce) {
  start(0ms);
  auto [status, took] = read("/inbox");
  EXPECT_EQ(status, 204);
  EXPECT_LT(took, 0.5);
}

TEST_F(RelayServer, ARevokedMailboxIsGoneForPostsAndTokens) {
  start(0ms);
  // Queued before the revocation, so that the count of 0 below shows the item was dropped.
  EXPECT_EQ(post("before"), 202);
  auto revoked = client_->Post("/mailbox/revoke", statement(false), "application/json");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 204);
  EXPECT_TRUE(relay_->revoked(kBox));
  EXPECT_EQ(relay_->queued(kBox), 0u);
  EXPECT_EQ(post("after"), 410);
  EXPECT_EQ(relay_->queued(kBox), 0u);
  auto token = client_->Post("/auth/token", statement(true), "application/json");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 410);
}

}  // namespace relay_test
}  // namespace talvir::tests
