#pragma once
// The engine's own answers about the local host, which the library's default
// host-information provider gives.

#include <cstdint>
#include <string>

#include "transferlib/network_connection_info.h"

namespace Brevanto::Dvt {

// The host name, lower case and completed with the resolver's domain when it
// has no dot; empty when the system has no name.
std::string localHostName();
// The interface that carries the host's address; eight empty texts when there
// is none. `options`: the engine's netinfo option bits.
NetworkConnectionInfo localNetworkInfo(uint32_t options);

}  // namespace Brevanto::Dvt
