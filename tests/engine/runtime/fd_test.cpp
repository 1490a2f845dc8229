/*
 * Checks that fd_close_keep_errno leaves errno as it found it, whether the close works, fails or
 * has no descriptor to act on, so a caller can clean up before it reports an earlier error.
 */
#include "engine/runtime/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(FdClose, ClosingKeepsTheErrnoOfTheFailureBeingReported) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  struct Case {
    int fd;
    const char* shows;
  } cases[] = {
      {pipe_fds[0], "a descriptor that closes"},
      {pipe_fds[0], "a descriptor already closed: its EBADF does not leak"},
      {-1, "no descriptor at all"},
  };
  // The order of the rows matters: the second needs the first to have closed the descriptor.
  for (const Case& c : cases) {
    errno = EADDRINUSE;
    fd_close_keep_errno(c.fd);
    EXPECT_EQ(errno, EADDRINUSE) << c.shows;
  }
  EXPECT_EQ(fcntl(pipe_fds[0], F_GETFD), -1) << "closed";
  close(pipe_fds[1]);
}

}  // namespace
