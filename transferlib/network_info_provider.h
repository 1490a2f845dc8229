#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "transferlib/network_connection_info.h"

namespace Brevanto::Dvt {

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
