#pragma once
// Tests that need a permission to be denied cannot see the denial as root,
// and CI runs as root. RUN_AS_UNPRIVILEGED_USER() as the first statement of
// such a test runs it again, as root, in a child program started through
// setpriv with the "nobody" user and group; the child's outcome is the test's.
// Run by any other user, the test simply goes on. It is skipped, with the
// reason, only where no unprivileged child can be started.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brevanto::test {

inline constexpr unsigned kUnprivilegedUid = 65534;  // nobody
inline constexpr unsigned kUnprivilegedGid = 65534;  // nogroup

// Programs the test starts itself (such as the transfer server), by the
// environment variable through which the test finds them. When their folder
// is closed to other users they are copied, like the test program, to a
// folder the unprivileged user can reach, and the variable names the copy.
using ExtraPrograms = std::map<std::string, std::string>;

// True when the caller must return: the test ran (or was skipped) in a child.
bool rerun_unprivileged(const ExtraPrograms& programs = {});

// The command line that runs `program` as the unprivileged user when the
// test runs as root (through setpriv, the program or a copy in `dir` that
// user can reach, with HOME set to `home`); run by another user, the program
// itself with that HOME. Empty, with the reason in *why_not, when it cannot.
std::vector<std::string> unprivileged_command(const std::string& program,
                                              const std::filesystem::path& dir,
                                              const std::filesystem::path& home,
                                              std::string* why_not);

}  // namespace brevanto::test

#define RUN_AS_UNPRIVILEGED_USER(...)                                        \
  do {                                                                       \
    if (::brevanto::test::rerun_unprivileged(__VA_ARGS__)) return;           \
  } while (0)
