/*
 * Answers host queries through the engine's local host functions, reading the shared options word
 * at each call.
 */
#include "transferlib/network_info_provider.h"

#include "transferlib/engine/local_host.h"

namespace Brevanto::Dvt {

std::string NetworkInfoProvider::getHostName() { return localHostName(); }

NetworkConnectionInfo NetworkInfoProvider::getNetworkInfo() {
  return localNetworkInfo(options_.load());
}

}  // namespace Brevanto::Dvt
