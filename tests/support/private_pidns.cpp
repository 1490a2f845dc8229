/*
 * Tells the child run from the first by an environment variable that must equal the current test's
 * name; any other value, or none, reruns the test.
 */
#include "tests/support/private_pidns.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_test.h"

namespace brevanto::test {

namespace {

constexpr char kPidnsChildEnv[] = "BREVANTO_PIDNS_CHILD";

}  // namespace

bool rerun_in_private_pidns() {
  const char* child = getenv(kPidnsChildEnv);
  if (child != nullptr && current_test_name() == child) {
    if (getpid() == 1) return false;
    ADD_FAILURE() << "meant to run as process 1 of a private PID namespace, runs as " << getpid();
    return true;
  }
  std::vector<std::string> options;
  if (geteuid() != 0) options = {"--user", "--map-root-user"};
  // unshare itself stays in the old PID namespace; only the process it forks becomes process 1, as
  // checked above.
  options.insert(options.end(), {"--pid", "--fork", "--mount-proc", "--kill-child"});
  return rerun_under_unshare(options, kPidnsChildEnv, "starts and ends processes, which needs a private PID namespace");
}

}  // namespace brevanto::test
