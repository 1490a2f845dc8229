#pragma once
// The machine the program runs on, as requests, messages and stored data
// describe it: operating-system version, processor architecture, the primary
// network interface's hardware address and a serial number. Nothing is
// cached; every call asks the system again.

#include <string>

class OSConfigInterface {
 public:
  virtual ~OSConfigInterface() = default;
  virtual std::string getOsVersion() const = 0;
  virtual std::string getArchitecture() const = 0;
  virtual std::string getMacAddress() const = 0;
  virtual std::string getSerialNumber() const = 0;
};
