#pragma once
// What the system tells about the machine: its id, its network interfaces and
// the kernel's name, release and architecture. The machine identity is built
// from these; a test gives its own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct NetworkInterface {
  std::string name;
  unsigned index = 0;
  bool loopback = false;
  bool physical = false;  // backed by a device: not a bridge, tunnel or virtual pair
  std::array<std::uint8_t, 6> address{};
};

struct SystemName {
  std::string system;   // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64"
};

class MachineFacts {
 public:
  virtual ~MachineFacts() = default;
  // The machine id as stored, without surrounding white space; empty when
  // there is none.
  virtual std::string machineId() const = 0;
  // The interfaces with a six-byte hardware address; nothing when they
  // cannot be listed.
  virtual std::optional<std::vector<NetworkInterface>> networkInterfaces() const = 0;
  virtual std::optional<SystemName> systemName() const = 0;
};

// /etc/machine-id (else the DMI product UUID when readable), getifaddrs and
// uname.
class LinuxMachineFacts : public MachineFacts {
 public:
  std::string machineId() const override;
  std::optional<std::vector<NetworkInterface>> networkInterfaces() const override;
  std::optional<SystemName> systemName() const override;
};

}  // namespace platform
