/*
 * Turns the kernel's text files under /proc into process records. A directory scan yields the ids;
 * for one id the reader takes stat, then status, then the exe link and cmdline, and gives no
 * record when either of the first two cannot be parsed. Nothing is kept between calls, so an id
 * from the scan may be gone by the time it is read.
 */
#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace platform {

namespace {

std::string procPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The whole of a small /proc file; empty when it cannot be read.
std::string readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    // Reads until end of file or an error; either one keeps what came before. Appending by length
    // preserves the NULs that cmdline holds between arguments.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool parsePid(const char* text, pid_t* pid) {
  // Demanding a leading 1 to 9 shuts out the blanks, signs and zeros that strtol would accept. A
  // name such as "self" fails here, "12ab" at the end check below.
  if (*text < '1' || *text > '9') return false;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

// The state letter and the process group from /proc/<pid>/stat. The command
// name before them may hold blanks and parentheses, so reading starts after
// the last ')'.
bool readStat(pid_t pid, char* state, pid_t* group) {
  const std::string stat = readProcFile(procPath(pid, "stat"));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // For "7 (a) b) S 1 7 ..." the rest is " S 1 7 ...", which gives state S, parent 1 and group 7.
  std::istringstream fields(stat.substr(close + 1));
  long parent = 0;
  long processGroup = 0;
  if (!(fields >> *state >> parent >> processGroup)) return false;
  *group = static_cast<pid_t>(processGroup);
  return true;
}

bool readUids(pid_t pid, uid_t* real, uid_t* effective) {
  std::istringstream lines(readProcFile(procPath(pid, "status")));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Uid:")) continue;
    // The real id comes first and the effective one second; the ids after them are ignored.
    std::istringstream fields(line.substr(4));
    unsigned long r = 0;
    unsigned long e = 0;
    if (!(fields >> r >> e)) return false;
    *real = static_cast<uid_t>(r);
    *effective = static_cast<uid_t>(e);
    return true;
  }
  return false;
}

// A program file deleted or replaced while it runs reads as "<path> (deleted)".
std::filesystem::path readExecutable(pid_t pid) {
  static constexpr std::string_view kDeleted = " (deleted)";
  std::error_code ec;
  std::string path = std::filesystem::read_symlink(procPath(pid, "exe"), ec).string();
  if (ec) return {};
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

std::vector<pid_t> listProcessIds() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    if (parsePid(entry->d_name, &pid)) pids.push_back(pid);
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<ProcessRecord> readProcess(pid_t pid) {
  ProcessRecord record;
  record.pid = pid;
  char state = 0;
  // A zombie still has a readable stat file, so its state letter has to rule it out.
  if (!readStat(pid, &state, &record.processGroup) || state == 'Z' || state == 'X')
    return std::nullopt;
  if (!readUids(pid, &record.realUid, &record.effectiveUid)) return std::nullopt;
  record.executable = readExecutable(pid);
  const std::string arguments = readProcFile(procPath(pid, "cmdline"));
  // Arguments are separated by NULs: "cat\0-n\0" gives "cat". An unreadable exe link or cmdline
  // leaves its field empty but keeps the record.
  record.firstArgument = arguments.substr(0, arguments.find('\0'));
  return record;
}

bool hasEnded(pid_t pid) {
  char state = 0;
  pid_t group = 0;
  return !readStat(pid, &state, &group) || state == 'Z' || state == 'X';
}

}  // namespace platform
