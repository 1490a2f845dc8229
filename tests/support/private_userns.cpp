/*
 * Delegates wholly to rerun_under_unshare, whose result tells the test whether to return or go on.
 */
#include "tests/support/private_userns.h"

#include "tests/support/child_test.h"

namespace brevanto::test {

bool rerun_in_private_userns() {
  return rerun_under_unshare({"--user", "--map-root-user"}, "BREVANTO_USERNS_CHILD",
                             "sets limits of its own user namespace");
}

}  // namespace brevanto::test
