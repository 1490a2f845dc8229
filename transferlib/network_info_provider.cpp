#include "transferlib/network_info_provider.h"

#include "transferlib/engine/engine_process.h"

namespace Brevanto::Dvt {

std::string NetworkInfoProvider::getHostName() { return EngineProcess::localHostName(); }

NetworkConnectionInfo NetworkInfoProvider::getNetworkInfo() {
  return EngineProcess::localNetworkInfo(options_.load());
}

}  // namespace Brevanto::Dvt
