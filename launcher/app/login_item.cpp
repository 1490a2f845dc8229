/*
 * Writes or removes one desktop entry in the user's autostart folder. The text is built whole,
 * written to a hidden file beside the entry and renamed over it, so a reader sees the old entry or
 * the new one, never a part.
 */
#include "launcher/app/login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace login_item {

namespace fs = std::filesystem;

fs::path autostartFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is ignored, as the XDG rules ask.
  if (config != nullptr && config[0] == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".config" / "autostart";
}

std::string quoteExecArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    // The desktop entry format escapes these inside quotes; a backslash is
    // doubled once more by the string escaping of the key's value.
    if (c == '"' || c == '`' || c == '$') {
      // Two backslashes go out, so $ is stored as \\$; reading the string gives \$, and unquoting
      // gives $.
      quoted += "\\\\";
    } else if (c == '\\') {
      // Three here and the character itself below make four, which the two readings halve to two
      // and then one.
      quoted += "\\\\\\";
    }
    quoted += c;
  }
  return quoted + "\"";
}

std::string entryText(const fs::path& launcher) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Brevanto App\n"
         "Comment=Keeps Brevanto running\n"
         "Exec=" +
         quoteExecArgument(launcher.string()) +
         " --checkRunning\n"
         "Icon=brevanto\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool setEnabled(const fs::path& launcher, bool enable, std::string& error) {
  const fs::path folder = autostartFolder();
  const fs::path entry = folder / kEntryName;
  std::error_code ec;
  if (!enable) {
    // Removing an entry that does not exist is no error, so disabling twice succeeds.
    fs::remove(entry, ec);
    if (ec) error = "cannot remove " + entry.string() + ": " + ec.message();
    return !ec;
  }
  fs::create_directories(folder, ec);
  if (ec) {
    error = "cannot create " + folder.string() + ": " + ec.message();
    return false;
  }
  const std::string text = entryText(launcher);
  const fs::path temporary = folder / (std::string(".") + kEntryName + ".new");
  // A leftover of an interrupted write would make the O_EXCL open fail. A failed removal shows up
  // there, so `ec` is not checked.
  fs::remove(temporary, ec);
  // A fresh file, never through a link at its name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + temporary.string() + ": " + std::strerror(errno);
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  // The order matters: rename is reached only after a full write and a good close, so a short
  // write never replaces a working entry.
  if (!written || !closed || ::rename(temporary.c_str(), entry.c_str()) != 0) {
    error = "cannot write " + entry.string() + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace login_item
