/*
 * Finds xdg-open on the PATH and starts it detached with the location, and holds the two checks
 * for locations. open() does not run these checks itself: callers pass it what existingFolder
 * returned or an address isOpenableWebAddress accepted. True from open() means the program was
 * started, not that the location was shown.
 */
#include "user/ui/desktop_opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <sstream>

#include "platform/process_spawn.h"

namespace ui {

namespace {

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr && *path != '\0' ? path
                                                             : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // A shell takes an empty PATH entry as the current folder; skipping it keeps such an entry
    // from picking up a program there.
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool XdgDesktopOpener::open(const std::string& location) {
  auto logger = logger::getLogger("DesktopOpener");
  const std::string program = findProgram("xdg-open");
  if (program.empty()) {
    if (logger->isEnabled(logger::ERROR)) logger->error("no xdg-open: ", location, " not opened");
    return false;
  }
  try {
    platform::spawnDetached(program, {location});
    platform::reapEndedPrograms();
    return true;
  } catch (const std::exception& e) {
    if (logger->isEnabled(logger::ERROR)) logger->error(location, " not opened: ", e.what());
    return false;
  }
}

std::string existingFolder(const std::string& path) {
  if (path.empty()) return {};
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  struct stat status {};
  // Asked of the resolved path, so the folder checked is the one returned, with links and ".."
  // already worked out.
  if (::stat(resolved, &status) != 0 || !S_ISDIR(status.st_mode)) return {};
  return resolved;
}

bool isOpenableWebAddress(const std::string& address, bool allowHttp) {
  std::string rest;
  if (startsWith(address, "https://")) {
    rest = address.substr(8);
  } else if (allowHttp && startsWith(address, "http://")) {
    rest = address.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return false;
  for (const char c : address) {
    // As a signed char, a byte from 0x80 up would be negative and count as a control character;
    // unsigned, the bytes of UTF-8 text pass.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace ui
