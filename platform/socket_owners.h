#pragma once
// Which user owns a TCP socket of this machine (of this network namespace):
// the user who created it. The product's local listeners ask, right after an
// accept, whose program holds the connecting end, and refuse every other
// user's before any TLS work; the transfer client asks whose socket holds the
// link port it cannot bind, to tell an earlier run of its own from another
// user's program.
//
// On Linux the answer comes from sock_diag (NETLINK_SOCK_DIAG, inet_diag:
// the connecting end looked up by its four addresses and ports), or from
// /proc/net/tcp and /proc/net/tcp6 where that netlink family is missing.
// Every call reads afresh; safe from any thread.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A TCP socket bound to a local port.
struct PortHolder {
  uid_t uid = 0;
  bool listening = false;
};

class SocketOwners {
 public:
  virtual ~SocketOwners() = default;

  // The owner of the socket at the other end of the connected TCP socket
  // `socket`, when that end lies on this machine; nothing when it is not
  // found (a peer elsewhere, an end already closed, no source readable).
  virtual std::optional<uid_t> peerOwner(int socket) const = 0;
  // The TCP sockets of either family whose local port is `port`, on any
  // local address and in any state that keeps a port bound (not TIME-WAIT).
  virtual std::vector<PortHolder> portHolders(std::uint16_t port) const = 0;
};

class LinuxSocketOwners : public SocketOwners {
 public:
  enum class Source {
    // sock_diag when the kernel answers it (tried once), else /proc/net.
    automatic,
    sockDiag,
    procNet,
  };

  // `procNet` is the folder that holds "tcp" and "tcp6".
  explicit LinuxSocketOwners(Source source = Source::automatic, std::string procNet = "/proc/net");

  std::optional<uid_t> peerOwner(int socket) const override;
  std::vector<PortHolder> portHolders(std::uint16_t port) const override;

  // Whether the kernel answers sock_diag requests for TCP.
  static bool sockDiagAnswers();

 private:
  bool useSockDiag() const;

  const Source source_;
  const std::string procNet_;
};

}  // namespace platform
