#pragma once
// Runs a test in a user namespace of its own, where it is root and may set
// the namespace's own limits (/proc/sys/user/: inotify watches and
// instances, ...) without touching the machine's.
//
// The test's first statement is RUN_IN_PRIVATE_USERNS(). In the test program
// that ctest started, it runs the same test again in a child through
// `unshare --user --map-root-user`; the child's outcome is the test's. The
// test is skipped, with the reason, only where no user namespace can be made.

namespace brevanto::test {

// True when the caller must return: the test ran (or was skipped) in a child.
bool rerun_in_private_userns();

}  // namespace brevanto::test

#define RUN_IN_PRIVATE_USERNS()                              \
  do {                                                       \
    if (::brevanto::test::rerun_in_private_userns()) return; \
  } while (0)
