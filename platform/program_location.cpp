/*
 * Resolves the /proc/self/exe link afresh at each call; an error gives an empty path, not an
 * exception.
 */
#include "platform/program_location.h"

#include <system_error>

namespace platform {

std::filesystem::path LinuxProgramLocation::executablePath() const {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace platform
