#include "tests/support/child_test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/tied_process.h"
#include "tests/support/wait.h"

extern char** environ;

namespace brevanto::test {

namespace {

// Below ctest's own time-out, so a hung child is reported, not the whole program.
constexpr std::chrono::seconds kChildBound{540};

std::string this_program() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(buffer, static_cast<size_t>(n));
}

bool wait_bounded(pid_t pid, int* status, std::chrono::milliseconds bound) {
  bool ended = wait_until([&] { return waitpid(pid, status, WNOHANG) == pid; }, bound);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
  }
  return ended;
}

}  // namespace

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

ChildTestResult run_current_test_in_child(const ChildTestRun& run) {
  ChildTestResult result;
  const std::string name = current_test_name();
  TempDir dir;
  const std::string log = (dir / "output.log").string();

  std::vector<std::string> args = run.wrapper;
  args.push_back(run.program.empty() ? this_program() : run.program);
  args.push_back("--gtest_filter=" + name);
  args.push_back("--gtest_color=no");
  // The run's variables replace inherited ones of the same name: a lookup
  // finds the first, so an inherited TMPDIR the child cannot enter would win.
  ProgramStart how;
  how.arguments = args;
  how.environment = run.environment;
  auto set_by_run = [&run](const char* entry) {
    const char* equals = strchr(entry, '=');
    std::string_view name(entry, equals ? static_cast<std::size_t>(equals - entry) : strlen(entry));
    for (const std::string& own : run.environment)
      if (own.size() > name.size() && own[name.size()] == '=' &&
          own.compare(0, name.size(), name) == 0)
        return true;
    return false;
  };
  for (char** e = environ; *e; e++)
    if (!set_by_run(*e)) how.environment->emplace_back(*e);
  how.open(1, log, O_WRONLY | O_CREAT | O_TRUNC, 0644).dup(1, 2);
  how.working_dir = run.working_dir;
  // A session of its own, as the product's programs have: where the system
  // shares processor time by session, the test and the servers it starts
  // are not crowded out by whatever else runs in the caller's session.
  how.own_session = true;
  // The wrapper is looked up on PATH.
  pid_t pid;
  if (const int rc = start_tied(how, pid); rc != 0) {
    result.output = "cannot start " + args[0] + ": " + strerror(rc);
    return result;
  }
  result.started = true;
  int status = 0;
  result.ended = wait_bounded(pid, &status, kChildBound);
  result.output = TempDir::read(log);
  if (result.ended && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.skipped = result.output.find("[  SKIPPED ] " + name) != std::string::npos;
  result.passed = result.exit_code == 0 && !result.skipped &&
                  result.output.find("[       OK ] " + name) != std::string::npos;
  return result;
}

bool rerun_under_unshare(const std::vector<std::string>& options, const std::string& childEnv,
                         const std::string& purpose) {
  const std::string name = current_test_name();
  const char* child = getenv(childEnv.c_str());
  if (child != nullptr && name == child) return false;
  auto skip = [](const std::string& why) { GTEST_SKIP() << why; };
  constexpr char kUnshare[] = "/usr/bin/unshare";
  if (access(kUnshare, X_OK) != 0) {
    skip(purpose + ", and unshare is missing");
    return true;
  }
  ChildTestRun run;
  run.wrapper = {kUnshare};
  run.wrapper.insert(run.wrapper.end(), options.begin(), options.end());
  run.wrapper.push_back("--");
  run.environment = {childEnv + "=" + name};

  ChildTestResult result = run_current_test_in_child(run);
  // unshare exits 1 without starting the test when the namespace is refused.
  bool test_started = result.output.find("[ RUN      ]") != std::string::npos;
  if (!result.started || (!test_started && result.ended)) {
    skip(purpose + ", and no such namespace can be made here: " + result.output);
    return true;
  }
  if (result.skipped) {
    skip("skipped in the private namespace:\n" + result.output);
    return true;
  }
  EXPECT_TRUE(result.ended) << "the test in the private namespace did not end in time\n" << result.output;
  EXPECT_TRUE(result.passed) << "in the private namespace:\n" << result.output;
  return true;
}

bool run_program(const std::vector<std::string>& args) {
  ProgramStart how;
  how.arguments = args;
  how.program = args.at(0);  // a path, not looked up
  pid_t pid;
  if (start_tied(how, pid) != 0) return false;
  int status = 0;
  if (!wait_bounded(pid, &status, kWaitBound)) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brevanto::test
