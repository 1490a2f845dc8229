#pragma once
// A machine described by the test: its id, network interfaces and kernel
// name, for the machine identity's rules. Header only.

#include <optional>
#include <string>
#include <vector>

#include "platform/machine_facts.h"

namespace brevanto::test {

class FakeMachineFacts : public platform::MachineFacts {
 public:
  std::string id;
  std::optional<std::vector<platform::NetworkInterface>> interfaces = std::vector<platform::NetworkInterface>{};
  std::optional<platform::SystemName> name = platform::SystemName{"Linux", "6.1.0-18-amd64", "x86_64"};

  std::string machineId() const override { return id; }
  std::optional<std::vector<platform::NetworkInterface>> networkInterfaces() const override { return interfaces; }
  std::optional<platform::SystemName> systemName() const override { return name; }
};

}  // namespace brevanto::test
