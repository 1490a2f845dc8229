/*
 * Answers for the host's name and its network interface by copying fixed-size text buffers into
 * strings. Both functions report failure through an empty result, so callers test for empty text.
 * They keep no state between calls and ask the system again each time.
 */
#include "transferlib/engine/local_host.h"

#include <unistd.h>

#include <cstring>

#include "engine/runtime/localnet.h"
#include "engine/runtime/netinfo.h"
#include "engine/runtime/token.h"

namespace Brevanto::Dvt {
namespace {

// A field of the engine's record, which is terminated unless it was filled to the brim.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

std::string localHostName() {
  char host[128] = {};
  // The last byte is held back and stays zero, so a name cut off by gethostname still ends inside
  // the buffer.
  if (gethostname(host, sizeof host - 1) != 0) return {};
  std::string name = fieldText(host);
  if (name.find('.') == std::string::npos) {
    char domain[128] = {};
    int size = static_cast<int>(sizeof domain);
    if (get_resolv_domain(domain, &size) && domain[0] != '\0')
      name.append(".").append(fieldText(domain));
  }
  // Drops the final dot of a fully qualified name: Alpha with domain example.com. ends up as
  // alpha.example.com.
  if (!name.empty() && name.back() == '.') name.pop_back();
  str_to_lower(name.data(), static_cast<int>(name.size()));
  return name;
}

NetworkConnectionInfo localNetworkInfo(uint32_t options) {
  local_network_info block;
  std::memset(&block, 0, sizeof block);
  // Other option bits are dropped here.
  if (options & NETINFO_OPT_SKIP_IPLOOKUP) block.options |= NETINFO_OPT_SKIP_IPLOOKUP;
  NetworkConnectionInfo info;
  if (!get_local_network_info(&block, nullptr, nullptr)) return info;
  using I = NetworkConnectionInfo;
  info.set(I::IpAddress, fieldText(block.ip_address));
  info.set(I::HostName, fieldText(block.host_name));
  info.set(I::MacAddress, fieldText(block.mac_address));
  info.set(I::InterfaceName, fieldText(block.interface_name));
  info.set(I::MachineType, fieldText(block.architecture));
  info.set(I::OsName, fieldText(block.os_name));
  info.set(I::OsVersion, fieldText(block.os_version));
  info.set(I::Reserved, std::string());
  return info;
}

}  // namespace Brevanto::Dvt
