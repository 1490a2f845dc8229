#pragma once
// The machine identity on Linux:
// - OS version: the kernel's system name and release ("Linux 6.1.0-18-amd64"),
//   empty when uname fails;
// - architecture: "x64" for x86_64, "arm64" for aarch64, else uname's text;
// - MAC address: the six bytes of the primary interface (the physical,
//   non-loopback interface of lowest index with a non-zero address) as
//   lower-case hexadecimal pairs joined by dots; "0x00000005" when there is
//   none and "NotFound" when the interfaces cannot be listed;
// - serial number: derived from the machine id with a keyed hash, as the
//   machine id itself must not leave the machine; the same on every call and
//   in every program, 32 hexadecimal digits, empty without a machine id.

#include <memory>
#include <string>

#include "platform/machine_facts.h"
#include "platform/os_config_interface.h"

class LinuxConfigChecker : public OSConfigInterface {
 public:
  // A checker over this machine.
  static std::shared_ptr<OSConfigInterface> create();

  explicit LinuxConfigChecker(std::shared_ptr<const platform::MachineFacts> facts);

  std::string getOsVersion() const override;
  std::string getArchitecture() const override;
  std::string getMacAddress() const override;
  std::string getSerialNumber() const override;

 private:
  std::shared_ptr<const platform::MachineFacts> facts_;
};
