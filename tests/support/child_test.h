#pragma once
// Runs the current test again in a child process: this test program, filtered
// to the one test, optionally started through a wrapper program (setpriv).
// Tests that need a private namespace or an unprivileged user use it: the
// program that ctest started reports the child's outcome as its own.

#include <string>
#include <vector>

namespace brevanto::test {

// "Suite.Name" of the running test, as --gtest_filter takes it.
std::string current_test_name();

struct ChildTestRun {
  // Program and arguments placed before the test program (empty: none).
  std::vector<std::string> wrapper;
  // Extra "NAME=value" entries for the child's environment.
  std::vector<std::string> environment;
  // Working folder of the child (empty: inherited).
  std::string working_dir;
  // Path of the test program; empty means this program.
  std::string program;
};

struct ChildTestResult {
  bool started = false;  // the child (or its wrapper) could be started
  bool ended = false;    // it ended within the bound
  int exit_code = -1;    // -1 when it did not exit normally
  bool passed = false;   // exit 0 and gtest reported the one test passed
  bool skipped = false;  // gtest reported the one test skipped
  std::string output;    // standard output and error together
};

ChildTestResult run_current_test_in_child(const ChildTestRun& run);

// Runs the current test again in a child started through `unshare` with
// `options` (namespaces to make; "--" is added), marked by the environment
// variable `childEnv` naming the test. In the child it returns false and the
// test goes on; elsewhere it reports the child's outcome as the test's and
// returns true. Where unshare is missing or refuses, the test is skipped
// with `purpose` as the reason.
bool rerun_under_unshare(const std::vector<std::string>& options, const std::string& childEnv,
                         const std::string& purpose);

// Runs a program (no shell) and waits a bounded time: true when it exited with 0.
bool run_program(const std::vector<std::string>& args);

}  // namespace brevanto::test
