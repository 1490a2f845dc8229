#pragma once
// Stub programs under product names for tests that find, start and end
// processes (run them in a private PID namespace, tests/support/private_pidns.h).
//
//   StubInstall install;                          // <temp>/bin
//   auto client = install.add("BrevantoClient");  // a copy of the stub
//   pid_t pid = start_stub(client);               // runs until ended
//   EXPECT_TRUE(wait_ended(pid));

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace brevanto::test {

// The stub program (tests/support/process_stub.cpp).
std::filesystem::path stub_program();

// A temporary install folder: programs go to <prefix>/bin, or to another
// folder below the prefix (as in a build tree). Other users may enter it and
// run what it holds.
class StubInstall {
 public:
  explicit StubInstall(std::string programs = "bin");
  const std::filesystem::path& prefix() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_ / programs_; }
  // Copies `program` (the stub by default) to <prefix>/bin/<name>.
  std::filesystem::path add(const std::string& name,
                            const std::filesystem::path& program = stub_program()) const;

 private:
  TempDir dir_;
  std::string programs_;
};

struct StubStart {
  std::vector<std::string> arguments{};
  // A session of its own; else it stays in the test's process group.
  bool own_session = true;
  // Run as the nobody user (through setpriv).
  bool as_nobody = false;
  // argv[0] when not empty (not with as_nobody); else the program's path.
  std::string first_argument{};
  // Standard output and error go to this file when given.
  std::filesystem::path output{};
};

// Starts `program` and returns its id once the process runs that program
// (and, with --ignore-term, ignores SIGTERM), or -1 (with a test failure).
// The test process collects nothing: an ended stub stays a zombie of it.
pid_t start_stub(const std::filesystem::path& program, const StubStart& how = {});

// Whether the process is still running (not gone, not a zombie).
bool is_running(pid_t pid);

// Waits (bounded) until the process no longer runs.
bool wait_ended(pid_t pid);

// The signal that ended a child of the test process (or an orphan the test
// collects as a PID namespace's first process), after it ended; 0 when it
// exited, or when it is no child of the test (after the wait's bound).
int ending_signal(pid_t pid);

// The processes of this one's that still run (zombies not counted).
std::vector<pid_t> running_children();

// argv[1..] of a running process.
std::vector<std::string> arguments_of(pid_t pid);

// What each thread of a process is doing, a line each: its id and name, its
// state ("R" running, "S" waiting, "D" waiting in the kernel for a device),
// the processor time it used and the kernel function it waits in. For the
// message of a wait that ran out: a program that computes and one that
// waits, and where, look alike in its log.
std::string threads_of(pid_t pid);

}  // namespace brevanto::test
