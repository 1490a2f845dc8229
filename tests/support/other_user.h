#pragma once
// Sockets of another user, for the tests of what the product does with other
// users' programs: Debian's python3 run as "nobody" through setpriv, with a
// small script that connects to a port or listens on one and then stays until
// the object goes (its standard input closes, then SIGKILL).
//
//   SKIP_WITHOUT_OTHER_USER();
//   OtherUserSockets peer = OtherUserSockets::connections(port, 10);
//   EXPECT_EQ(peer.line("closed "), "10");
//
// Only root can start a program as another user; CI runs as root. Elsewhere
// such a test is skipped with the reason.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_output.h"

namespace brevanto::test {

class OtherUserSockets {
 public:
  // Why no program can run as another user here; empty when one can.
  static std::string unavailable();

  // `count` connections to 127.0.0.1:port, made one after the other. Lines:
  // "connected <n> <local port of the first>", then, after at most
  // `closeBoundSeconds`, "closed <k>": how many the listener closed without
  // sending a byte. With `mappedIPv6` the sockets are IPv6 ones that reach
  // 127.0.0.1 as ::ffff:127.0.0.1.
  static std::unique_ptr<OtherUserSockets> connections(std::uint16_t port, int count,
                                                       double closeBoundSeconds = 2,
                                                       bool mappedIPv6 = false);
  // A socket listening on 127.0.0.1 at a free port, one the system picks
  // unless `first` and `last` give a range to pick it from. Line:
  // "listening <port>". A range below the system's own ports keeps the ports
  // next to it out of the way of other tests' free ports.
  static std::unique_ptr<OtherUserSockets> listening(std::uint16_t first = 0, std::uint16_t last = 0);

  ~OtherUserSockets();
  OtherUserSockets(const OtherUserSockets&) = delete;
  OtherUserSockets& operator=(const OtherUserSockets&) = delete;

  // The rest of the first output line that starts with `prefix`, within the
  // wait bound; nullopt when none came (the output says why).
  std::optional<std::string> line(const std::string& prefix);
  std::string output() const;

 private:
  OtherUserSockets(const char* script, const std::vector<std::string>& arguments);

  pid_t pid_ = -1;
  int input_ = -1;
  ChildOutput output_;
  std::string failure_;  // why the program could not start
};

}  // namespace brevanto::test

#define SKIP_WITHOUT_OTHER_USER()                                              \
  do {                                                                         \
    const std::string why = ::brevanto::test::OtherUserSockets::unavailable(); \
    if (!why.empty()) GTEST_SKIP() << why;                                     \
  } while (0)
