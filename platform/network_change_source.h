#pragma once
// What the network status watcher needs of the system: word that the
// machine's links, addresses or routes changed, and whether a host can be
// reached now. The interfaces are the watcher's; openRtnetlinkSource and
// UdpReachabilityProbe back them on Linux, and tests wrap or replace them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class NetworkChangeSource {
 public:
  enum class Wait { changed, timeout, woken };

  virtual ~NetworkChangeSource() = default;

  // Waits up to `timeoutMs` (-1: without a bound) for changes; a burst of
  // them counts once. Once wake() was called every wait returns `woken` at
  // once.
  virtual Wait wait(int timeoutMs) = 0;
  // Ends the current and every later wait; from any thread.
  virtual void wake() = 0;
};

// A route netlink socket on the link, address and route groups (IPv4 and
// IPv6). Throws std::system_error when the kernel refuses one.
std::unique_ptr<NetworkChangeSource> openRtnetlinkSource();

// Reachability in the bits of the design's reachability service; a probe
// sets only kReachable, the others keep their meaning for the watcher's rule.
namespace reachability {
// clang-format off
inline constexpr std::uint32_t kReachable             = 2;
inline constexpr std::uint32_t kConnectionRequired    = 4;
inline constexpr std::uint32_t kConnectionOnTraffic   = 8;
inline constexpr std::uint32_t kInterventionRequired  = 16;
inline constexpr std::uint32_t kConnectionOnDemand    = 32;
// clang-format on
}  // namespace reachability

class ReachabilityProbe {
 public:
  virtual ~ReachabilityProbe() = default;
  // The flags of `host` now; 0 when it cannot be reached. Never throws; one
  // caller at a time.
  virtual std::uint32_t flags(const std::string& host) = 0;
};

// Reachable when the host's name resolves within the bound and the system
// has a route to one of its addresses: a UDP socket connects to it (which
// sends nothing).
class UdpReachabilityProbe : public ReachabilityProbe {
 public:
  static constexpr std::chrono::milliseconds kResolveBound{5000};

  explicit UdpReachabilityProbe(std::chrono::milliseconds resolveBound = kResolveBound);
  // Waits for look-ups that outlived their bound.
  ~UdpReachabilityProbe() override;
  std::uint32_t flags(const std::string& host) override;

 private:
  struct Lookup;

  std::chrono::milliseconds resolveBound_;
  // Look-ups past their bound that the C library could not cancel.
  std::vector<std::unique_ptr<Lookup>> abandoned_;
};

}  // namespace platform
