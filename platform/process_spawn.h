#pragma once
// Starting the product's programs so that they run on their own: each in a
// session (and so a process group) of its own, with standard input, output and
// error on /dev/null, the working folder "/", default signal handling, no
// descriptor of the caller beyond those three, and the caller's environment.
// No shell is involved: the program and its arguments go to the system as they
// are.
//
// The caller does not wait for what it started. Programs started here that
// have ended are collected at the next start or reap call, so none stays
// behind as a zombie while the caller runs on.

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Starts `program` (a path) with argv[0] = `program` followed by `arguments`.
// Returns once the program runs; throws std::system_error with the system's
// error when it cannot be started (missing, not executable).
pid_t spawnDetached(const std::string& program, const std::vector<std::string>& arguments);

// Collects every program started here that has ended.
void reapEndedPrograms();

}  // namespace platform
