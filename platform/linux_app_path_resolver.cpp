/*
 * Looks a variable up in the process environment; an unset one comes back as an empty string, not
 * a null.
 */
#include "platform/linux_app_path_resolver.h"

#include <cstdlib>
#include <stdexcept>

std::string LinuxAppPathResolver::getEnvironmentVariable(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

std::string LinuxAppPathResolver::resolve(const std::string&) const {
  throw std::logic_error("not implemented");
}
