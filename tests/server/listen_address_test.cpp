// Which relay targets lead back to the server, by the address it listens on.

#include "server/listen_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/address_limits.h"
#include "tests/support/listeners.h"

namespace brevanto::server {
namespace {

// An unparsable host is recorded as a failure without ending the test, because the function still
// has to return a storage. The helper reports it by leaving the length at zero.
sockaddr_storage address(const std::string& host, uint16_t port) {
  socklen_t length = 0;
  const sockaddr_storage storage = test::socket_address(host, port, &length);
  if (length == 0) ADD_FAILURE() << "not an address: " << host;
  return storage;
}

TEST(ListenAddress, TargetsThatReachTheListeningSocketAreKnown) {
  constexpr uint16_t kPort = 49221;
  struct Case {
    const char* listen;
    bool v6_only;
    const char* target;
    uint16_t port;
    bool reached;
  } cases[] = {
      {"127.0.0.1", false, "127.0.0.1", kPort, true},
      {"127.0.0.1", false, "127.0.0.1", kPort + 1, false},      // another port
      {"127.0.0.1", false, "127.0.0.2", kPort, false},          // not bound there
      {"127.0.0.1", false, "0.0.0.0", kPort, true},             // goes to loopback
      {"127.0.0.1", false, "::ffff:127.0.0.1", kPort, true},    // IPv4-mapped
      {"127.0.0.1", false, "::1", kPort, false},                // other family
      {"0.0.0.0", false, "127.0.0.2", kPort, true},             // any local address
      {"0.0.0.0", false, "192.0.2.1", kPort, false},            // not this host
      {"0.0.0.0", false, "::1", kPort, false},                  // IPv4 wildcard only
      {"::", false, "127.0.0.1", kPort, true},                  // dual-stack wildcard
      {"::", true, "127.0.0.1", kPort, false},                  // IPv6 only
      {"::", true, "::1", kPort, true},
      {"::", true, "::", kPort, true},                          // goes to ::1
      {"::1", false, "::1", kPort, true},
      {"::1", false, "127.0.0.1", kPort, false},
      {"::1", false, "2001:db8::1", kPort, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + (c.v6_only ? " (IPv6 only)" : "") + " <- " + c.target +
                 ":" + std::to_string(c.port));
    // A new object for each row keeps one row's address from affecting the next.
    ListenAddress self;
    self.set(address(c.listen, kPort), c.v6_only);
    sockaddr_storage target = address(c.target, c.port);
    EXPECT_EQ(self.reached_by(reinterpret_cast<const sockaddr*>(&target)), c.reached);
  }
}

// IPv6 peers share a key when their first 64 bits agree, since one host can commonly use any
// address within its /64. Here 2001:db8:1:2::1 and 2001:db8:1:2:aaaa:bbbb:cccc:dddd give one key,
// and 2001:db8:1:3::1 gives another.
TEST(AddressLimits, PeersCountByAddressAndIPv6ByNetwork) {
  struct Case {
    const char* peer;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4 through a dual-stack socket
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressLimits::key_of(address(c.peer, 1)), c.key) << c.peer;
  }
}

TEST(AddressLimits, ConnectionsAndTriesAreCountedPerAddress) {
  // Both limits are 2. An hour is far longer than the test runs, so no expectation here depends on
  // time passing.
  AddressLimits limits(2, 2, std::chrono::hours(1));
  EXPECT_TRUE(limits.open_connection("a"));
  EXPECT_TRUE(limits.open_connection("a"));
  // A refused connection must not be counted. The count stays at 2, the close below brings it to
  // 1, and the next open succeeds; had the refusal made it 3, that open would be refused too.
  EXPECT_FALSE(limits.open_connection("a"));
  EXPECT_TRUE(limits.open_connection("b"));
  limits.close_connection("a");
  EXPECT_TRUE(limits.open_connection("a"));

  EXPECT_TRUE(limits.take_logon_try("a"));
  limits.return_logon_try("a");  // a success
  EXPECT_TRUE(limits.take_logon_try("a"));
  EXPECT_TRUE(limits.take_logon_try("a"));
  // One try was taken and returned and two more were taken, so "a" now stands at its limit of 2,
  // while "b" has used none.
  EXPECT_FALSE(limits.may_log_on("a"));
  EXPECT_FALSE(limits.take_logon_try("a"));
  EXPECT_TRUE(limits.may_log_on("b"));
  // Closing every connection does not give the tries back.
  limits.close_connection("a");
  limits.close_connection("a");
  EXPECT_FALSE(limits.may_log_on("a"));
  // The two closes brought the connection count from 2 to 0, so "a" may connect again even though
  // its logon tries are used up.
  EXPECT_TRUE(limits.open_connection("a"));
}

}  // namespace
}  // namespace brevanto::server
