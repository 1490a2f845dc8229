/*
 * Works out the user's base folders from the environment, with the password database as the last
 * source for the home folder. The variables are read again at each call, and no folder is created
 * here. An XDG variable that counts is used without looking up the home folder, so a missing home
 * raises an error only when a default path needs it.
 */
#include "platform/xdg_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {
namespace {

// An XDG variable counts only when it holds an absolute path; a relative one
// is invalid and ignored.
std::filesystem::path absoluteFromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return std::filesystem::path(value);
}

std::filesystem::path homeFromPasswd() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggestion; 16384 bytes are used then.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives result 0 with `found` null, so both are checked. The strings lie
  // in `buffer`, and the path must be built before it goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return {};
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::filesystem::path homeFolder() {
  std::filesystem::path home = absoluteFromEnv("HOME");
  if (home.empty()) home = homeFromPasswd();
  if (home.empty()) throw std::runtime_error("cannot determine the home folder: HOME is not set");
  return home;
}

std::filesystem::path stateHome() {
  std::filesystem::path state = absoluteFromEnv("XDG_STATE_HOME");
  if (!state.empty()) return state;
  return homeFolder() / ".local" / "state";
}

std::filesystem::path configHome() {
  std::filesystem::path config = absoluteFromEnv("XDG_CONFIG_HOME");
  if (!config.empty()) return config;
  return homeFolder() / ".config";
}

std::filesystem::path dataHome() {
  std::filesystem::path data = absoluteFromEnv("XDG_DATA_HOME");
  if (!data.empty()) return data;
  return homeFolder() / ".local" / "share";
}

std::filesystem::path productLogFolder() { return stateHome() / "Brevanto" / "logs"; }

}  // namespace platform
