/*
 * Checks how the user at the connecting end of a local TCP connection, and the holders of a port,
 * are found from sock_diag and from the /proc/net tables. Several tests loop over sources(), so
 * both ways must give the same answers. peerOwner is given the accepted descriptor, so a test
 * listens, connects and accepts in that order, and keeps the connecting socket open while it asks.
 * The last test reads handwritten tables instead, which makes parsing independent of the machine's
 * own sockets.
 */
#include "platform/socket_owners.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/descriptor.h"
#include "tests/support/listeners.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

using namespace brevanto::test;
using platform::LinuxSocketOwners;
using platform::PortHolder;
using Source = LinuxSocketOwners::Source;

// Both sources, so that the fallback answers as the first choice does;
// sock_diag where the kernel answers it.
struct SourceCase {
  const char* name;
  Source source;
};
// /proc/net is listed on every machine; sock_diag joins it only where the kernel answers, so the
// loops still test something elsewhere.
std::vector<SourceCase> sources() {
  std::vector<SourceCase> found = {{"/proc/net", Source::procNet}};
  if (LinuxSocketOwners::sockDiagAnswers()) found.push_back({"sock_diag", Source::sockDiag});
  return found;
}

// Returns an open descriptor that the caller must close. The kernel completes a connection to a
// listening socket before it is accepted, so one thread can call this and then accept. A failed
// connect fails the test but still returns the descriptor.
int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// True if one holder matches both the user and the state; a match spread over two holders does not
// count.
bool holds(const std::vector<PortHolder>& holders, uid_t uid, bool listening) {
  return std::any_of(holders.begin(), holders.end(),
                     [&](const PortHolder& h) { return h.uid == uid && h.listening == listening; });
}

}  // namespace

TEST(SocketOwners, TheKernelAnswersSockDiagHere) {
  if (!LinuxSocketOwners::sockDiagAnswers()) {
    GTEST_SKIP() << "this kernel does not answer sock_diag for TCP: only /proc/net is tested";
  }
  Listener listener;
  const auto holders =
      LinuxSocketOwners(Source::sockDiag).portHolders(static_cast<std::uint16_t>(listener.port()));
  // Nothing has connected to the listener, so its own socket is the only holder of the port.
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_TRUE(holders[0].listening);
}

TEST(SocketOwners, TheConnectingEndIsFoundWithItsUser) {
  SKIP_WITHOUT_OTHER_USER();
  Listener listener;
  struct Case {
    const char* shows;
    std::function<std::unique_ptr<OtherUserSockets>()>
        connectAsOther;  // null: this process connects
    uid_t owner;
  };
  const Case cases[] = {
      {"this user's own connection", nullptr, geteuid()},
      {"another user's IPv4 socket",
       [&] { return OtherUserSockets::connections(listener.port(), 1, 0); }, kUnprivilegedUid},
      {"another user's IPv6 socket reaching 127.0.0.1 as a mapped address",
       [&] { return OtherUserSockets::connections(listener.port(), 1, 0, true); },
       kUnprivilegedUid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // Both are declared outside the branches so that the connecting socket stays open until the
    // owner has been asked for. One of them stays empty in each case.
    std::unique_ptr<OtherUserSockets> other;
    std::optional<Descriptor> own;
    if (c.connectAsOther) {
      other = c.connectAsOther();
      // Waits for the other user's process to report its connection before accepting; its output
      // explains a failure.
      ASSERT_TRUE(other->line("connected 1")) << other->output();
    } else {
      own.emplace(connectTo(listener.port()));
    }
    Descriptor accepted(listener.accept_one());
    ASSERT_GE(accepted.get(), 0);
    for (const SourceCase& s : sources()) {
      SCOPED_TRACE(s.name);
      EXPECT_EQ(LinuxSocketOwners(s.source).peerOwner(accepted.get()), c.owner);
    }
    // With no source named, the object makes its own choice, and the answer must be the same.
    EXPECT_EQ(LinuxSocketOwners().peerOwner(accepted.get()), c.owner);
  }
}

TEST(SocketOwners, NoOwnerIsGivenForWhatIsNoConnection) {
  TempDir empty;
  // A valid TCP socket without a peer, as opposed to -1 below, which is no descriptor at all.
  Descriptor unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  for (const SourceCase& s : sources()) {
    SCOPED_TRACE(s.name);
    EXPECT_FALSE(LinuxSocketOwners(s.source).peerOwner(unconnected.get()));
    EXPECT_FALSE(LinuxSocketOwners(s.source).peerOwner(-1));
  }
  // Neither file readable: nothing, rather than a guess.
  Listener listener;
  Descriptor own(connectTo(listener.port()));
  Descriptor accepted(listener.accept_one());
  // The connection is real and open, but the folder read in place of /proc/net has no tables in
  // it.
  EXPECT_FALSE(LinuxSocketOwners(Source::procNet, empty.path().string()).peerOwner(accepted.get()));
  EXPECT_TRUE(LinuxSocketOwners(Source::procNet, empty.path().string())
                  .portHolders(listener.port())
                  .empty());
}

TEST(SocketOwners, APortsHoldersAreListedWithTheirUsers) {
  SKIP_WITHOUT_OTHER_USER();
  auto other = OtherUserSockets::listening();
  // The other process picks the port and reports it as text, hence the stoi below.
  const auto port = other->line("listening ");
  ASSERT_TRUE(port) << other->output();
  Listener own;
  Descriptor client(connectTo(own.port()));
  Descriptor accepted(own.accept_one());
  const std::uint16_t free = static_cast<std::uint16_t>(closed_port());
  for (const SourceCase& s : sources()) {
    SCOPED_TRACE(s.name);
    const LinuxSocketOwners owners(s.source);
    const auto others = owners.portHolders(static_cast<std::uint16_t>(std::stoi(*port)));
    EXPECT_TRUE(holds(others, kUnprivilegedUid, true));
    // Nobody connects to the other user's listener, so no second holder may show up.
    EXPECT_EQ(others.size(), 1u);
    // The listening socket and the accepted one share the port.
    const auto mine = owners.portHolders(static_cast<std::uint16_t>(own.port()));
    EXPECT_TRUE(holds(mine, geteuid(), true));
    // This is the accepted socket. The client's own end has a different local port and is not what
    // is found here.
    EXPECT_TRUE(holds(mine, geteuid(), false));
    EXPECT_TRUE(owners.portHolders(free).empty());
  }
}

// Each row gives addresses and ports in hex, then the state: 0A is listening, 01 established and
// 06 TIME-WAIT. Port 2711 is 10001 and D431 is 54321. Row 4 is malformed and must not spoil the
// rows before it.
TEST(SocketOwners, TheProcNetTablesAreReadInBothFamilies) {
  TempDir dir;
  // clang-format off
  dir.write("tcp",
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2711 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 100 0 0 10 0\n"
      "   1: 0100007F:2711 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 12 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:D431 0100007F:2711 01 00000000:00000000 00:00000000 00000000  1001        0 13 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:2712 0100007F:D432 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
      "   4: garbage\n");
  dir.write("tcp6",
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:D433 0000000000000000FFFF00000100007F:2711 01 00000000:00000000 00:00000000 00000000  1002        0 14 1 0 20 4 30 10 -1\n"
      "   1: 00000000000000000000000001000000:2713 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 15 1 0 100 0 0 10 0\n");
  // clang-format on
  const LinuxSocketOwners owners(Source::procNet, dir.path().string());
  struct Case {
    const char* shows;
    std::uint16_t port;
    std::vector<PortHolder> holders;
  };
  // For 0x2711, rows 0 and 1 of tcp match by local port. Row 2 has it only as the remote port, so
  // user 1001 appears under 0xD431 instead.
  const Case cases[] = {
      {"a listener and its accepted connection", 0x2711, {{1000, true}, {1000, false}}},
      {"a connecting end", 0xD431, {{1001, false}}},
      {"TIME-WAIT holds no port", 0x2712, {}},
      {"a mapped IPv6 socket", 0xD433, {{1002, false}}},
      {"an IPv6 listener", 0x2713, {{1003, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const auto holders = owners.portHolders(c.port);
    // Stops on a different count, since the loop indexes both lists. Order matters as well: the
    // listener comes first, as in the table.
    ASSERT_EQ(holders.size(), c.holders.size());
    for (std::size_t i = 0; i < holders.size(); ++i) {
      EXPECT_EQ(holders[i].uid, c.holders[i].uid) << i;
      EXPECT_EQ(holders[i].listening, c.holders[i].listening) << i;
    }
  }
}
