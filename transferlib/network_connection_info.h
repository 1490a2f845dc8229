#pragma once

#include <array>
#include <cstddef>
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

}  // namespace Brevanto::Dvt
