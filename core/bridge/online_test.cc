// The core against a loopback relay: probing brings it online, and the
// network-gated actions then open their screens.
#include <gtest/gtest.h>

#include <thread>

#include "core/bridge/bridge.h"
#include "core/routing/routing.h"
#include "tests/servers/relay.h"

namespace talvir::core {
namespace online_test {
using namespace std::chrono_literals;

// Ticks by hand until the status, taken on the core's own clock, is online. The five-second cap is
// real time, so a relay that is never reached fails the test instead of hanging it.
bool tick_until_online(TalvirBridge& b) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    connection_tick(b);
    if (b.conn.status(b.clock().mono()) == ConnectionState::kOnline) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A core without threads, given the relay address and resumed.
BridgeRef resumed_core(const std::string& relay_url) {
  BridgeOptions o;
  // Without threads, the connection moves on through the ticks the test makes itself.
  o.start_threads = false;
  auto b = new_bridge_state(o);
  set_relay_server_url(*b, relay_url);
  connection_resume(*b);
  return b;
}

TEST(CoreOnline, LoopbackRelayOpensTheCreateGroupForm) {
  tests::TestRelay relay;
  ASSERT_TRUE(relay.start());
  auto b = resumed_core(relay.base_url());
  ASSERT_TRUE(tick_until_online(*b));
  // Both action tests toggle consent first, so the network alone decides between the form and the
  // overlay.
  dispatch_action(*b, act::ToggleConsent{});
  dispatch_action(*b, act::TapCreateGroup{});
  EXPECT_EQ(read_ui(*b).screen, state::Screen::CreateGroup);
}

TEST(CoreOnline, AnAddressPaddedWithSpacesComesOnlineLikeTheTrimmedOne) {
  tests::TestRelay relay;
  ASSERT_TRUE(relay.start());
  auto b = resumed_core(" " + relay.base_url() + " \t");
  EXPECT_TRUE(tick_until_online(*b));
}

TEST(CoreOnline, StoppedRelayShowsNoNetwork) {
  tests::TestRelay relay;
  ASSERT_TRUE(relay.start());
  // Read while the relay still runs; after the stop nothing answers at this address.
  std::string url = relay.base_url();
  relay.stop();
  auto b = resumed_core(url);
  // One tick is enough: the failed probe has set the status by the time it returns.
  connection_tick(*b);
  EXPECT_EQ(b->conn.status(b->clock().mono()), ConnectionState::kOffline);
  dispatch_action(*b, act::ToggleConsent{});
  dispatch_action(*b, act::TapCreateGroup{});
  EXPECT_EQ(read_ui(*b).overlay, state::Overlay::NoNetwork);
  EXPECT_EQ(read_ui(*b).screen, state::Screen::Main);
}

}  // namespace online_test
}  // namespace talvir::core
