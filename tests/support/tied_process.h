#pragma once
// Starting a program for a test so that it ends with the test's process,
// however that ends (killed, aborted, halted by a sanitizer): the program
// gets SIGKILL when the process that started it goes. Every fixture starts
// its servers and programs through here.
//
//   ProgramStart how;
//   how.arguments = {"/usr/sbin/squid", "-N", "-f", config};
//   how.open(STDOUT_FILENO, dir / "out.log").dup(STDOUT_FILENO, STDERR_FILENO);
//   pid_t pid = -1;
//   if (int error = start_tied(how, pid)) ... strerror(error) ...
//
// posix_spawn starts a small helper (tie_program.cpp) in the program's
// place, which asks for the signal and then runs the program: a fork of a
// sanitizer's test process would copy its page tables, several times the
// cost. The kernel sends the signal when the *thread* that started the
// helper goes: that is the main thread, or, for a call from any other
// thread, a thread of this file's that lives as long as the process.
// A program run through setpriv needs "--pdeathsig keep" (tied_setpriv):
// a change of user clears the signal.

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brevanto::test {

struct ProgramStart {
  // argv; the first is also the program, looked up on PATH when it holds no '/'.
  std::vector<std::string> arguments;
  // The program file when it is not the first argument.
  std::string program;
  // "NAME=value" entries; none: the test's own environment.
  std::optional<std::vector<std::string>> environment;
  // Working folder; empty: the test's.
  std::filesystem::path working_dir;
  // A session (and process group) of its own.
  bool own_session = false;

  // Descriptor `fd` opened on `path` in the program.
  ProgramStart& open(int fd, const std::filesystem::path& path,
                     int flags = O_WRONLY | O_CREAT | O_TRUNC, mode_t mode = 0600);
  // Descriptor `to` a copy of `from` (its close-on-exec flag cleared).
  ProgramStart& dup(int from, int to);

  struct Action {
    int fd;
    std::string path;  // empty: a copy of `from`
    int flags = 0;
    mode_t mode = 0;
    int from = -1;
  };
  std::vector<Action> actions;
};

// The variable that names a copy of the helper for a test re-run as
// another user, which may not reach the build tree.
inline constexpr char kTieProgramEnv[] = "BREVANTO_TIE_PROGRAM";
// The helper: the copy that variable names, or the one built.
std::string tie_program();

// Starts the program, tied to this process. 0 once it runs the program,
// else the error (errno) that kept it from starting; `pid` is then -1.
int start_tied(const ProgramStart& how, pid_t& pid);

// In a child forked by hand (forkpty), before its exec: it ends with the
// process `parent` (getpid() before the fork), or at once when that has
// gone already. Only calls safe between fork and exec.
void tie_to_parent(pid_t parent);

// setpriv's words before "--" that run a program as `uid`/`gid` and keep
// the tie across the change of user.
std::vector<std::string> tied_setpriv(unsigned uid, unsigned gid);

}  // namespace brevanto::test
