// The network watcher on the kernel's real route netlink reports, in a
// network namespace of the test's own: interfaces, addresses and routes come
// and go, and the watcher's notices and the "Network ip changed" messages on
// a real command bus follow.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/process/event_notifier.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/private_netns.h"
#include "tests/support/wait.h"
#include "user/ui/system_network_status_handler.h"

using namespace brevanto::test;

namespace {

// The handler on the real netlink source and a real UDP probe. Build it after the private
// namespace is entered: a socket belongs to the network namespace it was opened in. The
// constructor already takes the first answer, so a test can check the starting state right away.
struct RealWatcher {
  explicit RealWatcher(const std::string& host) {
    bus->subscribe(UserCommandType::NETWORK_IP_CHANGED,
                   [this](const UserCommandMessage&) { ++ipChanged; });
    SystemNetworkStatusHandler::Parts parts;
    parts.changes = platform::openRtnetlinkSource();
    parts.probe = std::make_unique<platform::UdpReachabilityProbe>(std::chrono::milliseconds(2000));
    parts.bus = [this] { return bus; };
    handler = std::make_unique<SystemNetworkStatusHandler>(center, host, std::move(parts));
    handler->initializeStatus();
  }
  ~RealWatcher() { handler->stop(); }

  std::vector<std::string> seen() { return notices.seen(); }

  std::atomic<int> ipChanged{0};
  NotificationCenter center;
  NoticeRecorder notices{center,
                         {network_notifications::kActive, network_notifications::kInactive}};
  std::shared_ptr<EventNotifier> bus = std::make_shared<EventNotifier>();
  std::unique_ptr<SystemNetworkStatusHandler> handler;
};

// True when the program reports success. Arguments are passed as a list, so none of them needs
// quoting.
bool ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{find_ip_program()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_program(command);
}

// An interface with an address, up: one end of a veth pair (the kernel of a
// container may lack the dummy kind).
bool addInterface(const std::string& name, const std::string& address) {
  const std::string peer = name + "p";
  // Stops at the first step that fails. The peer is brought up too, because a veth end has a
  // carrier only while both ends are up.
  return ip({"link", "add", name, "type", "veth", "peer", "name", peer}) &&
         ip({"addr", "add", address, "dev", name}) && ip({"link", "set", peer, "up"}) &&
         ip({"link", "set", name, "up"});
}

// Names are looked up in the hosts file alone: "localhost" resolves, and any other name fails
// without a DNS query.
PrivateNetns namesFromFilesOnly() {
  PrivateNetns options;
  options.hosts = "127.0.0.1 localhost\n";
  options.nsswitch = "hosts: files\n";
  return options;
}
const PrivateNetns kNamesFromFilesOnly = namesFromFilesOnly();

const std::string kActive = network_notifications::kActive;
const std::string kInactive = network_notifications::kInactive;

}  // namespace

TEST(NetworkWatcherOnRtnetlink, AnInterfaceThatComesAndGoesIsReportedAndPublished) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  RealWatcher watcher("10.211.0.1");
  EXPECT_FALSE(watcher.handler->isNetworkActive()) << "only the loopback interface is up";

  ASSERT_TRUE(addInterface("brvd0", "10.211.0.2/24"));
  // The state, the notice and the bus message arrive one after another, so all three are awaited
  // together.
  ASSERT_TRUE(wait_until([&] {
    return watcher.handler->isNetworkActive() && watcher.ipChanged == 1 && !watcher.seen().empty();
  }));
  EXPECT_EQ(watcher.seen(), std::vector<std::string>{kActive});

  // Deleting one veth end removes its peer as well, and the address and route go with it.
  ASSERT_TRUE(ip({"link", "del", "brvd0"}));
  // The state turns before its notice is published: wait for both.
  ASSERT_TRUE(wait_until(
      [&] { return !watcher.handler->isNetworkActive() && watcher.seen().size() >= 2; }));
  EXPECT_EQ(watcher.seen(), (std::vector<std::string>{kActive, kInactive}));
  // Still one: a loss posts a notice but sends no bus message.
  EXPECT_EQ(watcher.ipChanged, 1);
}

TEST(NetworkWatcherOnRtnetlink, ARouteToTheHostThatComesAndGoesIsReported) {
  RUN_IN_PRIVATE_NETNS(PrivateNetns{});
  ASSERT_TRUE(addInterface("brvd1", "10.213.0.2/24"));
  RealWatcher watcher("10.214.0.5");
  EXPECT_FALSE(watcher.handler->isNetworkActive()) << "no route to the host's network yet";

  ASSERT_TRUE(ip({"route", "add", "10.214.0.0/16", "dev", "brvd1"}));
  // The message is the last of the three signs, so the state and the notice are settled once it is
  // counted.
  ASSERT_TRUE(wait_until([&] { return watcher.ipChanged == 1; }));
  EXPECT_TRUE(watcher.handler->isNetworkActive());

  // Takes away the route alone; the interface stays up, so the loss must come from the route
  // report.
  ASSERT_TRUE(ip({"route", "del", "10.214.0.0/16", "dev", "brvd1"}));
  ASSERT_TRUE(wait_until([&] { return watcher.seen().size() == 2; }));
  EXPECT_EQ(watcher.seen(), (std::vector<std::string>{kActive, kInactive}));
  EXPECT_FALSE(watcher.handler->isNetworkActive());
}

TEST(NetworkWatcherOnRtnetlink, AHostWhoseNameDoesNotResolveIsNotReachable) {
  RUN_IN_PRIVATE_NETNS(kNamesFromFilesOnly);
  platform::UdpReachabilityProbe probe(std::chrono::milliseconds(2000));
  EXPECT_EQ(probe.flags("rest.invalid"), 0u);
  EXPECT_EQ(probe.flags(""), 0u);
  // The counter-check: the same probe does find a name that resolves, so the zeros above come from
  // the names.
  EXPECT_EQ(probe.flags("localhost"), platform::reachability::kReachable);
}
