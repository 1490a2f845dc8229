/*
 * Reads the machine's facts straight from system files, getifaddrs and uname, with nothing kept
 * between calls. Failure to list interfaces or to name the system gives nullopt, which callers can
 * tell from an empty list. Files that cannot be read count as empty.
 */
#include "platform/machine_facts.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>

namespace platform {

namespace {

std::string trimmed(const std::string& text) {
  const char* const space = " \t\r\n";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  // For " ab\n" first is 1 and the last kept position 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string firstLineOf(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return trimmed(line);
}

}  // namespace

std::string LinuxMachineFacts::machineId() const {
  std::string id = firstLineOf("/etc/machine-id");
  if (id.empty()) id = firstLineOf("/sys/class/dmi/id/product_uuid");
  return id;
}

std::optional<std::vector<NetworkInterface>> LinuxMachineFacts::networkInterfaces() const {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetworkInterface> found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs gives an entry per address, and some without one. Only the AF_PACKET entry
    // carries the hardware address, so IPv4 and IPv6 entries are passed over.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Also keeps the six-byte copy below within what the entry holds.
    if (link->sll_halen != 6) continue;
    NetworkInterface interface;
    interface.name = entry->ifa_name;
    interface.index = static_cast<unsigned>(link->sll_ifindex);
    interface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    // With an error code a failed look-up counts as not physical; a throw here would skip
    // freeifaddrs.
    std::error_code error;
    interface.physical =
        std::filesystem::exists(std::filesystem::path("/sys/class/net") / interface.name / "device", error);
    std::copy(link->sll_addr, link->sll_addr + 6, interface.address.begin());
    found.push_back(interface);
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<SystemName> LinuxMachineFacts::systemName() const {
  utsname name{};
  if (::uname(&name) != 0) return std::nullopt;
  return SystemName{name.sysname, name.release, name.machine};
}

}  // namespace platform
