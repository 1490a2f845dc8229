/*
 * Answers which processes of this installation run under a given name. Each question scans the
 * process table anew and nothing is cached; isRunning is getPids with the list reduced to empty or
 * not. The install folder is resolved once, in the constructor, and each process is compared with
 * that form.
 */
#include "framework/process_control/linux_process_finder.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/process_table.h"

namespace {

namespace fs = std::filesystem;

// The folder as /proc shows program files: links resolved, no trailing "/".
fs::path resolvedFolder(const fileops::FilePath& folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(folder.getStdPath(), ec);
  if (ec) resolved = folder.getStdPath().lexically_normal();
  // "/opt/app/" ends in an empty component that no program path has at that place, so liesIn would
  // reject everything; this makes it "/opt/app".
  if (!resolved.has_filename() && resolved.has_parent_path()) resolved = resolved.parent_path();
  return resolved;
}

bool liesIn(const fs::path& file, const fs::path& folder) {
  if (folder.empty() || !file.is_absolute()) return false;
  // Compares whole components: "/opt/app" does not hold "/opt/app2/run", because "app" and "app2"
  // differ. Something of the file must be left over, so the folder does not lie in itself.
  auto [inFolder, inFile] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return inFolder == folder.end() && inFile != file.end();
}

bool matches(const platform::ProcessRecord& process, const std::string& name,
             const fs::path& installFolder) {
  const uid_t user = ::getuid();
  if (process.realUid != user || process.effectiveUid != user) return false;
  if (!liesIn(process.executable, installFolder)) return false;
  // The first argument may be a full path, so only its last part counts. It can replace the name
  // of the program file, but not its place in the install folder, which is checked above.
  return process.executable.filename() == name ||
         fs::path(process.firstArgument).filename() == name;
}

}  // namespace

LinuxProcessFinder::LinuxProcessFinder(const fileops::FilePath& installFolder)
    : installFolder_(resolvedFolder(installFolder)) {}

bool LinuxProcessFinder::isRunning(const fileops::FilePath& name) const {
  return !getPids(name).empty();
}

std::vector<pid_t> LinuxProcessFinder::getPids(const fileops::FilePath& name) const {
  const std::string text = name.toString();
  if (logger_->isEnabled(logger::TRACE)) {
    logger_->trace("getting pid for app \"", text, "\". Looking for process name \"", text,
                   "\" in ", installFolder_.string());
  }
  std::vector<pid_t> found;
  // An empty name would equal the file name of an empty first argument and so match by accident.
  if (text.empty()) return found;
  for (pid_t pid : platform::listProcessIds()) {
    // A listed process can end before it is read; it then yields no record and is left out.
    auto process = platform::readProcess(pid);
    if (process && matches(*process, text, installFolder_)) found.push_back(pid);
  }
  return found;
}
