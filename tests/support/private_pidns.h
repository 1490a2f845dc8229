#pragma once
// Runs a test that starts or ends processes in a PID namespace of its own, so
// that nothing it finds, starts or kills can be a real process of the machine.
//
// The test's first statement is RUN_IN_PRIVATE_PIDNS(). In the test program
// that ctest started, it runs the same test again in a child through
// `unshare --pid --fork --mount-proc --kill-child`: the child is process 1 of
// a fresh namespace with its own /proc, and every process it starts ends with
// it. The child's outcome is the test's. In the child the test goes on, after
// checking that it really is process 1 (it fails rather than run outside).
// Root makes the namespace directly; any other user through a user namespace
// of its own. The test is skipped, with the reason, only where no namespace
// can be made.

namespace brevanto::test {

// True when the caller must return: the test ran (or was skipped) in a child,
// or refused to run.
bool rerun_in_private_pidns();

}  // namespace brevanto::test

#define RUN_IN_PRIVATE_PIDNS()                              \
  do {                                                      \
    if (::brevanto::test::rerun_in_private_pidns()) return; \
  } while (0)
