#include "tests/support/private_pidns.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_test.h"

namespace brevanto::test {

namespace {

constexpr char kPidnsChildEnv[] = "BREVANTO_PIDNS_CHILD";
constexpr char kUnshare[] = "/usr/bin/unshare";

void skip(const std::string& why) { GTEST_SKIP() << why; }

}  // namespace

bool rerun_in_private_pidns() {
  const std::string name = current_test_name();
  const char* child = getenv(kPidnsChildEnv);
  if (child != nullptr && name == child) {
    if (getpid() == 1) return false;
    ADD_FAILURE() << "meant to run as process 1 of a private PID namespace, runs as " << getpid();
    return true;
  }
  if (access(kUnshare, X_OK) != 0) {
    skip("starts and ends processes, which needs a private PID namespace, and unshare is missing");
    return true;
  }
  ChildTestRun run;
  run.wrapper = {kUnshare};
  if (geteuid() != 0) run.wrapper.insert(run.wrapper.end(), {"--user", "--map-root-user"});
  run.wrapper.insert(run.wrapper.end(), {"--pid", "--fork", "--mount-proc", "--kill-child", "--"});
  run.environment = {std::string(kPidnsChildEnv) + "=" + name};

  ChildTestResult result = run_current_test_in_child(run);
  // unshare exits 1 without starting the test when the namespace is refused.
  bool test_started = result.output.find("[ RUN      ]") != std::string::npos;
  if (!result.started || (!test_started && result.ended)) {
    skip("starts and ends processes, and no private PID namespace can be made here: " +
         result.output);
    return true;
  }
  if (result.skipped) {
    skip("skipped in the private PID namespace:\n" + result.output);
    return true;
  }
  EXPECT_TRUE(result.ended) << "the test in the private PID namespace did not end in time\n"
                            << result.output;
  EXPECT_TRUE(result.passed) << "in the private PID namespace:\n" << result.output;
  return true;
}

}  // namespace brevanto::test
