#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Brevanto::Dvt {

// What the local machine reports about itself when a transfer connects: host
// name, address, hardware address, machine type, system and interface.
class NetworkConnectionInfo {
 public:
  enum Index : size_t {
    HostName = 0,
    IpAddress = 1,
    MacAddress = 2,
    MachineType = 3,
    OsName = 4,
    OsVersion = 5,
    InterfaceName = 6,
    Reserved = 7,  // always empty
    Count = 8,
  };

  virtual ~NetworkConnectionInfo() = default;

  const std::string& get(Index index) const { return texts_.at(index); }
  void set(Index index, std::string text) { texts_.at(index) = std::move(text); }

 private:
  std::array<std::string, Count> texts_;
};

// The process's source of host information for the engine's log-on and the
// transfer logs and statistics, shared by every transfer. The options word
// holds the engine's netinfo option bits, a hint for one call: two threads
// flipping it at once may leave either value, so it is atomic but not locked.
class NetworkInfoProvider {
 public:
  NetworkInfoProvider() = default;
  virtual ~NetworkInfoProvider() = default;

  // Lower case, completed with the resolver's domain when it has no dot;
  // empty when the system has no name.
  virtual std::string getHostName();
  // Eight empty texts when the engine finds no IPv4 interface for the host.
  virtual NetworkConnectionInfo getNetworkInfo();
  virtual uint32_t getOptions() const { return options_.load(); }
  virtual void setOptions(uint32_t options) { options_.store(options); }

 private:
  std::atomic<uint32_t> options_{0};
};

}  // namespace Brevanto::Dvt
