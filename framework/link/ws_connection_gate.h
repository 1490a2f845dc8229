#pragma once
// Decides right after a listener accepts a TCP connection, before any TLS
// work, whether the peer may go on: how many connections one peer address
// and the listener as a whole may hold at once, and how many new connections
// one address may open over a time window (a token bucket: `newPerWindow` at
// once, refilled evenly over `window`). A local process must not be able to
// exhaust the process's descriptors with connections or half-done
// handshakes.
//
// A peer whose user is known (its socket lies on this machine) counts as
// that user, whatever loopback address it binds, apart from every other
// user. Other addresses count as the server's limits count them: an
// IPv4-mapped IPv6 address as IPv4, IPv6 by its /64, all of 127.0.0.0/8 as
// one host. Safe to use from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "framework/link/agent_command.h"

struct WSConnectionLimits {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Connections one peer (its user, or its address while the user is not
  // known) holds at once, handshakes included. The user program keeps one,
  // the launcher opens one at a time; many browser tabs stay far below.
  std::size_t perAddress = 64;
  // Connections of the listener at once: two peers at their cap and still
  // far below the process's 1024 descriptors.
  std::size_t total = 128;
  // New connections per peer within `window`: the clients reconnect at most
  // every few seconds.
  std::size_t newPerWindow = 60;
  std::chrono::milliseconds window{10000};
  // From the TCP accept to the open WebSocket (TLS and opening handshake);
  // both take milliseconds on the local host.
  std::chrono::milliseconds handshakeBound{10000};
  // The largest frame a client may send.
  std::size_t maxMessageBytes = kMaxLinkMessageBytes;
  // The monotonic clock of the rate limit; steady_clock when empty.
  Clock now;
};

class WSConnectionGate {
 public:
  enum class Verdict { admitted, addressFull, listenerFull, tooFast, tooManyAddresses };

  explicit WSConnectionGate(WSConnectionLimits limits);
  ~WSConnectionGate();
  WSConnectionGate(const WSConnectionGate&) = delete;
  WSConnectionGate& operator=(const WSConnectionGate&) = delete;

  // A ticket that holds the connection's place until it is dropped (it may
  // outlive the gate), or null with the reason in `verdict`. `owner` is the
  // user of the connecting socket when it is known.
  std::shared_ptr<void> admit(const std::string& address, Verdict& verdict,
                              std::optional<uid_t> owner = std::nullopt);

  // Why a connection was refused, for the log.
  static const char* describe(Verdict verdict);
  // The name under which a peer counts.
  static std::string keyOf(const std::string& address, std::optional<uid_t> owner = std::nullopt);

  const WSConnectionLimits& limits() const { return limits_; }
  // The time on the gate's clock.
  std::chrono::steady_clock::time_point now() const;

 private:
  struct State;

  const WSConnectionLimits limits_;
  std::shared_ptr<State> state_;
};
