#pragma once
// The operating system's own name for itself, from os-release(5): what the
// programs tell the portal they run on, beside the kernel's name.

#include <string>

namespace platform {

// NAME and VERSION_ID of the file ("Debian GNU/Linux 12"), or PRETTY_NAME
// when NAME is missing; quotes and escapes resolved, control characters and
// parentheses dropped. Empty when the file cannot be read or names nothing.
std::string osReleaseName(const std::string& path);
// The same of /etc/os-release, else of /usr/lib/os-release.
std::string osReleaseName();

}  // namespace platform
