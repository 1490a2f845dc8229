#pragma once
// Where path expansion finds the process environment (the home folder for
// "~"). The interface is the callers'; LinuxAppPathResolver answers from the
// process environment.

#include <string>

class IAppPathResolver {
 public:
  virtual ~IAppPathResolver() = default;

  // The variable's value; empty when it is unset or set to the empty text.
  virtual std::string getEnvironmentVariable(const std::string& name) const = 0;

  // Not supported: always throws std::logic_error "not implemented".
  virtual std::string resolve(const std::string& path) const = 0;
};
