#include "tests/support/unprivileged.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/child_test.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tied_process.h"

namespace brevanto::test {

namespace {

namespace fs = std::filesystem;

constexpr char kRerunEnv[] = "BREVANTO_UNPRIVILEGED_RERUN";
constexpr char kChildTemp[] = "/tmp";

// Whether "others" may reach and run the file: every folder above it searchable.
bool reachable_by_others(const fs::path& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (dir == dir.root_path()) break;
  }
  return true;
}

// The program itself when others can run it, else a copy in `dir`.
std::string runnable_copy(const std::string& program, const fs::path& dir, std::string* error) {
  fs::path path = fs::canonical(program);
  if (reachable_by_others(path)) return path.string();
  fs::path copy = dir / path.filename().string();
  std::error_code ec;
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec, ec);
  if (ec) *error = "cannot copy " + path.string() + " where an unprivileged user can run it: " + ec.message();
  return copy.string();
}

// Marks the running test skipped (GTEST_SKIP returns from a void function only).
void skip(const std::string& why) { GTEST_SKIP() << why; }

}  // namespace

bool rerun_unprivileged(const ExtraPrograms& programs) {
  if (geteuid() != 0) return false;
  if (getenv(kRerunEnv) != nullptr) {
    ADD_FAILURE() << "the unprivileged child still runs as root";
    return true;
  }
  if (access("/usr/bin/setpriv", X_OK) != 0) {
    skip("needs a denied permission, which root bypasses, and setpriv is missing");
    return true;
  }
  // The copies live in a folder the unprivileged user can enter, and the
  // child's temporary files in one it can write: the caller's TMPDIR may lie
  // where only root goes (a root-only home).
  TempDir dir(kChildTemp);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  std::string error;
  ChildTestRun run;
  run.program = runnable_copy("/proc/self/exe", dir.path(), &error);
  for (const auto& [variable, program] : programs)
    run.environment.push_back(variable + "=" + runnable_copy(program, dir.path(), &error));
  // What the child starts runs through the helper that ties it to the child.
  run.environment.push_back(std::string(kTieProgramEnv) + "=" +
                            runnable_copy(tie_program(), dir.path(), &error));
  if (!error.empty()) {
    ADD_FAILURE() << error;
    return true;
  }
  const std::string uid = std::to_string(kUnprivilegedUid);
  run.wrapper = tied_setpriv(kUnprivilegedUid, kUnprivilegedGid);
  run.wrapper.push_back("--");
  run.environment.push_back(std::string(kRerunEnv) + "=1");
  run.environment.push_back("HOME=/nonexistent");
  run.environment.push_back(std::string("TMPDIR=") + kChildTemp);
  run.working_dir = "/";

  ChildTestResult result = run_current_test_in_child(run);
  // setpriv exits 1 when it cannot change the user (no CAP_SETUID here) and
  // 126/127 when it cannot run the program; neither starts the test.
  bool test_started = result.output.find("[ RUN      ]") != std::string::npos;
  if (!result.started || (!test_started && result.ended)) {
    skip("needs a denied permission, which root bypasses, and no unprivileged child could be "
         "started: " + result.output);
    return true;
  }
  if (result.skipped) {
    skip("skipped as uid " + uid + ":\n" + result.output);
    return true;
  }
  EXPECT_TRUE(result.ended) << "the unprivileged child did not end in time\n" << result.output;
  EXPECT_TRUE(result.passed) << "as uid " << uid << ":\n" << result.output;
  return true;
}

std::vector<std::string> unprivileged_command(const std::string& program, const fs::path& dir,
                                              const fs::path& home, std::string* why_not) {
  const std::vector<std::string> env = {"/usr/bin/env", "HOME=" + home.string()};
  if (geteuid() != 0) {
    std::vector<std::string> command = env;
    command.push_back(program);
    return command;
  }
  if (access("/usr/bin/setpriv", X_OK) != 0) {
    *why_not = "needs a denied permission, which root bypasses, and setpriv is missing";
    return {};
  }
  std::string error;
  const std::string runnable = runnable_copy(program, dir, &error);
  if (!error.empty()) {
    *why_not = error;
    return {};
  }
  std::vector<std::string> command = tied_setpriv(kUnprivilegedUid, kUnprivilegedGid);
  command.push_back("--");
  command.insert(command.end(), env.begin(), env.end());
  command.push_back(runnable);
  return command;
}

}  // namespace brevanto::test
