/*
 * Runs copies of a stub program as real child processes and reads their condition back from the
 * kernel. StubInstall lays out the copies, start_stub launches one and returns its pid once /proc
 * shows the right program, and the other functions take that pid or search /proc for children. The
 * pid is the one link between the calls; nothing is remembered here. ending_signal collects the
 * child, after which its /proc entry is gone and the number may be reused, so other questions
 * about a pid belong before that call.
 */
#include "tests/support/stub_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/tied_process.h"
#include "tests/support/unprivileged.h"
#include "tests/support/wait.h"

namespace brevanto::test {

namespace {

namespace fs = std::filesystem;

// An entry that cannot be read, as when the process is gone, comes back as empty text. The callers
// below test for that instead of catching errors.
std::string proc_file(pid_t pid, const char* entry) {
  return TempDir::read("/proc/" + std::to_string(pid) + "/" + entry);
}

// The colon is part of the match, so a field whose name merely begins the same is passed over. The
// value keeps its leading tab, which strtoull skips.
std::string status_field(pid_t pid, const std::string& field) {
  std::istringstream lines(proc_file(pid, "status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
  }
  return {};
}

// SigIgn is a hexadecimal mask with signal n at bit n - 1: SIGTERM is 15, so a mask of 4000 has it
// ignored. A missing field parses as 0, which reads as not ignored.
bool ignores_sigterm(pid_t pid) {
  unsigned long long mask = std::strtoull(status_field(pid, "SigIgn").c_str(), nullptr, 16);
  return mask & (1ull << (SIGTERM - 1));
}

}  // namespace

fs::path stub_program() { return BREVANTO_PROCESS_STUB; }

StubInstall::StubInstall(std::string programs) : programs_(std::move(programs)) {
  fs::create_directories(bin());
  // mkdtemp makes the prefix 0700 and the umask may narrow the folder below it, so both are opened
  // explicitly; otherwise a stub started as nobody could not be reached.
  for (const fs::path& folder : {prefix(), bin()}) fs::permissions(folder, fs::perms(0755));
}

fs::path StubInstall::add(const std::string& name, const fs::path& program) const {
  fs::path copy = bin() / name;
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms(0755));
  return copy;
}

pid_t start_stub(const fs::path& program, const StubStart& how) {
  ProgramStart start;
  if (how.as_nobody) {
    // setpriv's own command line comes first in the arguments; the "--" ends its options, so the
    // stub's options are not taken for setpriv's.
    start.arguments = tied_setpriv(kUnprivilegedUid, kUnprivilegedGid);
    start.arguments.push_back("--");
  }
  const bool wrapped = !start.arguments.empty();
  start.arguments.push_back(how.first_argument.empty() ? program.string() : how.first_argument);
  start.arguments.insert(start.arguments.end(), how.arguments.begin(), how.arguments.end());
  // With setpriv in front, setpriv looks the program up by its first argument.
  if (!wrapped) start.program = program.string();
  start.own_session = how.own_session;
  if (!how.output.empty()) start.open(STDOUT_FILENO, how.output).dup(STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (const int rc = start_tied(start, pid); rc != 0) {
    ADD_FAILURE() << "cannot start " << start.arguments[0] << ": " << strerror(rc);
    return -1;
  }
  bool ignoring =
      std::find(how.arguments.begin(), how.arguments.end(), "--ignore-term") != how.arguments.end();
  // The program file is swapped in before the kernel sets the new argument
  // area, and until then cmdline reads empty: a finder that matches argv[0]
  // would miss the process. Ready is both.
  bool ready = wait_until([&] {
    // While setpriv still runs, the link names setpriv, so this also waits for its exec. The paths
    // are compared as text: `program` must be written as the kernel reports it, absolute and
    // without symlinks.
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == program && !proc_file(pid, "cmdline").empty() &&
           (!ignoring || ignores_sigterm(pid));
  });
  if (!ready) {
    ADD_FAILURE() << "process " << pid << " did not come to run " << program;
    return -1;
  }
  return pid;
}

bool is_running(pid_t pid) {
  std::string stat = proc_file(pid, "stat");
  // The name in parentheses may itself hold a ')', so the last one counts. In "42 (stub) Z 1" it
  // is at index 8 and the state at index 10. Empty text has none and reads as not running.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// A zombie counts as ended, so this needs no waitpid. False means the wait's bound ran out.
bool wait_ended(pid_t pid) {
  return wait_until([&] { return !is_running(pid); });
}

int ending_signal(pid_t pid) {
  // WNOHANG yields 0 for a child still running and -1 for a process that is no child; both keep
  // the wait going. Success consumes the status, so asking again for the same child waits out the
  // bound and returns 0.
  int status = 0;
  // A grandchild that ended before its parent becomes ours (as the PID
  // namespace's first process) only once that parent ended too: until then
  // it reads as ended, but is not yet ours to collect.
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return 0;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

std::vector<pid_t> running_children() {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = proc_file(pid, "stat");
    const auto close = stat.rfind(')');
    // A process can end between the listing and this read; its stat is then empty and it is
    // skipped.
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == getpid() && state != 'Z' && state != 'X') children.push_back(pid);
  }
  return children;
}

std::string threads_of(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ostringstream out;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    // "tid (name) state ... utime stime ...": the name may hold blanks.
    const std::string stat = TempDir::read(task.path() / "stat");
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    // Fields count from the state, the third in stat, so utime (14th) is index 11 and stime (15th)
    // index 12. With 100 ticks a second, 250 and 50 ticks make 3 s.
    if (fields.size() < 13) continue;
    const double seconds = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    std::string wchan = TempDir::read(task.path() / "wchan");
    if (wchan.empty() || wchan == "0") wchan = "-";
    out << task.path().filename().string() << " " << stat.substr(open, close - open + 1) << " "
        << fields[0] << " " << seconds << " s in " << wchan << "\n";
  }
  const std::string lines = out.str();
  return lines.empty() ? "(no threads: the process is gone)\n" : lines;
}

std::vector<std::string> arguments_of(pid_t pid) {
  // A process found running has its program file swapped in before the
  // kernel sets the argument area, and until then cmdline reads empty.
  std::string text;
  wait_until([&] {
    text = proc_file(pid, "cmdline");
    // An ended process stops the wait too, and the result is then empty.
    return !text.empty() || !is_running(pid);
  });
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // Each argument ends with a NUL: "stub\0--ignore-term\0" has 19 bytes, gives two arguments and
  // leaves `start` at 19, so no empty one follows. Empty arguments in between are kept.
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

}  // namespace brevanto::test
